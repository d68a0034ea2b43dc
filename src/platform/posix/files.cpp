#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace platform {

int OpenFile(const std::string& path, int flags, int permissions, bool followLinks) {
  // Refuses a symbolic link only as the last path component.
  if (!followLinks) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  // glibc's "e" is O_CLOEXEC.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool SyncFile(int fd) { return ::fdatasync(fd) == 0; }

void KeepFileOwnerOnly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
}

base::Status RenameOver(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return base::Fail("rename " + source + ": " + std::strerror(errno));
  }
  return base::Ok();
}

base::Status CreatePrivateDirectories(const std::string& path) {
  std::filesystem::path made;
  for (const auto& part : std::filesystem::path(path)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + made.string() + ": " + std::strerror(errno));
    }
  }
  // An existing folder of that name keeps its contents but becomes private.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail("chmod " + path + ": " + std::strerror(errno));
  return base::Ok();
}

}  // namespace platform
