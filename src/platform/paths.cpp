// Paths as UTF-8 text, the same on every system.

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

}  // namespace platform
