#include "prerequisites/prerequisites.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_support.h"
#include "util/channel.h"
#include "util/digest.h"
#include "util/endpoints.h"
#include "util/util.h"
#include "world.h"
#include "world_testing.h"

namespace prerequisites {
namespace {

namespace fs = std::filesystem;

// Takes every announcement, as the backend's relay does, until closed.
class Relay {
 public:
  Relay() : thread_([this] {
      // Receive yields an empty value once the channel is closed, which ends the loop and lets the
      // thread be joined.
      while (auto value = channel_.Receive()) {
        std::lock_guard<std::mutex> lock(mu_);
        values_.push_back(*value);
      }
    }) {}
  ~Relay() { Finish(); }
  util::Channel* Channel() { return &channel_; }
  // Closing before joining is what lets the thread end; joining before reading means the list is
  // complete. The destructor calls this again after a test already has, hence the joinable check.
  std::vector<bool> Finish() {
    channel_.Close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }

 private:
  util::Channel channel_;
  std::mutex mu_;
  std::vector<bool> values_;  // guarded by mu_
  // Declared last because members are built in order: the thread uses the channel, the mutex and
  // the list as soon as it starts.
  std::thread thread_;
};

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("hrm-prereq-");
    // Reports the runtime as missing, so the sequence goes past its first check.
    steps_.installed = [] { return false; };
    steps_.installerPath = (dir_ / "vcredist_x64.exe").string();
    steps_.download = [](const std::string& path) -> util::Status {
      std::ofstream(path) << "the real installer";
      return util::Ok();
    };
    steps_.runInstaller = [this](const std::string& path) -> util::Status {
      ran_.push_back(path);
      return util::Ok();
    };
    // The expected digest comes from a separate file with the same text the fake download writes,
    // so the two match unless a test changes the download.
    std::ofstream(dir_ / "digest-source") << "the real installer";
    steps_.expectedSha256 = util::HexDigest(*util::ShaSum((dir_ / "digest-source").string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  RuntimeSteps steps_;
  // Installer paths in the order they were run; empty means the installer was never started.
  std::vector<std::string> ran_;
};

TEST_F(Runtime, InstallsSilentlyBetweenTheTwoAnnouncements) {
  Relay relay;
  ASSERT_TRUE(installVCRT2013(relay.Channel(), steps_));
  EXPECT_EQ(relay.Finish(), (std::vector<bool>{true, false}));
  EXPECT_EQ(ran_, std::vector<std::string>{steps_.installerPath});
}

TEST_F(Runtime, WrongDigestIsNeverRunButStillEndsTheAnnouncement) {
  // The download itself succeeds here, so only the digest check can stop the sequence.
  steps_.download = [](const std::string& path) -> util::Status {
    std::ofstream(path) << "<html>Service unavailable</html>";
    return util::Ok();
  };
  Relay relay;
  auto result = installVCRT2013(relay.Channel(), steps_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Hash of downloaded VCRT runtime installer does not match");
  EXPECT_EQ(relay.Finish(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(ran_.empty());
}

TEST_F(Runtime, FailedDownloadOrInstallerStillEndsTheAnnouncement) {
  // Pass 0 fails the download, pass 1 the installer. Each pass works on a copy of the steps, so
  // the first failure does not carry over, and the first error has to come back unchanged.
  for (int failing = 0; failing < 2; ++failing) {
    auto steps = steps_;
    if (failing == 0) steps.download = [](const std::string&) -> util::Status { return util::Fail("connection refused"); };
    else steps.runInstaller = [](const std::string&) -> util::Status { return util::Fail("exit status 1603"); };
    Relay relay;
    auto result = installVCRT2013(relay.Channel(), steps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, failing == 0 ? "connection refused" : "exit status 1603");
    EXPECT_EQ(relay.Finish(), (std::vector<bool>{true, false}));
  }
}

TEST_F(Runtime, PresentRuntimeIsNotAnnounced) {
  steps_.installed = [] { return true; };
  Relay relay;
  ASSERT_TRUE(installVCRT2013(relay.Channel(), steps_));
  // An empty list, not a lone false: the early return comes before the first announcement.
  EXPECT_TRUE(relay.Finish().empty());
  EXPECT_TRUE(ran_.empty());
}

TEST_F(Runtime, LibraryIsLookedForInEveryPathDirectory) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  // The missing directory gives a plain "not found" error, which must count as absent and not as
  // undecidable.
  EXPECT_FALSE(vcrt2013Installed(a + ";" + b + ";" + (dir_ / "missing").string()));
  std::ofstream(dir_ / "b" / "MSVCR120.dll") << "dll";
  EXPECT_TRUE(vcrt2013Installed(a + ";" + b));
  EXPECT_FALSE(vcrt2013Installed(a));
  // Cut at ";" only.
  EXPECT_FALSE(vcrt2013Installed(a + ":" + b));
}

TEST(Install, NamesAndThisSystem) {
  // Nothing to install for Windows' runtime here (on Windows it is present:
  // its library is in a PATH folder); other letter case is unknown.
  const fs::path dir = platform::testing::MakeTempDir("hrm-prereq-");
  std::ofstream(dir / "MSVCR120.dll") << "dll";
  const auto path = platform::GetEnv("PATH");
  // PATH belongs to the whole process, so the old value is kept and put back for the tests that
  // follow.
  platform::testing::SetEnv("PATH", dir.string());
  Relay relay;
  for (const char* name : {"msvcrt2013", "MSVCRT2013", "amddriverlinux", "nvidiadriverlinux", "other"}) {
    EXPECT_TRUE(Install(name, relay.Channel())) << name;
  }
  EXPECT_TRUE(relay.Finish().empty());
  platform::testing::SetEnv("PATH", path.value_or(""));
  fs::remove_all(dir);
}

// The fake installer ends with the status it is told: success, success with
// a restart of Windows pending, and a failure.
TEST(RuntimeInstaller, ARestartStillPendingCountsAsInstalled) {
#ifndef HRM_FAKE_VCREDIST
  GTEST_SKIP() << "the fake installer is a Windows program";
#else
  const auto saved = platform::GetEnv("HRM_FAKE_VCREDIST_EXIT");
  const struct {
    const char* status;
    std::optional<std::string> error;
  } cases[] = {{"0", std::nullopt}, {"3010", std::nullopt}, {"1603", "exit status 1603"}};
  for (const auto& c : cases) {
    platform::testing::SetEnv("HRM_FAKE_VCREDIST_EXIT", c.status);
    auto result = runVCRT2013Installer(HRM_FAKE_VCREDIST);
    if (c.error) {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      EXPECT_TRUE(result) << c.status << ": " << result.error().text;
    }
  }
  if (saved) {
    platform::testing::SetEnv("HRM_FAKE_VCREDIST_EXIT", *saved);
  } else {
    platform::testing::UnsetEnv("HRM_FAKE_VCREDIST_EXIT");
  }
#endif
}

class RuntimeFromWorld : public Runtime {
 protected:
  // The base set-up goes first because it creates dir_, which the data folder is placed under. The
  // tests call SystemRuntimeSteps only after this, since it works out the installer path and
  // expected digest right away.
  void SetUp() override {
    Runtime::SetUp();
    platform::testing::SetEnv("APPDATA", (dir_ / "appdata").string());
    world::testing::StartForProgram(world_);
  }
  world::World world_;
};

TEST_F(RuntimeFromWorld, DownloadsAndChecksTheInstaller) {
  auto steps = SystemRuntimeSteps();
  EXPECT_EQ(steps.installerPath, platform::JoinPath(util::DataPath("prerequisites"), "vcredist_x64.exe"));
  // Only these two steps are replaced. The download, the installer path and the expected digest
  // stay the real ones, so a pass shows that they fit together.
  steps.installed = [] { return false; };
  steps.runInstaller = steps_.runInstaller;
  Relay relay;
  auto result = installVCRT2013(relay.Channel(), steps);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(relay.Finish(), (std::vector<bool>{true, false}));
  EXPECT_EQ(ran_, std::vector<std::string>{steps.installerPath});
}

TEST_F(RuntimeFromWorld, ErrorPageFailsTheDigest) {
  httplib::Client client(world_.Host(), world_.Port());
  // Switches the test world to answer with an error page. The download still counts as successful,
  // as the digest message expected below shows.
  ASSERT_TRUE(client.Post("/control/catalogue/runtime", R"({"mode": "error_page"})", "application/json"));
  auto steps = SystemRuntimeSteps();
  steps.installed = [] { return false; };
  steps.runInstaller = steps_.runInstaller;
  Relay relay;
  auto result = installVCRT2013(relay.Channel(), steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Hash of downloaded VCRT runtime installer does not match");
  EXPECT_EQ(relay.Finish(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(ran_.empty());
}

}  // namespace
}  // namespace prerequisites
