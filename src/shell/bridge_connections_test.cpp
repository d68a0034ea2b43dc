// Idle connections by the thousand against the page's bridge: it holds a
// bounded number of them, keeps descriptors for the program's own files and
// still serves the page.

#include <gtest/gtest.h>
#include <httplib.h>

#include "listener/testing/idle_clients.h"
#include "platform/platform.h"
#include "shell/bridge.h"

namespace shell {
namespace {

TEST(BridgeConnectionsTest, IdleConnectionsLeaveDescriptorsForTheProgramsFiles) {
  platform::IgnoreBrokenPipe();
  auto opened = Bridge::Open({{"index.html", "<!DOCTYPE html><title>test</title>"}});
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto& bridge = *opened;
  bridge->Start();
  listener::testing::DescriptorLimit limit(300);
  {
    listener::testing::IdleClientsElsewhere idle(bridge->Port(), 1100);
    ASSERT_EQ(idle.Connected(), 1100);
    // Accepted after all the idle ones: answered once they have been dealt with.
    httplib::Client client("127.0.0.1", bridge->Port());
    client.set_read_timeout(60, 0);  // only a guard against a hang
    auto document = client.Get("/?t=" + bridge->Token());
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
    // The settings, the wallet and the log can still be opened.
    EXPECT_EQ(listener::testing::FilesThatOpen(100), 100);
  }
  bridge->Stop();
}

}  // namespace
}  // namespace shell
