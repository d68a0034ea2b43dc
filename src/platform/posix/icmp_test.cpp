#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// Why no ICMP socket of the given kind can be made here, or empty.
std::string socketDenied(int type) {
  int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return std::strerror(errno);
}

PingOptions quick(bool privileged) {
  PingOptions o;
  o.count = 3;
  o.interval = std::chrono::milliseconds(20);
  o.timeout = std::chrono::seconds(5);
  o.privileged = privileged;
  return o;
}

TEST(IcmpTest, LoopbackAnswersEveryRequest) {
  std::string raw = socketDenied(SOCK_RAW);
  std::string datagram = socketDenied(SOCK_DGRAM);
  // Either kind of socket is enough to go on: a privileged ping is expected to succeed even where
  // only datagram sockets are permitted.
  if (!raw.empty() && !datagram.empty()) {
    GTEST_SKIP() << "no ICMP sockets permitted: raw: " << raw << "; datagram: " << datagram;
  }
  auto stats = SystemPinger().Ping("127.0.0.1", quick(true));
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->sent, 3);
  EXPECT_EQ(stats->received, 3);
  EXPECT_GT(stats->averageRtt.count(), 0);
}

TEST(IcmpTest, UnprivilegedModeUsesDatagramSockets) {
  std::string datagram = socketDenied(SOCK_DGRAM);
  if (!datagram.empty()) {
    // The error must say so instead of pretending the host did not answer.
    auto stats = SystemPinger().Ping("127.0.0.1", quick(false));
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.error().text.find("datagram ICMP"), std::string::npos) << stats.error().text;
    GTEST_SKIP() << "datagram ICMP sockets not permitted here: " << datagram;
  }
  auto stats = SystemPinger().Ping("127.0.0.1", quick(false));
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->received, 3);
}

TEST(IcmpTest, ConcurrentPingsEachCountOnlyTheirOwnReplies) {
  if (!socketDenied(SOCK_RAW).empty()) GTEST_SKIP() << "raw ICMP sockets not permitted";
  std::vector<std::thread> threads;
  std::vector<base::Result<PingStats>> results(4, base::Fail("not run"));
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = SystemPinger().Ping("127.0.0.1", quick(true)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->sent, 3);
    EXPECT_EQ(r->received, 3);
  }
}

}  // namespace
}  // namespace platform
