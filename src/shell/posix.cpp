/*
 * Implements the shell's system services on Linux: the display check, random hex, the SIGPIPE mask
 * and the wait for termination. The wait rests on a pipe: the signal handler and Wake each write a
 * byte to it, and Wait polls the other end. The handler can reach the pipe only through a global
 * descriptor, which is why one waiter may live at a time.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "shell/os.h"

namespace shell {

bool DisplayPresent() {
  auto set = [](const char* name) {
    auto value = platform::GetEnv(name);
    return value && !value->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

util::Result<std::string> SecureRandomHex(int bytes) {
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // is already filled.
  while (filled < raw.size()) {
    ssize_t n = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    // High half first: byte 0xaf becomes "af", and 32 bytes give 64 digits.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

namespace {

// Changes the calling thread only; threads it starts later inherit the mask.
void changePipeMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(how, &set, nullptr);
}

// The write end of the live waiter's pipe, for the signal handler.
std::atomic<int> wakeFd{-1};

void onTermination(int) {
  int fd = wakeFd.load();
  if (fd >= 0) {
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    errno = saved;
  }
}

struct sigaction previousInt, previousTerm;

}  // namespace

void BlockBrokenPipeSignal() { changePipeMask(SIG_BLOCK); }
void UnblockBrokenPipeSignal() { changePipeMask(SIG_UNBLOCK); }

TerminationWaiter::TerminationWaiter() {
  int fds[2];
  // Non-blocking, so that a write to a full pipe fails instead of hanging the handler; the bytes
  // already there still wake the waiter.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  wakeFd.store(writeFd_);
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

TerminationWaiter::~TerminationWaiter() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  // Cleared before the pipe closes, so that a handler starting later does not write to a closed or
  // reused descriptor.
  wakeFd.store(-1);
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
}

void TerminationWaiter::Wait() {
  if (readFd_ < 0) {
    // Without a pipe nothing could wake us; there is no better choice than
    // waiting for a signal the default way.
    pause();
    return;
  }
  pollfd p{readFd_, POLLIN, 0};
  // A signal makes poll fail with EINTR even under SA_RESTART; the next round then finds the
  // handler's byte. The byte is not read out, so this waiter stays woken.
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void TerminationWaiter::Wake() {
  if (writeFd_ < 0) return;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(writeFd_, &byte, 1);
}

}  // namespace shell
