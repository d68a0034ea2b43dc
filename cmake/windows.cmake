# Settings for the Windows build (cross-compiled with cmake/windows-toolchain.cmake).

# Windows 10 and later: the loopback server's socket calls and the shell's
# known-folder lookups need at least Vista's declarations.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  # localtime_r and gmtime_r.
  _POSIX_THREAD_SAFE_FUNCTIONS
  # Static libraries: no dllimport in their headers.
  U_STATIC_IMPLEMENTATION CURL_STATICLIB LIBARCHIVE_STATIC SODIUM_STATIC)

# The libraries are static; their own system dependencies come from pkg-config --static.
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

# hrm_windows_program(TARGET): a program for the desktop: the GUI subsystem
# (no console window), the manifest that declares UTF-8 as its code page and
# per-monitor DPI awareness.
function(hrm_windows_program target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/windows/program.rc)
  target_link_options(${target} PRIVATE -mwindows)
endfunction()

# Static ICU on Windows names its libraries sicu*; FindICU looks for those
# only with MSVC.
foreach(part uc:sicuuc i18n:sicuin data:sicudt)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 component)
  list(GET part 1 file)
  string(TOUPPER ${component} component)
  if(EXISTS ${HRM_WINDOWS_DEPS}/lib/lib${file}.a)
    set(ICU_${component}_LIBRARY_RELEASE ${HRM_WINDOWS_DEPS}/lib/lib${file}.a CACHE FILEPATH "")
  endif()
endforeach()
