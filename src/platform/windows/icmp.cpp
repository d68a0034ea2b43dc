// ICMP echo through the system's helper library, which needs no privilege.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace platform {
namespace {

class SystemEcho final : public Pinger {
 public:
  base::Result<PingStats> Ping(const std::string& host, const PingOptions& options) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return base::Fail("lookup " + host + ": " + windows::ErrorText(static_cast<DWORD>(rc)));
    }
    IPAddr address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.S_un.S_addr;
    freeaddrinfo(found);

    HANDLE icmp = IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) return base::Fail("icmp: " + windows::ErrorText(GetLastError()));
    char payload[16] = {};
    // The reply, the echoed payload, room for an ICMP error message (8 bytes)
    // and for the status block the call may write on 64-bit systems.
    std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof(payload) + 8 + sizeof(IO_STATUS_BLOCK));
    PingStats stats;
    std::chrono::nanoseconds total{0};
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (int i = 0; i < options.count; i++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      stats.sent++;
      auto sentAt = std::chrono::steady_clock::now();
      DWORD n = IcmpSendEcho(icmp, address, payload, sizeof(payload), nullptr, reply.data(),
                             static_cast<DWORD>(reply.size()), static_cast<DWORD>(left.count()));
      if (n > 0) {
        auto* echo = reinterpret_cast<ICMP_ECHO_REPLY*>(reply.data());
        if (echo->Status == IP_SUCCESS) {
          stats.received++;
          // The system counts whole milliseconds, so a reply from nearby
          // reads 0 ms, which would look like no answer: time it here too.
          auto measured = std::chrono::steady_clock::now() - sentAt;
          total += std::max<std::chrono::nanoseconds>(
              {std::chrono::milliseconds(echo->RoundTripTime), measured, std::chrono::nanoseconds(1)});
        }
      }
      if (i + 1 < options.count) std::this_thread::sleep_for(options.interval);
    }
    IcmpCloseHandle(icmp);
    if (stats.received > 0) stats.averageRtt = total / stats.received;
    return stats;
  }
};

}  // namespace

Pinger& SystemPinger() {
  static SystemEcho echo;
  return echo;
}

}  // namespace platform
