// Stands in for the taskbar's notification area ("Shell_TrayWnd", which
// Shell_NotifyIconW hands its data to by WM_COPYDATA) and for the user's
// clicks on an icon's menu.
//
//   fake-tray.exe RECORD
//     Answers as the notification area until it is ended, and writes what
//     it was told, one line a message, to the file RECORD (each time whole):
//       add window=0x10046 id=1 flags=7 callback=32769 tip=Tessle Hearth Miner
//       modify window=0x10046 id=1 flags=23 callback=32769 tip=... title=... body=...
//       delete window=0x10046 id=1 ...
//     Prints "ready" once it answers. Texts are UTF-8.
//
//   fake-tray.exe --send WINDOW MESSAGE WPARAM
//     Sends the message (numbers; WINDOW in hex as the record has it, or the
//     name of the window's class) to the window and waits for its answer, as
//     a menu's choice, the system's session end or a click on a dialog's
//     button (WM_COMMAND with the button's number to "#32770") would. Prints
//     the answer.

#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring gRecord;
std::string gLines;

std::string narrow(const std::wstring& wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::string textAt(const unsigned char* data, std::size_t size, std::size_t offset, std::size_t chars) {
  if (size < offset + chars * sizeof(WCHAR)) return "<missing>";
  std::wstring text(chars, L'\0');
  std::memcpy(text.data(), data + offset, chars * sizeof(WCHAR));
  std::string line = narrow(text.substr(0, text.find(L'\0')));
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

DWORD dwordAt(const unsigned char* data, std::size_t size, std::size_t offset) {
  DWORD value = 0;
  if (size >= offset + sizeof value) std::memcpy(&value, data + offset, sizeof value);
  return value;
}

// Windows sends a signature, the message and its NOTIFYICONDATA (whose
// handles are 32 bits wide); wine sends a layout of its own, the message in
// dwData: hWnd, uID, uFlags, uCallbackMessage, szTip[128], dwState,
// dwStateMask, szInfo[256], uTimeout, szInfoTitle[64], ...
std::string describe(ULONG_PTR kind, const unsigned char* data, std::size_t size) {
  std::size_t base = 0;
  std::size_t texts = 16;
  DWORD message = static_cast<DWORD>(kind);
  if (dwordAt(data, size, 0) == 0x34753423) {
    message = dwordAt(data, size, 4);
    base = 8 + 4;       // behind cbSize
    texts = base + 20;  // behind hIcon
  }
  const char* names[] = {"add", "modify", "delete", "focus", "version"};
  std::string line = message < 5 ? names[message] : "message " + std::to_string(message);
  char window[32];
  std::snprintf(window, sizeof window, "0x%lx", static_cast<unsigned long>(dwordAt(data, size, base)));
  line += std::string(" window=") + window;
  line += " id=" + std::to_string(dwordAt(data, size, base + 4));
  const DWORD flags = dwordAt(data, size, base + 8);
  line += " flags=" + std::to_string(flags);
  line += " callback=" + std::to_string(dwordAt(data, size, base + 12));
  line += " tip=" + textAt(data, size, texts, 128);
  if (flags & 0x10) {  // NIF_INFO
    line += " title=" + textAt(data, size, texts + 256 + 8 + 512 + 4, 64);
    line += " body=" + textAt(data, size, texts + 256 + 8, 256);
  }
  return line;
}

// The record appears whole or not at all.
void writeRecord() {
  std::wstring temporary = gRecord + L".tmp";
  std::FILE* out = _wfopen(temporary.c_str(), L"wb");
  if (out == nullptr) return;
  std::fwrite(gLines.data(), 1, gLines.size(), out);
  std::fclose(out);
  MoveFileExW(temporary.c_str(), gRecord.c_str(), MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    gLines += describe(copy->dwData, static_cast<const unsigned char*>(copy->lpData), copy->cbData) + "\n";
    writeRecord();
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int send(wchar_t** argv) {
  HWND window = std::wcsncmp(argv[2], L"0x", 2) == 0
                    ? reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::wcstoull(argv[2], nullptr, 16)))
                    : FindWindowW(argv[2], nullptr);
  if (window == nullptr) {
    std::puts("no such window");
    return 1;
  }
  UINT message = static_cast<UINT>(std::wcstoul(argv[3], nullptr, 0));
  WPARAM wparam = static_cast<WPARAM>(std::wcstoull(argv[4], nullptr, 0));
  DWORD_PTR answer = 0;
  // A window that holds the session's end answers only as its process ends.
  if (!SendMessageTimeoutW(window, message, wparam, 0, SMTO_NORMAL, 120000, &answer)) {
    std::printf("no answer (%lu)\n", GetLastError());
    return 1;
  }
  std::printf("answer %llu\n", static_cast<unsigned long long>(answer));
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc == 5 && std::wcscmp(argv[1], L"--send") == 0) return send(argv);
  if (argc != 2) {
    std::fputs("usage: fake-tray.exe RECORD | fake-tray.exe --send WINDOW MESSAGE WPARAM\n", stderr);
    return 2;
  }
  gRecord = argv[1];
  WNDCLASSW type{};
  type.lpfnWndProc = trayProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"Shell_TrayWnd";
  RegisterClassW(&type);
  HWND window =
      CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) return 1;
  writeRecord();
  std::puts("ready");
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
