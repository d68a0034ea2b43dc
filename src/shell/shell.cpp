#include "shell/shell.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "logging/log.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/os.h"
#include "shell/window.h"

namespace shell {

namespace {

class ShellImpl final : public Shell, public Runtime {
 public:
  ShellImpl(WindowConfig config, bool withWindow, std::unique_ptr<Bridge> bridge)
      : bridge_(std::move(bridge)),
        addressFile_(config.addressFile),
        title_(config.title),
        instanceNames_(config.instanceNames),
        alreadyRunning_(config.alreadyRunning) {
    if (withWindow) window_ = std::make_unique<NativeWindow>(std::move(config));
  }

  ~ShellImpl() override = default;

  void Bind(const std::string& name, Handler handler) override {
    bridge_->Bind(name, std::move(handler));
  }

  void SetStartHook(std::function<void(Runtime&)> hook) override { hook_ = std::move(hook); }

  void Run() override {
    // A second copy's window would only say that the program runs, in a
    // browser profile that the running copy's window holds: the running
    // copy's page says more.
    if (window_ && alreadyRunning_ && DesktopPresence::AskToShow(instanceNames_)) {
      logging::Infof("Shell: the running copy shows its page; this copy ends");
      return;
    }
    bridge_->Start();
    const std::string url = bridge_->PageUrl();
    // Requests from outside are for the first copy: a second one's presence
    // has no name.
    presence_ = std::make_unique<DesktopPresence>(
        alreadyRunning_ ? std::vector<std::string>{} : instanceNames_, title_,
        DesktopActions{.open = [this, url] { showPage(url); }, .quit = [this] { Close(); }});
    if (hook_) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook(*this);
    }
    if (window_) {
      window_->Run(url, bridge_->Origin(), *presence_);
    } else {
      serveToBrowser();
    }
    presence_->RemoveIcon();
    bridge_->Stop();
  }

  Runtime& GetRuntime() override { return *this; }
  bool HasWindow() const override { return window_ != nullptr; }

  void Emit(const std::string& event, const nlohmann::json& payload) override {
    bridge_->Emit(event, payload);
  }

  void Notify(const std::string& title, const std::string& body) override {
    if (!window_) return;
    if (presence_) presence_->Notify(title, body);
    window_->Notify(title, body);
  }

  void Close() override {
    if (window_) {
      window_->Close();
      return;
    }
    std::lock_guard lock(mu_);
    // Remembered as well as signalled: a Close from the start hook comes before any waiter exists,
    // and serveToBrowser then returns without printing an address.
    closeRequested_ = true;
    if (waiter_ != nullptr) waiter_->Wake();
  }

 private:
  void showPage(const std::string& url) {
    if (window_) {
      window_->Show();
      return;
    }
    if (auto opened = platform::OpenUrl(url); !opened)
      logging::Errorf("Shell: cannot open the page: %s", opened.error().text);
  }

  void serveToBrowser() {
    TerminationWaiter waiter;
    {
      std::lock_guard lock(mu_);
      if (closeRequested_) return;
      waiter_ = &waiter;
    }
    // Standard output only: the address carries the run's secret, which
    // has no place in the log.
    bool inFile = false;
    if (!addressFile_.empty()) {
      if (auto written = platform::WriteFileAtomically(addressFile_, bridge_->PageUrl() + "\n", true); !written) {
        logging::Errorf("Shell: the page's address could not be written to %s: %s", addressFile_, written.error().text);
      } else {
        inFile = true;
      }
    }
    // A person at a terminal gets the whole address; a service manager's
    // journal, which others may read, gets it without the token and the
    // name of the file that holds it (when there is one to name).
    std::string line = "HRM page: " + bridge_->PageUrl() + "\n";
    if (inFile && !platform::StandardOutputIsTerminal()) {
      line = "HRM page: http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/ (the address with its token is in " +
             addressFile_ + ")\n";
    }
    platform::WriteStandardStream(false, line);
    waiter.Wait();
    // The address dies with this run's token; a file that names another
    // copy's page is that copy's.
    if (!addressFile_.empty() && platform::ReadWholeFile(addressFile_) == bridge_->PageUrl() + "\n") {
      std::error_code ignored;
      std::filesystem::remove(platform::PathFromUtf8(addressFile_), ignored);
    }
    std::lock_guard lock(mu_);
    waiter_ = nullptr;
  }

  std::unique_ptr<Bridge> bridge_;
  const std::string addressFile_;
  const std::string title_;
  const std::vector<std::string> instanceNames_;
  const bool alreadyRunning_;
  std::unique_ptr<NativeWindow> window_;  // null in web mode
  std::function<void(Runtime&)> hook_;

  std::mutex mu_;
  bool closeRequested_ = false;          // guarded by mu_ (web mode)
  TerminationWaiter* waiter_ = nullptr;  // guarded by mu_; set while serving

  // Set by Run before the start hook, which hands out the runtime; its
  // actions use the members above, so it goes first.
  std::unique_ptr<DesktopPresence> presence_;
};

}  // namespace

std::unique_ptr<Shell> Shell::Create(WindowConfig config) {
  if (!EmbeddedPageIsBuilt()) {
    logging::Warnf("Shell: the page was not built into this program; showing a stand-in");
  }
  return Create(std::move(config), Mode::kAuto, EmbeddedPage());
}

std::unique_ptr<Shell> Shell::Create(WindowConfig config, Mode mode, PageFiles page) {
  // Stays false for a mode that is neither kWindow nor kAuto, which serves to a browser without
  // touching the window system.
  bool withWindow = false;
  if (mode == Mode::kWindow) {
    // An explicit window request fails here with null, whereas kAuto falls back to the browser.
    if (!InitWindowSystem()) {
      logging::Errorf("Shell: %s", "cannot open a window on this display");
      return nullptr;
    }
    withWindow = true;
  } else if (mode == Mode::kAuto) {
    const bool webAsked = platform::GetEnv("HRM_UI").value_or("") == "web";
    withWindow = !webAsked && DisplayPresent() && InitWindowSystem();
    if (!withWindow) logging::Infof("Shell: no window; serving the page to a browser");
  }
  // The page is passed without a move because the retry below may need it again. pagePort counts
  // only without a window.
  auto bridge = Bridge::Open(page, BridgeLimits{}, withWindow ? 0 : config.pagePort);
  if (!bridge && !withWindow && config.pagePort > 0) {
    // Better a page at another address, which the file and the output name,
    // than no page at all.
    logging::Errorf("Shell: %s; serving the page on a free port instead", bridge.error().text);
    bridge = Bridge::Open(std::move(page));
  }
  if (!bridge) {
    logging::Errorf("Shell: %s", bridge.error().text);
    return nullptr;
  }
  return std::make_unique<ShellImpl>(std::move(config), withWindow, std::move(*bridge));
}

}  // namespace shell
