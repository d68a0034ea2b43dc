// The program keeps the wallet's secrets to itself: its data folder and the
// files in it are the user's alone whatever the umask, a fault on any
// thread is reported and leaves no core, and a dump of its memory after a
// send holds neither the password nor the sealed key.

#include <gtest/gtest.h>
#include <inttypes.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sanitizers.h"
#include "backend/testing/backend_world.h"
#include "bitcoin/base58.h"
#include "bitcoin/hash.h"
#include "backend/testing/program.h"
#include "shell/testing/page_client.h"
#include "world.h"

// After every other header: resolv.h, which httplib brings in, takes the
// name of a program header's first field for a macro of its own.
#undef p_type
#include <elf.h>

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

// A whole-memory dump of a running program, as gcore writes it, with the
// program's map of its memory and its threads' stack pointers taken at the
// same moment, so that a secret found in it can be told where it lay.
struct Dump {
  std::string memory;
  std::string maps;                                               // /proc/PID/maps
  std::map<long, std::pair<std::string, std::uint64_t>> threads;  // each one's name and stack pointer

  static Dump Of(pid_t pid) {
    Dump dump;
    const std::string proc = "/proc/" + std::to_string(pid);
    dump.maps = ReadFile(proc + "/maps");
    for (const auto& task : fs::directory_iterator(proc + "/task")) {
      // Its fields: the call, six arguments, the stack pointer, the program counter.
      std::istringstream syscall(ReadFile(task.path() / "syscall"));
      std::string field;
      for (int i = 0; i < 7 && syscall >> field; ++i) {
      }
      std::string sp;
      if (!(syscall >> sp)) continue;
      std::string name = ReadFile(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      dump.threads[std::stol(task.path().filename())] = {name, std::stoull(sp, nullptr, 16)};
    }
    return dump;
  }

  // Where `needle` occurs, as a text for a failure message; empty when nowhere.
  std::string Occurrences(const std::string& needle) const {
    std::string found;
    std::size_t count = 0;
    for (auto at = memory.find(needle); at != std::string::npos; at = memory.find(needle, at + 1)) {
      if (count++ < 4) found += "\n  " + Where(at);
    }
    return count == 0 ? "" : std::to_string(count) + " copies:" + found;
  }

  std::string Thread(long tid) const {
    auto it = threads.find(tid);
    return std::to_string(tid) + (it == threads.end() ? "" : " (" + it->second.first + ")");
  }

  // The offset in the dump; for memory, the address it was read from, the
  // mapping that holds the address and the thread whose stack it is, if
  // any; for a thread's saved state, which part and whose; and the bytes
  // around it.
  std::string Where(std::size_t offset) const {
    std::string text = "offset " + std::to_string(offset) + Place(offset);
    std::string around;
    for (std::size_t i = offset >= 64 ? offset - 64 : 0; i < std::min(memory.size(), offset + 128); ++i)
      around += std::isprint(static_cast<unsigned char>(memory[i])) ? memory[i] : '.';
    return text + "\n    around it: " + around;
  }

  std::string Place(std::size_t offset) const {
    Elf64_Ehdr elf{};
    if (memory.size() < sizeof elf) return "";
    std::memcpy(&elf, memory.data(), sizeof elf);
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0) return "";
    for (int i = 0; i < elf.e_phnum; ++i) {
      Elf64_Phdr ph{};
      std::memcpy(&ph, memory.data() + elf.e_phoff + i * sizeof ph, sizeof ph);
      if (offset < ph.p_offset || offset >= ph.p_offset + ph.p_filesz) continue;
      if (ph.p_type == PT_LOAD) return InMemory(ph.p_vaddr + (offset - ph.p_offset));
      if (ph.p_type == PT_NOTE) return InNotes(ph.p_offset, ph.p_offset + ph.p_filesz, offset);
    }
    return "";
  }

  // A thread's notes follow its NT_PRSTATUS, which names it.
  std::string InNotes(std::size_t at, std::size_t end, std::size_t offset) const {
    long tid = 0;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      Elf64_Nhdr note{};
      std::memcpy(&note, memory.data() + at, sizeof note);
      const std::size_t desc = at + sizeof note + ((note.n_namesz + 3) & ~3u);
      if (note.n_type == NT_PRSTATUS && desc + 36 <= end) {
        std::int32_t pid = 0;
        std::memcpy(&pid, memory.data() + desc + 32, sizeof pid);  // pr_pid
        tid = pid;
      }
      if (offset >= desc && offset < desc + note.n_descsz) {
        const std::string part = note.n_type == NT_X86_XSTATE ? "the vector registers"
                                 : note.n_type == NT_PRFPREG  ? "the floating-point registers"
                                 : note.n_type == NT_PRSTATUS ? "the registers"
                                                              : "note type " + std::to_string(note.n_type);
        return ", in " + part + " of thread " + Thread(tid) + ", byte " + std::to_string(offset - desc) + " of " +
               std::to_string(note.n_descsz);
      }
      at = desc + ((note.n_descsz + 3) & ~3u);
    }
    return ", in the notes";
  }

  std::string InMemory(std::uint64_t address) const {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
    std::string text = std::string(", address ") + hex;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
      std::uint64_t low = 0, high = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &low, &high) != 2 || address < low || address >= high)
        continue;
      text += ", in " + line;
      // A thread's stack is the mapping its stack pointer is in.
      for (const auto& [tid, thread] : threads)
        if (thread.second >= low && thread.second < high) text += ", the stack of thread " + Thread(tid);
    }
    return text;
  }
};

// The user makes the wallet, sends its balance away and leaves the program
// running. A dump of its whole memory then, as a crash or a reader of
// /proc/PID/mem would see it, holds neither the password, nor the sealed key
// of the key file, nor the private key the two open.
class SecretsInMemory : public PrivateProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SecretsInMemory, ADumpAfterASendHoldsNoPasswordAndNoKey) {
  // A sanitizer's shadow memory would make the dump terabytes long; the
  // optimised build's program is the one dumped.
  if (base::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's shadow memory is no memory to dump";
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
  Dump dump = Dump::Of(program_->Pid());
  const int dumped = std::system(command.c_str());
  if (::geteuid() != 0) {
    EXPECT_FALSE(fs::exists(core.string() + "." + std::to_string(program_->Pid())))
        << "a process of the same user dumped the program";
    return;
  }
  ASSERT_EQ(dumped, 0) << ReadFile(root_.Path() / "gcore.out");
  dump.memory = ReadFile(core.string() + "." + std::to_string(program_->Pid()));
  ASSERT_GT(dump.memory.size(), 10u << 20) << "a dump of the whole program";
  EXPECT_EQ(dump.Occurrences(password), "") << "the password";
  EXPECT_EQ(dump.Occurrences(sealed), "") << "the sealed key";
  EXPECT_EQ(dump.Occurrences(std::string(privateKey.begin(), privateKey.end())), "") << "the private key";
  sodium_memzero(privateKey.data(), privateKey.size());
  // The log's path is no secret, and the program holds it all along: the
  // search finds what the program holds.
  EXPECT_NE(dump.Occurrences((DataDir() / "debug.log").string()), "");
}

// A password short enough to live inside a string's own storage, and a
// long one that takes the heap.
INSTANTIATE_TEST_SUITE_P(Passwords, SecretsInMemory,
                         ::testing::Values("Qz7#pw9K", "a long pass phrase that no buffer of the program keeps 51"));

}  // namespace
}  // namespace backend::testing
