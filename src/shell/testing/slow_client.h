#pragma once

// Test support: clients that open connections to a local server and send a
// request head one line at a time without ever finishing it, as a local
// program could to starve the server of workers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell::testing {

class SlowHeaderClients {
 public:
  SlowHeaderClients(int port, int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      const std::string start = "GET /?t=guess HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      open_.push_back(true);
    }
    thread_ = std::thread([this, interval] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(interval);
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          if (!open_[i]) continue;
          char byte;
          ssize_t peeked = ::recv(fds_[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          const char line[] = "X-Slow: 1\r\n";
          if (peeked == 0 || ::send(fds_[i], line, sizeof line - 1, MSG_NOSIGNAL) < 0) open_[i] = false;
        }
      }
    });
  }

  ~SlowHeaderClients() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

  int Started() const { return static_cast<int>(fds_.size()); }
  // Connections the server has not closed yet.
  int Open() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (bool o : open_) n += o ? 1 : 0;
    return n;
  }

 private:
  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<bool> open_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace shell::testing
