/*
 * Does the system work with write, fork and pause, and keeps the parent's process id in gParent,
 * which RememberParent has to fill before ParentGone is asked.
 */
#include <unistd.h>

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

// An orphan is handed to another process, so getppid changes once the parent has ended.
bool ParentGone() { return ::getppid() != gParent; }

long StartHelper() {
  pid_t helper = ::fork();
  if (helper == 0) SleepForever();
  return helper;
}

void SleepForever() {
  for (;;) ::pause();
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace fake
