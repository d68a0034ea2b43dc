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

// The termination signals' own pipe, made once and never closed: their
// handler runs on whichever thread the kernel picks, at any moment, also
// while a waiter is being destroyed, and a descriptor closed under it could
// already name another file (one the shutdown writes) when its byte lands.
struct SignalPipe {
  int readFd = -1;
  int writeFd = -1;
};
std::atomic<int> signalWriteFd{-1};  // set once, before the handler is first installed

const SignalPipe& signalPipe() {
  static const SignalPipe pipe = [] {
    SignalPipe made;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      made.readFd = fds[0];
      made.writeFd = fds[1];
      signalWriteFd.store(made.writeFd);
    }
    return made;
  }();
  return pipe;
}

void drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

void onTermination(int) {
  int fd = signalWriteFd.load();
  if (fd >= 0) {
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
  // Wake's own pipe, closed with the waiter: Wake is never called after.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  // A signal that came while no waiter existed was for an earlier one.
  const SignalPipe& signals = signalPipe();
  if (signals.readFd >= 0) drain(signals.readFd);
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
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
}

void TerminationWaiter::Wait() {
  const int signals = signalPipe().readFd;
  if (readFd_ < 0 || signals < 0) {
    // Without the pipes nothing could wake us; there is no better choice
    // than waiting for a signal the default way.
    pause();
    return;
  }
  pollfd p[2] = {{readFd_, POLLIN, 0}, {signals, POLLIN, 0}};
  while (poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

void TerminationWaiter::Wake() {
  if (writeFd_ < 0) return;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(writeFd_, &byte, 1);
}

}  // namespace shell

namespace shell {

// The desktop's own window manager and notification service serve the
// window; there is nothing beside it to keep.
struct DesktopPresence::State {};

DesktopPresence::DesktopPresence(const std::vector<std::string>&, const std::string&, DesktopActions) {}
DesktopPresence::~DesktopPresence() = default;
void DesktopPresence::Notify(const std::string&, const std::string&) {}
void DesktopPresence::RemoveIcon() {}
bool DesktopPresence::AskToShow(const std::vector<std::string>&) { return false; }

}  // namespace shell
