#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// The runtime folder is private to its owner; without one, the owner's own
// folder. A shared folder such as /tmp would let any other user create the
// name first and keep the program from ever starting.
std::string lockPath(const std::string& name, const std::string& privateFolder, bool perFolder) {
  if (!perFolder) {
    if (auto runtime = GetEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
      return JoinPath(*runtime, name + ".lock");
    }
  }
  if (privateFolder.empty()) return "";
  return JoinPath(privateFolder, name + ".lock");
}

}  // namespace

LockAttempt AcquireInstanceLock(const std::string& name, const std::string& privateFolder, bool perFolder) {
  const std::string path = lockPath(name, privateFolder, perFolder);
  if (path.empty()) return {LockOutcome::kFailed, nullptr, "no private folder for the lock", name};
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

}  // namespace platform
