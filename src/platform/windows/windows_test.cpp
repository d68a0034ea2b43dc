// The Windows side of the platform layer, run under wine or on Windows.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>
#include <knownfolders.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "gpus.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "security.h"
#include "text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a new folder of its own, deleted with its contents afterwards. path() hands out
// UTF-8 strings, the form the platform calls under test take, and PathFromUtf8 turns them back for
// std::filesystem and the streams.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("hrm-windows-");
    // A fatal failure here makes GoogleTest skip the test body. With an empty dir_, path("data")
    // would be "\data", a file in the root of the current drive.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // Windows refuses to delete a file that is still open. The error_code overload lets such a
    // leftover stay behind instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return PathToUtf8(dir_) + "\\" + name; }
  // Opened as binary so that the comparison sees the stored bytes. A file that cannot be opened
  // reads as "", so a missing file shows up as a mismatch.
  static std::string contents(const std::string& file) {
    std::ifstream in(PathFromUtf8(file), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// Line ends and 0x1A, which a text-mode descriptor would rewrite or stop at.
const std::string kAwkwardBytes = std::string("a\r\nb\nc\x1a", 7) + "d\r";

// A program that reads its arguments in the legacy code page gets paths
// it can open: plain ASCII ones as they are, others relative to its working
// folder, or in their short form when they lie elsewhere.
TEST_F(WindowsTest, PathsForProgramsStayInAscii) {
  const std::string user = path("\xc5\x81ukasz \xd0\x96\xd1\x83\xd0\xba\xd0\xbe\xd0\xb2");
  const std::string data = user + "\\AppData\\tessle-hrm";
  const std::string miner = data + "\\miners\\unpacked-1\\bin";
  ASSERT_TRUE(fs::create_directories(PathFromUtf8(miner)));
  std::ofstream(PathFromUtf8(data + "\\miner.conf")) << "conf";

  EXPECT_EQ(PathForProgram(path("plain.conf"), miner), path("plain.conf"));
  EXPECT_EQ(PathForProgram(data + "\\miner.conf", miner), "..\\..\\..\\miner.conf");
  // A file still to be written there is named the same way.
  EXPECT_EQ(PathForProgram(data + "\\template.conf", miner), "..\\..\\..\\template.conf");

  // From a working folder on another drive no relative path leads there:
  // the short form, where the file system keeps one, else the path itself.
  for (const std::string& name : {std::string("miner.conf"), std::string("template.conf")}) {
    const std::string full = data + "\\" + name;
    const std::string given = PathForProgram(full, "Q:\\elsewhere");
    if (given == full) continue;
    EXPECT_TRUE(std::all_of(given.begin(), given.end(), [](char c) { return c > 0 && c != '?'; })) << given;
    EXPECT_TRUE(fs::equivalent(PathFromUtf8(given).parent_path(), PathFromUtf8(data))) << given;
  }
}

TEST_F(WindowsTest, FilesAreBinaryAndNotInherited) {
  // A user folder such as C:\Users\José: the wide calls see the right name.
  const std::string folder = path("Jos\xc3\xa9 \xe8\xa8\xad\xe5\xae\x9a");
  ASSERT_TRUE(fs::create_directory(PathFromUtf8(folder)));
  // The wide literal checks the name without going through PathFromUtf8. Had the bytes C3 A9 been
  // read in the ANSI code page, the folder would exist under another name and this lookup would
  // miss it.
  EXPECT_TRUE(fs::is_directory(dir_ / L"Jos\u00e9 \u8a2d\u5b9a"));
  const std::string file = folder + "\\data";

  int fd = OpenFile(file, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &flags));
  // An inheritable handle would pass to a child created with handle inheritance, which would keep
  // the file open after this process has closed it.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ASSERT_EQ(_write(fd, kAwkwardBytes.data(), static_cast<unsigned>(kAwkwardBytes.size())),
            static_cast<int>(kAwkwardBytes.size()));
  // Reading and writing share one file position, so without the seek the read would start at the
  // end and return nothing.
  ASSERT_EQ(_lseek(fd, 0, SEEK_SET), 0);
  char back[64];
  EXPECT_EQ(std::string(back, static_cast<std::size_t>(_read(fd, back, sizeof back))), kAwkwardBytes);
  _close(fd);
  // A second look through another stream: a text-mode descriptor could undo while reading what it
  // changed while writing, so the round trip above does not prove what is on disk.
  EXPECT_EQ(contents(file), kAwkwardBytes);

  std::FILE* stream = OpenStdioFile(file, "ab");
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  std::fputs("\n", stream);
  std::fclose(stream);
  // The append must keep the nine old bytes and add one more; a text-mode stream would have added
  // "\r\n". The fclose before it flushes the buffered newline.
  EXPECT_EQ(contents(file), kAwkwardBytes + "\n");
}

TEST_F(WindowsTest, RenameOverPutsTheNewFileInPlace) {
  const std::string target = path("settings.db");
  const std::string source = path("settings.db.tmp");
  // Both streams are temporaries that close at the end of their statement, so no open handle
  // stands in the way of the rename. The target exists on purpose: the C runtime's rename fails in
  // that case on Windows.
  std::ofstream(PathFromUtf8(target), std::ios::binary) << "old";
  std::ofstream(PathFromUtf8(source), std::ios::binary) << "new";
  ASSERT_TRUE(RenameOver(source, target));
  EXPECT_EQ(contents(target), "new");
  EXPECT_FALSE(fs::exists(PathFromUtf8(source)));
  // The error text has to contain the source's path, so that a log line tells which file was
  // missing.
  auto missing = RenameOver(path("absent"), target);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("absent"), std::string::npos);
}

TEST_F(WindowsTest, AtomicWritesUseTheirOwnTemporaryFilesAndOwnerOnlyAccess) {
  const std::string key = path("wallet.key");
  // Writers at once: with one shared temporary name some would fail.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; t++) {
    // t is captured by value because the loop changes it while the threads run. The captures by
    // reference hold because all writers are joined before key and failures go out of scope.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        if (!WriteFileAtomically(key, "writer " + std::to_string(t), true)) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Any writer may be last, so only the common beginning is certain. rfind with position 0 can
  // match at index 0 alone, which makes it a prefix test.
  EXPECT_EQ(contents(key).rfind("writer ", 0), 0u);
  // After 60 writes the key must be the folder's only entry; a temporary file that was not renamed
  // or removed would be a second one.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), L"wallet.key") << "left behind: " << entry.path().string();
  }

  // The access list admits the user (and the system itself), nobody else,
  // and inherits nothing from the folder.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // acl points into the memory of descriptor, so only descriptor is freed, and not before the loop
  // is done. The function returns its error code directly.
  ASSERT_EQ(GetNamedSecurityInfoW(windows::Widen(key).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &acl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null access list grants everyone full access, so it must be ruled out before its entries are
  // counted.
  ASSERT_NE(acl, nullptr);
  auto sid = windows::CurrentUserSid();
  ASSERT_TRUE(sid);
  bool userAllowed = false;
  for (int i = 0; i < acl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, static_cast<DWORD>(i), &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0);
    wchar_t* text = nullptr;
    // SidStart is the first part of a SID stored in place at the end of the entry, so its address
    // is the SID's address. The string form can be compared with CurrentUserSid.
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text));
    std::wstring aceSid(text);
    LocalFree(text);
    // The type counts as well: an entry that denies access has the same layout and could carry the
    // user's SID.
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && aceSid == *sid) userAllowed = true;
    // S-1-5-18 is the Local System account. An entry for a group, such as Everyone with S-1-1-0,
    // fails here.
    EXPECT_TRUE(aceSid == *sid || aceSid == L"S-1-5-18") << "also admitted: " << windows::Narrow(aceSid);
  }
  EXPECT_TRUE(userAllowed);
  LocalFree(descriptor);
}

TEST(WindowsSystemTest, SocketsWorkWithoutTheCallerStartingThem) {
  // Nothing here calls WSAStartup: the platform library has.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // A numeric address needs no name server. Before WSAStartup this call fails with
  // WSANOTINITIALISED.
  ASSERT_EQ(getaddrinfo("127.0.0.1", "80", &hints, &found), 0) << WSAGetLastError();
  freeaddrinfo(found);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
}

TEST(WindowsSystemTest, LoopbackEchoesCountEvenUnderAMillisecond) {
  PingOptions options;
  options.count = 2;
  options.interval = std::chrono::milliseconds(10);
  options.timeout = std::chrono::milliseconds(3000);
  auto stats = SystemPinger().Ping("127.0.0.1", options);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->sent, 2);
  EXPECT_EQ(stats->received, 2);
  // A loopback echo can take well under a millisecond. Rounded down to 0 it would look like an
  // average over no answers.
  EXPECT_GT(stats->averageRtt.count(), 0) << "an answer must not read as none";
}

TEST(WindowsSystemTest, TheLockIsOnePerUserAcrossSessions) {
  LockAttempt first = AcquireInstanceLock("tessle-hrm-test");
  ASSERT_EQ(first.outcome, LockOutcome::kAcquired) << first.error;
  EXPECT_EQ(AcquireInstanceLock("tessle-hrm-test").outcome, LockOutcome::kAlreadyRunning);
  // Named in the global namespace, which every session shares, with the user's SID.
  auto sid = windows::CurrentUserSid();
  ASSERT_TRUE(sid);
  std::wstring global = L"Global\\tessle-hrm-test-" + *sid;
  // OpenMutexW opens only what exists, so a handle proves that the lock uses exactly this name.
  // SYNCHRONIZE is the least access that serves.
  HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, global.c_str());
  EXPECT_NE(seen, nullptr);
  // A named mutex lives until its last handle is closed, so this one must go before the lock is
  // taken again below.
  if (seen != nullptr) CloseHandle(seen);
  first.lock->Release();
  LockAttempt again = AcquireInstanceLock("tessle-hrm-test");
  EXPECT_EQ(again.outcome, LockOutcome::kAcquired);
}

// The data folder has a lock of its own beside the user's: a copy whose user
// lock is free still meets the copy on its folder, and lets go of the user's
// lock again.
TEST(WindowsSystemTest, TheDataFolderIsLockedBesideTheUser) {
  const std::string folder = "C:\\hrm-lock-test\\tessle-hrm";
  LockAttempt folderOnly = AcquireInstanceLock("tessle-hrm-test", folder, true);
  ASSERT_EQ(folderOnly.outcome, LockOutcome::kAcquired) << folderOnly.error;
  LockAttempt second = AcquireInstanceLock("tessle-hrm-test", folder);
  EXPECT_EQ(second.outcome, LockOutcome::kAlreadyRunning);
  EXPECT_EQ(second.where, folderOnly.where);
  EXPECT_EQ(second.names, std::vector<std::string>{folderOnly.where}) << "the copy that holds it goes unnamed";
  LockAttempt user = AcquireInstanceLock("tessle-hrm-test");
  ASSERT_EQ(user.outcome, LockOutcome::kAcquired) << "the user's lock was let go";
  user.lock->Release();
  folderOnly.lock->Release();
  LockAttempt both = AcquireInstanceLock("tessle-hrm-test", folder);
  ASSERT_EQ(both.outcome, LockOutcome::kAcquired) << both.error;
  EXPECT_NE(both.where.find(" and "), std::string::npos) << both.where;
  ASSERT_EQ(both.names.size(), 2u);
  EXPECT_EQ(both.names[1], folderOnly.where) << "a second copy on this folder would not find this one";
}

TEST(WindowsSystemTest, TheStartupShortcutGoesToTheKnownFolder) {
  PWSTR folder = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Startup, KF_FLAG_CREATE, nullptr, &folder), S_OK);
  fs::path shortcut = fs::path(folder) / L"tessle-hrm-test.lnk";
  // The path above has copied the text, so the shell's buffer can be freed.
  CoTaskMemFree(folder);
  // A profile variable that points elsewhere changes nothing.
  auto savedProfile = GetEnv("USERPROFILE");
  testing::SetEnv("USERPROFILE", "C:\\nowhere");
  auto registered = RegisterAutoStart("tessle-hrm-test", "Tessle test", ExecutablePath());
  // Restored ahead of the assertions, since a failing ASSERT leaves the test at once and later
  // tests would run with the false profile.
  testing::SetEnv("USERPROFILE", savedProfile.value_or(""));
  ASSERT_TRUE(registered) << registered.error().text;
  EXPECT_TRUE(fs::is_regular_file(shortcut));
  EXPECT_TRUE(AutoStartRegistered("tessle-hrm-test"));
  ASSERT_TRUE(UnregisterAutoStart("tessle-hrm-test"));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_TRUE(UnregisterAutoStart("tessle-hrm-test")) << "removing what is not there succeeds";
}

// In a copy of this program: writes the name it was started by to the file
// the parent names.
TEST(WindowsSystemTest, ProgramNameChild) {
  // An ordinary run of all tests comes here without the variable, or with the empty value
  // ProgramNameIsUtf8 leaves; both skip.
  auto out = GetEnv("HRM_PROGRAM_NAME_OUT");
  if (!out || out->empty()) GTEST_SKIP() << "run by ProgramNameIsUtf8";
  // With no argv to read, the name has to come from the system.
  std::ofstream(PathFromUtf8(*out), std::ios::binary) << ProgramName(0, nullptr);
}

// Installed below C:\Users\José 設定, the program still knows where it was
// started from (the C runtime's argv[0] is in the ANSI code page).
TEST_F(WindowsTest, ProgramNameIsUtf8) {
  const fs::path folder = dir_ / fs::path(u8"Jos\u00e9 \u8a2d\u5b9a");
  fs::create_directories(folder);
  const fs::path copy = folder / "platform_test.exe";
  fs::copy_file(PathFromUtf8(ExecutablePath()), copy);
  const std::string out = path("name.txt");
  testing::SetEnv("HRM_PROGRAM_NAME_OUT", out);
  ProcessOptions options;
  options.program = PathToUtf8(copy);
  // The filter keeps the child to one test. Without it the child would reach ProgramNameIsUtf8 as
  // well and start another copy of itself.
  options.args = {"--gtest_filter=WindowsSystemTest.ProgramNameChild"};
  auto ran = RunAndCapture(options);
  testing::SetEnv("HRM_PROGRAM_NAME_OUT", "");
  ASSERT_TRUE(ran) << ran.error().text;
  // A child that wrote nothing leaves contents at "", which fails here too.
  EXPECT_EQ(contents(out), PathToUtf8(copy));
}

TEST(WindowsSystemTest, AdaptersComeFromDxgiWhenWmicIsMissing) {
  ProcessOptions missing = windows::WmicListing();
  missing.program = "C:\\nowhere\\wmic.exe";
  // nullopt means that the tool gave no answer, which is not the same as an empty list; it is what
  // sends the lookup on to DXGI.
  EXPECT_EQ(windows::ListAdaptersWithTool(missing), std::nullopt);
  auto dxgi = windows::ListAdaptersThroughDxgi();
  // A machine may have no adapter, so the two lists are compared with each other and not with a
  // fixed count.
  EXPECT_EQ(windows::ListVideoAdaptersWith(missing), dxgi);
  std::cout << "DXGI lists " << dxgi.size() << " adapter(s)\n";
}

// The listing tool is the first wmic.exe in a fully named PATH folder: never
// one in the working folder or behind a relative entry, which a name alone
// handed to CreateProcess, or a PATH of ".", would run.
TEST_F(WindowsTest, WmicIsFoundOnlyInFullyNamedFoldersOfPath) {
  for (const char* folder : {"work", "first", "second"}) {
    ASSERT_TRUE(fs::create_directory(dir_ / folder));
    std::ofstream(dir_ / folder / "wmic.exe") << "MZ";
  }
  // 32,767 characters and the terminator are the most an environment variable can hold.
  wchar_t saved[32768];
  DWORD savedLength = GetEnvironmentVariableW(L"PATH", saved, 32768);
  fs::path before = fs::current_path();
  // From here "." and "..\work" both lead to a folder that holds a wmic.exe, so a search that
  // followed them would find one and fail the cases below.
  fs::current_path(dir_ / "work");
  wchar_t system[MAX_PATH];
  std::wstring systemWmic(system, GetSystemDirectoryW(system, MAX_PATH));
  systemWmic += L"\\wbem\\wmic.exe";

  struct Case {
    std::string path;
    std::wstring expected;
  };
  const std::string first = path("first"), second = path("second");
  // In order: relative entries are passed over and the first full one wins; quotes around an entry
  // are removed; a trailing backslash is not doubled; with only relative entries, or an empty
  // PATH, the copy below the system folder is named.
  const Case cases[] = {
      {".;work;" + first + ";" + second, windows::Widen(first + "\\wmic.exe")},
      {"\"" + second + "\";" + first, windows::Widen(second + "\\wmic.exe")},
      {second + "\\", windows::Widen(second + "\\wmic.exe")},
      {".;..\\work", systemWmic},
      {"", systemWmic},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"PATH", windows::Widen(c.path).c_str());
    EXPECT_EQ(windows::Widen(windows::WmicPath()), c.expected) << "PATH=" << c.path;
    EXPECT_EQ(windows::Widen(windows::WmicListing().program), c.expected) << "PATH=" << c.path;
  }
  // Windows does not delete a process's current folder, so this must come before TearDown.
  fs::current_path(before);
  SetEnvironmentVariableW(L"PATH", savedLength > 0 && savedLength < 32768 ? saved : nullptr);
}

}  // namespace
}  // namespace platform
