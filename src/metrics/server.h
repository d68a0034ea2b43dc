#pragma once

// The metrics listener: GET /metrics on an address of its own, apart from
// the page's bridge. Off loopback every scrape must carry the bearer token.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"

namespace listener {
class GatedServer;
}

namespace metrics {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:9464";

// "HOST:PORT", the host a numeric address ("[...]" around IPv6) or
// "localhost"; port 0 lets the system choose.
struct ListenAddress {
  std::string host;
  int port = 0;
  std::string Text() const;
};
util::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether only this machine can reach a listener bound to `host`: 127.0.0.0/8,
// ::1 and "localhost". Everything else, the wildcard addresses included, is
// reachable from elsewhere and needs the token.
bool IsLoopback(std::string_view host);

// Whether an Authorization header's value presents `token` as a bearer
// token. Compared in constant time; an empty token matches nothing.
bool TokenAccepted(std::string_view authorization, std::string_view token);

class Server {
 public:
  using Scrape = std::function<std::string()>;
  struct Options {
    ListenAddress address;
    // Required off loopback; on loopback it is not asked for.
    std::string token;
    // Threads that answer scrapes; a flood of them uses no more.
    int workers = 2;
    // A request head must be complete this long after its first byte.
    std::chrono::milliseconds headDeadline{10000};
    // Connections held at all, and those without the token among them.
    int maxConnections = 64;
    int maxUntrusted = 16;
  };

  // Binds and starts serving on a thread of its own.
  static util::Result<std::unique_ptr<Server>> Start(Options options, Scrape scrape);
  // Stops accepting and waits for the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one for port 0).
  int Port() const { return port_; }
  bool TokenRequired() const { return tokenRequired_; }
  int ConnectionsForTest() const;

 private:
  Server() = default;
  std::unique_ptr<listener::GatedServer> http_;
  std::thread listener_;
  int port_ = 0;
  bool tokenRequired_ = false;
};

}  // namespace metrics
