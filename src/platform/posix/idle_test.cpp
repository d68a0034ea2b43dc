#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"

namespace platform {
namespace {

// A machine without a display cannot tell whether it is in use, so the pause
// is not offered there (web mode on a headless rig).
TEST(UserIdleTime, WithoutADisplayTheSystemCannotTell) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(UserIdleTime(), std::nullopt);
  EXPECT_EQ(UserIdleTime(), std::nullopt);
}

}  // namespace
}  // namespace platform
