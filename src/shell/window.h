#pragma once

// The native window: a GTK window holding a WebKit view of the bridge's page.

#include <memory>
#include <string>

#include "shell/os.h"
#include "shell/shell.h"

namespace shell {

// Initialises GTK on the calling thread, which must then be the one that
// runs the window. False when there is no usable display.
bool InitWindowSystem();

class NativeWindow {
 public:
  explicit NativeWindow(WindowConfig config);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Shows the window with `url` and returns when it has closed. Navigation
  // away from `origin` is refused. SIGINT and SIGTERM close the window.
  // `presence` outlives the run; the window tells the user through it what
  // the page cannot (where the page opened instead of a window).
  void Run(const std::string& url, const std::string& origin, DesktopPresence& presence);
  // Closes the window, from any thread; before Run, Run returns at once.
  void Close();
  // Brings the window to the front, from any thread, while Run runs (where
  // the page is in a browser's tab instead, opens it there again).
  void Show();
  // Asks the desktop's notification service to show a message, from any
  // thread; nothing happens when the desktop has none (on Windows the
  // presence's icon carries the notifications).
  void Notify(const std::string& title, const std::string& body);

  struct State;

 private:
  WindowConfig config_;
  std::shared_ptr<State> state_;
};

}  // namespace shell
