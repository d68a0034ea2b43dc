// The console of a desktop program: it has none of its own, so output goes
// to the console of the program that started it (cmd.exe, PowerShell) when
// that has one and nothing else was handed over.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string_view>

#include "platform/platform.h"

namespace platform {
namespace {

// A handle the parent gave for this stream: a pipe, a file or a console.
bool handedOver(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points the standard stream's C descriptor and its handle at the attached
// console. (The C runtime's FILE of a stream it started without stays
// closed: output goes through WriteStandardStream.)
void toConsole(DWORD which, int descriptor) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(console);
    return;
  }
  if (fd != descriptor) {
    _dup2(fd, descriptor);
    _close(fd);
  }
  const intptr_t handle = _get_osfhandle(descriptor);
  if (handle != -1) SetStdHandle(which, reinterpret_cast<HANDLE>(handle));
}

}  // namespace

void AttachParentConsole() {
  const bool out = handedOver(STD_OUTPUT_HANDLE);
  const bool err = handedOver(STD_ERROR_HANDLE);
  if (out && err) return;
  // Refused with access denied when the process has a console already
  // (wine gives a desktop program its parent's), which serves as well.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out) toConsole(STD_OUTPUT_HANDLE, 1);
  if (!err) toConsole(STD_ERROR_HANDLE, 2);
}

bool WriteStandardStream(bool error, std::string_view text) {
  const int fd = error ? 2 : 1;
  while (!text.empty()) {
    const int n = _write(fd, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 20)));
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform
