#pragma once

// What tests need of the system beyond the platform interface, in one form
// for every system: the process id, the environment, a private temporary
// folder and reading a descriptor from an offset.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace platform::testing {

inline int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// A new, empty folder below the system's temporary folder whose name starts
// with `prefix`.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device random;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + std::to_string(ProcessId()) + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) return {};
  }
}

// Reads up to `size` bytes at `offset` without moving the file position.
inline long ReadAt(int fd, char* buffer, unsigned size, long long offset) {
#ifdef _WIN32
  long long saved = ::_lseeki64(fd, 0, SEEK_CUR);
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  long n = ::_read(fd, buffer, size);
  ::_lseeki64(fd, saved, SEEK_SET);
  return n;
#else
  return static_cast<long>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
#endif
}

}  // namespace platform::testing
