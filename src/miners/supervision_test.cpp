#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "miners/miners.h"
#include "miners/runner_testing.h"
#include "platform/process_testing.h"
#include "util/digest.h"

namespace miners {
namespace {

namespace fs = std::filesystem;
using runnertest::Recorder;
using runnertest::RecordingFactory;
using runnertest::TempDir;

const char* kScript = R"(#!/bin/sh
case "$1" in
  exit) echo "started $$"; exit 1 ;;
  sleep) echo "started $$"; exec sleep 300 ;;
  family) sleep 300 & echo "child $!"; wait ;;
  long) printf '%10000s\n' '' | tr ' ' x; printf 'crlf\r\n'; echo "on stderr" >&2; printf 'no ending' ;;
  args) shift; for a in "$@"; do echo "[$a]"; done; pwd ;;
esac
)";

using platform::testing::BecomesDead;
using platform::testing::Dead;

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    auto staging = dir_.Path() / "staging.tar.gz";
    runnertest::WriteTarGz(staging, {{"testminer-1.0/testminer", kScript}});
    auto sum = util::ShaSum(staging.string());
    ASSERT_TRUE(sum);
    binary_.Platform = "linux";
    binary_.GpuPlatformString = "NVIDIA";
    binary_.GPUType = util::GPUTypeNVIDIA;
    binary_.Url = "http://127.0.0.1:9/testminer.tar.gz";  // never asked: the archive is in place
    binary_.Hash = util::HexDigest(*sum);
    binary_.MainExecutableName = "testminer";
    fs::create_directories(dir_.Path() / "miners");
    fs::rename(staging, dir_.Path() / "miners" / binary_.Hash);
  }

  std::unique_ptr<BinaryRunner> makeRunner(std::chrono::milliseconds window, std::vector<std::string> args) {
    auto runner = std::make_unique<BinaryRunner>(binary_, nullptr, RecordingFactory(), dir_.Path().string());
    BinaryRunner::Timing timing;
    timing.rapidFailWindow = window;
    timing.stopPoll = std::chrono::milliseconds(5);
    timing.unpackPause = std::chrono::milliseconds(0);
    runner->SetTimingForTest(timing);
    Recorder(*runner).args = std::move(args);
    return runner;
  }

  TempDir dir_;
  MinerBinary binary_;
};

TEST_F(Supervision, HoldRestartAndGiveUpRequestsAreCarriedOutByCheckRunning) {
  // A window of an hour: every stop would count as rapid unless it is excused.
  auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
  ASSERT_TRUE(runner->Start({}));
  ASSERT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->CheckRunning(), RunningStateRunning);

  // Held: stopped, and kept stopped however often the monitor looks.
  runner->SetHeld(true);
  EXPECT_EQ(runner->CheckRunning(), RunningStateHeld);
  EXPECT_FALSE(runner->IsRunning());
  EXPECT_EQ(runner->CheckRunning(), RunningStateHeld);
  EXPECT_FALSE(runner->IsRunning());
  // Released: started again, and that is no rapid failure.
  runner->SetHeld(false);
  EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->RapidFailsForTest(), 0);

  // The watchdog's restart ends the running process and starts another.
  runner->RequestRestart();
  EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->Restarts(), 2);
  EXPECT_EQ(runner->CheckRunning(), RunningStateRunning);

  runner->RequestGiveUp();
  EXPECT_EQ(runner->CheckRunning(), RunningStateRapidFail);
  EXPECT_FALSE(runner->IsRunning());

  // A new start forgets the count.
  ASSERT_TRUE(runner->Start({}));
  EXPECT_EQ(runner->Restarts(), 0);
  (void)runner->Stop();
}

TEST_F(Supervision, MinerDyingAfterEveryStartIsGivenUpAtTheFourthRapidStop) {
  auto runner = makeRunner(std::chrono::hours(1), {"exit"});
  ASSERT_TRUE(runner->Start({}));
  std::vector<RunningState> states;
  for (int i = 0; i < 10; ++i) {
    runner->WaitUntilStopped();
    auto state = runner->CheckRunning();
    states.push_back(state);
    if (state == RunningStateRapidFail) break;
  }
  EXPECT_EQ(states, (std::vector<RunningState>{RunningStateRestarted, RunningStateRestarted, RunningStateRestarted,
                                               RunningStateRapidFail}));
  EXPECT_EQ(Recorder(*runner).Launches(), 4);
  EXPECT_FALSE(runner->IsRunning());
  // A new start begins the count afresh.
  ASSERT_TRUE(runner->Start({}));
  runner->WaitUntilStopped();
  EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  EXPECT_EQ(runner->RapidFailsForTest(), 1);
}

TEST_F(Supervision, MinerDyingAfterTheWindowIsRestartedEveryTime) {
  auto runner = makeRunner(std::chrono::milliseconds(0), {"exit"});
  ASSERT_TRUE(runner->Start({}));
  for (int i = 0; i < 6; ++i) {
    runner->WaitUntilStopped();
    EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  }
  EXPECT_EQ(Recorder(*runner).Launches(), 7);
  EXPECT_EQ(runner->RapidFailsForTest(), 0);
  runner->Stop();
  runner->WaitUntilStopped();
}

TEST_F(Supervision, RapidStopsAddUpAcrossHealthyRuns) {
  auto runner = makeRunner(std::chrono::hours(1), {"exit"});
  BinaryRunner::Timing quick;
  quick.rapidFailWindow = std::chrono::hours(1);
  quick.stopPoll = std::chrono::milliseconds(5);
  quick.unpackPause = std::chrono::milliseconds(0);
  BinaryRunner::Timing healthy = quick;
  healthy.rapidFailWindow = std::chrono::milliseconds(0);  // every stop comes "after an hour"
  ASSERT_TRUE(runner->Start({}));
  std::vector<RunningState> states;
  for (const auto* timing : {&quick, &quick, &healthy, &quick, &quick}) {
    runner->SetTimingForTest(*timing);
    runner->WaitUntilStopped();
    states.push_back(runner->CheckRunning());
  }
  EXPECT_EQ(states, (std::vector<RunningState>{RunningStateRestarted, RunningStateRestarted, RunningStateRestarted,
                                               RunningStateRestarted, RunningStateRapidFail}));
}

TEST_F(Supervision, RunningMinerIsLeftAloneUntilStopped) {
  auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
  EXPECT_TRUE(runner->Stop());  // never launched: nothing to do
  ASSERT_TRUE(runner->Start({}));
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->CheckRunning(), RunningStateRunning);
  EXPECT_TRUE(runner->Stop());
  runner->WaitUntilStopped();
  EXPECT_FALSE(runner->IsRunning());
  EXPECT_EQ(Recorder(*runner).Launches(), 1);
}

TEST_F(Supervision, NoAdaptersMeansNoStart) {
  auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
  Recorder(*runner).gpus = 0;
  auto started = runner->Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "err_no_gpus");
  EXPECT_FALSE(runner->IsRunning());
}

TEST_F(Supervision, MissingExecutableIsReported) {
  binary_.MainExecutableName = "othername";
  auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
  auto started = runner->Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Cannot find main miner binary in unpack folder");
}

TEST_F(Supervision, OutputReachesTheAdapterInLinesOfAtMostTheBuffer) {
  auto runner = makeRunner(std::chrono::hours(1), {});
  ASSERT_TRUE(runner->Install());
  auto status = runner->RunToExit({"long"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto lines = Recorder(*runner).Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(4096, 'x'));
  EXPECT_EQ(lines[1], std::string(4096, 'x'));
  EXPECT_EQ(lines[2], std::string(1808, 'x'));
  EXPECT_EQ(lines[3], "crlf");
  EXPECT_EQ(lines[4], "on stderr");
  EXPECT_EQ(lines[5], "no ending");
}

TEST_F(Supervision, ArgumentsArePassedOneByOneInTheExecutablesFolder) {
  auto runner = makeRunner(std::chrono::hours(1), {});
  ASSERT_TRUE(runner->Install());
  auto status = runner->RunToExit({"args", "-o", "stratum+tcp://pool:3333", "pass word", "", "a\"b;c"});
  ASSERT_TRUE(status);
  auto lines = Recorder(*runner).Lines();
  std::string folder = fs::canonical(runner->ExecutableDirectory()).string();
  EXPECT_EQ(lines, (std::vector<std::string>{"[-o]", "[stratum+tcp://pool:3333]", "[pass word]", "[]", "[a\"b;c]",
                                             folder}));
  EXPECT_EQ(folder, fs::canonical(fs::path(runner->unpackDir()) / "testminer-1.0").string());
}

TEST_F(Supervision, StopEndsTheMinersWholeFamily) {
  auto runner = makeRunner(std::chrono::hours(1), {"family"});
  ASSERT_TRUE(runner->Start({}));
  int child = 0;
  for (int i = 0; i < 400 && child == 0; ++i) {
    for (const auto& line : Recorder(*runner).Lines()) {
      if (line.starts_with("child ")) child = std::atoi(line.c_str() + 6);
    }
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(child, 0);
  runner->Stop();
  runner->WaitUntilStopped();
  EXPECT_TRUE(BecomesDead(child));
}

TEST_F(Supervision, MinerDoesNotOutliveAKilledProgram) {
  auto pidFile = dir_.Path() / "miner.pid";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
    std::shared_ptr<MinerProcess> miner;
    // Started from a thread that is gone long before the program dies.
    std::thread([&] {
      if (!runner->Install()) return;
      auto launched = runner->launch({"sleep"}, true);
      if (launched) miner = *launched;
    }).join();
    if (!miner) ::_exit(1);
    std::ofstream(pidFile) << miner->Pid();
    for (;;) ::pause();
  }
  int miner = 0;
  for (int i = 0; i < 800 && miner == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> miner)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(miner, 0);
  EXPECT_FALSE(Dead(miner));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(BecomesDead(miner));
}

}  // namespace
}  // namespace miners
