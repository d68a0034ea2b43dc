// The program's hidden window and its icon in the notification area.

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "shell/os.h"

namespace shell {

namespace {

// The hidden window's class, which the installer looks for.
constexpr wchar_t kClassName[] = L"TessleHearthMiner";
// The program's one icon in the notification area, named by its window and this number.
constexpr UINT kIconId = 1;
// What the notification area sends about the icon: the mouse's message in lParam.
constexpr UINT kIconMessage = WM_APP + 1;
// Ends the window's message loop as the object goes.
constexpr UINT kEndMessage = WM_APP + 2;
// The menu's commands, as WM_COMMAND brings them.
constexpr UINT kOpenCommand = 1;
constexpr UINT kQuitCommand = 2;
// The answer to a second copy's request, so that it knows the request was understood.
constexpr LRESULT kShown = 0x4852;

// A second copy asks the running one to show its page with this message.
UINT showMessage() {
  static const UINT message = RegisterWindowMessageW(L"TessleHearthMiner.Show");
  return message;
}

// Sent to every top-level window when the notification area starts again
// (after Explorer ended): the icon has to be added anew.
UINT taskbarCreatedMessage() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The hidden window's title: the names of the locks the copy holds, one a
// line (no lock's name has a line break).
std::wstring titleOf(const std::vector<std::string>& names) {
  std::wstring title;
  for (const auto& name : names) title += (title.empty() ? L"" : L"\n") + widen(name);
  return title;
}

template <std::size_t N>
void copyCut(wchar_t (&field)[N], const std::wstring& text) {
  std::wcsncpy(field, text.c_str(), N - 1);
  field[N - 1] = L'\0';
}

}  // namespace

struct DesktopPresence::State {
  std::mutex mu;
  std::condition_variable changed;
  bool ready = false;        // guarded by mu; the thread has made its window (or failed to)
  HWND window = nullptr;     // guarded by mu; set while the window exists
  bool iconShown = false;    // guarded by mu
  bool iconRemoved = false;  // guarded by mu; the program is ending
  std::wstring tip;
  DesktopActions actions;
  // Set as the object goes: a session's end holds its window until then.
  HANDLE released = nullptr;
  std::thread thread;
};

namespace {

using State = DesktopPresence::State;

// The state of the window's console handler: one presence per process has it.
std::mutex gConsoleMu;
State* gConsoleState = nullptr;  // guarded by gConsoleMu

NOTIFYICONDATAW iconData(const State& state) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.window;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // the standard application icon
  copyCut(data.szTip, state.tip);
  return data;
}

// With state.mu held.
void addIcon(State& state) {
  if (state.iconRemoved) return;
  NOTIFYICONDATAW data = iconData(state);
  state.iconShown = Shell_NotifyIconW(NIM_ADD, &data);
  if (!state.iconShown) logging::Infof("Shell: no icon in the notification area (none answers)");
}

void showMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  AppendMenuW(menu, MF_STRING, kOpenCommand, L"Open");
  AppendMenuW(menu, MF_STRING, kQuitCommand, L"Quit");
  SetMenuDefaultItem(menu, kOpenCommand, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without it the menu stays open when the user clicks elsewhere.
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void quit(State& state, const char* why) {
  logging::Infof("Shell: %s; shutting down", why);
  if (state.actions.quit) state.actions.quit();
}

void open(State& state, const char* why) {
  logging::Infof("Shell: %s; showing the page", why);
  if (state.actions.open) state.actions.open();
}

LRESULT CALLBACK presenceProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == showMessage()) {
    open(*state, "a second start asks for the page");
    return kShown;
  }
  if (message == taskbarCreatedMessage()) {
    std::lock_guard lock(state->mu);
    addIcon(*state);
    return 0;
  }
  switch (message) {
    case kIconMessage:
      switch (static_cast<UINT>(lparam)) {
        case WM_LBUTTONDBLCLK: open(*state, "the icon was opened"); break;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: showMenu(window); break;
        default: break;
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == kOpenCommand) open(*state, "Open chosen in the notification area");
      if (LOWORD(wparam) == kQuitCommand) quit(*state, "Quit chosen in the notification area");
      return 0;
    case WM_CLOSE:
      // The installer's request, or any other program's: the window itself
      // stays until the process ends.
      quit(*state, "asked to close");
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        quit(*state, "the session is ending");
        // The system ends the process once this answer is given.
        WaitForSingleObject(state->released, INFINITE);
      }
      return 0;
    case kEndMessage: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

// A console's close, logoff and shutdown end the process as soon as the
// handler returns, so it holds them as the window holds the session's end.
BOOL WINAPI onConsoleEvent(DWORD type) {
  State* state;
  {
    std::lock_guard lock(gConsoleMu);
    state = gConsoleState;
  }
  if (state == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: quit(*state, "interrupted at the console"); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      quit(*state, "the console is closing");
      WaitForSingleObject(state->released, INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

void runWindow(State* state, std::wstring name) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = presenceProc;
  type.hInstance = instance;
  type.lpszClassName = kClassName;
  RegisterClassExW(&type);  // fails harmlessly when a presence before this one registered it
  // Top-level, as only those hear the session's end, and never shown.
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, state);
  {
    std::lock_guard lock(state->mu);
    state->window = window;
    state->ready = true;
    if (window != nullptr) addIcon(*state);
  }
  state->changed.notify_all();
  if (window == nullptr) {
    logging::Errorf("Shell: no hidden window (error %lu): no icon, no session end", GetLastError());
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  std::lock_guard lock(state->mu);
  if (state->iconShown) {
    NOTIFYICONDATAW data = iconData(*state);
    Shell_NotifyIconW(NIM_DELETE, &data);
    state->iconShown = false;
  }
  DestroyWindow(window);
  state->window = nullptr;
}

}  // namespace

DesktopPresence::DesktopPresence(const std::vector<std::string>& names, const std::string& tip, DesktopActions actions)
    : state_(std::make_shared<State>()) {
  state_->tip = widen(tip);
  state_->actions = std::move(actions);
  state_->released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state_->thread = std::thread(runWindow, state_.get(), titleOf(names));
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [this] { return state_->ready; });
  if (state_->window != nullptr) {
    std::lock_guard console(gConsoleMu);
    if (gConsoleState == nullptr) {
      gConsoleState = state_.get();
      SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
  }
}

DesktopPresence::~DesktopPresence() {
  {
    std::lock_guard console(gConsoleMu);
    if (gConsoleState == state_.get()) {
      SetConsoleCtrlHandler(onConsoleEvent, FALSE);
      gConsoleState = nullptr;
    }
  }
  SetEvent(state_->released);
  HWND window;
  {
    std::lock_guard lock(state_->mu);
    window = state_->window;
  }
  if (window != nullptr) PostMessageW(window, kEndMessage, 0, 0);
  state_->thread.join();
  CloseHandle(state_->released);
}

// A balloon from the icon, which Windows 10 and later show as a toast.
void DesktopPresence::Notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(state_->mu);
  if (state_->window == nullptr || state_->iconRemoved) return;
  NOTIFYICONDATAW data = iconData(*state_);
  data.uFlags |= NIF_INFO;
  copyCut(data.szInfoTitle, widen(title));
  copyCut(data.szInfo, widen(body));
  data.dwInfoFlags = NIIF_INFO;
  // The notification area may have come up after the program.
  if (!state_->iconShown) {
    state_->iconShown = Shell_NotifyIconW(NIM_ADD, &data);
    if (!state_->iconShown) logging::Infof("Shell: the notification was refused");
    return;
  }
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) logging::Infof("Shell: the notification was refused");
}

void DesktopPresence::RemoveIcon() {
  std::lock_guard lock(state_->mu);
  // Nor may a notification or a restarted notification area bring it back.
  state_->iconRemoved = true;
  if (!state_->iconShown) return;
  NOTIFYICONDATAW data = iconData(*state_);
  Shell_NotifyIconW(NIM_DELETE, &data);
  state_->iconShown = false;
}

namespace {

// The presence window whose title has one of the names as a line.
struct PresenceSearch {
  std::vector<std::wstring> names;
  HWND found = nullptr;
};

BOOL CALLBACK findPresence(HWND window, LPARAM lparam) {
  auto* search = reinterpret_cast<PresenceSearch*>(lparam);
  wchar_t type[64];
  if (GetClassNameW(window, type, 64) == 0 || std::wcscmp(type, kClassName) != 0) return TRUE;
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  for (std::size_t at = 0; at <= title.size();) {
    std::size_t end = title.find(L'\n', at);
    if (end == std::wstring::npos) end = title.size();
    const std::wstring line = title.substr(at, end - at);
    for (const auto& name : search->names) {
      if (!name.empty() && line == name) {
        search->found = window;
        return FALSE;
      }
    }
    at = end + 1;
  }
  return TRUE;
}

}  // namespace

bool DesktopPresence::AskToShow(const std::vector<std::string>& names) {
  PresenceSearch search;
  for (const auto& name : names) search.names.push_back(widen(name));
  EnumWindows(findPresence, reinterpret_cast<LPARAM>(&search));
  HWND window = search.found;
  if (window == nullptr) return false;
  // The user has just started this copy, so it may hand the foreground on.
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  AllowSetForegroundWindow(owner);
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, showMessage(), 0, 0, SMTO_ABORTIFHUNG, 10000, &answer)) return false;
  return answer == static_cast<DWORD_PTR>(kShown);
}

}  // namespace shell
