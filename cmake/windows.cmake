# Settings for the Windows build (cross-compiled with cmake/windows-toolchain.cmake).

# Windows 10 and later: the loopback server's socket calls and the shell's
# known-folder lookups need at least Vista's declarations.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  # localtime_r and gmtime_r.
  _POSIX_THREAD_SAFE_FUNCTIONS
  # Static libraries: no dllimport in their headers.
  U_STATIC_IMPLEMENTATION CURL_STATICLIB LIBARCHIVE_STATIC SODIUM_STATIC)

# Every library is linked statically: a DLL that Windows lacks (zlib1.dll)
# would stop the program from starting at all. CMake's platform file for
# Windows puts the import libraries (.dll.a) first again after the
# toolchain file; only static archives are to be found, also for the
# libraries that pkg-config names (-lz of curl and libarchive).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# The libraries' own system dependencies come from pkg-config --static.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH ON)
list(APPEND CMAKE_PREFIX_PATH ${HRM_WINDOWS_DEPS})
set(CMAKE_INCLUDE_PATH ${HRM_WINDOWS_DEPS}/include)

# The system libraries the platform layer and the static libraries call.
set(HRM_WINDOWS_SYSTEM_LIBS ws2_32 iphlpapi ole32 uuid shell32 crypt32 bcrypt advapi32 dxgi dbghelp)

# The test binaries that run under wine (and on Windows); the others use
# POSIX-only helpers or fakes (fork, shell scripts, device nodes) as yet.
set(HRM_WINDOWS_TESTS base_test platform_test logging_test kvstore_test bitcoin_test keyfile_test networks_test
  tesshash_test util_test shell_os_test fault_windows_test miners_adapter_test
  shell_test miners_files_test telemetry_files_test tracking_files_test prerequisites_files_test shell_files_test
  prerequisites_test util_world_test pools_test telemetry_test)

# The program's icon in the sizes Windows shows (the notification area's 16
# to the Explorer's 256 pixels), drawn from packaging/icon/tessle-hrm.svg.
find_program(HRM_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(HRM_ICOTOOL icotool REQUIRED)
set(HRM_ICON ${CMAKE_BINARY_DIR}/resources/tessle-hrm.ico)
set(HRM_ICON_SOURCE ${CMAKE_SOURCE_DIR}/packaging/icon/tessle-hrm.svg)
set(icon_pngs)
set(icon_commands)
foreach(size 16 20 24 32 40 48 64)
  list(APPEND icon_pngs ${CMAKE_BINARY_DIR}/resources/icon-${size}.png)
  list(APPEND icon_commands COMMAND ${HRM_RSVG_CONVERT} -w ${size} -h ${size} -o
    ${CMAKE_BINARY_DIR}/resources/icon-${size}.png ${HRM_ICON_SOURCE})
endforeach()
add_custom_command(OUTPUT ${HRM_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  ${icon_commands}
  COMMAND ${HRM_RSVG_CONVERT} -w 256 -h 256 -o ${CMAKE_BINARY_DIR}/resources/icon-256.png ${HRM_ICON_SOURCE}
  # The large one as PNG, as Windows keeps it; the small ones as bitmaps.
  COMMAND ${HRM_ICOTOOL} -c -o ${HRM_ICON} ${icon_pngs} -r ${CMAKE_BINARY_DIR}/resources/icon-256.png
  DEPENDS ${HRM_ICON_SOURCE}
  COMMENT "Drawing the program's icon"
  VERBATIM)
add_custom_target(hrm-icon DEPENDS ${HRM_ICON})

# What the version block and the installer say of the program.
set(HRM_PRODUCT "Tessle Hearth Miner")
set(HRM_PUBLISHER "Tessle")
set(HRM_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0)
string(REPLACE "." "," HRM_VERSION_COMMAS ${HRM_VERSION_QUAD})
set(HRM_VERSION_TEXT ${PROJECT_VERSION})
set(HRM_MANIFEST ${CMAKE_SOURCE_DIR}/src/platform/windows/program.manifest)
configure_file(${CMAKE_SOURCE_DIR}/src/platform/windows/program.rc.in ${CMAKE_BINARY_DIR}/resources/program.rc @ONLY)

# hrm_windows_program(TARGET): a program for the desktop: the GUI subsystem
# (no console window), the manifest, the icon and the version block.
function(hrm_windows_program target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/resources/program.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/resources/program.rc PROPERTIES
    OBJECT_DEPENDS "${HRM_ICON};${HRM_MANIFEST}")
  add_dependencies(${target} hrm-icon)
  target_link_options(${target} PRIVATE -mwindows)
endfunction()

# Static ICU on Windows names its libraries sicu*; FindICU looks for those
# only with MSVC.
foreach(part uc:sicuuc data:sicudt)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 component)
  list(GET part 1 file)
  string(TOUPPER ${component} component)
  if(EXISTS ${HRM_WINDOWS_DEPS}/lib/lib${file}.a)
    set(ICU_${component}_LIBRARY_RELEASE ${HRM_WINDOWS_DEPS}/lib/lib${file}.a CACHE FILEPATH "")
  endif()
endforeach()
