/*
 * Implements fake_os.h on POSIX, forking for helpers; RememberParent must run first, since
 * ParentGone and StartEscapedHelper both use the parent id it saves.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdlib>

#include "fake_os.h"

namespace fake {
namespace {
pid_t gParent = 0;
}  // namespace

bool WriteAll(bool toStandardError, const std::string& data) {
  const int fd = toStandardError ? STDERR_FILENO : STDOUT_FILENO;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void RememberParent() { gParent = ::getppid(); }

// An orphaned process is handed to another parent, so getppid stops matching the id saved at the
// start.
bool ParentGone() { return ::getppid() != gParent; }

long StartHelper() {
  pid_t helper = ::fork();
  if (helper == 0) SleepForever();
  return helper;
}

long StartEscapedHelper(void (*left)(long pid)) {
  // The helper polls this id with signal 0, which delivers nothing; a failure other than ESRCH
  // still counts as alive.
  const pid_t frontEnd = gParent;
  pid_t helper = ::fork();
  if (helper == 0) {
    ::setsid();
    left(::getpid());
    while (::kill(frontEnd, 0) == 0 || errno != ESRCH) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::_exit(0);
  }
  return helper;
}

long ProcessId() { return ::getpid(); }

void SleepForever() {
  for (;;) ::pause();
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace fake
