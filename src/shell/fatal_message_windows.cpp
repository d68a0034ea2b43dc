/*
 * Reports a fatal error on standard error first, then, unless HRM_UI is "web", in a message box
 * that blocks until it is dismissed.
 */
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "shell/shell.h"

namespace shell {

void ShowFatalMessage(const std::string& text) {
  // Standard error too: a console or a redirected log shows it.
  std::fprintf(stderr, "Tessle Hearth Miner cannot go on: %s\n", text.c_str());
  std::fflush(stderr);
  if (platform::GetEnv("HRM_UI").value_or("") == "web") return;
  std::string message = "Tessle Hearth Miner cannot go on.\n\n" + text;
  // The first call only counts UTF-16 units and the second fills the buffer: "é" is two bytes but
  // one unit. The count leaves out the terminating zero, which std::wstring keeps itself.
  int n = MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), wide.data(), n);
  MessageBoxW(nullptr, wide.c_str(), L"Tessle Hearth Miner", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace shell
