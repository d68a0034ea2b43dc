# The Windows installer (NSIS, per user) and the portable zip, made on every
# build from the program without its debugging information (its symbol
# table stays, for the fault handler's stack traces). The program, the
# uninstaller and the installer are signed by packaging/sign.sh with the
# certificate the environment names, when it names one.
find_program(HRM_MAKENSIS makensis REQUIRED)
set(HRM_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(HRM_INSTALLER ${CMAKE_BINARY_DIR}/TessleHearthMiner-${PROJECT_VERSION}-setup.exe)
set(HRM_PORTABLE ${CMAKE_BINARY_DIR}/TessleHearthMiner-${PROJECT_VERSION}-portable.zip)
set(HRM_PROGRAM ${HRM_PACKAGE_DIR}/tessle-hrm.exe)
set(HRM_VERSION ${PROJECT_VERSION})
set(HRM_SIGN ${CMAKE_SOURCE_DIR}/packaging/sign.sh)
set(HRM_TEST_SIGNING "" CACHE PATH
  "Folder with the test run's cert.pem and key.pem, which sign the packages when the environment names no certificate")
configure_file(${CMAKE_SOURCE_DIR}/packaging/installer.nsi.in ${CMAKE_BINARY_DIR}/installer.nsi @ONLY)

add_custom_command(OUTPUT ${HRM_PROGRAM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HRM_PACKAGE_DIR}
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${HRM_PROGRAM} $<TARGET_FILE:tessle-hrm>
  COMMAND ${HRM_SIGN} ${HRM_PROGRAM} "${HRM_TEST_SIGNING}"
  DEPENDS tessle-hrm ${HRM_SIGN}
  COMMENT "Stripping and signing the program for its packages"
  VERBATIM)
add_custom_command(OUTPUT ${HRM_INSTALLER}
  COMMAND ${HRM_MAKENSIS} -V2 ${CMAKE_BINARY_DIR}/installer.nsi
  DEPENDS ${HRM_PROGRAM} ${CMAKE_BINARY_DIR}/installer.nsi ${HRM_ICON} ${HRM_SIGN}
  COMMENT "Making and signing the installer"
  VERBATIM)
add_custom_command(OUTPUT ${HRM_PORTABLE}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${HRM_PORTABLE} --format=zip tessle-hrm.exe
  WORKING_DIRECTORY ${HRM_PACKAGE_DIR}
  DEPENDS ${HRM_PROGRAM}
  COMMENT "Making the portable zip"
  VERBATIM)
add_custom_target(windows-packages ALL DEPENDS ${HRM_INSTALLER} ${HRM_PORTABLE})

# Installs and uninstalls under wine, silently and by hand (the fake
# notification area's sender presses the buttons), over a running copy and not.
add_test(NAME windows_installer
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/installer_test.sh ${HRM_INSTALLER} ${HRM_PORTABLE}
          ${CMAKE_BINARY_DIR}/world/programs/fake-tray/fake-tray.exe)
set_tests_properties(windows_installer PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# Every shipped program imports only DLLs that every Windows 10 and 11 has.
add_test(NAME windows_imports
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/imports_test.sh ${CMAKE_OBJDUMP} ${HRM_PROGRAM} ${HRM_INSTALLER})
# Icon, version block and manifest.
add_test(NAME windows_resources
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/resources_test.sh ${HRM_VERSION} ${HRM_PROGRAM} ${HRM_INSTALLER})
# Signatures, checked against the certificate the packages were signed with
# (scripts/windows-test.sh signs them; "-" for a real certificate, which the
# system's authorities vouch for).
set(HRM_SIGNING_CA "" CACHE STRING "Certificate to check the packages' signatures against; empty: no check")
if(HRM_SIGNING_CA)
  add_test(NAME windows_signatures
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/signature_test.sh ${HRM_SIGNING_CA} ${HRM_PROGRAM} ${HRM_INSTALLER}
            ${HRM_PORTABLE})
  set_tests_properties(windows_installer PROPERTIES ENVIRONMENT "HRM_SIGNING_CA=${HRM_SIGNING_CA}")
endif()
