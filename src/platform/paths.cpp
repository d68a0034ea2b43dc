// Paths as UTF-8 text, and whole files read through them, the same on every
// system.

#include <cerrno>

#include "platform/platform.h"

namespace platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // The char8_t form is decoded as UTF-8 everywhere, also where the narrow
  // form would go through the ANSI code page.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = OpenStdioFile(path, "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    errno = error;
    return std::nullopt;
  }
  return content;
}

}  // namespace platform
