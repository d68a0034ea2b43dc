#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace platform {
namespace {

// wmic writes UTF-16 when its output is redirected to a file and the OEM
// code page when it goes to a pipe; accept either.
std::string decodeListing(const std::string& bytes) {
  bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (!utf16 && bytes.size() >= 2 && bytes[1] == '\0') utf16 = true;
  if (utf16) {
    std::size_t start = (static_cast<unsigned char>(bytes[0]) == 0xFF) ? 2 : 0;
    std::wstring wide;
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return windows::Narrow(wide);
  }
  int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return windows::Narrow(wide);
}

}  // namespace

std::vector<std::string> ListVideoAdapters() {
  ProcessOptions options;
  options.program = "cmd";
  options.args = {"/C", "wmic path win32_VideoController get name"};
  options.captureOutput = true;
  options.hidden = true;
  std::string output;
  // A listing that cannot start or fails still counts with what it printed.
  if (auto process = StartProcess(options)) {
    char buffer[4096];
    long n;
    while ((n = (*process)->ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    (*process)->Wait();
  }
  std::string text = decodeListing(output);

  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    // Only carriage returns and spaces are trimmed; a tab stays.
    while (!piece.empty() && (piece.front() == '\r' || piece.front() == ' ')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) piece.remove_suffix(1);
    if (!piece.empty() && piece != "Name") names.emplace_back(piece);
    start = end + 1;
  }
  return names;
}

}  // namespace platform
