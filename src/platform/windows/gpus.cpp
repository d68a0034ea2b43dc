#include <windows.h>
#include <dxgi.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "gpus.h"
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

std::vector<std::string> splitListing(const std::string& text) {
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

bool isAbsolute(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) || dir.starts_with(L"\\\\");
}

}  // namespace

namespace windows {

std::string WmicPath() {
  // The first wmic.exe in a folder of PATH that is named in full: a name
  // alone would have CreateProcess look in the working folder first, and a
  // relative PATH entry is the working folder too.
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size > 0 ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    std::wstring candidate = dir + L"\\wmic.exe";
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Narrow(candidate);
  }
  // Where Windows keeps it, for a PATH that lost the folder.
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\System32\\wbem\\wmic.exe";
  return Narrow(std::wstring(system, length) + L"\\wbem\\wmic.exe");
}

std::optional<std::vector<std::string>> ListAdaptersWithTool(const ProcessOptions& tool) {
  auto process = StartProcess(tool);
  if (!process) return std::nullopt;
  std::string output;
  char buffer[4096];
  long n;
  while ((n = (*process)->ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  // A listing that fails still counts with what it printed.
  (*process)->Wait();
  return splitListing(decodeListing(output));
}

std::vector<std::string> ListAdaptersThroughDxgi() {
  std::vector<std::string> names;
  IDXGIFactory1* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) return names;
  IDXGIAdapter1* adapter = nullptr;
  for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; i++) {
    DXGI_ADAPTER_DESC1 description{};
    // The system's software renderer is no graphics adapter.
    if (SUCCEEDED(adapter->GetDesc1(&description)) && (description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0) {
      std::string name = Narrow(description.Description);
      if (!name.empty()) names.push_back(name);
    }
    adapter->Release();
  }
  factory->Release();
  return names;
}

std::vector<std::string> ListVideoAdaptersWith(const ProcessOptions& tool) {
  auto listed = ListAdaptersWithTool(tool);
  if (listed && !listed->empty()) return *listed;
  return ListAdaptersThroughDxgi();
}

ProcessOptions WmicListing() {
  ProcessOptions options;
  // Run directly, not through cmd: a missing wmic then fails to start
  // instead of printing cmd's complaint as if it were an adapter.
  options.program = WmicPath();
  options.args = {"path", "win32_VideoController", "get", "name"};
  options.captureOutput = true;
  options.hidden = true;
  return options;
}

}  // namespace windows

// wmic is an optional feature that recent Windows 11 leaves out; DXGI lists
// the same adapters without it.
// DXGI stands in when the tool cannot start, so there is always a listing.
base::Result<std::vector<std::string>> ListVideoAdapters() {
  return windows::ListVideoAdaptersWith(windows::WmicListing());
}

}  // namespace platform
