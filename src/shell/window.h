#pragma once

// The native window: a GTK window holding a WebKit view of the bridge's page.

#include <memory>
#include <string>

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
  void Run(const std::string& url, const std::string& origin);
  // Closes the window, from any thread; before Run, Run returns at once.
  void Close();
  // Asks the desktop's notification service to show a message, from any
  // thread; nothing happens when the desktop has none.
  void Notify(const std::string& title, const std::string& body);

  struct State;

 private:
  WindowConfig config_;
  std::shared_ptr<State> state_;
};

}  // namespace shell
