#pragma once

// Test support: clients that open connections to a local server and send a
// request head one line at a time without ever finishing it, as a local
// program could to starve the server of workers.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_support.h"

namespace listener::testing {

class SlowHeaderClients {
 public:
  SlowHeaderClients(int port, int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      auto socket = platform::testing::ConnectLoopback(port);
      if (!socket) continue;
      const std::string start = "GET /?t=guess HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      (void)platform::testing::SendAll(*socket, start);
      sockets_.push_back(*socket);
      open_.push_back(true);
    }
    thread_ = std::thread([this, interval] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(interval);
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
          if (!open_[i]) continue;
          if (platform::testing::PeerClosed(sockets_[i]) || !platform::testing::SendAll(sockets_[i], "X-Slow: 1\r\n")) {
            open_[i] = false;
          }
        }
      }
    });
  }

  ~SlowHeaderClients() {
    stop_.store(true);
    thread_.join();
    for (auto socket : sockets_) platform::CloseSocket(socket);
  }

  int Started() const { return static_cast<int>(sockets_.size()); }
  // Connections the server has not closed yet.
  int Open() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (bool o : open_) n += o ? 1 : 0;
    return n;
  }

 private:
  std::vector<platform::SocketHandle> sockets_;
  std::mutex mu_;
  std::vector<bool> open_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace listener::testing
