// Under a virtual X server (src/shell/testing/under_xvfb.sh): the idle time
// the screen-saver extension reports grows while nobody touches the
// computer, and falls when the mouse moves or a key is pressed, as XTest
// makes them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

// After the platform header: Xlib's macros would rewrite it.
#include "platform/platform.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

class UserIdleTimeOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(display_, &event, &error, &major, &minor)) << "the server lacks XTest";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  std::chrono::milliseconds Idle() {
    auto idle = UserIdleTime();
    EXPECT_TRUE(idle) << "a display with the screen-saver extension tells the idle time";
    return idle.value_or(0ms);
  }

  Display* display_ = nullptr;
};

TEST_F(UserIdleTimeOnX11, GrowsWithoutInputAndFallsAfterIt) {
  const auto first = Idle();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(Idle(), first);

  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  ASSERT_NE(shift, 0);
  const std::pair<const char*, std::function<void()>> inputs[] = {
      {"the mouse moved", [&] { XTestFakeMotionEvent(display_, -1, 100, 120, CurrentTime); }},
      {"the mouse moved again", [&] { XTestFakeRelativeMotionEvent(display_, 5, 5, CurrentTime); }},
      {"a key pressed",
       [&] {
         XTestFakeKeyEvent(display_, shift, True, CurrentTime);
         XTestFakeKeyEvent(display_, shift, False, CurrentTime);
       }},
      {"a button clicked",
       [&] {
         XTestFakeButtonEvent(display_, 1, True, CurrentTime);
         XTestFakeButtonEvent(display_, 1, False, CurrentTime);
       }},
  };
  for (const auto& [what, input] : inputs) {
    std::this_thread::sleep_for(300ms);
    const auto before = Idle();
    input();
    // Once the server has handled the input, any later question sees it.
    XSync(display_, False);
    const auto after = Idle();
    EXPECT_LT(after, before) << what;
    EXPECT_LT(after, 300ms) << what;
  }
}

}  // namespace
}  // namespace platform
