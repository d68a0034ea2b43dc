#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <elf.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// What a thread that copied a secret and then waits holds in its registers,
// as the system keeps them for it and as a debugger or a dump reads them:
// a child copies a secret with the C library, wipes its registers or not,
// and waits while this process reads them.
std::string RegistersAfterACopy(bool wipe, const std::string& secret) {
  int ready[2];
  if (::pipe(ready) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    alignas(64) static char from[4096];
    alignas(64) static char to[4096];
    std::memcpy(from, secret.data(), secret.size());
    void* (*volatile copy)(void*, const void*, std::size_t) = std::memcpy;  // the library's, not an inlined one
    copy(to, from, secret.size());
    WipeMemory(from, sizeof from);
    WipeMemory(to, sizeof to);
    if (wipe) WipeRegisters();
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  std::string registers;
  int status = 0;
  if (started && ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 &&
      ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && ::waitpid(pid, &status, 0) == pid) {
    std::vector<long> kinds = {NT_PRFPREG};
#if defined(__x86_64__)
    kinds.push_back(NT_X86_XSTATE);
#endif
    for (long kind : kinds) {
      std::vector<char> area(64 * 1024);
      iovec io{area.data(), area.size()};
      if (::ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(kind), &io) == 0)
        registers.append(area.data(), io.iov_len);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return registers;
}

// Without the wipe the secret is there (the check sees the registers); with
// it, none of it is.
TEST(WipeRegisters, LeavesNothingOfACopyInAWaitingThreadsRegisters) {
  const std::string piece = "hrm secret piece";  // 16 bytes, as wide as the narrowest vector register
  std::string secret;
  while (secret.size() < 2048) secret += piece;
  for (bool wipe : {false, true}) {
    const std::string registers = RegistersAfterACopy(wipe, secret);
    ASSERT_FALSE(registers.empty()) << "the child's registers could not be read";
    EXPECT_EQ(registers.find(piece) != std::string::npos, !wipe) << (wipe ? "after the wipe" : "without the wipe");
  }
}

}  // namespace
}  // namespace platform
