# The installed package, relocatable as a whole (directories from
# install_dirs.cmake; as they are under most prefixes):
#   include/elfsys/            the headers
#   lib/elfsys/libc.a          the library
#   share/elfsys/link.ld       the link layout (installed by elftest/)
#   lib/cmake/elfsys/          find_package(elfsys): elfsys::c, elfsys_add_program
#   lib/pkgconfig/elfsys.pc    pkg-config --cflags --libs elfsys
#   bin/elfrun
include(CMakePackageConfigHelpers)

write_basic_package_version_file(${PROJECT_BINARY_DIR}/elfsysConfigVersion.cmake
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)

# Every path of the package, relative to the directory of the file that
# names it, so that the package may be moved as a whole.
function(_elfsys_from from out)
  file(RELATIVE_PATH up "/${from}" "/")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(${out} "${up}" PARENT_SCOPE)
endfunction()
_elfsys_from(${ELFSYS_INSTALL_CMAKEDIR} cmake_up)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/elfsysPaths.cmake CONTENT
[[# Where the parts of the installed package lie.
get_filename_component(_elfsys_prefix "${CMAKE_CURRENT_LIST_DIR}/@cmake_up@" ABSOLUTE)
set(_elfsys_includedir "${_elfsys_prefix}/@ELFSYS_INSTALL_INCLUDEDIR@")
set(_elfsys_archive "${_elfsys_prefix}/@ELFSYS_INSTALL_ARCHIVEDIR@/libc.a")
set(ELFSYS_LINK_LAYOUT "${_elfsys_prefix}/@ELFSYS_INSTALL_DATADIR@/link.ld")
set(ELFSYS_ELFRUN "${_elfsys_prefix}/@ELFSYS_INSTALL_BINDIR@/elfrun")
]] @ONLY)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/elfsysConfig.cmake
    ${CMAKE_CURRENT_LIST_DIR}/elfsysFlags.cmake
    ${PROJECT_BINARY_DIR}/elfsysPaths.cmake
    ${PROJECT_BINARY_DIR}/elfsysConfigVersion.cmake
  DESTINATION ${ELFSYS_INSTALL_CMAKEDIR})

# pkg-config has one set of flags for every compiler: -m32 serves GCC and
# Clang alike.
_elfsys_from(${ELFSYS_INSTALL_PKGCONFIGDIR} pc_up)
list(JOIN ELFSYS_ARCH_FLAGS_GNU " " pc_arch)
list(JOIN ELFSYS_CODE_FLAGS " " pc_code)
list(JOIN ELFSYS_CXX_FLAGS " " pc_cxx)
# The link options as single words (-melf_i386, -znoexecstack): pkg-config
# would take a second "-z" for a duplicate of the first.
list(JOIN ELFSYS_LINK_FLAGS " " pc_link)
string(REGEX REPLACE "(^| )-([mz]) " "\\1-\\2" pc_link "${pc_link}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/elfsys.pc.in ${PROJECT_BINARY_DIR}/elfsys.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/elfsys.pc DESTINATION ${ELFSYS_INSTALL_PKGCONFIGDIR})
