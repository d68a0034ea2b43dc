// Idle connections by the thousand, as from a port scanner or a client gone
// wrong: the listener holds a bounded number of them and leaves the program
// descriptors for its own files.

#include <gtest/gtest.h>
#include <httplib.h>

#include "listener/testing/idle_clients.h"
#include "metrics/server.h"

namespace metrics {
namespace {

TEST(ServerConnectionsTest, IdleConnectionsLeaveDescriptorsForTheProgramsFiles) {
  const std::string token(64, 'a');
  Server::Options options{{"0.0.0.0", 0}, token};
  auto started = Server::Start(options, [] { return std::string("hrm_up 1\n"); });
  ASSERT_TRUE(started) << started.error().text;
  auto& server = *started;
  listener::testing::DescriptorLimit limit(400);
  {
    listener::testing::IdleClientsElsewhere idle(server->Port(), 1100);
    ASSERT_EQ(idle.Connected(), 1100);
    // Accepted after all the idle ones: answered once they have been dealt with.
    httplib::Client client("127.0.0.1", server->Port());
    client.set_read_timeout(60, 0);  // only a guard against a hang
    auto res = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LE(server->ConnectionsForTest(), options.maxConnections);
    // The settings, the wallet and the log can still be opened.
    EXPECT_EQ(listener::testing::FilesThatOpen(100), 100);
  }
}

}  // namespace
}  // namespace metrics
