#pragma once

// The few operating-system services the shell needs beyond GTK and sockets.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace shell {

// True when a window can be shown: on Linux DISPLAY or WAYLAND_DISPLAY is
// set; Windows always has its desktop.
bool DisplayPresent();

// `bytes` bytes from the system's secure random source, as lower-case hex.
util::Result<std::string> SecureRandomHex(int bytes);

// Writing to a socket whose peer went away raises SIGPIPE, which would end
// the process. The server's threads block it (their writes then fail with
// EPIPE); threads they start that run other code unblock it again, so that
// processes started from there see the default signal mask.
void BlockBrokenPipeSignal();
void UnblockBrokenPipeSignal();

// Waits until SIGINT or SIGTERM (on Windows a console's Ctrl+C, Ctrl+Break
// or close) arrives or Wake is called (from any thread,
// also before Wait). Catches the two signals while it exists; restores the
// previous handling when destroyed. One at a time per process.
class TerminationWaiter {
 public:
  TerminationWaiter();
  ~TerminationWaiter();
  TerminationWaiter(const TerminationWaiter&) = delete;
  TerminationWaiter& operator=(const TerminationWaiter&) = delete;

  void Wait();
  void Wake();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// What the user can ask of the program from outside its page.
struct DesktopActions {
  std::function<void()> open;  // show the page: bring its window forward
  std::function<void()> quit;  // the orderly shutdown
};

// The program's place on the desktop beside its page, for its whole run. On
// Windows a hidden top-level window, named by `names` (the instance locks
// the copy holds), and an icon in the
// notification area with the menu Open and Quit, which also carries the
// notifications. The window hears the session's end (and a console's close),
// a second copy's request to show the page, and a close request (WM_CLOSE,
// the installer's); each becomes one of `actions`, on the window's own
// thread. At the session's end the window holds the session until the
// process has ended, as the system would end it the moment it answered. On
// Linux the desktop gives the window all of this, and the object does nothing.
class DesktopPresence {
 public:
  // `tip` is the icon's tool tip.
  DesktopPresence(const std::vector<std::string>& names, const std::string& tip, DesktopActions actions);
  ~DesktopPresence();
  DesktopPresence(const DesktopPresence&) = delete;
  DesktopPresence& operator=(const DesktopPresence&) = delete;

  // A notification from the icon, from any thread.
  void Notify(const std::string& title, const std::string& body);
  // Takes the icon away as the program ends; the window stays until the
  // object goes, to hold a session's end that comes meanwhile.
  void RemoveIcon();

  // Asks the copy of the program whose presence has one of `names` to show
  // its page; true when it took the request.
  static bool AskToShow(const std::vector<std::string>& names);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
