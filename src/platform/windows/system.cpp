#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "security.h"
#include "text.h"

namespace platform {

using windows::ErrorText;
using windows::Narrow;
using windows::Widen;

namespace {

// Windows sockets work only once WSAStartup has run; the first lookups (the
// proxy nodes) come early at start, so every program linking this library
// starts them before main.
struct SocketsStartup {
  SocketsStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~SocketsStartup() { WSACleanup(); }
} socketsStartup;

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  // The wide command line, split as the C runtime splits it.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; i++) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::string ProgramName(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return "";
  std::string name = count > 0 ? Narrow(wide[0]) : "";
  LocalFree(wide);
  return name;
}

void IgnoreBrokenPipe() {}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "";
  return Narrow(std::wstring(name, size));
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

const char* SystemName() { return "windows"; }
const char* ArchName() { return "amd64"; }

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// The roaming application-data folder.
std::optional<std::string> UserDataRoot() { return GetEnv("APPDATA"); }

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + "\\" + b;
}

namespace {

bool plainAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The short form of `path`: of the file itself when it exists, else of its
// folder with the file's own name after it. Empty when neither has one.
std::string shortPath(const std::filesystem::path& path) {
  auto shortOf = [](const std::filesystem::path& p) -> std::wstring {
    DWORD n = GetShortPathNameW(p.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring result(n, L'\0');
    n = GetShortPathNameW(p.c_str(), result.data(), n);
    if (n == 0 || n >= result.size()) return {};
    result.resize(n);
    return result;
  };
  if (auto whole = shortOf(path); !whole.empty()) return Narrow(whole);
  if (auto folder = shortOf(path.parent_path()); !folder.empty()) {
    return Narrow((std::filesystem::path(folder) / path.filename()).wstring());
  }
  return {};
}

}  // namespace

std::string PathForProgram(const std::string& path, const std::string& workingDirectory) {
  if (plainAscii(path)) return path;
  const std::filesystem::path full = PathFromUtf8(path);
  if (!workingDirectory.empty()) {
    const std::filesystem::path relative = full.lexically_relative(PathFromUtf8(workingDirectory));
    if (!relative.empty()) {
      std::string text = Narrow(relative.wstring());
      if (plainAscii(text)) return text;
    }
  }
  if (std::string text = shortPath(full); !text.empty() && plainAscii(text)) return text;
  return path;
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.hidden = true;
  options.dieWithParent = false;
  auto started = StartProcess(options);
  if (!started) return std::unexpected(started.error());
  return base::Ok();
}

// Windows opens the address with the user's default handler. rundll32 is
// named in full: a name alone would be looked for in the working folder first.
base::Status OpenUrl(const std::string& url) {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return base::Fail(ErrorText(GetLastError()));
  return StartDetached(Narrow(std::wstring(system, length) + L"\\rundll32.exe"), {"url.dll,FileProtocolHandler", url});
}

base::Status OpenFolder(const std::string& path) {
  // The shell may hand the folder to extensions that need COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring folder = Widen(path);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean success; below, an error code.
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) return base::Fail("opening " + path + ": " + ErrorText(static_cast<DWORD>(code)));
  return base::Ok();
}

base::Status WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly) {
  // A name of its own for every write, so two writers never share one.
  static std::atomic<unsigned> counter{0};
  std::string temporaryName = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  std::wstring target = Widen(path);
  std::wstring temporary = Widen(temporaryName);
  std::unique_ptr<windows::OwnerOnlyDescriptor> descriptor;
  if (ownerOnly) {
    auto made = windows::MakeOwnerOnlyDescriptor();
    if (!made) return base::Fail("open " + temporaryName + ": " + made.error().text);
    descriptor = std::move(*made);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor ? descriptor->descriptor : nullptr, FALSE};
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::Fail("open " + temporaryName + ": " + ErrorText(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size() &&
            FlushFileBuffers(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temporary.c_str());
    return base::Fail("write " + temporaryName + ": " + ErrorText(error));
  }
  // The replaced file's access list goes with it; the new one keeps its own.
  if (!windows::MoveReplacing(temporary, target)) {
    error = GetLastError();
    DeleteFileW(temporary.c_str());
    return base::Fail("rename " + temporaryName + ": " + ErrorText(error));
  }
  return base::Ok();
}

}  // namespace platform
