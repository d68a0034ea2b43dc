/*
 * Runs senders and receivers against each other, mostly on real threads, and checks the
 * rendezvous: a send finishes only after a take, a timed-out send leaves nothing behind, and a
 * close ends a waiting receive and fails a later send.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Channel, SendCompletesOnlyWhenTaken) {
  Channel ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(true);
    sent = true;
  });
  // Gives the sender time to reach its wait. A slower start does no harm, since sent stays false
  // until Receive takes the value.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a send without a receiver must block";
  EXPECT_EQ(ch.Receive(), std::optional<bool>(true));
  // Send may still be returning when Receive is done, so sent is read only after the join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, SendForWithdrawsUntakenValue) {
  Channel ch;
  EXPECT_FALSE(ch.SendFor(true, 20ms));
  // The withdrawn value must not reach a later receiver.
  EXPECT_EQ(ch.ReceiveFor(20ms), std::nullopt);
}

TEST(Channel, SelectTakesFromTheChannelWithASender) {
  Channel a, b;
  std::thread sender([&] { b.Send(false); });
  SelectResult r = Select({&a, &b}, 2000ms);
  sender.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.closed);
}

TEST(Channel, SelectTimesOutWithoutSenders) {
  Channel a, b;
  auto start = std::chrono::steady_clock::now();
  SelectResult r = Select({&a, &b}, 30ms);
  EXPECT_EQ(r.index, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, CloseWakesReceiversAndFailsSenders) {
  Channel ch;
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(true));
}

TEST(Channel, EachValueGoesToExactlyOneReceiver) {
  Channel ch;
  std::atomic<int> received{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 4; i++) {
    // Receivers need no Close: each leaves after 200 ms without a value. A lost value would leave
    // the total below 100, a doubled one above.
    receivers.emplace_back([&] {
      while (ch.ReceiveFor(200ms)) received++;
    });
  }
  for (int i = 0; i < 100; i++) ASSERT_TRUE(ch.Send(i % 2 == 0));
  for (auto& t : receivers) t.join();
  EXPECT_EQ(received, 100);
}

}  // namespace
}  // namespace base
