# The flags every piece of i386 code built against elfsys needs, and those of
# the link that makes an image: the one list.  The library's own build
# (cmake/target.cmake), the examples, the installed package
# (find_package(elfsys)) and the pkg-config file all take their flags from
# here, so that a user's program is built the way the test image is; the
# build writes them out as elfsys-flags.txt for the docs.

# Per compiler: the target, as the library itself is built.  Clang is
# retargeted outright; GCC builds for the 32-bit flavour of the host.
# (Clang's pentiumpro is its i686 with the long no-op instructions.)
set(ELFSYS_ARCH_FLAGS_GNU -m32 -march=i686)
set(ELFSYS_ARCH_FLAGS_Clang --target=i386-unknown-none-elf -march=pentiumpro)

# For every language: freestanding code without position independence (PIC
# code would take EBX, which carries the kernel call number), without
# run-time checks that need a C library, without unwind tables, and without
# x87, MMX or SSE instructions.  One section per function, so that the link
# layout can put _start first whatever order a program defines its functions.
set(ELFSYS_CODE_FLAGS
  -ffreestanding -fno-pie -fno-pic
  -fno-stack-protector -fcf-protection=none
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mgeneral-regs-only
  -ffunction-sections)

# C++ only: nothing that needs a run-time library.
set(ELFSYS_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# ld.lld, called directly: the compiler drivers would add PIE and build-id
# options of their own.  The link layout and the archive come after these.
set(ELFSYS_LINK_FLAGS -m elf_i386 -static -z max-page-size=0x1000 -z noexecstack)

# elfsys_compile_flags(OUT COMPILER_ID LANGUAGE): the list above for one
# compiler (GNU or Clang) and one language (C, CXX or ASM).
function(elfsys_compile_flags out id lang)
  if(NOT DEFINED ELFSYS_ARCH_FLAGS_${id})
    message(FATAL_ERROR "elfsys: the target code needs GCC or Clang, not ${id}")
  endif()
  set(flags ${ELFSYS_ARCH_FLAGS_${id}} ${ELFSYS_CODE_FLAGS})
  if(lang STREQUAL "CXX")
    list(APPEND flags ${ELFSYS_CXX_FLAGS})
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
