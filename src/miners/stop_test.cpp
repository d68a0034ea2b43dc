// A stop ends every miner run, whatever the program leaves behind: a helper
// that left its process group with the output pipe, a listing that never
// ends. Against the world's fake ccminer.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"
#include "platform/process_testing.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;

// The process id the fake wrote to `file` beside itself, once it is there.
int awaitPidFile(AdapterRunner& r, const std::string& file) {
  const auto path = std::filesystem::path(r.Runner().unpackDir()) / file;
  for (;;) {
    std::ifstream in(path);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

const BinaryArguments kArgs{"stratum+tcp://127.0.0.1:9", "TSLaddr", "x", false};

TEST(Stop, EndsAMinerWhoseHelperLeftItsGroupWithTheOutputPipe) {
  AdapterRunner r(NewCCMinerImpl, "ccminer");
  r.Control("ESCAPE=1\nINTERVAL_MS=50\n");
  auto miner = r.Runner().launch(r.Runner().Impl().ConstructCommandlineArgs(kArgs), true);
  ASSERT_TRUE(miner) << miner.error().text;
  const int helper = awaitPidFile(r, "escaped-helper.pid");

  // Before, this waited for the helper's end of the pipe: hours.
  EXPECT_TRUE(r.Runner().Stop());
  EXPECT_FALSE(r.Runner().IsRunning());
  EXPECT_TRUE(platform::testing::Dead((*miner)->Pid()));
  EXPECT_TRUE((*miner)->Finished());
  // It really had escaped the kill of the group, holding the pipe.
  EXPECT_FALSE(platform::testing::Dead(helper));
  ::kill(helper, SIGKILL);
}

TEST(Stop, ListingRunsThatNeverEndAreEndedAndFail) {
  AdapterRunner r(NewCCMinerImpl, "ccminer");
  r.Control("HANG_LISTING=1\n");
  BinaryRunner::Timing timing;
  timing.listingLimit = std::chrono::milliseconds(100);
  r.Runner().SetTimingForTest(timing);
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 0);
  EXPECT_TRUE(platform::testing::Dead(awaitPidFile(r, "hanging-listing.pid")));

  auto run = r.Runner().RunToExit({"-n"});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().text.find("did not end within"), std::string::npos) << run.error().text;
}

TEST(Stop, AnInterruptEndsAListingAtOnceAndRefusesLaunchesUntilTheNextStart) {
  AdapterRunner r(NewCCMinerImpl, "ccminer");
  r.Control("HANG_LISTING=1\n");
  // The listing's own limit is far off: only the interrupt can end it.
  BinaryRunner::Timing timing;
  timing.listingLimit = std::chrono::hours(1);
  r.Runner().SetTimingForTest(timing);
  std::optional<int> gpus;
  std::thread listing([&] { gpus = r.Runner().Impl().AvailableGPUs(); });
  const int pid = awaitPidFile(r, "hanging-listing.pid");
  r.Runner().Interrupt();
  listing.join();
  EXPECT_EQ(gpus, 0);
  EXPECT_TRUE(platform::testing::BecomesDead(pid));

  // Until the next start, nothing new is launched.
  std::filesystem::remove(std::filesystem::path(r.Runner().unpackDir()) / "fake-miner.control");
  auto refused = r.Runner().launch({"-n"}, false);
  EXPECT_FALSE(refused);
  // Start clears it; the archive is missing here, so it stops at the install,
  // after which launches go through again.
  (void)r.Runner().Start(kArgs);
  auto listed = r.Runner().RunToExit({"-n"});
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, 0);
}

}  // namespace
}  // namespace miners
