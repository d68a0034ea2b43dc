# The Debian package of the Linux program: the program, its desktop entry
# and the systemd user units in packaging/, with the libraries it links
# found by dpkg-shlibdeps. Made by `cpack -G DEB` in the build folder.
install(TARGETS tessle-hrm RUNTIME DESTINATION bin)
# The packaged program loses its debugging information but keeps its symbol
# table, from which the fault handler's traces name its functions (static
# ones and those in anonymous namespaces too); a full strip would leave only
# the exported ones.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tessle-hrm\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessle-hrm.desktop DESTINATION share/applications)
file(GLOB hrm_user_units CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*.service)
if(hrm_user_units)
  install(FILES ${hrm_user_units} DESTINATION lib/systemd/user)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessle-hrm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessle <hrm@tessle.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mine the Tessle currency with one button")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Adapter listing, opening links, and the data file's checks need these at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pciutils, xdg-utils")
include(CPack)
