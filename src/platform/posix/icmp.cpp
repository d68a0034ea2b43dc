// ICMP echo client. Raw sockets need CAP_NET_RAW; without it Linux offers
// unprivileged ICMP "datagram" sockets to the groups listed in
// /proc/sys/net/ipv4/ping_group_range, where the kernel owns the identifier
// and filters replies for us.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 8;   // type, code, checksum, identifier, sequence
constexpr std::size_t kPayloadSize = 16;

// Sole owner of a descriptor, with -1 meaning none. Copying is disabled because two owners would
// close the same number twice, perhaps after it had been reused.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Storage large enough for an IPv4 or IPv6 address, with the length that sendto needs for the one
// held.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
};

base::Result<Target> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return base::Fail("lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // Prefer IPv4, which every proxy node speaks.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (a->ai_family == AF_INET6 && pick == nullptr) pick = a;
  }
  if (pick == nullptr) {
    freeaddrinfo(found);
    return base::Fail("lookup " + host + ": no address");
  }
  Target t;
  std::memcpy(&t.address, pick->ai_addr, pick->ai_addrlen);
  t.length = pick->ai_addrlen;
  t.family = pick->ai_family;
  freeaddrinfo(found);
  return t;
}

std::string pingGroupRange() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  std::string low, high;
  if (!(in >> low >> high)) return "unknown";
  return low + " " + high;
}

// The raw flag travels with the socket because it decides how replies are parsed and filtered.
struct EchoSocket {
  std::unique_ptr<Socket> socket;
  bool raw = false;
};

base::Result<EchoSocket> openSocket(int family, bool privileged) {
  int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int rawError = 0;
  if (privileged) {
    int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0) return EchoSocket{std::make_unique<Socket>(fd), true};
    rawError = errno;
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd >= 0) return EchoSocket{std::make_unique<Socket>(fd), false};
  int dgramError = errno;
  std::string text = "socket: ";
  if (privileged) text += std::string("raw ICMP: ") + std::strerror(rawError) + "; ";
  text += std::string("datagram ICMP: ") + std::strerror(dgramError);
  if (family == AF_INET) text += " (ping_group_range " + pingGroupRange() + ")";
  return base::Fail(text);
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. The bytes FF FF 00 02 sum to 0x10001, fold to 0x0002 and give 0xFFFD. An odd last byte
// counts as the high half of a word. The packet's checksum field must still be zero when this
// runs.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
  if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t nextIdentifier() {
  // Distinct per request so that concurrent raw pingers, which each see every
  // reply arriving at the host, can tell theirs apart.
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
  return next.fetch_add(1);
}

// Compares family and address only; ports have no meaning for ICMP.
bool sameAddress(const sockaddr_storage& a, const Target& target) {
  if (a.ss_family != target.family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(target.address).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(target.address).sin6_addr, sizeof(in6_addr)) == 0;
}

class SystemEchoClient : public Pinger {
 public:
  base::Result<PingStats> Ping(const std::string& host, const PingOptions& options) override {
    auto target = resolve(host);
    if (!target) return std::unexpected(target.error());
    auto echo = openSocket(target->family, options.privileged);
    if (!echo) return std::unexpected(echo.error());
    return run(*target, *echo, options);
  }

 private:
  static base::Result<PingStats> run(const Target& target, const EchoSocket& echo, const PingOptions& options) {
    const int fd = echo.socket->fd();
    const bool v4 = target.family == AF_INET;
    const std::uint8_t requestType = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    const std::uint8_t replyType = v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    // A datagram socket's identifier is its port, chosen by the kernel,
    // which also drops replies meant for other sockets.
    const std::uint16_t identifier = nextIdentifier();

    PingStats stats;
    std::vector<Clock::time_point> sentAt;
    std::vector<bool> answered;
    std::chrono::nanoseconds total{0};

    const auto start = Clock::now();
    const auto deadline = start + options.timeout;
    auto nextSend = start;

    while (stats.received < options.count) {
      auto now = Clock::now();
      if (now >= deadline) break;
      if (stats.sent < options.count && now >= nextSend) {
        std::uint8_t packet[kHeaderSize + kPayloadSize] = {};
        packet[0] = requestType;
        packet[4] = identifier >> 8;
        packet[5] = identifier & 0xFF;
        packet[6] = static_cast<std::uint8_t>(stats.sent >> 8);
        packet[7] = static_cast<std::uint8_t>(stats.sent);
        for (std::size_t i = 0; i < kPayloadSize; ++i) packet[kHeaderSize + i] = static_cast<std::uint8_t>(i);
        if (v4) {  // the kernel fills in the ICMPv6 checksum itself
          std::uint16_t sum = checksum(packet, sizeof packet);
          packet[2] = sum >> 8;
          packet[3] = sum & 0xFF;
        }
        sentAt.push_back(Clock::now());
        answered.push_back(false);
        ssize_t n = ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&target.address),
                             target.length);
        if (n < 0) return base::Fail(std::string("sendto: ") + std::strerror(errno));
        ++stats.sent;
        nextSend += options.interval;
        continue;
      }
      auto wakeAt = stats.sent < options.count ? std::min(nextSend, deadline) : deadline;
      auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(waitMs, 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::Fail(std::string("poll: ") + std::strerror(errno));
      }
      if (ready == 0) continue;

      std::uint8_t buffer[1500];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      const auto receivedAt = Clock::now();
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(std::string("recvfrom: ") + std::strerror(errno));
      }
      const std::uint8_t* icmp = buffer;
      std::size_t size = static_cast<std::size_t>(n);
      if (v4 && echo.raw) {  // raw IPv4 sockets deliver the IP header too
        if (size < 20) continue;
        std::size_t headerLength = (buffer[0] & 0x0F) * 4u;
        if (headerLength < 20 || size < headerLength) continue;
        icmp += headerLength;
        size -= headerLength;
      }
      if (size < kHeaderSize || icmp[0] != replyType) continue;
      if (echo.raw) {
        if (!sameAddress(from, target)) continue;
        std::uint16_t id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
        if (id != identifier) continue;
      }
      std::size_t sequence = static_cast<std::size_t>((icmp[6] << 8) | icmp[7]);
      if (sequence >= sentAt.size() || answered[sequence]) continue;
      answered[sequence] = true;
      total += receivedAt - sentAt[sequence];
      ++stats.received;
    }
    // A reply always took some time; zero is kept for "nothing came back".
    if (stats.received > 0) stats.averageRtt = std::max(total / stats.received, std::chrono::nanoseconds(1));
    return stats;
  }
};

}  // namespace

// The object is never deleted, so the reference stays usable while other static objects are
// destroyed at exit.
Pinger& SystemPinger() {
  static SystemEchoClient* pinger = new SystemEchoClient();  // stateless; lives until exit
  return *pinger;
}

}  // namespace platform
