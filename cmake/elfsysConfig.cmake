# find_package(elfsys): the freestanding i386 C library, its link layout and
# elfrun, for programs of one's own.
#
#   elfsys::c        the library: its archive, its headers and the compile
#                    flags of the target, for the compiler of each language
#                    (GCC or Clang); linked into an add_executable() it also
#                    brings the link options, through the compiler driver
#   elfsys_add_program(NAME [RUNTIME] SOURCE...)
#                    a target NAME that makes the static image NAME.elf in
#                    the current binary directory, linked by ld.lld with the
#                    link layout, as the test image is; RUNTIME adds the
#                    compiler's own i386 runtime (64-bit division and the
#                    like).  The sources are compiled by the object library
#                    NAME_objects (for target_compile_definitions() and the
#                    like); the target's ELFSYS_IMAGE property holds the
#                    image's path.
#   ELFSYS_ELFRUN    the elfrun installed beside the library
#   ELFSYS_LINK_LAYOUT, ELFSYS_LD_LLD
#
# The package may be moved as a whole: every path is found from this file.
if(TARGET elfsys::c)
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/elfsysPaths.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/elfsysFlags.cmake")

find_program(ELFSYS_LD_LLD NAMES ld.lld ld.lld-14 ld.lld-15 ld.lld-16)
if(NOT ELFSYS_LD_LLD)
  set(elfsys_FOUND FALSE)
  set(elfsys_NOT_FOUND_MESSAGE
      "elfsys links images with ld.lld, which is not installed (Debian package: lld)")
  return()
endif()

# The compile flags, chosen per language by the compiler that builds it.
set(_elfsys_compile_options)
foreach(_elfsys_lang C CXX ASM)
  foreach(_elfsys_id GNU Clang)
    foreach(_elfsys_flag IN LISTS ELFSYS_ARCH_FLAGS_${_elfsys_id})
      list(APPEND _elfsys_compile_options
           "$<$<COMPILE_LANG_AND_ID:${_elfsys_lang},${_elfsys_id}>:${_elfsys_flag}>")
    endforeach()
  endforeach()
endforeach()
list(APPEND _elfsys_compile_options ${ELFSYS_CODE_FLAGS})
foreach(_elfsys_flag IN LISTS ELFSYS_CXX_FLAGS)
  list(APPEND _elfsys_compile_options "$<$<COMPILE_LANGUAGE:CXX>:${_elfsys_flag}>")
endforeach()

# Linked through a compiler driver, the image must get none of the host's
# start-up files, libraries, PIE or build-id note.
set(_elfsys_link_options)
foreach(_elfsys_lang C CXX)
  foreach(_elfsys_flag IN LISTS ELFSYS_ARCH_FLAGS_GNU)
    list(APPEND _elfsys_link_options
         "$<$<LINK_LANG_AND_ID:${_elfsys_lang},GNU>:${_elfsys_flag}>")
  endforeach()
  foreach(_elfsys_flag IN LISTS ELFSYS_ARCH_FLAGS_Clang)
    list(APPEND _elfsys_link_options
         "$<$<LINK_LANG_AND_ID:${_elfsys_lang},Clang>:${_elfsys_flag}>")
  endforeach()
endforeach()
list(APPEND _elfsys_link_options
  -nostdlib -static -fuse-ld=lld "LINKER:--build-id=none"
  "LINKER:-z,max-page-size=0x1000" "LINKER:-z,noexecstack"
  "LINKER:--script=${ELFSYS_LINK_LAYOUT}")

add_library(elfsys::c STATIC IMPORTED)
set_target_properties(elfsys::c PROPERTIES
  IMPORTED_LOCATION "${_elfsys_archive}"
  INTERFACE_INCLUDE_DIRECTORIES "${_elfsys_includedir}"
  INTERFACE_COMPILE_OPTIONS "${_elfsys_compile_options}"
  INTERFACE_LINK_OPTIONS "${_elfsys_link_options}"
  INTERFACE_POSITION_INDEPENDENT_CODE OFF
  ELFSYS_ARCHIVE "${_elfsys_archive}"
  ELFSYS_LINK_LAYOUT "${ELFSYS_LINK_LAYOUT}")

# The compiler's own runtime for i386: libgcc from GCC, the compiler-rt
# builtins from Clang.  The first enabled language decides the compiler.
function(_elfsys_runtime out)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST languages)
    set(lang C)
  elseif("CXX" IN_LIST languages)
    set(lang CXX)
  else()
    message(FATAL_ERROR "elfsys_add_program(... RUNTIME) needs the C or C++ language enabled")
  endif()
  set(compiler "${CMAKE_${lang}_COMPILER}")
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_${lang}_COMPILER_VERSION}")
  if(CMAKE_${lang}_COMPILER_ID STREQUAL "GNU")
    set(query -m32 -print-libgcc-file-name)
    set(what "libgcc.a for i386")
    set(package "lib32gcc-${major}-dev")
  elseif(CMAKE_${lang}_COMPILER_ID STREQUAL "Clang")
    set(query -m32 --rtlib=compiler-rt -print-libgcc-file-name)
    set(what "libclang_rt.builtins-i386.a")
    set(package "libclang-rt-${major}-dev")
  else()
    message(FATAL_ERROR "elfsys: the target code needs GCC or Clang, not ${CMAKE_${lang}_COMPILER_ID}")
  endif()
  execute_process(COMMAND ${compiler} ${query}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR
      "elfsys_add_program(... RUNTIME): the compiler's runtime ${what} is not installed; "
      "it comes with the Debian package ${package}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(elfsys_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUNTIME" "" "")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "elfsys_add_program(${name}): no source files given")
  endif()
  set(runtime)
  if(arg_RUNTIME)
    _elfsys_runtime(runtime)
  endif()
  get_target_property(archive elfsys::c ELFSYS_ARCHIVE)
  get_target_property(layout elfsys::c ELFSYS_LINK_LAYOUT)

  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${sources})
  target_link_libraries(${objects} PRIVATE elfsys::c)
  set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

  # The program's objects first, then the library and the runtime, whose
  # members are taken as the program needs them.
  set(image "${CMAKE_CURRENT_BINARY_DIR}/${name}.elf")
  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${ELFSYS_LD_LLD}" ${ELFSYS_LINK_FLAGS} -T "${layout}" -o "${image}"
            "$<TARGET_OBJECTS:${objects}>" "${archive}" ${runtime}
    DEPENDS ${objects} "$<TARGET_OBJECTS:${objects}>" "${archive}" "${layout}"
    COMMENT "Linking the image ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${image}")
  set_target_properties(${name} PROPERTIES ELFSYS_IMAGE "${image}")
endfunction()
