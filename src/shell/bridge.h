#pragma once

// The bridge server: serves the page on 127.0.0.1 and carries its calls and
// events (the wire protocol is described in PROTOCOL.md beside this file).

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/page_files.h"
#include "shell/shell.h"
#include "util/result.h"

namespace listener {
class GatedServer;
}

namespace shell {

struct BridgeLimits {
  // Event streams held open at once; each one occupies a server thread.
  int maxPages = 8;
  std::chrono::milliseconds pingInterval{15000};
  // How long a page that lost its stream keeps its undelivered messages.
  std::chrono::milliseconds disconnectedGrace{60000};
  // Undelivered messages one page may hold before it is forgotten.
  std::size_t maxQueued = 4096;
  // Calls running at once, each on a thread of its own. A page that keeps
  // calling an operation that never returns would otherwise pile up threads
  // without end.
  int maxRunningCalls = 256;
  // A request's whole head must arrive within this; a client that sends it
  // a line at a time cannot hold a connection longer.
  std::chrono::milliseconds headerDeadline{10000};
  // Connections that have not yet shown the token (or come from elsewhere)
  // waiting for their head at once; the oldest goes first.
  int maxUntrusted = 16;
};

class Bridge {
 public:
  // Binds `port` on 127.0.0.1 (an ephemeral one for 0) and makes the run's
  // token.
  static util::Result<std::unique_ptr<Bridge>> Open(PageFiles page, BridgeLimits limits = {}, int port = 0);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // "http://127.0.0.1:PORT"
  std::string Origin() const;
  // The address that loads the page, token included.
  std::string PageUrl() const;

  void Bind(const std::string& name, Handler handler);
  void Emit(const std::string& event, const nlohmann::json& payload);

  // Starts serving on a thread of its own.
  void Start();
  // Ends the event streams and stops accepting; returns without waiting for
  // the server's threads, which the destructor joins.
  void Stop();

 private:
  struct Core;
  Bridge() = default;

  std::shared_ptr<Core> core_;  // shared with the calls still running
  std::unique_ptr<listener::GatedServer> server_;
  int port_ = 0;
  std::string token_;
  std::thread listener_;
};

}  // namespace shell
