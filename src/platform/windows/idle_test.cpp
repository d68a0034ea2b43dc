#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// The system tells how long the user has left the computer alone: the
// figure grows while nobody touches it and falls when the mouse moves.
TEST(UserIdleTime, GrowsWithoutInputAndFallsAfterIt) {
  const auto first = UserIdleTime();
  ASSERT_TRUE(first);
  Sleep(300);
  const auto before = UserIdleTime();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, *first);

  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = 5;
  input.mi.dy = 5;
  input.mi.dwFlags = MOUSEEVENTF_MOVE;
  ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
  const auto after = UserIdleTime();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);
}

}  // namespace
}  // namespace platform
