#pragma once

// An HTTP server that no client can wedge, for the page's bridge and the
// metrics listener. httplib gives every connection a worker thread
// from the moment it is accepted, and every byte that arrives resets the read
// timeout, so a few clients that send a header line now and then can hold
// every worker. Here a connection first waits in one watcher thread until its
// request head is complete; only then does a worker serve it. The head has a
// deadline as a whole, the connections that have not shown that they belong
// to the page are few, and a connection that served the page goes back to the
// watcher between its requests instead of holding a worker.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace listener {

struct GateLimits {
  // A request head must be complete this long after the connection came in,
  // or after the first byte of a later request on it.
  std::chrono::milliseconds headDeadline{10000};
  // How long a connection may wait idle for its next request.
  std::chrono::milliseconds idleKeepAlive{2000};
  std::size_t maxHead = 64 * 1024;
  // Connections waiting for their head that have not yet made a request the
  // page would make; beyond this the oldest of them is closed.
  int maxUntrusted = 16;
  // Every connection waiting in the watcher.
  int maxWaiting = 256;
  // Threads that serve complete requests.
  int workers = 32;
  // Every connection it holds, waiting, queued for a worker or being
  // served. One more takes the place of the oldest waiting connection that
  // has not shown it belongs, or is closed when there is none. While the
  // program has few descriptors left for its own files, a new connection is
  // held only in the place of one closed, so what is left does not shrink.
  int maxConnections = 320;
};

class GatedServer : public httplib::Server {
 public:
  // `trusted` tells from a parsed request whether it is one the page makes
  // (its token shown, its origin ours); other connections end after one reply.
  // `workerStart`, when given, runs first on every worker thread.
  GatedServer(GateLimits limits, std::function<bool(const httplib::Request&)> trusted,
              std::function<void()> workerStart = {});
  ~GatedServer() override;

  // Stops accepting, closes every waiting connection and ends those being
  // served at their next read or write; returns without waiting.
  void Halt();

  // From a handler: the connection ends after this reply (its body was left
  // unread, say).
  static void CloseAfterReply();

  // From a handler that streams its reply: whether the client has closed the
  // connection, which a write notices only later or never while nothing is
  // written.
  static bool PeerClosed();

  // Once bound: the system may hold a few hundred connections not yet
  // accepted (they cost this process nothing), so that a burst of them is
  // not made to wait for a second try before the server sees them.
  void WidenBacklog();

  // Connections it holds now.
  int Connections() const;

 private:
  struct Impl;
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Impl> impl_;
};

}  // namespace listener
