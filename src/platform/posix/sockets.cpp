/*
 * Wraps the POSIX socket calls for a poll-driven loop: the caller lists its sockets,
 * WaitForSockets marks which are ready, and the receive and send calls then move bytes, retrying
 * when a signal interrupts them. Another thread can end the wait through a pipe whose read end is
 * polled like a socket. The rest names the two ends of a connection, prepares listeners and tells
 * when descriptors are nearly used up.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

namespace {

int fdOf(SocketHandle socket) { return static_cast<int>(socket); }

class PipeWaker : public SocketWaker {
 public:
  PipeWaker(int readEnd, int writeEnd) : read_(readEnd), write_(writeEnd) {}
  ~PipeWaker() override {
    ::close(read_);
    ::close(write_);
  }
  SocketHandle Handle() const override { return static_cast<SocketHandle>(read_); }
  // A failed write on a full pipe can be ignored: the unread bytes already make the read end
  // readable.
  void Wake() override { [[maybe_unused]] auto n = ::write(write_, "x", 1); }
  void Drain() override {
    char drain[64];
    // Many wakes collapse into one drain. The loop ends only because the pipe is non-blocking:
    // once empty, read returns -1.
    while (::read(read_, drain, sizeof drain) > 0) {
    }
  }

 private:
  int read_;
  int write_;
};

}  // namespace

int WaitForSockets(std::vector<SocketWait>& waits, int timeoutMs) {
  std::vector<pollfd> polled;
  polled.reserve(waits.size());
  for (const auto& w : waits) {
    short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    polled.push_back(pollfd{fdOf(w.socket), events, 0});
  }
  int n;
  do {
    n = ::poll(polled.data(), polled.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // poll reports POLLHUP and POLLERR unasked. They count as ready so that the caller's next call
    // meets the end or error. After a timeout or failure nothing is ready.
    waits[i].ready = n > 0 && (polled[i].revents & (polled[i].events | POLLHUP | POLLERR)) != 0;
  }
  return n;
}

long ReceiveFromSocket(SocketHandle socket, char* buffer, std::size_t size, bool& wouldBlock) {
  wouldBlock = false;
  for (;;) {
    // MSG_DONTWAIT keeps this one call from waiting, even on a blocking socket. A result of 0 is
    // the peer's close; -1 is a real failure only while wouldBlock stays false.
    ssize_t n = ::recv(fdOf(socket), buffer, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) wouldBlock = true;
    return static_cast<long>(n);
  }
}

long SendToSocket(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    // With MSG_NOSIGNAL a vanished peer gives -1 instead of a SIGPIPE. Fewer bytes than asked may
    // be taken, so callers continue from the returned count.
    ssize_t n = ::send(fdOf(socket), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void ShutdownSocket(SocketHandle socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

void CloseSocket(SocketHandle socket) {
  ::shutdown(fdOf(socket), SHUT_RDWR);
  ::close(fdOf(socket));
}

void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  int rc = peer ? ::getpeername(fdOf(socket), reinterpret_cast<sockaddr*>(&addr), &length)
                : ::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&addr), &length);
  // On failure ip and port keep the caller's values.
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

std::unique_ptr<SocketWaker> SocketWaker::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<PipeWaker>(fds[0], fds[1]);
}

// To have effect this must run before bind. Without SO_REUSEPORT no second socket can share the
// port, while SO_REUSEADDR lets a restart bind despite old connections in TIME_WAIT.
void MakeListenerExclusive(SocketHandle socket) {
  int no = 0, yes = 1;
  ::setsockopt(fdOf(socket), SOL_SOCKET, SO_REUSEPORT, &no, sizeof no);
  ::setsockopt(fdOf(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void SetListenBacklog(SocketHandle listening, int backlog) { (void)::listen(fdOf(listening), backlog); }

bool DescriptorsRunningLow(SocketHandle accepted) {
  // Kept free for the settings store, the wallet, the logs and the miners'
  // pipes.
  constexpr rlim_t kReserve = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // The system hands out the lowest free number, so a new descriptor's value shows how many are in
  // use. With a limit of 1024, 896 counts as low and 895 does not.
  return static_cast<rlim_t>(accepted) + kReserve >= limit.rlim_cur;
}

}  // namespace platform
