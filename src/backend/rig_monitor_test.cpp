// The rig monitor on its own, with sources of a test's making: its loops
// report to the rig's state, pause for use, and end with Stop.

#include "backend/rig_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/rig_state.h"
#include "platform/test_support.h"
#include "telemetry/history.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms and gives up after 60 s, so a slow machine does not fail the test while a fast
// one goes on at once. The condition is tried before the clock is looked at.
bool Eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RigMonitor, ReportsItsPassesPausesForUseAndEndsWithStop) {
  const std::filesystem::path folder = platform::testing::MakeTempDir("hrm-rig-monitor-");
  ASSERT_FALSE(folder.empty());
  RigState state(nullptr);
  // Atomic because the pause loop reads it through userIdle on its own thread while the test
  // changes it.
  std::atomic<bool> inUse{true};
  RigMonitor::Sources sources;
  // With no runners the rig pass skips the adapter listing, so the test does not depend on the
  // machine's cards.
  sources.runners = [] { return RigMonitor::Runners{}; };
  sources.run = [] { return std::shared_ptr<const void>(); };
  sources.guard = [] { return telemetry::GuardSettings{true, 80, 70}; };
  sources.pauseAfterUse = [] { return std::optional<std::chrono::milliseconds>(1min); };
  // Against the limit of 1 minute, 0 ms of idle time asks for a pause and 2 minutes ask for mining
  // to resume.
  sources.userIdle = [&] { return std::optional<std::chrono::milliseconds>(inUse.load() ? 0ms : 2min); };
  sources.notify = [](const std::string&, const std::map<std::string, std::string>&) {};
  auto history = std::make_shared<telemetry::History>((folder / "rig-history.json").string());
  RigMonitor monitor(sources, state, history);
  RigMonitor::Timing timing;
  timing.interval = 10ms;
  monitor.Start(timing);
  monitor.Start(timing);  // a second start changes nothing

  // Two steps are awaited: the pause loop sets the flag, and a later rig pass carries it into a
  // snapshot.
  EXPECT_TRUE(Eventually([&] { return monitor.PausedForUse() && state.Latest()->pausedForUse; }));
  EXPECT_TRUE(Eventually([&] { return state.Latest()->guard.enabled && state.Latest()->guard.limitC == 80; }));
  inUse = false;
  EXPECT_TRUE(Eventually([&] { return !monitor.PausedForUse() && !state.Latest()->pausedForUse; }));

  monitor.Stop();
  // Stop has joined both loops, so nothing is left to publish; an equal sequence after the second
  // Start shows that it began no new pass.
  const std::uint64_t last = state.Latest()->sequence;
  monitor.Start(timing);  // no start after the stop
  monitor.Stop();
  EXPECT_EQ(state.Latest()->sequence, last) << "no pass after Stop has returned";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace backend
