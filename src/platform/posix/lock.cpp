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

// Per user: the runtime folder is private to its owner; without one, the
// temporary folder with the user id in the name.
std::string lockPath(const std::string& name) {
  if (auto runtime = GetEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    return JoinPath(*runtime, name + ".lock");
  }
  return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

LockAttempt AcquireInstanceLock(const std::string& name) {
  std::string path = lockPath(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {LockOutcome::kFailed, nullptr, std::strerror(errno)};
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
    close(fd);
    return {LockOutcome::kFailed, nullptr, "lock file " + path + " belongs to another user"};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return {LockOutcome::kAlreadyRunning, nullptr, "the program is already running"};
    return {LockOutcome::kFailed, nullptr, std::strerror(err)};
  }
  return {LockOutcome::kAcquired, std::make_unique<FileLock>(fd), ""};
}

}  // namespace platform
