# Compile and link rules for the i386 target.  Target objects are built with
# the configured C++ compiler, retargeted by flags; the image is linked by
# ld.lld directly, since the compiler drivers add PIE and build-id options of
# their own.

find_program(LD_LLD NAMES ld.lld ld.lld-14 ld.lld-15 ld.lld-16 REQUIRED)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang's i686 lacks the long no-op instructions that GCC's has, and pads
  # with runs of one-byte no-ops instead; the same processor with them is
  # pentiumpro.
  set(TARGET_ARCH_FLAGS --target=i386-unknown-none-elf -march=pentiumpro)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TARGET_ARCH_FLAGS -m32 -march=i686)
else()
  message(FATAL_ERROR "the target code needs GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# The image does not depend on the build type: the flags below come after
# CMake's own and decide optimisation and debug information.
set(TARGET_FLAGS
  ${TARGET_ARCH_FLAGS}
  -ffreestanding -fno-builtin -fno-pie -fno-pic
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fcf-protection=none
  -mgeneral-regs-only -fomit-frame-pointer
  -O2 -g0 -Wall -Wextra ${ELFSYS_WERROR_FLAG})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Keep GCC from turning a copy or counting loop into a call to the
  # routine that the loop implements.
  list(APPEND TARGET_FLAGS -fno-tree-loop-distribute-patterns)
  # Keep GCC from padding inside loops in front of labels that are also
  # reached by falling through: the padding is executed every time round.
  list(APPEND TARGET_FLAGS -falign-jumps=1 -falign-loops=1)
endif()

function(target_sources_i386 target)
  target_compile_options(${target} PRIVATE
    ${TARGET_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:-ffunction-sections>)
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
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    set(arch --target=i386-unknown-none-elf)
  else()
    set(arch -m32)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_C_COMPILER} ${arch} -march=i686 -ffreestanding -fno-pie
            -fno-stack-protector -fno-asynchronous-unwind-tables -mgeneral-regs-only
            -ffunction-sections -O2 -g -Wall -Wextra ${ELFSYS_WERROR_FLAG}
            -I ${PROJECT_SOURCE_DIR}/include
            -c ${CMAKE_CURRENT_SOURCE_DIR}/${name}.c -o ${out}.o
    COMMAND ${LD_LLD} -m elf_i386 -T ${PROJECT_SOURCE_DIR}/elftest/link.ld -o ${out}
            ${out}.o $<TARGET_FILE:c>
    DEPENDS ${name}.c ${ARGN} c ${PROJECT_SOURCE_DIR}/elftest/link.ld
    VERBATIM)
endfunction()
