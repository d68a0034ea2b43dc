# Cross-compiles the Windows program with mingw-w64 (its POSIX-threads
# flavour, which has std::thread) and runs what it builds under wine.
# The libraries come from scripts/windows-deps.sh; pass its prefix as
#   -DHRM_WINDOWS_DEPS=<prefix>   (or set the environment variable of that name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HRM_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HRM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HRM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${HRM_MINGW}-windres)

if(NOT HRM_WINDOWS_DEPS AND DEFINED ENV{HRM_WINDOWS_DEPS})
  set(HRM_WINDOWS_DEPS $ENV{HRM_WINDOWS_DEPS})
endif()
if(NOT HRM_WINDOWS_DEPS)
  message(FATAL_ERROR "Set HRM_WINDOWS_DEPS to the prefix scripts/windows-deps.sh printed")
endif()
set(HRM_WINDOWS_DEPS ${HRM_WINDOWS_DEPS} CACHE PATH "Windows libraries built by scripts/windows-deps.sh")
# try_compile projects see the toolchain file again; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HRM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${HRM_WINDOWS_DEPS} /usr/${HRM_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config looks only at the cross libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${HRM_WINDOWS_DEPS}/lib/pkgconfig:${HRM_WINDOWS_DEPS}/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# One self-contained .exe: the C and C++ runtimes and winpthreads inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and build-time tools run under wine, quietly, in their own prefix.
find_program(HRM_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
