#include "shell/os.h"

#include <gtest/gtest.h>

#include <thread>

namespace shell {
namespace {

TEST(ShellOs, RandomTokensAreHexAndDiffer) {
  auto first = SecureRandomHex(32);
  auto second = SecureRandomHex(32);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
}

TEST(ShellOs, AWakeBeforeOrDuringTheWaitEndsIt) {
  {
    TerminationWaiter waiter;
    waiter.Wake();
    waiter.Wait();  // returns at once
  }
  TerminationWaiter waiter;
  std::thread waker([&] { waiter.Wake(); });
  waiter.Wait();
  waker.join();
  // A later waiter starts unwoken and is woken again the same way.
  TerminationWaiter again;
  again.Wake();
  again.Wait();
}

}  // namespace
}  // namespace shell
