#pragma once

// Test support for POSIX: many idle connections to a local server, held by a
// child process so that their descriptors count against the child and not
// against the server under test.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace listener::testing {

class IdleClientsElsewhere {
 public:
  // Opens `count` connections to 127.0.0.1:`port` that send nothing.
  IdleClientsElsewhere(int port, int count) {
    int report[2], release[2];
    if (::pipe(report) != 0) return;
    if (::pipe(release) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only calls a forked copy of a threaded process may make.
      ::close(report[0]);
      ::close(release[1]);
      // Not bound by a limit the test lowers for the server's process.
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      int connected = 0;
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that no longer accepts leaves the rest unconnected
        // instead of hanging the test; only a guard.
        timeval patience{30, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++connected;
      }
      (void)!::write(report[1], &connected, sizeof connected);
      char word;
      (void)!::read(release[0], &word, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    if (child_ > 0 && ::read(report[0], &connected_, sizeof connected_) != sizeof connected_) connected_ = 0;
    ::close(report[0]);
  }

  ~IdleClientsElsewhere() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  IdleClientsElsewhere(const IdleClientsElsewhere&) = delete;
  IdleClientsElsewhere& operator=(const IdleClientsElsewhere&) = delete;

  // Connections the system completed, whether the server kept them or not.
  int Connected() const { return connected_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  int connected_ = 0;
};

// Lowers this process's limit of open descriptors for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// How many files this process can still open at once, up to `wanted`.
inline int FilesThatOpen(int wanted) {
  std::vector<int> fds;
  for (int i = 0; i < wanted; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size());
}

}  // namespace listener::testing
