#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hrm-lock-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Each attempt runs in a child, as a second copy of the program would.
LockOutcome outcomeInChild(const std::string& name) {
  pid_t pid = fork();
  if (pid == 0) _exit(static_cast<int>(AcquireInstanceLock(name).outcome));
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<LockOutcome>(WEXITSTATUS(status));
}

TEST_F(LockTest, SecondCopyIsToldAndLockFreesOnRelease) {
  LockAttempt first = AcquireInstanceLock("tessle-hrm-test");
  ASSERT_EQ(first.outcome, LockOutcome::kAcquired);
  EXPECT_EQ(outcomeInChild("tessle-hrm-test"), LockOutcome::kAlreadyRunning);
  first.lock->Release();
  EXPECT_EQ(outcomeInChild("tessle-hrm-test"), LockOutcome::kAcquired);
}

TEST_F(LockTest, KernelReleasesTheLockOfADeadProcess) {
  pid_t pid = fork();
  if (pid == 0) {
    auto held = AcquireInstanceLock("tessle-hrm-test");
    _exit(held.outcome == LockOutcome::kAcquired ? 0 : 1);  // dies holding it
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(AcquireInstanceLock("tessle-hrm-test").outcome, LockOutcome::kAcquired);
}

TEST_F(LockTest, UnusableLockFolderIsAFailureNotAnotherCopy) {
  setenv("XDG_RUNTIME_DIR", (dir_ / "missing" / "deeper").c_str(), 1);
  LockAttempt attempt = AcquireInstanceLock("tessle-hrm-test");
  EXPECT_EQ(attempt.outcome, LockOutcome::kFailed);
  EXPECT_FALSE(attempt.error.empty());
}

// Without a runtime folder the lock is in the owner's folder, never in a
// shared one where another user could take its name first.
TEST_F(LockTest, WithoutARuntimeFolderTheLockIsInThePrivateFolder) {
  unsetenv("XDG_RUNTIME_DIR");
  const auto own = dir_ / "data";
  std::filesystem::create_directories(own);
  LockAttempt attempt = AcquireInstanceLock("tessle-hrm-test", own.string());
  ASSERT_EQ(attempt.outcome, LockOutcome::kAcquired) << attempt.error;
  EXPECT_EQ(attempt.where, (own / "tessle-hrm-test.lock").string());
  EXPECT_TRUE(std::filesystem::exists(own / "tessle-hrm-test.lock"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/tessle-hrm-test-" + std::to_string(getuid()) + ".lock"));
  EXPECT_EQ(AcquireInstanceLock("tessle-hrm-test").outcome, LockOutcome::kFailed) << "no folder at all";
}

// A copy with a folder of its own (the demo) has that folder's lock: it
// neither stops nor is stopped by the copy that holds the user's lock, but a
// second copy on the same folder is told.
TEST_F(LockTest, AFolderOfItsOwnHasItsOwnLock) {
  const auto demo = dir_ / "demo";
  std::filesystem::create_directories(demo);
  std::filesystem::create_directories(dir_ / "data");
  LockAttempt user = AcquireInstanceLock("tessle-hrm-test", (dir_ / "data").string());
  ASSERT_EQ(user.outcome, LockOutcome::kAcquired);
  EXPECT_EQ(user.where, (dir_ / "tessle-hrm-test.lock").string() + " and " +
                            (dir_ / "data" / "tessle-hrm-test.lock").string());
  EXPECT_EQ(user.names, (std::vector<std::string>{(dir_ / "tessle-hrm-test.lock").string(),
                                                  (dir_ / "data" / "tessle-hrm-test.lock").string()}));
  LockAttempt own = AcquireInstanceLock("tessle-hrm-test", demo.string(), true);
  ASSERT_EQ(own.outcome, LockOutcome::kAcquired) << own.error;
  EXPECT_EQ(own.where, (demo / "tessle-hrm-test.lock").string());
  pid_t pid = fork();
  if (pid == 0) _exit(static_cast<int>(AcquireInstanceLock("tessle-hrm-test", demo.string(), true).outcome));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(static_cast<LockOutcome>(WEXITSTATUS(status)), LockOutcome::kAlreadyRunning);
}

// A copy started without the runtime folder, or with another one, still
// meets the copy on the same data folder, and is told which lock is held.
TEST_F(LockTest, TheDataFolderIsLockedBesideTheRuntimeFolder) {
  const auto data = dir_ / "data";
  const auto otherRuntime = dir_ / "other-run";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(otherRuntime);
  LockAttempt first = AcquireInstanceLock("tessle-hrm-test", data.string());
  ASSERT_EQ(first.outcome, LockOutcome::kAcquired) << first.error;
  for (const char* runtime : {"", otherRuntime.c_str()}) {
    SCOPED_TRACE(runtime);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", runtime, 1);
      LockAttempt second = AcquireInstanceLock("tessle-hrm-test", data.string());
      const bool named = second.where == (data / "tessle-hrm-test.lock").string() &&
                         second.names == std::vector<std::string>{second.where};
      // A refused copy holds nothing: the other runtime folder's lock is free.
      const bool letGo = AcquireInstanceLock("tessle-hrm-test").outcome == LockOutcome::kAcquired;
      _exit(second.outcome == LockOutcome::kAlreadyRunning ? (named ? (letGo || !*runtime ? 0 : 3) : 2) : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not told, 2: another lock named, 3: a lock kept";
  }
}

// A data folder that cannot hold a lock leaves the runtime folder's lock
// held, and the log is told why.
TEST_F(LockTest, AnUnusableDataFolderLeavesTheUserLock) {
  LockAttempt attempt = AcquireInstanceLock("tessle-hrm-test", (dir_ / "missing").string());
  ASSERT_EQ(attempt.outcome, LockOutcome::kAcquired) << attempt.error;
  EXPECT_EQ(attempt.where, (dir_ / "tessle-hrm-test.lock").string());
  EXPECT_NE(attempt.error.find((dir_ / "missing" / "tessle-hrm-test.lock").string()), std::string::npos)
      << attempt.error;
  EXPECT_EQ(outcomeInChild("tessle-hrm-test"), LockOutcome::kAlreadyRunning);
}

}  // namespace
}  // namespace platform
