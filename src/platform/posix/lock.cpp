#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lock_set.h"
#include "platform.h"

namespace platform {
namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { Release(); }
  void Release() override {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

LockAttempt lockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {LockOutcome::kFailed, nullptr, std::strerror(errno), path};
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
    close(fd);
    return {LockOutcome::kFailed, nullptr, "lock file " + path + " belongs to another user", path};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return {LockOutcome::kAlreadyRunning, nullptr, "the program is already running", path};
    return {LockOutcome::kFailed, nullptr, std::strerror(err), path};
  }
  return {LockOutcome::kAcquired, std::make_unique<FileLock>(fd), "", path};
}

}  // namespace

// The user's lock is in the runtime folder, which is private to its owner; a
// shared folder such as /tmp would let any other user create the name first
// and keep the program from ever starting. The data folder's lock is taken
// always, also beside the user's: a copy started without the runtime folder
// (from cron, su or at) or with another one must still meet the copy that
// uses the same data.
LockAttempt AcquireInstanceLock(const std::string& name, const std::string& privateFolder, bool perFolder) {
  std::vector<std::function<LockAttempt()>> locks;
  if (!perFolder) {
    if (auto runtime = GetEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
      locks.push_back([path = JoinPath(*runtime, name + ".lock")] { return lockFile(path); });
    }
  }
  if (!privateFolder.empty()) {
    locks.push_back([path = JoinPath(privateFolder, name + ".lock")] { return lockFile(path); });
  }
  if (locks.empty()) return {LockOutcome::kFailed, nullptr, "no private folder for the lock", name};
  return AcquireLockSet(locks);
}

}  // namespace platform
