# The Debian package of the Linux program: the program with its manual page,
# the systemd user unit for a headless rig, the copyright and changelog
# Debian asks for and, with the window, the desktop entry and its icon; the
# libraries it links found by dpkg-shlibdeps. Made by `cpack -G DEB` in the
# build folder. A build without the window makes tessle-hrm-headless, which
# needs no desktop library and stands in for the full package.
if(HRM_WINDOW)
  set(hrm_package tessle-hrm)
  set(hrm_other_package tessle-hrm-headless)
else()
  set(hrm_package tessle-hrm-headless)
  set(hrm_other_package tessle-hrm)
endif()
set(hrm_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(hrm_generated ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS tessle-hrm RUNTIME DESTINATION bin)
# The packaged program loses its debugging information but keeps its symbol
# table, from which the fault handler's traces name its functions (static
# ones and those in anonymous namespaces too); a full strip would leave only
# the exported ones. The lintian override says so.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tessle-hrm\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${hrm_packaging}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME ${hrm_package})

# The user unit runs the installed program; scripts/run.sh's build leaves a
# copy in the build folder for a program copied to ~/.local/bin.
set(HRM_UNIT_PROGRAM /usr/bin/tessle-hrm)
configure_file(${hrm_packaging}/tessle-hrm.service.in ${hrm_generated}/tessle-hrm.service @ONLY)
set(HRM_UNIT_PROGRAM %h/.local/bin/tessle-hrm)
configure_file(${hrm_packaging}/tessle-hrm.service.in ${CMAKE_BINARY_DIR}/tessle-hrm.service @ONLY)
install(FILES ${hrm_generated}/tessle-hrm.service DESTINATION lib/systemd/user)

configure_file(${hrm_packaging}/tessle-hrm.1 ${hrm_generated}/tessle-hrm.1 @ONLY)
configure_file(${hrm_packaging}/debian/changelog.in ${hrm_generated}/changelog @ONLY)
install(FILES ${hrm_generated}/tessle-hrm.1 DESTINATION share/man/man1)
install(FILES ${hrm_packaging}/debian/copyright ${hrm_generated}/changelog DESTINATION share/doc/${hrm_package})
# Debian keeps manual pages and changelogs compressed, without a time stamp.
install(CODE "foreach(f share/man/man1/tessle-hrm.1 share/doc/${hrm_package}/changelog)
  execute_process(COMMAND gzip -9nf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\" COMMAND_ERROR_IS_FATAL ANY)
endforeach()")

if(HRM_WINDOW)
  install(FILES ${hrm_packaging}/tessle-hrm.desktop DESTINATION share/applications)
  install(FILES ${hrm_packaging}/tessle-hrm.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

# The package needs the program only: a build that made just that target
# (the one without the window) is packed without building its tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${hrm_package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessle <hrm@tessle.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Adapter listing needs pciutils at run time; the window opens links and
# the data folder with xdg-open. Without the window the page opens links in
# the user's own browser, and xdg-utils (which recommends X11 tools) would
# only bring desktop packages onto a server.
if(HRM_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "pciutils, xdg-utils")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "pciutils")
endif()
# Both install /usr/bin/tessle-hrm.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${hrm_other_package})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${hrm_other_package})
string(CONCAT hrm_description_text
  "Tessle Hearth Miner lets anyone earn Tessle (TSL) with one button. On\n"
  "first start it creates a built-in single-address wallet under a password.\n"
  "From then on it detects the graphics adapters, downloads and verifies the\n"
  "miner programs that suit them, generates the proof-of-work data file, runs\n"
  "the miners and shows the hash rate, the balances, the pool's pending\n"
  "payout and the expected earnings. The whole balance can be sent to an\n"
  "address of the user's own.\n"
  ".\n")
if(HRM_WINDOW)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mine the Tessle currency with one button\n"
    "${hrm_description_text}"
    "With a display it opens its own window; without one it serves the same\n"
    "page to a browser on 127.0.0.1, and a systemd user unit runs it so on a\n"
    "headless mining rig.")
else()
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mine the Tessle currency with one button, without a window\n"
    "${hrm_description_text}"
    "This build has no window and needs no desktop library: it serves its\n"
    "page to a browser on 127.0.0.1 (reached from elsewhere through an SSH\n"
    "tunnel), and a systemd user unit runs it on a headless mining rig.")
endif()
include(CPack)
