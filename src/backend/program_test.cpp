// The program itself, tessle-hrm, started as a user starts it (in web mode,
// as on a machine without a display) against the simulated world.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "shell/testing/page_client.h"
#include "util/util.h"
#include "world.h"

namespace backend::testing {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world::Options options;
    options.seed = DefaultSeed();
    world_ = std::make_unique<world::World>(options);
    // The program keeps connections for reuse, so the world's stop waits for them
    // a moment; with no wait at all, a request that comes a little after its
    // connection is dropped unanswered.
    world_->Server().set_keep_alive_timeout(1);
    world_->Start();
    fs::create_directories(DataDir());
    world_->WriteEndpointsFile(DataDir().string());
  }
  void TearDown() override { world_->Stop(); }

  fs::path DataDir() const { return root_.Path() / "appdata" / "tessle-hrm"; }

  TempFolder root_{"hrm-program"};
  std::unique_ptr<world::World> world_;
};

bool ExitedWithZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST_F(ProgramTest, DamagedSettingsStoreEndsWithACrashEntryAndStatusZero) {
  std::ofstream(DataDir() / "settings.db") << "x";
  Program program(root_.Path(), {});
  ASSERT_GT(program.Pid(), 0);
  EXPECT_TRUE(ExitedWithZero(program.Wait()));
  EXPECT_EQ(program.Output().find("HRM page:"), std::string::npos) << "no page is served";

  const std::string log = ReadFile(DataDir() / "debug.log");
  const std::string failure = "[ERROR] Error creating Backend: invalid database";
  const auto logged = log.find(failure);
  ASSERT_NE(logged, std::string::npos) << log;
  // Then the fault handler's entry: the fault's text with the stack below it.
  const auto crash = log.find("[ERROR] invalid database\n", logged + failure.size());
  ASSERT_NE(crash, std::string::npos) << log;
  const std::string trace = log.substr(crash);
  EXPECT_NE(trace.find("main"), std::string::npos) << trace;
  EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
}

TEST_F(ProgramTest, SecondCopyKnowsItIsSecondAndLeavesTheSettingsAlone) {
  Program first(root_.Path(), {});
  auto firstPage = shell::testing::PageClient::FromPageUrl(first.PageUrl());
  ASSERT_TRUE(firstPage && firstPage->Connected()) << first.Stderr();
  EXPECT_EQ(firstPage->Call("AlreadyRunning"), false);
  const json pool = firstPage->Call("GetPool");
  const std::string settings = ReadFile(DataDir() / "settings.db");
  ASSERT_FALSE(settings.empty()) << "the first copy stored its pool";

  {
    Program second(root_.Path(), {});
    auto secondPage = shell::testing::PageClient::FromPageUrl(second.PageUrl());
    ASSERT_TRUE(secondPage && secondPage->Connected()) << second.Stderr();
    EXPECT_EQ(secondPage->Call("AlreadyRunning"), true);
    // Settings read as their defaults and nothing is written.
    secondPage->Call("SetDebugging", {true});
    EXPECT_EQ(secondPage->Call("GetDebugging"), false);
    secondPage->Call("SetPool", {pool == 3 ? 5 : 3});
    // Its close button ends it.
    secondPage->Post("Close");
    EXPECT_TRUE(ExitedWithZero(second.Wait()));
  }
  EXPECT_EQ(ReadFile(DataDir() / "settings.db"), settings);

  // The first copy goes on, with its lock and its settings.
  EXPECT_EQ(firstPage->Call("GetPool"), pool);
  EXPECT_EQ(firstPage->Call("GetVersion"), util::kVersion);
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(first.Wait()));
}

}  // namespace
}  // namespace backend::testing
