#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/platform.h"

namespace platform {

namespace {

SOCKET socketOf(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Windows polls sockets only, so the wake-up is a datagram a loopback socket
// sends to itself.
class LoopbackWaker : public SocketWaker {
 public:
  explicit LoopbackWaker(SOCKET s) : socket_(s) {}
  ~LoopbackWaker() override { ::closesocket(socket_); }
  SocketHandle Handle() const override { return static_cast<SocketHandle>(socket_); }
  void Wake() override { ::send(socket_, "x", 1, 0); }
  void Drain() override {
    char drain[64];
    // The socket is non-blocking, so recv fails once the queue is empty and ends the loop. Several
    // wakes are thus cleared together.
    while (::recv(socket_, drain, sizeof drain, 0) > 0) {
    }
  }

 private:
  SOCKET socket_;
};

}  // namespace

int WaitForSockets(std::vector<SocketWait>& waits, int timeoutMs) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(waits.size());
  for (const auto& w : waits) {
    WSAPOLLFD p{};
    p.fd = socketOf(w.socket);
    p.events = static_cast<short>((w.read ? POLLRDNORM : 0) | (w.write ? POLLWRNORM : 0));
    polled.push_back(p);
  }
  int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // POLLHUP and POLLERR are reported without being asked for and count as ready, so the next
    // receive or send meets the failure. After a timeout or a failed poll every entry is false.
    waits[i].ready = n > 0 && (polled[i].revents & (polled[i].events | POLLHUP | POLLERR)) != 0;
  }
  return n == SOCKET_ERROR ? -1 : n;
}

long ReceiveFromSocket(SocketHandle socket, char* buffer, std::size_t size, bool& wouldBlock) {
  // Called once the socket is readable, so this does not wait.
  int n = ::recv(socketOf(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  // The result is -1 in this case too; only the flag tells "nothing yet" from a real error.
  wouldBlock = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  return n == SOCKET_ERROR ? -1 : n;
}

// May send less than size, as the length is capped at 1 << 30 to fit an int; the result says how
// much was taken.
long SendToSocket(SocketHandle socket, const char* data, std::size_t size) {
  int n = ::send(socketOf(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// The handle stays valid afterwards and still has to be closed.
void ShutdownSocket(SocketHandle socket) { ::shutdown(socketOf(socket), SD_BOTH); }

void CloseSocket(SocketHandle socket) {
  ::shutdown(socketOf(socket), SD_BOTH);
  ::closesocket(socketOf(socket));
}

// On failure ip and port keep their old values; for a family other than IPv4 or IPv6, ip becomes
// empty and port is unchanged.
void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int length = sizeof addr;
  int rc = peer ? ::getpeername(socketOf(socket), reinterpret_cast<sockaddr*>(&addr), &length)
                : ::getsockname(socketOf(socket), reinterpret_cast<sockaddr*>(&addr), &length);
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
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  u_long nonBlocking = 1;
  // The order matters: bind with port 0 lets the system pick a port, getsockname reads it into
  // addr, and connect aims the socket at itself, so Wake needs no address.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return nullptr;
  }
  return std::make_unique<LoopbackWaker>(s);
}

void MakeListenerExclusive(SocketHandle socket) {
  // SO_REUSEADDR would let another program take the port over; it must stay
  // off for the exclusive use to be granted.
  BOOL no = FALSE, yes = TRUE;
  ::setsockopt(socketOf(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&no), sizeof no);
  ::setsockopt(socketOf(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void SetListenBacklog(SocketHandle listening, int backlog) { (void)::listen(static_cast<SOCKET>(listening), backlog); }

bool DescriptorsRunningLow(SocketHandle) { return false; }

}  // namespace platform
