// The page bridge on loopback: call round trips (POST, handler, result on
// the event stream), event fan-out to several pages, and loading the
// embedded page.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Counts the messages of one page's stream and remembers the last result id.
class Page {
 public:
  // Starts the reader thread and returns only once the stream has reported ready, so a call or
  // event sent after construction finds this page already listening.
  Page(int port, const std::string& token, std::string client) {
    thread_ = std::thread([this, port, token, client] {
      httplib::Client http("127.0.0.1", port);
      http.set_read_timeout(std::chrono::seconds(60));
      http.Get(("/api/events?client=" + client).c_str(), {{"Cookie", "hrm_token=" + token}},
               [this](const char* data, std::size_t size) {
                 // One lock covers the buffer and everything the waiting methods test.
                 std::lock_guard lock(mu_);
                 buffer_.append(data, size);
                 // Network chunks need not line up with messages. A blank line ends a message, so
                 // an unfinished one stays in buffer_ until a later chunk completes it.
                 for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
                   const std::string block = buffer_.substr(0, end);
                   buffer_.erase(0, end + 2);
                   if (block.find("event: ready") != std::string::npos) ready_ = true;
                   if (block.find("event: event") != std::string::npos) ++events_;
                   if (auto at = block.find("event: result\ndata: "); at != std::string::npos) {
                     // The 20 skips the matched text itself: 13 characters of "event: result", the
                     // newline and 6 of "data: ".
                     lastResult_ = json::parse(block.substr(at + 20))["id"].get<int>();
                   }
                 }
                 changed_.notify_all();
                 // Returning false makes the client drop the stream. This runs only when data
                 // arrives, so a quiet stream notices stop_ at its next ping.
                 return !stop_.load();
               });
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return ready_; });
  }
  // The join lasts until one more chunk reaches the reader, so pages must be destroyed while the
  // bridge is still sending, before its Stop().
  ~Page() {
    stop_ = true;
    thread_.join();
  }
  // Tests for equality, so calls must go one at a time: a later result would overwrite lastResult_
  // and leave the wait for the earlier id hanging.
  void WaitResult(int id) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return lastResult_ == id; });
  }
  // The count is a running total since the page was opened, not the number of events after this
  // call.
  void WaitEvents(long count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return events_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buffer_;
  bool ready_ = false;
  long events_ = 0;
  int lastResult_ = 0;
  // Atomic because the destructor sets it without taking mu_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  // Writing to a connection the other side has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  shell::BridgeLimits limits;
  limits.pingInterval = std::chrono::milliseconds(100);  // lets the pages' readers end promptly
  auto opened = shell::Bridge::Open(shell::EmbeddedPage(), limits);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    return 1;
  }
  shell::Bridge& bridge = **opened;
  // The handler does no work of its own, so the round trip measures the bridge.
  bridge.Bind("Echo", [](const json& args) { return args; });
  bridge.Start();
  const int port = bridge.Port();
  const std::string token = bridge.Token();

  {
    Page page(port, token, "bench");
    httplib::Client http("127.0.0.1", port);
    constexpr int kCalls = 2000;
    std::vector<double> micros;
    micros.reserve(kCalls);
    // Ids start at 1 because lastResult_ starts at 0: waiting for id 0 would return at once.
    for (int id = 1; id <= kCalls; ++id) {
      // Built before the clock starts, so composing the request is not timed.
      const std::string body =
          json{{"client", "bench"}, {"id", id}, {"name", "Echo"}, {"args", {"some text", id}}}.dump();
      const auto start = Clock::now();
      http.Post("/api/call", {{"Cookie", "hrm_token=" + token}}, body, "application/json");
      page.WaitResult(id);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("call round trip (%d sequential calls): median %.0f us, p99 %.0f us\n", kCalls,
                Percentile(micros, 0.5), Percentile(micros, 0.99));
  }

  {
    // One page fewer than the limit: the server notices the page above has
    // gone only at its next writes.
    constexpr int kPages = 7;
    // In rounds: a page holds at most BridgeLimits::maxQueued undelivered messages.
    constexpr long kRounds = 20;
    constexpr long kPerRound = 1000;
    constexpr long kEvents = kRounds * kPerRound;
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < kPages; ++i) {
      // Each constructor waits for its stream, so connecting stays outside the timed part.
      pages.push_back(std::make_unique<Page>(port, token, "page" + std::to_string(i)));
    }
    const auto start = Clock::now();
    for (long round = 1; round <= kRounds; ++round) {
      for (long i = 0; i < kPerRound; ++i) bridge.Emit("hashRate", "12.34 MH/s");
      // Every page must catch up before the next round, which keeps at most 1000 events
      // outstanding per page. Round 3 waits for a total of 3000.
      for (auto& page : pages) page->WaitEvents(round * kPerRound);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("event fan-out: %ld events to %d pages in %.3f s (%.0f deliveries/s)\n", kEvents,
                kPages, seconds, static_cast<double>(kEvents * kPages) / seconds);
  }

  {
    const shell::PageFiles files = shell::EmbeddedPage();
    httplib::Client http("127.0.0.1", port);
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (const auto& [path, data] : files) {
      auto res = http.Get(("/" + path).c_str(), {{"Cookie", "hrm_token=" + token}});
      if (res) bytes += res->body.size();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("embedded page: %zu files, %zu bytes served in %.1f ms\n", files.size(), bytes, ms);
  }
  bridge.Stop();
  return 0;
}
