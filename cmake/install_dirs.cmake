# The installed package's layout under the prefix, from GNUInstallDirs; the
# library and the link layout go under directories of their own, so that
# they never stand in for the host's C library in a host build:
#   ELFSYS_INSTALL_INCLUDEDIR   the headers               (include/elfsys)
#   ELFSYS_INSTALL_ARCHIVEDIR   libc.a                    (lib/elfsys)
#   ELFSYS_INSTALL_DATADIR      link.ld, images/          (share/elfsys)
#   ELFSYS_INSTALL_CMAKEDIR     find_package(elfsys)      (lib/cmake/elfsys)
#   ELFSYS_INSTALL_PKGCONFIGDIR elfsys.pc                 (lib/pkgconfig)
#   ELFSYS_INSTALL_BINDIR       elfrun                    (bin)
# (lib is Debian's lib/<multiarch> for the prefix /usr.)
include(GNUInstallDirs)
set(ELFSYS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/elfsys)
set(ELFSYS_INSTALL_ARCHIVEDIR ${CMAKE_INSTALL_LIBDIR}/elfsys)
set(ELFSYS_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/elfsys)
set(ELFSYS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/elfsys)
set(ELFSYS_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ELFSYS_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
foreach(dir INCLUDEDIR ARCHIVEDIR DATADIR CMAKEDIR PKGCONFIGDIR BINDIR)
  if(IS_ABSOLUTE "${ELFSYS_INSTALL_${dir}}")
    message(FATAL_ERROR "elfsys installs relative to its prefix, so that the package may be "
                        "moved as a whole: ${dir} ${ELFSYS_INSTALL_${dir}} is absolute")
  endif()
endforeach()

# An install copies what the build made and builds nothing. Run before any
# other install rule: when the build has not made the library or elfrun (the
# quick start's ./run.sh builds them; a build of single targets may not),
# it stops with the next step before the prefix is touched.
set(_elfsys_check [[
  set(_elfsys_missing)
  foreach(_elfsys_file "$<TARGET_FILE:c>" "$<TARGET_FILE:elfrun>")
    if(NOT EXISTS "${_elfsys_file}")
      list(APPEND _elfsys_missing "${_elfsys_file}")
    endif()
  endforeach()
  if(_elfsys_missing)
    list(JOIN _elfsys_missing ", " _elfsys_missing)
    message(FATAL_ERROR "elfsys: nothing installed: the build has not made ${_elfsys_missing}; "
                        "build it first with: cmake --build @PROJECT_BINARY_DIR@")
  endif()
]])
string(CONFIGURE "${_elfsys_check}" _elfsys_check @ONLY)
install(CODE "${_elfsys_check}")
