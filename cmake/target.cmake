# Compile and link rules for the i386 target.  Target objects are built with
# the configured C++ compiler, retargeted by flags; the image is linked by
# ld.lld directly, since the compiler drivers add PIE and build-id options of
# their own.  The flags every target program needs are in elfsysFlags.cmake;
# those here are the library's own choices on top of them.

find_program(LD_LLD NAMES ld.lld ld.lld-14 ld.lld-15 ld.lld-16 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/elfsysFlags.cmake)

elfsys_compile_flags(TARGET_CXX_FLAGS ${CMAKE_CXX_COMPILER_ID} CXX)
elfsys_compile_flags(TARGET_ASM_FLAGS ${CMAKE_CXX_COMPILER_ID} ASM)

# The image does not depend on the build type: the flags below come after
# CMake's own and decide optimisation.  The library's objects carry debug
# information, so that a debugger steps into its routines with their source;
# debug sections are not loaded, and the test image is linked without them.
set(TARGET_OWN_FLAGS
  -fno-builtin -fomit-frame-pointer
  -O2 -g -Wall -Wextra ${ELFSYS_WERROR_FLAG})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Keep GCC from turning a copy or counting loop into a call to the
  # routine that the loop implements.
  list(APPEND TARGET_OWN_FLAGS -fno-tree-loop-distribute-patterns)
  # Keep GCC from padding inside loops in front of labels that are also
  # reached by falling through: the padding is executed every time round.
  list(APPEND TARGET_OWN_FLAGS -falign-jumps=1 -falign-loops=1)
endif()

function(target_sources_i386 target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${TARGET_CXX_FLAGS}>"
    "$<$<COMPILE_LANGUAGE:ASM>:${TARGET_ASM_FLAGS}>"
    ${TARGET_OWN_FLAGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20 CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE OFF)
endfunction()

# A C program of one's own, built the way the README tells users to build
# theirs: their C compiler, the library archive and the link layout. The
# program NAME is built from NAME.c in the calling directory, into its build
# directory; the caller makes a target that depends on it. Further arguments
# are files it includes.
function(c_program_of_ones_own name)
  elfsys_compile_flags(flags ${CMAKE_C_COMPILER_ID} C)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_C_COMPILER} ${flags} -O2 -g -Wall -Wextra ${ELFSYS_WERROR_FLAG}
            -I ${PROJECT_SOURCE_DIR}/include
            -c ${CMAKE_CURRENT_SOURCE_DIR}/${name}.c -o ${out}.o
    COMMAND ${LD_LLD} ${ELFSYS_LINK_FLAGS} -T ${PROJECT_SOURCE_DIR}/elftest/link.ld -o ${out}
            ${out}.o $<TARGET_FILE:c>
    DEPENDS ${name}.c ${ARGN} c ${PROJECT_SOURCE_DIR}/elftest/link.ld
    VERBATIM)
endfunction()

# The flags as the docs show them, one line per compiler: the build tree's
# elfsys-flags.txt.
function(_elfsys_write_flags_file)
  elfsys_compile_flags(gnu GNU C)
  elfsys_compile_flags(clang Clang C)
  list(JOIN gnu " " gnu)
  list(JOIN clang " " clang)
  list(JOIN ELFSYS_CXX_FLAGS " " cxx)
  list(JOIN ELFSYS_LINK_FLAGS " " link)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/elfsys-flags.txt CONTENT
"gcc: ${gnu}
clang: ${clang}
c++: ${cxx}
ld.lld: ${link}
" @ONLY)
endfunction()
_elfsys_write_flags_file()
