// The window on Windows: Microsoft Edge in app mode (a window with no browser
// controls) showing the bridge's page, with a profile of its own in the data
// folder. When Edge is missing the page opens in the default browser and the
// program runs until it is told to end (by the page, or from its icon in the
// notification area). A WebView2 window can take this file's place behind the
// same class.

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
  bool closed = false;                        // guarded by mu
  std::string url;                            // guarded by mu; set by Run
  std::unique_ptr<platform::Process> edge;    // guarded by mu; set while Edge runs
  TerminationWaiter* waiter = nullptr;        // guarded by mu; set while waiting without Edge
};

namespace {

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

// The first visible top-level window of the process.
struct WindowSearch {
  DWORD process;
  HWND found = nullptr;
};

BOOL CALLBACK findWindowOf(HWND window, LPARAM lparam) {
  auto* search = reinterpret_cast<WindowSearch*>(lparam);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->process || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  search->found = window;
  return FALSE;
}

bool bringForward(DWORD process) {
  WindowSearch search{process};
  EnumWindows(findWindowOf, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  return true;
}

}  // namespace

bool InitWindowSystem() { return true; }

NativeWindow::NativeWindow(WindowConfig config) : config_(std::move(config)), state_(std::make_shared<State>()) {}

NativeWindow::~NativeWindow() { Close(); }

// The presence's icon carries the notifications on Windows.
void NativeWindow::Notify(const std::string& /*title*/, const std::string& /*body*/) {}

void NativeWindow::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  if (state_->edge) state_->edge->Kill();
  if (state_->waiter != nullptr) state_->waiter->Wake();
}

void NativeWindow::Show() {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  if (state_->edge) {
    const auto process = static_cast<DWORD>(state_->edge->Pid());
    lock.unlock();
    if (!bringForward(process)) logging::Infof("Shell: Edge shows no window to bring forward");
    return;
  }
  if (state_->waiter == nullptr) return;
  const std::string url = state_->url;
  lock.unlock();
  // The user's browser, which may have lost the tab.
  if (auto opened = platform::OpenUrl(url); !opened)
    logging::Errorf("Shell: cannot open the page: %s", opened.error().text);
}

void NativeWindow::Run(const std::string& url, const std::string& /*origin*/, DesktopPresence& presence) {
  {
    std::lock_guard lock(state_->mu);
    state_->url = url;
  }
  auto edgePath = findEdge();
  if (edgePath) {
    platform::ProcessOptions options;
    options.program = *edgePath;
    // Edge hands an address for a profile in use to the process that holds
    // it and ends: a second copy, which only says that the program runs,
    // keeps to a profile of its own.
    const char* profile = config_.alreadyRunning ? "edge-profile-second" : "edge-profile";
    options.args = {"--app=" + url,
                    "--user-data-dir=" + util::DataPath(profile),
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
  // Closing the tab leaves the program running: the user has to know where
  // it went on.
  presence.Notify(
      config_.title + " runs in your browser",
      "Closing the page does not stop mining. To quit, choose Quit from this icon in the notification area.");
  waiter.Wait();
  std::lock_guard lock(state_->mu);
  state_->waiter = nullptr;
}

}  // namespace shell
