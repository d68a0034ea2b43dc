#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace platform {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Status WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) return base::Fail(errnoText("open", temp));
  if (!writeAll(fd, data) || ::fsync(fd) != 0) {
    auto error = errnoText("write", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return base::Fail(error);
  }
  if (::close(fd) != 0) {
    auto error = errnoText("close", temp);
    ::unlink(temp.c_str());
    return base::Fail(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = errnoText("rename", temp);
    ::unlink(temp.c_str());
    return base::Fail(error);
  }
  // The rename itself is durable only once the folder is flushed.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return base::Ok();
}

}  // namespace platform
