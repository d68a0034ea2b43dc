// The window on Windows: Microsoft Edge in app mode (a window with no browser
// controls) showing the bridge's page, with a profile of its own in the data
// folder. When Edge is missing the page opens in the default browser and the
// program runs until it is told to end. A WebView2 window can take this
// file's place behind the same class.

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <mutex>

#include "logging/log.h"
#include "platform/platform.h"
#include "shell/os.h"
#include "shell/window.h"
#include "util/util.h"

namespace shell {

struct NativeWindow::State {
  std::mutex mu;
  HWND notifier = nullptr;                    // guarded by mu; owns the notification icon
  bool closed = false;                        // guarded by mu
  std::unique_ptr<platform::Process> edge;    // guarded by mu; set while Edge runs
  TerminationWaiter* waiter = nullptr;        // guarded by mu; set while waiting without Edge
};

namespace {

// The program's one icon in the notification area, named by its window and this number.
constexpr UINT kIconId = 1;

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string narrowed(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrowed.data(), n, nullptr, nullptr);
  narrowed.resize(static_cast<std::size_t>(n - 1));
  return narrowed;
}

// Where Edge is installed for every user or for this one. The folders come
// from the shell, as the environment's copies of them may name any folder.
std::optional<std::string> findEdge() {
  for (const KNOWNFOLDERID& id : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFilesX64, FOLDERID_LocalAppData}) {
    PWSTR folder = nullptr;
    HRESULT found = SHGetKnownFolderPath(id, 0, nullptr, &folder);
    std::string base = SUCCEEDED(found) ? narrow(folder) : "";
    CoTaskMemFree(folder);
    if (base.empty()) continue;
    std::string path = platform::JoinPath(base, "Microsoft\\Edge\\Application\\msedge.exe");
    std::error_code ec;
    if (std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec)) return path;
  }
  return std::nullopt;
}

}  // namespace

bool InitWindowSystem() { return true; }

NativeWindow::NativeWindow(WindowConfig config) : config_(std::move(config)), state_(std::make_shared<State>()) {}

NativeWindow::~NativeWindow() {
  Close();
  std::lock_guard lock(state_->mu);
  if (state_->notifier != nullptr) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = state_->notifier;
    data.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(state_->notifier);
  }
}

// A balloon from the program's icon in the notification area, which Windows
// 10 and later show as a toast.
void NativeWindow::Notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(state_->mu);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.uID = kIconId;
  bool added = state_->notifier != nullptr;
  if (!added) {
    state_->notifier = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (state_->notifier == nullptr) {
      logging::Infof("Shell: no window for notifications");
      return;
    }
  }
  data.hWnd = state_->notifier;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
  data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // the standard application icon
  std::wstring tip = widen(config_.title);
  std::wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  std::wstring wideTitle = widen(title);
  std::wstring wideBody = widen(body);
  std::wcsncpy(data.szInfoTitle, wideTitle.c_str(), std::size(data.szInfoTitle) - 1);
  std::wcsncpy(data.szInfo, wideBody.c_str(), std::size(data.szInfo) - 1);
  data.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(added ? NIM_MODIFY : NIM_ADD, &data)) logging::Infof("Shell: the notification was refused");
}

void NativeWindow::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  if (state_->edge) state_->edge->Kill();
  if (state_->waiter != nullptr) state_->waiter->Wake();
}

void NativeWindow::Run(const std::string& url, const std::string& /*origin*/) {
  auto edgePath = findEdge();
  if (edgePath) {
    platform::ProcessOptions options;
    options.program = *edgePath;
    options.args = {"--app=" + url,
                    "--user-data-dir=" + util::DataPath("edge-profile"),
                    "--window-size=" + std::to_string(config_.width) + "," + std::to_string(config_.height),
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-features=Translate"};
    options.hidden = false;
    options.dieWithParent = true;
    std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    auto started = platform::StartProcess(options);
    if (started) {
      platform::Process* edge = started->get();
      state_->edge = std::move(*started);
      lock.unlock();
      // The program ends with its window, as closing a native one would.
      edge->Wait();
      lock.lock();
      state_->edge.reset();
      return;
    }
    logging::Warnf("Shell: cannot start Edge (%s); opening the default browser", started.error().text);
  } else {
    logging::Infof("Shell: Edge is not installed; opening the default browser");
  }
  TerminationWaiter waiter;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->waiter = &waiter;
  }
  if (auto opened = platform::OpenUrl(url); !opened) {
    logging::Errorf("Shell: cannot open the page: %s", opened.error().text);
  }
  waiter.Wait();
  std::lock_guard lock(state_->mu);
  state_->waiter = nullptr;
}

}  // namespace shell
