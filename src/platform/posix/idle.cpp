// First: Xlib defines macros (Status, None) that would rewrite the header.
#include "platform/platform.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

namespace platform {
namespace {

// One connection for the life of the program, opened on first use; null
// when there is no display or it lacks the screen-saver extension.
struct IdleDisplay {
  std::mutex mu;
  bool tried = false;          // guarded by mu
  Display* display = nullptr;  // guarded by mu
  XScreenSaverInfo* info = nullptr;  // guarded by mu
};

IdleDisplay& idleDisplay() {
  static IdleDisplay d;
  return d;
}

}  // namespace

std::optional<std::chrono::milliseconds> UserIdleTime() {
  auto& d = idleDisplay();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.tried) {
    d.tried = true;
    if (!GetEnv("DISPLAY")) return std::nullopt;
    d.display = XOpenDisplay(nullptr);
    int event = 0, error = 0;
    if (d.display && XScreenSaverQueryExtension(d.display, &event, &error)) {
      d.info = XScreenSaverAllocInfo();
    }
    if (!d.info && d.display) {
      XCloseDisplay(d.display);
      d.display = nullptr;
    }
  }
  if (!d.display || !d.info) return std::nullopt;
  if (!XScreenSaverQueryInfo(d.display, DefaultRootWindow(d.display), d.info)) return std::nullopt;
  return std::chrono::milliseconds(d.info->idle);
}

}  // namespace platform
