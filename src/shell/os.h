#pragma once

// The few operating-system services the shell needs beyond GTK and sockets.

#include <string>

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

}  // namespace shell
