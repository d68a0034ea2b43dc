#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {

int OpenFile(const std::string& path, int flags, int permissions) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  // glibc's "e" is O_CLOEXEC.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool SyncFile(int fd) { return ::fdatasync(fd) == 0; }

util::Status RenameOver(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return util::Fail("rename " + source + ": " + std::strerror(errno));
  }
  return util::Ok();
}

}  // namespace platform
