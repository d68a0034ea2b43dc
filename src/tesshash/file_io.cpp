#include "tesshash/file_io.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace tesshash::detail {

std::filesystem::path FilePath(const std::string& utf8) { return platform::PathFromUtf8(utf8); }

std::string SystemReason(const char* fallback) {
  const int code = errno;
  if (code == 0) return fallback;
  return std::generic_category().message(code);
}

base::Status OutputFile::Create(const std::string& path) {
  path_ = path;
  errno = 0;
  out_.open(FilePath(path), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out_.is_open()) return base::Fail("Could not create " + path + ": " + SystemReason("cannot open"));
  return base::Ok();
}

base::Status OutputFile::Write(const std::uint8_t* data, std::size_t size) {
  errno = 0;
  out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Hand the bytes to the system now: a full disk shows here, and readers of
  // the file see everything written so far.
  if (out_) out_.flush();
  if (!out_) return base::Fail("Could not write " + path_ + ": " + SystemReason("write failed"));
  return base::Ok();
}

base::Status OutputFile::Close() {
  if (!out_.is_open()) return base::Ok();
  errno = 0;
  out_.close();
  if (!out_) return base::Fail("Could not write " + path_ + ": " + SystemReason("close failed"));
  return base::Ok();
}

base::Status InputFile::Open(const std::string& path) {
  path_ = path;
  // Windows refuses to open a folder as a file, where Linux opens it and
  // fails the first read: give the same reason on both.
  std::error_code ec;
  if (std::filesystem::is_directory(FilePath(path), ec)) {
    return base::Fail("Could not read " + path + ": " + std::generic_category().message(EISDIR));
  }
  errno = 0;
  in_.open(FilePath(path), std::ios::in | std::ios::binary);
  if (!in_.is_open()) return base::Fail("Could not open " + path + ": " + SystemReason("cannot open"));
  return base::Ok();
}

base::Status InputFile::ReadAt(std::int64_t offset, std::uint8_t* data, std::size_t size) {
  errno = 0;
  in_.clear();
  in_.seekg(offset);
  in_.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
  if (in_.gcount() != static_cast<std::streamsize>(size)) {
    const bool shortFile = !in_.bad() && in_.eof();
    return base::Fail("Could not read " + path_ + ": " +
                      (shortFile ? std::string("unexpected end of file") : SystemReason("read failed")));
  }
  return base::Ok();
}

base::Result<std::size_t> InputFile::ReadSomeAt(std::int64_t offset, std::uint8_t* data,
                                                std::size_t size) {
  errno = 0;
  in_.clear();
  in_.seekg(offset);
  in_.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
  if (in_.bad()) return base::Fail("Could not read " + path_ + ": " + SystemReason("read failed"));
  return static_cast<std::size_t>(in_.gcount());
}

}  // namespace tesshash::detail
