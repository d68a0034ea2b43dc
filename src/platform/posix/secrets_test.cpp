#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// In a child of its own, since what it changes lasts for the process: each
// failed check is one bit of the exit status.
TEST(KeepProcessPrivate, NoCoreNoReadersAndPrivateFiles) {
  char dir[] = "/tmp/hrm-private-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/made";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(0);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    KeepProcessPrivate();
    MakeNewFilesPrivate();
    int failed = 0;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 1;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) failed |= 2;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0666);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0600) failed |= 4;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still dumpable, 2: a core limit, 4: a file others may read";
  ::unlink(file.c_str());
  ::rmdir(dir);
}

TEST(WipeMemory, OverwritesEveryByte) {
  std::string secret = "correct horse battery staple";
  WipeMemory(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(28, '\0'));
  WipeMemory(nullptr, 0);
}

}  // namespace
}  // namespace platform
