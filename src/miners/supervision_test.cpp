#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sanitizers.h"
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

// The first argument selects a behaviour. "brief" lives 0.3 s, longer than the 100 ms window it is
// used with. "sleep" uses exec, so the launched pid is the sleeping process itself, while "family"
// leaves the shell waiting on a background child whose pid it prints. "long" pads an empty string
// to 10000 spaces and turns them into x, then prints a CRLF line, a line on standard error and a
// last line without a newline.
const char* kScript = R"(#!/bin/sh
case "$1" in
  exit) echo "started $$"; exit 1 ;;
  brief) echo "started $$"; sleep 0.3; exit 1 ;;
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
    // The archive's final name is its hash, which is known only once it has been written, hence
    // the staging file.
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
    // The runner looks for the archive in "miners" under the expected hash. Name and content both
    // match, so nothing is downloaded.
    fs::rename(staging, dir_.Path() / "miners" / binary_.Hash);
  }

  // Passes no prerequisite channel, as the entry has no prerequisites. The short poll and the
  // missing unpack pause keep the tests quick; `args` is what each supervised launch will be
  // given.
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

  // Outlives the runners: a test's local runner ends its children before the fixture removes this
  // folder.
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
  // Released: started again, and that is neither a rapid failure nor a
  // restart; the same for the pause while the computer is in use.
  runner->SetHeld(false);
  EXPECT_EQ(runner->CheckRunning(), RunningStateRunning);
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->RapidFailsForTest(), 0);
  EXPECT_EQ(runner->Restarts(), 0);
  runner->SetPaused(true);
  EXPECT_EQ(runner->CheckRunning(), RunningStateHeld);
  EXPECT_FALSE(runner->IsRunning());
  runner->SetPaused(false);
  EXPECT_EQ(runner->CheckRunning(), RunningStateRunning);
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->Restarts(), 0);

  // The watchdog's restart ends the running process and starts another.
  runner->RequestRestart();
  EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(runner->Restarts(), 1);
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
  // The bound only keeps the test finite should the runner never give up.
  for (int i = 0; i < 10; ++i) {
    // Without this wait CheckRunning could find the script still alive and answer Running, which
    // would spoil the sequence.
    runner->WaitUntilStopped();
    auto state = runner->CheckRunning();
    states.push_back(state);
    if (state == RunningStateRapidFail) break;
  }
  EXPECT_EQ(states, (std::vector<RunningState>{RunningStateRestarted, RunningStateRestarted, RunningStateRestarted,
                                               RunningStateRapidFail}));
  // The first start and three restarts; the fourth rapid stop is not followed by a launch.
  EXPECT_EQ(Recorder(*runner).Launches(), 4);
  EXPECT_FALSE(runner->IsRunning());
  // A new start begins the count afresh.
  ASSERT_TRUE(runner->Start({}));
  runner->WaitUntilStopped();
  EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  EXPECT_EQ(runner->RapidFailsForTest(), 1);
}

TEST_F(Supervision, MinerDyingAfterTheWindowIsRestartedEveryTime) {
  // No stop can come sooner than zero after a start, so none counts as rapid.
  auto runner = makeRunner(std::chrono::milliseconds(0), {"exit"});
  ASSERT_TRUE(runner->Start({}));
  for (int i = 0; i < 6; ++i) {
    runner->WaitUntilStopped();
    EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted);
  }
  // One start and six restarts.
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
  // The rapid count goes 1, 2, stays at 2 for the healthy run, then 3 and 4, where the runner
  // gives up. Were a healthy run to reset it, the last state would be Restarted.
  for (const auto* timing : {&quick, &quick, &healthy, &quick, &quick}) {
    // The window is swapped before CheckRunning, which judges the stop by the window set at that
    // moment.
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
  // Neither looking at a running miner nor stopping it may launch another.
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
  // Must be changed before makeRunner, because the runner keeps its own copy of the entry. The
  // archive still unpacks, but holds only "testminer".
  binary_.MainExecutableName = "othername";
  auto runner = makeRunner(std::chrono::hours(1), {"sleep"});
  auto started = runner->Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Cannot find main miner binary in unpack folder");
}

TEST_F(Supervision, OutputReachesTheAdapterInLinesOfAtMostTheBuffer) {
  auto runner = makeRunner(std::chrono::hours(1), {});
  // Start would install by itself; RunToExit is called without it, so the script has to be
  // unpacked first.
  ASSERT_TRUE(runner->Install());
  auto status = runner->RunToExit({"long"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto lines = Recorder(*runner).Lines();
  // The 10000 characters arrive as 4096 + 4096 + 1808, and the newline after them adds no empty
  // line. With the three short lines that makes six.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(4096, 'x'));
  EXPECT_EQ(lines[1], std::string(4096, 'x'));
  EXPECT_EQ(lines[2], std::string(1808, 'x'));
  EXPECT_EQ(lines[3], "crlf");
  EXPECT_EQ(lines[4], "on stderr");
  // Text left over when the output ends is delivered as a line too.
  EXPECT_EQ(lines[5], "no ending");
}

TEST_F(Supervision, ArgumentsArePassedOneByOneInTheExecutablesFolder) {
  auto runner = makeRunner(std::chrono::hours(1), {});
  ASSERT_TRUE(runner->Install());
  // A space, an empty argument, a quote and a semicolon would be split, dropped or interpreted if
  // the arguments passed through a shell command line.
  auto status = runner->RunToExit({"args", "-o", "stratum+tcp://pool:3333", "pass word", "", "a\"b;c"});
  ASSERT_TRUE(status);
  auto lines = Recorder(*runner).Lines();
  // Links in the temporary path are resolved, so that the comparison does not depend on how the
  // folder was reached.
  std::string folder = fs::canonical(runner->ExecutableDirectory()).string();
  EXPECT_EQ(lines, (std::vector<std::string>{"[-o]", "[stratum+tcp://pool:3333]", "[pass word]", "[]", "[a\"b;c]",
                                             folder}));
  EXPECT_EQ(folder, fs::canonical(fs::path(runner->unpackDir()) / "testminer-1.0").string());
}

// A data folder named relative to the program's working directory (a
// relative APPDATA) still starts the miner in its own folder.
TEST_F(Supervision, AMinerOfADataFolderNamedRelativelyStarts) {
  const auto saved = fs::current_path();
  fs::current_path(dir_.Path().parent_path());
  const fs::path relative = dir_.Path().filename();
  auto runner = std::make_unique<BinaryRunner>(binary_, nullptr, RecordingFactory(), relative.string());
  Recorder(*runner).args = {};
  const bool installed = static_cast<bool>(runner->Install());
  auto status = runner->RunToExit({"args", "x"});
  fs::current_path(saved);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(status) << status.error().text;
  auto lines = Recorder(*runner).Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[x]");
  EXPECT_EQ(fs::canonical(lines[1]),
            fs::canonical(dir_.Path().parent_path() / runner->unpackDir() / "testminer-1.0"));
}

TEST_F(Supervision, StopEndsTheMinersWholeFamily) {
  auto runner = makeRunner(std::chrono::hours(1), {"family"});
  ASSERT_TRUE(runner->Start({}));
  int child = 0;
  // The pid arrives through the output pump at some later time; this waits up to 400 times 25 ms,
  // ten seconds.
  for (int i = 0; i < 400 && child == 0; ++i) {
    for (const auto& line : Recorder(*runner).Lines()) {
      if (line.starts_with("child ")) child = std::atoi(line.c_str() + 6);
    }
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(child, 0);
  runner->Stop();
  runner->WaitUntilStopped();
  // The background sleep is a grandchild. Killing the shell alone would leave it running, so this
  // holds only if the whole process group is killed.
  EXPECT_TRUE(BecomesDead(child));
}

TEST_F(Supervision, MinerDoesNotOutliveAKilledProgram) {
  auto pidFile = dir_.Path() / "miner.pid";
  // The fork plays the program, so that it can be killed with SIGKILL, which lets no destructor
  // run and no Stop be called.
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
    // The fork leaves by _exit or by being killed, never by returning: otherwise it would go on
    // with the remaining tests and remove the folder it shares with the parent.
    if (!miner) ::_exit(1);
    // The temporary stream is closed at the end of the statement, so the pid is in the file before
    // the endless pause.
    std::ofstream(pidFile) << miner->Pid();
    for (;;) ::pause();
  }
  int miner = 0;
  for (int i = 0; i < 800 && miner == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> miner)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(miner, 0);
  // The launching thread has ended by now. Linux ties a parent-death signal to the thread that
  // created the child, so this check catches a miner that dies with that thread instead of with
  // the program.
  EXPECT_FALSE(Dead(miner));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(BecomesDead(miner));
}

// ---- A system clock that steps ------------------------------------------------
// The system time steps when NTP corrects it, a user sets it or a machine
// resumes. The test runs itself once more with libfaketime preloaded: there
// the system clock is off by whatever a file says, read anew at every look,
// while the monotonic clock is left alone.

// Set in the copy that runs under libfaketime: the file that holds the offset.
constexpr char kClockFileVariable[] = "HRM_TEST_CLOCK_FILE";

// How far the system clock is ahead of the monotonic one.
std::chrono::seconds SystemAheadOfSteady() {
  // The difference has no meaning by itself, as the steady clock may start anywhere. Its change
  // does: a step of two hours changes it by 7200 s, while passing time leaves it alone.
  const auto system = std::chrono::system_clock::now().time_since_epoch();
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(system - steady);
}

class SteppedClock {
 public:
  // The file must hold a zero offset at this point, since later offsets are measured against this
  // base.
  explicit SteppedClock(fs::path file) : file_(std::move(file)), base_(SystemAheadOfSteady()) {}

  // Moves the system clock to `hours` from the true time, and checks that it
  // moved: a clock that is not faked would let the test pass with any code.
  void SetOffset(int hours) {
    // Writes for example "+2h" or "-4h"; streams print a minus but no plus. The file is closed at
    // the end of the statement, so the next look at the clock reads the whole offset.
    std::ofstream(file_, std::ios::trunc) << (hours < 0 ? "" : "+") << hours << "h\n";
    const auto moved = SystemAheadOfSteady() - base_;
    EXPECT_LT(std::chrono::abs(moved - std::chrono::hours(hours)), std::chrono::minutes(10))
        << "the system clock did not follow " << file_;
  }

 private:
  fs::path file_;
  std::chrono::seconds base_;
};

TEST_F(Supervision, StepsOfTheSystemClockNeitherGiveUpAHealthyMinerNorHideRapidFailures) {
  if (const char* clockFile = std::getenv(kClockFileVariable)) {
    SteppedClock clock(clockFile);
    {
      SCOPED_TRACE("a miner that runs longer than the window, the clock set back two hours during each run");
      auto runner = makeRunner(std::chrono::milliseconds(100), {"brief"});
      ASSERT_TRUE(runner->Start({}));
      for (int run = 1; run <= 6; ++run) {
        runner->WaitUntilStopped();
        clock.SetOffset(-2 * run);
        EXPECT_EQ(runner->CheckRunning(), RunningStateRestarted) << "run " << run;
      }
      EXPECT_EQ(runner->RapidFailsForTest(), 0);
      (void)runner->Stop();
    }
    {
      SCOPED_TRACE("a miner that dies at once, the clock set forward two hours during each run");
      clock.SetOffset(0);
      auto runner = makeRunner(std::chrono::hours(1), {"exit"});
      ASSERT_TRUE(runner->Start({}));
      std::vector<RunningState> states;
      for (int run = 1; run <= 6; ++run) {
        runner->WaitUntilStopped();
        clock.SetOffset(2 * run);
        states.push_back(runner->CheckRunning());
        if (states.back() == RunningStateRapidFail) break;
      }
      EXPECT_EQ(states, (std::vector<RunningState>{RunningStateRestarted, RunningStateRestarted,
                                                   RunningStateRestarted, RunningStateRapidFail}));
    }
    if (!HasFailure()) std::ofstream(std::string(clockFile) + ".passed") << "passed\n";
    return;
  }

  if (base::kSanitizerBuild) GTEST_SKIP() << "libfaketime cannot be preloaded beside a sanitizer's runtime";
  const std::string library = HRM_LIBFAKETIME;
  ASSERT_TRUE(fs::exists(library)) << "libfaketime was not found (Debian package libfaketime): " << library;

  const fs::path clockFile = dir_.Path() / "clock";
  std::ofstream(clockFile) << "+0\n";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const std::string& setting : {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + clockFile.string(),
                                     std::string("FAKETIME_NO_CACHE=1"), std::string("FAKETIME_DONT_FAKE_MONOTONIC=1"),
                                     std::string("NO_FAKE_STAT=1"),
                                     std::string(kClockFileVariable) + "=" + clockFile.string()}) {
    environment.push_back(setting);
  }
  std::vector<char*> envp, argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  for (auto& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);

  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy under libfaketime ended with " << status;
  EXPECT_TRUE(fs::exists(clockFile.string() + ".passed")) << "the copy under libfaketime ran no test to its end";
}

}  // namespace
}  // namespace miners
