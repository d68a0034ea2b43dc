#include "listener/gated_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/platform.h"

namespace listener {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool tCloseAfterReply = false;
class BufferedStream;
thread_local BufferedStream* tServing = nullptr;  // the connection this worker serves

int millisecondsOf(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

platform::SocketHandle handleOf(socket_t fd) { return static_cast<platform::SocketHandle>(fd); }

bool waitFor(socket_t fd, bool write, int timeoutMs) {
  std::vector<platform::SocketWait> waits{{handleOf(fd), !write, write}};
  return platform::WaitForSockets(waits, timeoutMs) > 0 && waits[0].ready;
}

// The rest of a request head may already sit in `buffer`, read by the
// watcher; the stream hands it out before it reads the socket again, and
// reads no further than it is asked so that what follows stays for the next
// request.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(socket_t fd, std::string buffer, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), buffer_(std::move(buffer)), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  bool is_readable() const override { return offset_ < buffer_.size() || waitFor(fd_, false, readTimeoutMs_); }
  bool is_writable() const override { return waitFor(fd_, true, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < buffer_.size()) {
      size_t n = std::min(size, buffer_.size() - offset_);
      std::copy_n(buffer_.data() + offset_, n, ptr);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(fd_, false, readTimeoutMs_)) return -1;
    bool wouldBlock = false;
    return platform::ReceiveFromSocket(handleOf(fd_), ptr, size, wouldBlock);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return platform::SendToSocket(handleOf(fd_), ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(handleOf(fd_), true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(handleOf(fd_), false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  std::string Leftover() const { return buffer_.substr(offset_); }

  // True once the client has closed its end: the socket reads as ended. Bytes
  // that came instead are kept for the next request.
  bool PeerClosed() {
    if (offset_ < buffer_.size() || !waitFor(fd_, false, 0)) return false;
    char chunk[4096];
    bool wouldBlock = false;
    const long n = platform::ReceiveFromSocket(handleOf(fd_), chunk, sizeof chunk, wouldBlock);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    platform::WipeMemory(chunk, sizeof chunk);
    return n == 0 || (n < 0 && !wouldBlock);
  }

 private:
  socket_t fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  int readTimeoutMs_;
  int writeTimeoutMs_;
};

// httplib hands every accepted socket to its task queue; this one passes it
// straight to the watcher on the accepting thread.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool headComplete(std::string_view data) {
  return data.find("\r\n\r\n") != std::string_view::npos || data.find("\n\n") != std::string_view::npos;
}

void closeConnection(socket_t fd) { platform::CloseSocket(handleOf(fd)); }

}  // namespace

struct GatedServer::Impl {
  struct Connection {
    socket_t fd = INVALID_SOCKET;
    std::string buffer;          // bytes of the next request read so far
    Clock::time_point deadline;  // closed when its head is not complete by then
    bool returned = false;       // back from a worker, waiting for its next request
    bool trusted = false;        // has made a request the page makes
    std::size_t served = 0;      // requests answered on it
  };

  GatedServer* server;
  GateLimits limits;
  std::function<bool(const httplib::Request&)> trusted;
  std::atomic<int> open{0};  // connections accepted and not yet closed

  std::mutex mu;
  std::condition_variable ready;    // a connection to serve, or halting
  std::deque<Connection> arrivals;  // guarded by mu; for the watcher
  std::deque<Connection> complete;  // guarded by mu; for the workers
  std::set<socket_t> serving;       // guarded by mu; sockets the workers hold
  bool halting = false;             // guarded by mu
  // The accepting thread holds a new connection while every place is taken:
  // it asks the watcher to close the oldest connection that has not shown
  // it belongs, and waits until there is room or there is none to close.
  std::condition_variable room;
  bool evictWanted = false;                      // guarded by mu
  bool evictFailed = false;                      // guarded by mu
  std::uint64_t closed = 0;                      // guarded by mu; connections closed so far
  std::unique_ptr<platform::SocketWaker> waker;  // set once, before the watcher starts
  std::thread watcher;
  std::vector<std::thread> workers;

  Impl(GatedServer* s, GateLimits l, std::function<bool(const httplib::Request&)> t, std::function<void()> workerStart)
      : server(s), limits(l), trusted(std::move(t)) {
    waker = platform::SocketWaker::Open();
    watcher = std::thread([this] { watch(); });
    for (int i = 0; i < std::max(1, limits.workers); ++i) {
      workers.emplace_back([this, workerStart] {
        if (workerStart) workerStart();
        work();
      });
    }
  }

  // Closes a connection it holds; `closeLocked` with mu held.
  void close(socket_t fd) {
    std::lock_guard lock(mu);
    closeLocked(fd);
  }
  void closeLocked(socket_t fd) {
    closeConnection(fd);
    open.fetch_sub(1);
    ++closed;
    room.notify_all();
  }

  ~Impl() {
    Halt();
    if (watcher.joinable()) watcher.join();
    for (auto& w : workers) w.join();
  }

  void wake() {
    if (waker) waker->Wake();
  }

  void Halt() {
    {
      std::lock_guard lock(mu);
      if (halting) return;
      halting = true;
      // Served connections end at their next read or write.
      for (socket_t fd : serving) platform::ShutdownSocket(handleOf(fd));
      for (auto& c : complete) closeLocked(c.fd);
      complete.clear();
    }
    ready.notify_all();
    room.notify_all();
    wake();
  }

  // From the accepting thread, or from a worker between two requests.
  void Admit(Connection c) {
    {
      std::lock_guard lock(mu);
      if (halting) {
        closeLocked(c.fd);
        return;
      }
      arrivals.push_back(std::move(c));
    }
    wake();
  }

  void dispatch(Connection c) {
    {
      std::lock_guard lock(mu);
      if (halting) {
        closeLocked(c.fd);
        return;
      }
      complete.push_back(std::move(c));
    }
    ready.notify_one();
  }

  // Closes the oldest connections beyond the limits, those that have not
  // shown they belong to the page first.
  void enforceLimits(std::list<Connection>& waiting) {
    auto untrusted = [&] {
      return std::count_if(waiting.begin(), waiting.end(), [](const Connection& c) { return !c.trusted; });
    };
    for (auto count = untrusted(); count > limits.maxUntrusted; --count) {
      auto oldest = std::find_if(waiting.begin(), waiting.end(), [](const Connection& c) { return !c.trusted; });
      close(oldest->fd);
      waiting.erase(oldest);
    }
    while (static_cast<int>(waiting.size()) > limits.maxWaiting) {
      auto victim = std::find_if(waiting.begin(), waiting.end(), [](const Connection& c) { return !c.trusted; });
      if (victim == waiting.end()) victim = waiting.begin();
      close(victim->fd);
      waiting.erase(victim);
    }
  }

  // A new connection waits for a place: the oldest waiting connection that
  // has not shown it belongs gives up its own.
  void evictForNewcomer(std::list<Connection>& waiting) {
    {
      std::lock_guard lock(mu);
      if (!evictWanted) return;
      evictWanted = false;
    }
    auto oldest = std::find_if(waiting.begin(), waiting.end(), [](const Connection& c) { return !c.trusted; });
    if (oldest == waiting.end()) {
      std::lock_guard lock(mu);
      evictFailed = true;
      room.notify_all();
      return;
    }
    close(oldest->fd);
    waiting.erase(oldest);
  }

  // On the accepting thread: whether the new connection may be held. With
  // `descriptorsLow` it is held only in the place of one closed meanwhile,
  // so that what is left for the program's own files does not shrink.
  bool MakeRoom(bool descriptorsLow) {
    std::unique_lock lock(mu);
    const std::uint64_t closedBefore = closed;
    auto placed = [&] { return open.load() < limits.maxConnections && (!descriptorsLow || closed != closedBefore); };
    while (!halting && !placed()) {
      evictWanted = true;
      evictFailed = false;
      wake();
      room.wait(lock, [&] { return halting || evictFailed || placed(); });
      if (evictFailed) break;
    }
    if (halting || !placed()) return false;
    open.fetch_add(1);
    return true;
  }

  void watch() {
    std::list<Connection> waiting;  // in order of arrival, oldest first
    std::vector<platform::SocketWait> polled;
    // Bytes of a request passed through this thread since it last waited.
    bool handled = false;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (halting) break;
        for (auto& c : arrivals) {
          handled = handled || !c.buffer.empty();
          if (headComplete(c.buffer)) {
            // A request that came right behind the previous one.
            complete.push_back(std::move(c));
            ready.notify_one();
          } else {
            waiting.push_back(std::move(c));
          }
        }
        arrivals.clear();
      }
      enforceLimits(waiting);
      evictForNewcomer(waiting);

      const auto now = Clock::now();
      int timeoutMs = -1;
      for (const auto& c : waiting) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
      }
      // Without a waker, new arrivals are seen within a few milliseconds.
      polled.assign(1, platform::SocketWait{waker ? waker->Handle() : 0, waker != nullptr, false});
      if (!waker && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
      for (const auto& c : waiting) polled.push_back(platform::SocketWait{handleOf(c.fd), true, false});
      // What the copies and searches of a request left in the vector
      // registers would stay there while this thread waits.
      if (handled) platform::WipeRegisters();
      handled = false;
      int n = platform::WaitForSockets(polled, timeoutMs);
      if (n < 0) {
        logging::Errorf("Listener: %s", "waiting for requests failed");
        break;
      }
      if (waker && polled[0].ready) waker->Drain();

      std::size_t index = 1;
      const auto after = Clock::now();
      for (auto it = waiting.begin(); it != waiting.end(); ++index) {
        Connection& c = *it;
        bool drop = false;
        bool done = false;
        if (n > 0 && polled[index].ready) {
          char chunk[8192];
          std::size_t room = limits.maxHead - c.buffer.size();
          bool wouldBlock = false;
          long got = platform::ReceiveFromSocket(handleOf(c.fd), chunk, std::min(room, sizeof chunk), wouldBlock);
          if (got > 0) {
            handled = true;
            // The head's deadline runs from its first byte on a connection
            // that waited idle between two requests.
            if (c.returned && c.buffer.empty()) c.deadline = after + limits.headDeadline;
            c.buffer.append(chunk, static_cast<std::size_t>(got));
            // A call's body may come with its head, and bodies carry the
            // wallet's password: nothing of them stays on this stack.
            platform::WipeMemory(chunk, static_cast<std::size_t>(got));
            if (headComplete(c.buffer)) {
              done = true;
            } else if (c.buffer.size() >= limits.maxHead) {
              drop = true;
            }
          } else if (got == 0 || !wouldBlock) {
            drop = true;
          }
        }
        if (!done && !drop && after >= c.deadline) drop = true;
        if (done) {
          dispatch(std::move(c));
          it = waiting.erase(it);
        } else if (drop) {
          close(c.fd);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : waiting) close(c.fd);
    std::lock_guard lock(mu);
    for (auto& c : arrivals) closeLocked(c.fd);
    arrivals.clear();
  }

  void work() {
    for (;;) {
      Connection c;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [this] { return halting || !complete.empty(); });
        if (halting) return;
        c = std::move(complete.front());
        complete.pop_front();
        serving.insert(c.fd);
      }
      serve(std::move(c));
    }
  }

  void serve(Connection c) {
    BufferedStream stream(c.fd, std::move(c.buffer),
                          millisecondsOf(server->read_timeout_sec_, server->read_timeout_usec_),
                          millisecondsOf(server->write_timeout_sec_, server->write_timeout_usec_));
    const bool last = ++c.served >= server->keep_alive_max_count_;
    bool clientClosed = false;
    bool ours = false;
    tCloseAfterReply = false;
    tServing = &stream;
    bool answered =
        server->process_request(stream, last, clientClosed, [&](httplib::Request& req) { ours = trusted(req); });
    tServing = nullptr;
    // The server read the body through buffers on this stack, and through
    // the vector registers.
    platform::WipeStack();
    platform::WipeRegisters();
    const bool keep = answered && ours && !clientClosed && !last && !tCloseAfterReply;
    tCloseAfterReply = false;
    {
      std::lock_guard lock(mu);
      serving.erase(c.fd);
      if (!keep || halting) {
        closeLocked(c.fd);
        return;
      }
    }
    c.buffer = stream.Leftover();
    c.trusted = true;
    c.returned = true;
    c.deadline = Clock::now() + limits.idleKeepAlive;
    Admit(std::move(c));
  }
};

GatedServer::GatedServer(GateLimits limits, std::function<bool(const httplib::Request&)> trusted,
                         std::function<void()> workerStart)
    : impl_(std::make_unique<Impl>(this, limits, std::move(trusted), std::move(workerStart))) {
  new_task_queue = [] { return new InlineQueue(); };
}

GatedServer::~GatedServer() {
  stop();
  impl_.reset();
}

void GatedServer::Halt() {
  stop();
  impl_->Halt();
}

void GatedServer::CloseAfterReply() { tCloseAfterReply = true; }

bool GatedServer::PeerClosed() { return tServing != nullptr && tServing->PeerClosed(); }

void GatedServer::WidenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) platform::SetListenBacklog(handleOf(svr_sock_), 512);
}

int GatedServer::Connections() const { return impl_->open.load(); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  // Idle connections must not use up the descriptors that the settings, the
  // wallet and the logs need.
  if (!impl_->MakeRoom(platform::DescriptorsRunningLow(handleOf(sock)))) {
    closeConnection(sock);
    return true;
  }
  Impl::Connection c;
  c.fd = sock;
  c.deadline = Clock::now() + impl_->limits.headDeadline;
  impl_->Admit(std::move(c));
  return true;
}

}  // namespace listener
