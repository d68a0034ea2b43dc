#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "miners/miners.h"
#include "miners/runner_testing.h"
#include "util/digest.h"
#include "util/endpoints.h"
#include "util/util.h"
#include "world.h"
#include "world_testing.h"

namespace miners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runnertest::RecordingFactory;
using runnertest::TempDir;

// Reads in binary mode, so line endings compare byte for byte. A file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The program's data directory pointed at a world that serves the catalogue.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", (home_.Path() / "appdata").c_str(), 1);
    world::testing::StartForProgram(world_);
  }
  // The server is stopped before the members, and with them the temporary home, are destroyed.
  void TearDown() override { world_.Stop(); }

  // A null body sends a GET, anything else a JSON POST. A request without a reply marks the test
  // as failed but lets it go on with a null value. A body that is no JSON comes back as a
  // discarded value instead of an exception.
  json control(const std::string& path, const json& body = nullptr) {
    httplib::Client client(world_.Host(), world_.Port());
    auto res = body.is_null() ? client.Get("/control/catalogue/" + path)
                              : client.Post("/control/catalogue/" + path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  // A file the reply does not mention counts as 0, so a test can also assert that nothing was
  // fetched.
  int downloads(const std::string& file) { return control("downloads").value(file, 0); }

  // The catalogue's own entry for this system.
  MinerBinary entry(const std::string& exe) {
    // The catalogue is fetched anew on each call, so changes made through control() must come
    // before entry() to be seen. The first match wins. Without one the test is marked as failed
    // and gets an empty entry.
    for (const auto& b : GetMinerBinaries()) {
      if (b.Platform == "linux" && b.MainExecutableName == exe && !b.Testnet) return b;
    }
    ADD_FAILURE() << "no catalogue entry for " << exe;
    return {};
  }
  // An entry for one of the world's extra archives.
  MinerBinary archiveEntry(const std::string& file) {
    // URL and digest both come from the server's own list, while the remaining fields are filled
    // in by hand because these archives are looked up outside the catalogue.
    auto archives = control("archives");
    MinerBinary b;
    b.Platform = "linux";
    b.GpuPlatformString = "NVIDIA";
    b.GPUType = util::GPUTypeNVIDIA;
    b.Url = archives[file]["url"].get<std::string>();
    b.Hash = archives[file]["sha256"].get<std::string>();
    b.MainExecutableName = "ccminer";
    return b;
  }
  // Without the pause before deletion and with a stall window of one second, the failure cases end
  // quickly. The limits not set here keep their defaults.
  std::unique_ptr<BinaryRunner> runner(const MinerBinary& b) {
    auto r = std::make_unique<BinaryRunner>(b, nullptr, RecordingFactory(), util::DataDirectory());
    BinaryRunner::Timing timing;
    timing.unpackPause = std::chrono::milliseconds(0);
    timing.downloadStall = std::chrono::seconds(1);
    r->SetTimingForTest(timing);
    return r;
  }

  // Declared before world_ and therefore destroyed after it.
  TempDir home_;
  world::World world_;
};

TEST_F(Installation, DownloadsOnceAndUnpacksOnlyWhatIsMissingOrChanged) {
  auto r = runner(entry("ccminer"));
  auto installed = r->Install();
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(downloads("ccminer-linux.tar.gz"), 1);
  const std::string executable = r->unpackDir() + "/ccminer-1.0/ccminer";
  EXPECT_EQ(r->findExecutable(), executable);
  EXPECT_EQ(::access(executable.c_str(), X_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(util::DataPath("miners").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string original = slurp(executable);
  auto inode = [&] {
    struct stat file {};
    return ::stat(executable.c_str(), &file) == 0 ? file.st_ino : 0;
  };
  const auto firstInode = inode();

  // Unchanged: nothing is unpacked again, and a file the miner wrote stays.
  std::ofstream(fs::path(r->unpackDir()) / "miner.log") << "x";
  ASSERT_TRUE(r->Install());
  EXPECT_EQ(inode(), firstInode);
  EXPECT_TRUE(fs::exists(fs::path(r->unpackDir()) / "miner.log"));

  // A changed or a missing file is unpacked anew.
  for (const char* damage : {"changed", "missing"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "changed") std::ofstream(executable, std::ios::app) << "tail";
    else fs::remove(executable);
    installed = r->Install();
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(slurp(executable), original);
  }
  EXPECT_EQ(downloads("ccminer-linux.tar.gz"), 1);
}

TEST_F(Installation, ArchiveBombsAreRefusedAndLeaveNothingUnpacked) {
  for (const char* file : {"bomb.zip", "bomb.tar.gz"}) {
    SCOPED_TRACE(file);
    auto r = runner(archiveEntry(file));
    BinaryRunner::Timing timing;
    timing.unpackPause = std::chrono::milliseconds(0);
    timing.unpackMaxBytes = 1 << 20;
    r->SetTimingForTest(timing);
    auto unpackedBytes = [&] {
      std::uintmax_t total = 0;
      std::error_code ec;
      for (const auto& f : fs::recursive_directory_iterator(util::DataPath("miners"), ec)) {
        // The archives themselves are kept; only what came out of them counts.
        const bool archive = f.path().parent_path() == fs::path(util::DataPath("miners")) &&
                             f.path().filename().string().find("unpacked-") == std::string::npos;
        if (f.is_regular_file() && !archive) total += f.file_size();
      }
      return total;
    };
    // Every check tries again; none leaves anything behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto installed = r->Install();
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text, "the archive unpacks to more than 1048576 bytes");
      EXPECT_FALSE(fs::exists(r->unpackDir()));
      EXPECT_EQ(unpackedBytes(), 0u);
    }
    EXPECT_EQ(downloads(file), 1);
  }
}

TEST_F(Installation, AnErrorAnswerIsReportedWithItsStatusAndLeavesNoFile) {
  control("status", {{"file", "ccminer-linux.tar.gz"}, {"status", 500}});
  auto r = runner(entry("ccminer"));
  auto installed = r->Install();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text.starts_with("[Miner linux/2]Download failed: ")) << installed.error().text;
  EXPECT_TRUE(installed.error().text.ends_with(": the server answered HTTP 500")) << installed.error().text;
  EXPECT_FALSE(fs::exists(r->downloadPath()));

  control("status", {{"file", "ccminer-linux.tar.gz"}, {"status", 200}});
  installed = r->Install();
  EXPECT_TRUE(installed) << installed.error().text;
}

// Takes the other unpacking branch, and the program must come out executable there as well.
TEST_F(Installation, ZipArchivesToo) {
  auto r = runner(entry("lyclMiner"));
  ASSERT_TRUE(r->Install());
  EXPECT_EQ(r->findExecutable(), r->unpackDir() + "/lyclMiner-1.0/lyclMiner");
  EXPECT_EQ(::access(r->findExecutable().c_str(), X_OK), 0);
}

// An archive that was already on disk and has the wrong digest is removed and fetched once more,
// which makes the count 2.
TEST_F(Installation, WrongArchiveOnDiskIsReplaced) {
  auto b = entry("ccminer");
  auto r = runner(b);
  ASSERT_TRUE(r->Install());
  std::ofstream(r->downloadPath(), std::ios::trunc) << "damaged";
  auto installed = r->Install();
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(downloads("ccminer-linux.tar.gz"), 2);
  // HexDigest is compared as text here, so this relies on the catalogue spelling its digest the
  // same way.
  EXPECT_EQ(util::HexDigest(*util::ShaSum(r->downloadPath())), b.Hash);
}

// The first pass of ensureAvailable removes the old file, the second downloads and finds the
// digest wrong again. A count of 1 shows that a fresh mismatch ends the loop instead of starting
// another download.
TEST_F(Installation, WrongTwiceIsTheFreshDownloadError) {
  auto r = runner(entry("ccminer"));
  // Install has not run yet, so the folder for the planted file must be made by hand.
  fs::create_directories(util::DataPath("miners"));
  std::ofstream(r->downloadPath()) << "old and wrong";
  control("serve_wrong", {{"file", "ccminer-linux.tar.gz"}, {"times", -1}});
  auto installed = r->Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "[Miner linux/2]Freshly downloaded node did not have correct SHA256 hash");
  EXPECT_EQ(downloads("ccminer-linux.tar.gz"), 1);
  // The wrong file stays for the next attempt to replace.
  EXPECT_EQ(slurp(r->downloadPath()), "not the archive you are looking for\n");
}

// The catalogue is altered before entry() reads it. The archive itself arrives intact, but its
// digest cannot match the entry.
TEST_F(Installation, WrongDigestInTheCatalogue) {
  EXPECT_EQ(control("wrong_digest", {{"mainExecutableName", "TesshashMiner"}})["changed"], 12);
  auto r = runner(entry("TesshashMiner"));
  auto installed = r->Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "[Miner linux/1]Freshly downloaded node did not have correct SHA256 hash");
  EXPECT_EQ(downloads("TesshashMiner-linux.zip"), 1);
}

// The digest is compared as bytes, so its case does not matter there. File and folder names use
// the text as the catalogue spells it, and a case-sensitive file system shows the difference.
TEST_F(Installation, UpperCaseDigestNamesTheFiles) {
  auto b = entry("ccminer");
  for (auto& c : b.Hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = runner(b);
  ASSERT_TRUE(r->Install());
  EXPECT_TRUE(fs::exists(util::DataPath("miners") + "/" + b.Hash));
  EXPECT_TRUE(fs::exists(util::DataPath("miners") + "/unpacked-" + b.Hash));
}

TEST_F(Installation, EntriesLeavingTheUnpackFolderAreRefused) {
  for (const char* file : {"escaping.zip", "escaping.tar.gz"}) {
    auto r = runner(archiveEntry(file));
    auto installed = r->Install();
    ASSERT_FALSE(installed) << file;
    EXPECT_EQ(installed.error().text, fs::path(util::DataPath("miners") + "/escaped.txt").string() +
                                          ": illegal file path");
    EXPECT_FALSE(fs::exists(util::DataPath("miners") + "/escaped.txt"));
    // Nor anything of what came before the refused entry.
    EXPECT_FALSE(fs::exists(r->unpackDir())) << file;
  }
}

TEST_F(Installation, DamagedTarIsAnError) {
  auto r = runner(archiveEntry("damaged.tar.gz"));
  EXPECT_FALSE(r->Install());
}

// The first Install leaves an archive with the right digest on disk. The altered entries keep that
// digest, so they reuse the file without contacting their URL and fail at the choice of format.
// Endings are compared with case, and only at the very end of the URL.
TEST_F(Installation, UnknownArchiveEndings) {
  auto b = entry("ccminer");
  ASSERT_TRUE(runner(b)->Install());
  for (const char* ending : {".TGZ", ".rar", ".tar.gz.sig"}) {
    auto odd = b;
    odd.Url = "http://127.0.0.1:9/ccminer" + std::string(ending);
    auto installed = runner(odd)->Install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "Unknown archive format, cannot unpack: " + odd.Url);
  }
}

// The last three texts are one digit short, one digit long, and of the right length with a letter
// that is not hexadecimal.
TEST_F(Installation, DigestTextThatIsNoDigestTouchesNothing) {
  auto b = entry("ccminer");
  for (std::string hash : {std::string(""), std::string("../../../outside"), b.Hash.substr(1), b.Hash + "0",
                           b.Hash.substr(0, 63) + "z"}) {
    auto odd = b;
    odd.Hash = hash;
    auto r = runner(odd);
    auto installed = r->Install();
    ASSERT_FALSE(installed) << hash;
    EXPECT_EQ(installed.error().text, "[Miner linux/2]Invalid SHA256 hash in miners.json: [" + hash + "]");
    // Start begins with Install and so stops at the same check.
    EXPECT_FALSE(r->Start({}));
    // findExecutable checks the digest text itself, because it builds a folder name from it.
    EXPECT_EQ(r->findExecutable(), "");
  }
  // The refusal comes before the folder is created, and before any request is made.
  EXPECT_FALSE(fs::exists(util::DataPath("miners")));
  EXPECT_EQ(downloads("ccminer-linux.tar.gz"), 0);
}

// The server is silent for 5 seconds while the runner's window is 1 second, so the download gives
// up first.
TEST_F(Installation, StalledDownloadFailsAsTooSlowAndLeavesNoFile) {
  // Whoever waits the silence out gets the right archive.
  control("stall", {{"file", "ccminer-linux.tar.gz"}, {"seconds", 5}});
  auto r = runner(entry("ccminer"));
  auto installed = r->Install();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("[Miner linux/2]Download failed: "), std::string::npos)
      << installed.error().text;
  EXPECT_NE(installed.error().text.find("download too slow"), std::string::npos) << installed.error().text;
  // The file was opened before the transfer began, so download() has to remove it after the
  // failure.
  EXPECT_FALSE(fs::exists(r->downloadPath()));
}

// The test expects nothing to listen on this local port. What follows the URL is the system's
// wording, so just the beginning is compared.
TEST_F(Installation, UnreachableServerIsTheConnectionError) {
  auto b = entry("ccminer");
  b.Url = "http://127.0.0.1:9/ccminer.tar.gz";
  auto r = runner(b);
  auto installed = r->Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text.rfind("[Miner linux/2]Download failed: http://127.0.0.1:9/ccminer.tar.gz: ", 0), 0u)
      << installed.error().text;
  EXPECT_FALSE(fs::exists(r->downloadPath()));
}

// Writes of this process fail once a file would pass `bytes`, as on a full
// data volume.
class VolumeFull {
 public:
  // SIGXFSZ would by default end the process. Ignored, it lets the write fail with EFBIG, whose
  // text is "File too large". Only the soft limit is lowered, since a process may raise that again
  // up to its hard limit without privileges.
  explicit VolumeFull(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit goes back first, so no write can meet the small limit once the signal has its former
  // handling again.
  ~VolumeFull() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// The size cap is 4 << 20 = 4194304 bytes. The volume case sends 2097152 bytes, which is under
// that cap but over its file limit of 1 << 20 = 1048576, so the write error has to be the one
// reported.
TEST_F(Installation, HostileDownloadsAreCutOffWithTheirCauseAndLeaveNoFile) {
  struct Case {
    const char* label;
    std::string query;
    const char* cause;
    rlim_t volume;  // 0: room enough
  } cases[] = {
      {"endless body", "", "download larger than 4194304 bytes", 0},
      {"endless compressed body", "gzip=1", "download larger than 4194304 bytes", 0},
      {"one byte at a time", "rate=10&bytes=100000", "download too slow", 0},
      {"full volume", "bytes=2097152", "writing the file failed: File too large", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = entry("ccminer");
    b.Url = world_.BaseUrl() + "/hostile/body?" + c.query;
    auto r = runner(b);
    BinaryRunner::Timing timing;
    timing.unpackPause = std::chrono::milliseconds(0);
    timing.downloadStall = std::chrono::seconds(1);
    timing.downloadMaxBytes = 4 << 20;
    r->SetTimingForTest(timing);
    util::Status installed;
    {
      // The limit holds for the whole process, so it is confined to Install and lifted before the
      // checks run.
      std::optional<VolumeFull> full;
      if (c.volume) full.emplace(c.volume);
      installed = r->Install();
    }
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text.find("[Miner linux/2]Download failed: "), std::string::npos)
        << installed.error().text;
    EXPECT_NE(installed.error().text.find(c.cause), std::string::npos) << installed.error().text;
    EXPECT_FALSE(fs::exists(r->downloadPath()));
  }
}

// Each directory is walked in byte order and a later match replaces an earlier one. With "ccminer"
// and "x/ccminer" the top file is met first and the one below x wins. Depth gives no preference,
// and names must match in case.
TEST(FindExecutable, LastMatchInWalkOrderWins) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  const Case cases[] = {
      {{"a/ccminer", "b/ccminer"}, "b/ccminer"},
      {{"a/z/ccminer", "b/ccminer"}, "b/ccminer"},
      {{"b/ccminer", "a/z/y/ccminer"}, "b/ccminer"},
      {{"B/ccminer", "a/ccminer"}, "a/ccminer"},  // byte order: upper case first
      {{"ccminer", "x/ccminer"}, "x/ccminer"},
      {{"x/ccminer", "ccminer.exe", "CCMINER"}, "x/ccminer"},
      {{"x/Ccminer"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    MinerBinary b;
    // findExecutable wants a well-formed digest, and 64 hexadecimal digits are one. No archive has
    // to exist for it.
    b.Hash = std::string(64, 'a');
    b.MainExecutableName = "ccminer";
    BinaryRunner r(b, nullptr, RecordingFactory(), dir.Path().string());
    for (const auto& f : c.files) {
      auto p = fs::path(r.unpackDir()) / f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    EXPECT_EQ(r.findExecutable(), c.expected.empty() ? "" : r.unpackDir() + "/" + c.expected) << c.files[0];
  }
  // No unpack folder exists here, so the walk cannot start and the result is empty.
  TempDir dir;
  MinerBinary b;
  b.Hash = std::string(64, 'a');
  b.MainExecutableName = "ccminer";
  EXPECT_EQ(BinaryRunner(b, nullptr, RecordingFactory(), dir.Path().string()).findExecutable(), "");
}

}  // namespace
}  // namespace miners
