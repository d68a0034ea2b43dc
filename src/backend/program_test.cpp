// The program itself, tessle-hrm, started as a user starts it (in web mode,
// as on a machine without a display) against the simulated world.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "kvstore/store.h"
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

TEST_F(ProgramTest, ASettingsFileThatCannotBeOpenedEndsWithAMessageForTheUser) {
  // What a read-only data folder does to the store, for a user root or not.
  fs::create_directories(DataDir() / "settings.db");
  Program program(root_.Path(), {});
  ASSERT_GT(program.Pid(), 0);
  EXPECT_TRUE(ExitedWithZero(program.Wait()));
  const std::string said = program.Stderr();
  EXPECT_NE(said.find("Tessle Hearth Miner cannot go on: open " + (DataDir() / "settings.db").string() +
                      ": Is a directory"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The details are in " + (DataDir() / "debug.log").string()), std::string::npos) << said;
}

// When the log cannot be written either (a read-only data folder, or here,
// where even root cannot write, a folder in the log's place), the message
// says where it could not be written instead of sending the user there.
TEST_F(ProgramTest, AFatalMessageNamesTheLogItCouldNotWrite) {
  fs::create_directories(DataDir() / "settings.db");
  fs::create_directories(DataDir() / "debug.log");
  Program program(root_.Path(), {});
  ASSERT_GT(program.Pid(), 0);
  EXPECT_TRUE(ExitedWithZero(program.Wait()));
  const std::string said = program.Stderr();
  const std::string log = (DataDir() / "debug.log").string();
  EXPECT_NE(said.find("Tessle Hearth Miner cannot go on: open " + (DataDir() / "settings.db").string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The details could not be written to " + log + ": Is a directory."), std::string::npos)
      << said;
  EXPECT_EQ(said.find("The details are in"), std::string::npos) << said;
  EXPECT_NE(said.find("[ERROR] The log cannot be written: " + log + ": Is a directory"), std::string::npos) << said;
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
    secondPage->PostEnding("Close");
    EXPECT_TRUE(ExitedWithZero(second.Wait()));
  }
  EXPECT_EQ(ReadFile(DataDir() / "settings.db"), settings);

  // The first copy goes on, with its lock and its settings.
  EXPECT_EQ(firstPage->Call("GetPool"), pool);
  EXPECT_EQ(firstPage->Call("GetVersion"), util::kVersion);
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(first.Wait()));
}

// A store edited by hand, or written by another version, holding values
// outside their limits: the page is shown the defaults, as the guard and the
// pause then use them, not a limit no adapter reaches or a pause whose
// milliseconds overflow.
TEST_F(ProgramTest, StoredSettingsOutsideTheirLimitsReadAsTheirDefaults) {
  {
    std::ofstream out(DataDir() / "settings.db", std::ios::binary);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"tempGuard", "1"},
             {"tempGuardLimit", "1000"},
             {"tempGuardResume", "70"},
             {"pauseWhenInUse", "1"},
             {"pauseIdleMinutes", "9223372036854775807"},
             {"pagePort", "70000"}}) {
      out << kvstore::EncodeRecord({"set", key, value});
    }
  }
  Program program(root_.Path(), {});
  auto page = shell::testing::PageClient::FromPageUrl(program.PageUrl());
  ASSERT_TRUE(page && page->Connected()) << program.Stderr();
  EXPECT_EQ(page->Call("GetTemperatureGuard"), (json{{"enabled", true}, {"limit", 80}, {"resume", 70}}));
  const json pause = page->Call("GetIdlePause");
  EXPECT_EQ(pause["enabled"], true) << pause;
  EXPECT_EQ(pause["minutes"], 5) << pause;
  EXPECT_EQ(page->Call("GetPagePort"), 0);
  program.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(program.Wait()));
}

// A copy started without the runtime folder (cron, su, at) or with another
// one meets the copy on the same data folder: it is the second, names the
// data folder's lock, and leaves the first copy's page address in place.
TEST_F(ProgramTest, ACopyWithAnotherRuntimeFolderIsStillTheSecondOnItsDataFolder) {
  Program first(root_.Path(), {});
  const std::string firstUrl = first.PageUrl();
  auto firstPage = shell::testing::PageClient::FromPageUrl(firstUrl);
  ASSERT_TRUE(firstPage && firstPage->Connected()) << first.Stderr();
  const fs::path address = DataDir() / "page-address";
  ASSERT_EQ(ReadFile(address), firstUrl + "\n");
  fs::create_directories(root_.Path() / "other-run");
  for (const std::string& runtime : {std::string(), (root_.Path() / "other-run").string()}) {
    SCOPED_TRACE(runtime);
    Program second(root_.Path(), {{"XDG_RUNTIME_DIR", runtime}});
    auto page = shell::testing::PageClient::FromPageUrl(second.PageUrl());
    ASSERT_TRUE(page && page->Connected()) << second.Stderr();
    EXPECT_EQ(page->Call("AlreadyRunning"), true);
    EXPECT_EQ(page->Call("InstanceLock"), (DataDir() / "tessle-hrm.lock").string());
    page->PostEnding("Close");
    EXPECT_TRUE(ExitedWithZero(second.Wait()));
    EXPECT_EQ(ReadFile(address), firstUrl + "\n");
  }
  EXPECT_EQ(firstPage->Call("AlreadyRunning"), false);
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(first.Wait()));
}

// A free port on the loopback address for a program to take, below the
// range the system hands out for other sockets (every other test's server and
// connection takes one of those), so that nothing else takes it meanwhile.
int FreePort() {
  static std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 32000)(random);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// A rig reached from elsewhere: the page on the port asked for, first from
// the setting and then from the command line over it, and its address with
// the token in a file only its owner can read, gone when the program ends.
TEST_F(ProgramTest, PageOnAFixedPortWithItsAddressInAPrivateFile) {
  const fs::path file = DataDir() / "page-address";
  const int stored = FreePort();
  {
    Program first(root_.Path(), {});
    auto page = shell::testing::PageClient::FromPageUrl(first.PageUrl());
    ASSERT_TRUE(page && page->Connected()) << first.Stderr();
    page->Call("SetPagePort", {stored});
    EXPECT_EQ(page->Call("GetPagePort"), stored);
    first.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWithZero(first.Wait()));
  }
  const int asked = FreePort();
  for (const auto& [args, port] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{}, stored}, {{"--port=" + std::to_string(asked)}, asked}}) {
    SCOPED_TRACE(port);
    Program program(root_.Path(), {}, args);
    const std::string url = program.PageUrl();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?t=")) << url << program.Stderr();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(ReadFile(file), url + "\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto page = shell::testing::PageClient::FromPageUrl(ReadFile(file).substr(0, url.size()));
    ASSERT_TRUE(page && page->Connected());
    EXPECT_EQ(page->Call("GetVersion"), util::kVersion);
    page.reset();
    program.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWithZero(program.Wait()));
    EXPECT_FALSE(fs::exists(file)) << "the token dies with the run";
  }
}

// Two copies on folders of their own asked for one page port: the second
// cannot take it, says so, and serves elsewhere; every load of the first
// copy's address reaches the first copy.
TEST_F(ProgramTest, ASecondCopyCannotShareAFixedPagePort) {
  const int port = FreePort();
  const std::string asked = "--port=" + std::to_string(port);
  Program first(root_.Path(), {}, {asked});
  const std::string firstUrl = first.PageUrl();
  ASSERT_TRUE(firstUrl.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << firstUrl << first.Stderr();

  const fs::path otherData = root_.Path() / "other" / "tessle-hrm";
  fs::create_directories(otherData);
  fs::create_directories(root_.Path() / "other-run");
  world_->WriteEndpointsFile(otherData.string());
  Program second(root_.Path(),
                 {{"APPDATA", (root_.Path() / "other").string()},
                  {"XDG_RUNTIME_DIR", (root_.Path() / "other-run").string()}},
                 {asked});
  const std::string secondUrl = second.PageUrl();
  ASSERT_FALSE(secondUrl.empty()) << second.Output() << second.Stderr();
  EXPECT_FALSE(secondUrl.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << secondUrl;
  EXPECT_NE(ReadFile(otherData / "debug.log")
                .find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": the port is taken"),
            std::string::npos)
      << ReadFile(otherData / "debug.log");
  for (int load = 0; load < 6; ++load) {
    SCOPED_TRACE(load);
    auto page = shell::testing::PageClient::FromPageUrl(firstUrl);
    ASSERT_TRUE(page && page->Connected());
    EXPECT_EQ(page->Call("AlreadyRunning"), false);
  }
  second.Signal(SIGTERM);
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(second.Wait()));
  EXPECT_TRUE(ExitedWithZero(first.Wait()));
}

// A metrics port another program holds: asked for on the command line, the
// run ends at once with an error that names the port; from the setting, the
// program runs on and Settings is told why nothing listens.
TEST_F(ProgramTest, AMetricsPortThatIsTakenEndsACommandLineRunAndIsShownFromTheSetting) {
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  {
    Program program(root_.Path(), {}, {"--metrics=" + address});
    auto status = program.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.Output() << program.Stderr();
    EXPECT_NE(program.Stderr().find("tessle-hrm: --metrics: cannot listen on " + address), std::string::npos)
        << program.Stderr();
    EXPECT_EQ(program.Output().find("HRM page:"), std::string::npos) << "no page is served";
  }
  {
    Program program(root_.Path(), {});
    auto page = shell::testing::PageClient::FromPageUrl(program.PageUrl());
    ASSERT_TRUE(page && page->Connected()) << program.Stderr();
    EXPECT_NE(page->Call("SetMetrics", {true, address}).get<std::string>().find("cannot listen on " + address),
              std::string::npos);
    program.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWithZero(program.Wait()));
  }
  Program program(root_.Path(), {});
  auto page = shell::testing::PageClient::FromPageUrl(program.PageUrl());
  ASSERT_TRUE(page && page->Connected()) << program.Stderr();
  const auto metrics = page->Call("GetMetrics");
  EXPECT_EQ(metrics["enabled"], true) << metrics;
  EXPECT_EQ(metrics["listening"], false) << metrics;
  EXPECT_NE(metrics["error"].get<std::string>().find("cannot listen on " + address), std::string::npos) << metrics;
  program.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(program.Wait()));
  ::close(holder);
}

// The demo's program is not the user's: the user's login autostart is
// neither shown nor changed, nor moved to the demo's program at start-up.
TEST_F(ProgramTest, TheDemoLeavesTheUsersAutostartAlone) {
  const fs::path entry = root_.Path() / "config" / "autostart" / "tessle-hrm.desktop";
  fs::create_directories(entry.parent_path());
  const std::string users = "[Desktop Entry]\nType=Application\nName=Tessle Hearth miner\nExec=/usr/bin/tessle-hrm\n";
  std::ofstream(entry) << users;
  std::ofstream(DataDir() / "auto_start") << "/usr/bin/tessle-hrm";
  Program demo(root_.Path(), {}, {"--demo"});
  auto page = shell::testing::PageClient::FromPageUrl(demo.PageUrl());
  ASSERT_TRUE(page && page->Connected()) << demo.Stderr();
  EXPECT_EQ(page->Call("AutoStartAvailable"), false);
  EXPECT_EQ(page->Call("GetAutoStart"), false);
  for (bool on : {true, false}) {
    page->Call("SetAutoStart", {on});
    EXPECT_EQ(ReadFile(entry), users);
  }
  EXPECT_EQ(ReadFile(DataDir() / "auto_start"), "/usr/bin/tessle-hrm");
  demo.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(demo.Wait()));
}

// A demo with its own data folder runs beside the user's copy; a second copy
// on either folder is told, and the log and the page name the lock held.
TEST_F(ProgramTest, TheDemoHasALockOfItsOwnAndTheLockIsNamed) {
  Program users(root_.Path(), {});
  auto usersPage = shell::testing::PageClient::FromPageUrl(users.PageUrl());
  ASSERT_TRUE(usersPage && usersPage->Connected()) << users.Stderr();
  EXPECT_EQ(usersPage->Call("AlreadyRunning"), false);
  const std::string lock = (root_.Path() / "run" / "tessle-hrm.lock").string();
  EXPECT_NE(ReadFile(DataDir() / "debug.log").find("Holding the instance lock " + lock), std::string::npos);

  // The demo: the same user and runtime folder, another data folder.
  const fs::path demoData = root_.Path() / "demo" / "tessle-hrm";
  fs::create_directories(demoData);
  world_->WriteEndpointsFile(demoData.string());
  const std::map<std::string, std::string> demoEnv = {{"APPDATA", (root_.Path() / "demo").string()}};
  Program demo(root_.Path(), demoEnv, {"--demo"});
  auto demoPage = shell::testing::PageClient::FromPageUrl(demo.PageUrl());
  ASSERT_TRUE(demoPage && demoPage->Connected()) << demo.Stderr();
  EXPECT_EQ(demoPage->Call("AlreadyRunning"), false);

  for (const auto& [env, args, held] :
       std::vector<std::tuple<std::map<std::string, std::string>, std::vector<std::string>, std::string>>{
           {{}, {}, lock}, {demoEnv, {"--demo"}, (demoData / "tessle-hrm.lock").string()}}) {
    SCOPED_TRACE(held);
    Program second(root_.Path(), env, args);
    auto page = shell::testing::PageClient::FromPageUrl(second.PageUrl());
    ASSERT_TRUE(page && page->Connected()) << second.Stderr();
    EXPECT_EQ(page->Call("AlreadyRunning"), true);
    EXPECT_EQ(page->Call("InstanceLock"), held);
    page->PostEnding("Close");
    EXPECT_TRUE(ExitedWithZero(second.Wait()));
  }
  EXPECT_NE(ReadFile(DataDir() / "debug.log").find("Another copy of the program holds the instance lock " + lock),
            std::string::npos);
  users.Signal(SIGTERM);
  demo.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(users.Wait()));
  EXPECT_TRUE(ExitedWithZero(demo.Wait()));
}

}  // namespace
}  // namespace backend::testing
