#pragma once

// The data file's I/O in portable form: large sequential writes, positioned
// reads, and errors that carry the system's reason. Private to tesshash.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/result.h"

namespace tesshash::detail {

// The path from UTF-8 text, so non-ASCII folders work on every system.
std::filesystem::path FilePath(const std::string& utf8);

// The text for the current errno, or `fallback` when errno says nothing.
std::string SystemReason(const char* fallback);

class OutputFile {
 public:
  // Creates or truncates the file.
  base::Status Create(const std::string& path);
  base::Status Write(const std::uint8_t* data, std::size_t size);
  base::Status Close();

 private:
  std::string path_;
  std::ofstream out_;
};

class InputFile {
 public:
  base::Status Open(const std::string& path);
  // Reads exactly `size` bytes at `offset`.
  base::Status ReadAt(std::int64_t offset, std::uint8_t* data, std::size_t size);
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  base::Result<std::size_t> ReadSomeAt(std::int64_t offset, std::uint8_t* data, std::size_t size);
  bool IsOpen() const { return in_.is_open(); }

 private:
  std::string path_;
  std::ifstream in_;
};

}  // namespace tesshash::detail
