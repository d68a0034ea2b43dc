// The window on Windows: Microsoft Edge in app mode (a window with no browser
// controls) showing the bridge's page, with a profile of its own in the data
// folder. When Edge is missing the page opens in the default browser and the
// program runs until it is told to end. A WebView2 window can take this
// file's place behind the same class.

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
  std::unique_ptr<platform::Process> edge;    // guarded by mu; set while Edge runs
  TerminationWaiter* waiter = nullptr;        // guarded by mu; set while waiting without Edge
};

namespace {

// Where Edge is installed for every user or for this one.
std::optional<std::string> findEdge() {
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    auto base = platform::GetEnv(root);
    if (!base || base->empty()) continue;
    std::string path = platform::JoinPath(*base, "Microsoft\\Edge\\Application\\msedge.exe");
    std::error_code ec;
    if (std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec)) return path;
  }
  return std::nullopt;
}

}  // namespace

bool InitWindowSystem() { return true; }

NativeWindow::NativeWindow(WindowConfig config) : config_(std::move(config)), state_(std::make_shared<State>()) {}

NativeWindow::~NativeWindow() { Close(); }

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
