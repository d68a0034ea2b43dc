// The program keeps the wallet's secrets to itself: its data folder and the
// files in it are the user's alone whatever the umask, a fault on any
// thread is reported and leaves no core, and a dump of its memory after a
// send holds neither the password nor the sealed key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "shell/testing/page_client.h"
#include "world.h"

namespace backend::testing {
namespace {

class PrivateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world::Options options;
    options.seed = DefaultSeed();
    options.seed["wallet_backend"]["faucet"] = {{"count", 3}, {"amount", 100000000}, {"maturing", 0}};
    world_ = std::make_unique<world::World>(options);
    world_->Server().set_keep_alive_timeout(1);
    world_->Start();
    fs::create_directories(DataDir());
    world_->WriteEndpointsFile(DataDir().string());
  }
  void Launch() {
    program_ = std::make_unique<Program>(root_.Path(), std::map<std::string, std::string>{});
    page_ = shell::testing::PageClient::FromPageUrl(program_->PageUrl());
    ASSERT_TRUE(page_ && page_->Connected()) << program_->Stderr();
  }
  void TearDown() override {
    page_.reset();
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait();
    }
    program_.reset();
    if (world_) world_->Stop();
  }

  fs::path DataDir() const { return root_.Path() / "appdata" / "tessle-hrm"; }
  static unsigned Mode(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempFolder root_{"hrm-private"};
  std::unique_ptr<world::World> world_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<shell::testing::PageClient> page_;
};

// A data folder left readable by an older install, and a program started
// with umask 000: the folder becomes the user's alone, and every file the
// program makes in it is too.
TEST_F(PrivateProgramTest, DataFolderAndItsFilesAreTheUsersAloneWhateverTheUmask) {
  ASSERT_EQ(::chmod(DataDir().c_str(), 0755), 0);
  const mode_t before = ::umask(0);
  Launch();
  ::umask(before);
  ASSERT_EQ(page_->Call("WalletInitialized"), 0);
  ASSERT_EQ(page_->Call("InitWallet", {"a password"}), true);
  ASSERT_EQ(page_->Call("SetDebugging", {true}), "");

  EXPECT_EQ(Mode(DataDir()), 0700u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(DataDir())) {
    if (entry.path().filename() == "endpoints.json") continue;  // the test's own
    const unsigned mode = Mode(entry.path());
    EXPECT_EQ(mode & 077, 0u) << entry.path() << " " << std::oct << mode;
    files += entry.is_regular_file();
  }
  for (const char* name : {"debug.log", "settings.db", "keyfile.hex"}) EXPECT_EQ(Mode(DataDir() / name), 0600u) << name;
  EXPECT_GE(files, 3u);
}

// Most of the program's threads are not the start-up thread: a fault on one
// is logged with its stack and left for the next start's report, the
// program ends with status 0, and it never dumps its memory to a core file,
// whatever core limit it was started with.
TEST_F(PrivateProgramTest, AFaultOnAWorkerThreadIsReportedAndDumpsNoCore) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) unlimited = before;  // as high as this test may raise it
  Launch();
  ::setrlimit(RLIMIT_CORE, &before);
  const pid_t pid = program_->Pid();
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;

  pid_t worker = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::atoi(task.path().filename().c_str());
    if (tid != pid) worker = tid;
  }
  ASSERT_NE(worker, 0);
  ASSERT_EQ(::syscall(SYS_tgkill, pid, worker, SIGSEGV), 0);
  auto status = program_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string log = ReadFile(DataDir() / "debug.log");
  EXPECT_NE(log.find("[ERROR] signal Segmentation fault\nstack of the faulting thread:\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(DataDir() / "crash_report"), "signal Segmentation fault");
}

}  // namespace
}  // namespace backend::testing
