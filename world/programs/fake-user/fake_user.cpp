// Someone at the computer: moves the mouse of the X display that DISPLAY
// names and presses Shift, through the XTest extension, and returns once the
// server has taken the input. Exit status 1 when there is no such display.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!display || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fputs("fake-user: no X display with the XTest extension\n", stderr);
    return 1;
  }
  XTestFakeRelativeMotionEvent(display, 7, 3, CurrentTime);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shift != 0) {
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
