#pragma once

// What the harnesses share: a private data folder for the run, the log sent
// to /dev/null at full detail (so the formatting of hostile text is exercised
// too), and splitting an input into parts.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace fuzz {

// A fresh folder under the system's temporary folder, removed at exit.
inline const std::string& RunFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "hrm-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  // Registered after the folder's name is complete, so it runs before the
  // name is destroyed.
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return folder;
}

// Points the program's data folder into the run folder and quiets the log.
// Returns the data folder (created).
inline std::string SetUpProgram() {
  const std::string root = RunFolder() + "/data-root";
  ::unsetenv("APPDATA");
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const std::string data = root + "/tessle-hrm";
  std::filesystem::create_directories(data);
  static const bool logging = [] {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    // The log copies its entries to standard output when that takes a
    // probe; with it closed for the moment, the log keeps to /dev/null and
    // a campaign's job logs hold libFuzzer's lines only.
    int out = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    logging::SetLogFile(fd);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::close(out);
    }
    logging::SetLogLevel(3);
    return true;
  }();
  (void)logging;
  return data;
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator`; the last part runs to the end.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

// Stops the run with a message naming the broken promise.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "harness check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
