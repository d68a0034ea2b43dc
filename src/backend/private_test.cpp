// The program keeps the wallet's secrets to itself: its data folder and the
// files in it are the user's alone whatever the umask, a fault on any
// thread is reported and leaves no core, and a dump of its memory after a
// send holds neither the password nor the sealed key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backend/testing/backend_world.h"
#include "bitcoin/base58.h"
#include "bitcoin/hash.h"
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

  std::size_t Threads() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(program_->Pid()) + "/task"))
      ++n;
    return n;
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

// Where `needle` first occurs in `haystack`, as a text for a failure message;
// empty when nowhere.
std::string Occurrences(const std::string& haystack, const std::string& needle) {
  std::string found;
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    if (count++ == 0) found = "at offset " + std::to_string(at);
  }
  return count == 0 ? "" : std::to_string(count) + " copies, the first " + found;
}

// The user makes the wallet, sends its balance away and leaves the program
// running. A dump of its whole memory then, as a crash or a reader of
// /proc/PID/mem would see it, holds neither the password, nor the sealed key
// of the key file, nor the private key the two open.
class SecretsInMemory : public PrivateProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SecretsInMemory, ADumpAfterASendHoldsNoPasswordAndNoKey) {
  const std::string password = GetParam();
  Launch();
  ASSERT_EQ(page_->Call("WalletInitialized"), 0);
  ASSERT_EQ(page_->Call("InitWallet", {password}), true);
  // Credit the wallet, then sweep it as the Send screen does.
  const std::string address = page_->Call("Address").get<std::string>();
  auto decoded = bitcoin::Base58CheckDecode(address);
  ASSERT_TRUE(decoded);
  const std::string script = "76a914" + bitcoin::HexEncode(decoded->payload) + "88ac";
  {
    httplib::Client client(world_->Host(), world_->Port());
    json credit = {{"script", script}, {"count", 3}, {"amount", 100000000}};
    auto res = client.Post("/control/wallet_backend/seed", credit.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  bitcoin::Bytes hash(20, 0x5a);
  const std::string to = bitcoin::Base58CheckEncode(71, hash);
  ASSERT_EQ(page_->Call("PrepareSweep", {to}), "");
  auto prepared = page_->WaitForEvent("createTransactionResult", [&](const json& p) { return p["Destination"] == to; });
  ASSERT_TRUE(prepared);
  const std::size_t idle = Threads();
  json ids = page_->Call("SendSweep", {password, to, (*prepared)["Sequence"]});
  ASSERT_EQ(ids.size(), 1u) << ids;
  ASSERT_EQ(ids[0].get<std::string>().size(), 64u) << ids;
  // The send's own thread has ended, and the address is asked for again.
  while (Threads() > idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(page_->Call("Address").is_string());

  const std::string keyFile = ReadFile(DataDir() / "keyfile.hex");
  ASSERT_EQ(keyFile.size(), 105u);
  const std::string sealed = keyFile.substr(57);
  std::array<unsigned char, 32> sealingKey{}, privateKey{};
  ASSERT_EQ(crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                  password.size(),
                                                  reinterpret_cast<const std::uint8_t*>(keyFile.data() + 33), 24,
                                                  16384, 8, 1, sealingKey.data(), sealingKey.size()),
            0);
  ASSERT_EQ(crypto_secretbox_open_easy(privateKey.data(), reinterpret_cast<const unsigned char*>(sealed.data()),
                                       sealed.size(), reinterpret_cast<const unsigned char*>(keyFile.data() + 33),
                                       sealingKey.data()),
            0);

  // The program is not dumpable: a process of the same user cannot read it,
  // and only root's dump can.
  const fs::path core = root_.Path() / "program";
  const std::string command = "gcore -o " + core.string() + " " + std::to_string(program_->Pid()) + " >" +
                              (root_.Path() / "gcore.out").string() + " 2>&1";
  const int dumped = std::system(command.c_str());
  if (::geteuid() != 0) {
    EXPECT_FALSE(fs::exists(core.string() + "." + std::to_string(program_->Pid())))
        << "a process of the same user dumped the program";
    return;
  }
  ASSERT_EQ(dumped, 0) << ReadFile(root_.Path() / "gcore.out");
  const std::string memory = ReadFile(core.string() + "." + std::to_string(program_->Pid()));
  ASSERT_GT(memory.size(), 10u << 20) << "a dump of the whole program";
  EXPECT_EQ(Occurrences(memory, password), "") << "the password";
  EXPECT_EQ(Occurrences(memory, sealed), "") << "the sealed key";
  EXPECT_EQ(Occurrences(memory, std::string(privateKey.begin(), privateKey.end())), "") << "the private key";
  sodium_memzero(privateKey.data(), privateKey.size());
  // The address is no secret, and is there: the search finds what the
  // program holds.
  EXPECT_NE(Occurrences(memory, address), "");
}

// A password short enough to live inside a string's own storage, and a
// long one that takes the heap.
INSTANTIATE_TEST_SUITE_P(Passwords, SecretsInMemory,
                         ::testing::Values("Qz7#pw9K", "a long pass phrase that no buffer of the program keeps 51"));

}  // namespace
}  // namespace backend::testing
