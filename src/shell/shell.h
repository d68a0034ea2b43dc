#pragma once

// The window shell: shows the page in a native window, or serves it to a
// browser on this machine when there is no display, and carries the page's
// calls to bound operations and the backend's events to the page.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_files.h"

namespace shell {

// The handle the backend keeps. Valid for the life of its Shell; usable from
// any thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Sends the event to every connected page.
  virtual void Emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Closes the window (or ends web mode); Run then returns.
  virtual void Close() = 0;
  // A desktop notification, in window mode only (a headless rig has no
  // desktop to show it on); from any thread, never blocking.
  virtual void Notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
};

// One operation: the JSON array of the call's arguments in, the JSON result
// out (null for an operation without result). A handler that throws answers
// the page with the exception's text as an error.
using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;

struct WindowConfig {
  int width = 800;
  int height = 400;
  std::string title = "Tessle Hearth Miner";
  std::string background = "#131313";
  bool resizable = false;
  bool inspector = false;
  // Web mode: the page's port on 127.0.0.1, any free one for 0; and a file
  // that holds the page's address (with its secret) for as long as it is
  // served, readable by its owner only; none when empty.
  int pagePort = 0;
  std::string addressFile;
  // The instance locks this copy holds, which name its presence on the
  // desktop (see DesktopPresence), or, when another copy holds one, that
  // lock: a second copy first asks the running one to show its page and
  // ends when it does.
  std::vector<std::string> instanceNames;
  bool alreadyRunning = false;
};

// kAuto: a window when a display is present (DISPLAY or WAYLAND_DISPLAY set
// and GTK initialises) and HRM_UI is not "web"; web mode otherwise.
enum class Mode { kAuto, kWindow, kWeb };

class Shell {
 public:
  virtual ~Shell() = default;

  // The shell for the embedded page, in the mode kAuto chooses. Null (after
  // logging why) when the bridge cannot listen on the loopback address.
  static std::unique_ptr<Shell> Create(WindowConfig config);
  // The same with an explicit mode and page, for tests and tools. Null also
  // when kWindow is asked for and GTK cannot initialise.
  static std::unique_ptr<Shell> Create(WindowConfig config, Mode mode, PageFiles page);

  // Makes `handler` callable by the page as `name`; a later Bind of the same
  // name replaces it.
  virtual void Bind(const std::string& name, Handler handler) = 0;
  // Called once by Run on its own thread, when the bridge is ready and
  // before the page loads.
  virtual void SetStartHook(std::function<void(Runtime&)> hook) = 0;
  // Blocks until the window is closed, Close is called, or (web mode) the
  // process gets SIGINT or SIGTERM. Calls still running go on by themselves.
  virtual void Run() = 0;
  virtual Runtime& GetRuntime() = 0;
  // True when Run shows a native window.
  virtual bool HasWindow() const = 0;
};

// Tells the user that the program cannot go on and why: on standard error,
// and in a dialog when a window can be shown (it returns once the dialog is
// closed). For the start-up thread, as the program ends.
void ShowFatalMessage(const std::string& text);

}  // namespace shell
