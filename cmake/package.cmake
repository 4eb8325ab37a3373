# The installed package, relocatable as a whole:
#   include/elfsys/            the headers
#   lib/elfsys/libc.a          the library
#   share/elfsys/link.ld       the link layout (installed by elftest/)
#   lib/cmake/elfsys/          find_package(elfsys): elfsys::c, elfsys_add_program
#   lib/pkgconfig/elfsys.pc    pkg-config --cflags --libs elfsys
#   bin/elfrun
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/elfsysFlags.cmake)

set(package_dir lib/cmake/elfsys)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/elfsysConfigVersion.cmake
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/elfsysConfig.cmake
    ${CMAKE_CURRENT_LIST_DIR}/elfsysFlags.cmake
    ${PROJECT_BINARY_DIR}/elfsysConfigVersion.cmake
  DESTINATION ${package_dir})

# pkg-config has one set of flags for every compiler: -m32 serves GCC and
# Clang alike.
list(JOIN ELFSYS_ARCH_FLAGS_GNU " " pc_arch)
list(JOIN ELFSYS_CODE_FLAGS " " pc_code)
list(JOIN ELFSYS_CXX_FLAGS " " pc_cxx)
configure_file(${CMAKE_CURRENT_LIST_DIR}/elfsys.pc.in ${PROJECT_BINARY_DIR}/elfsys.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/elfsys.pc DESTINATION lib/pkgconfig)
