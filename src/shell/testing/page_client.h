#pragma once

// Test support: the page's side of the bridge. EventReader reads one page's
// event stream on a thread of its own; PageClient calls operations the way
// the page does (POST /api/call, result on the stream) and keeps every event
// that arrives, in order.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::testing {

// Only a guard against a hang; nothing here depends on how fast things are.
inline constexpr std::chrono::seconds kPagePatience{30};

struct Message {
  std::string event;
  nlohmann::json data;
};

// One page's event stream, read on a thread of its own.
class EventReader {
 public:
  EventReader(int port, std::string client, httplib::Headers headers) : http_("127.0.0.1", port) {
    // As browsers do; a compressed stream would hold events back.
    headers.emplace("Accept-Encoding", "gzip, deflate, br");
    http_.set_read_timeout(kPagePatience);
    thread_ = std::thread([this, client, headers] {
      auto result = http_.Get(
          ("/api/events?client=" + client).c_str(), headers,
          [this](const httplib::Response& response) {
            std::lock_guard lock(mu_);
            status_ = response.status;
            changed_.notify_all();
            return true;
          },
          [this](const char* data, std::size_t size) {
            take(std::string_view(data, size));
            return !stop_.load();
          });
      std::lock_guard lock(mu_);
      if (!result && status_ == 0) status_ = -1;
      ended_ = true;
      changed_.notify_all();
    });
  }

  ~EventReader() { Stop(); }

  // Ends the stream from the page's side; returns when it is closed.
  void Stop() {
    stop_ = true;
    // Wakes a read that would otherwise wait for the next ping.
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int Status() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPagePatience, [this] { return status_ != 0; });
    return status_;
  }

  // The next message other than pings; nullopt when the stream ended or
  // nothing came within `patience`.
  std::optional<Message> Next(std::chrono::milliseconds patience = kPagePatience) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, patience, [this] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_ && messages_.empty();
  }

  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  void take(std::string_view chunk) {
    std::lock_guard lock(mu_);
    buffer_ += chunk;
    for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
      std::string block = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      if (block == ": ping\n") {
        ++pings_;
        continue;
      }
      Message m;
      std::string data;
      for (std::size_t pos = 0, nl; (nl = block.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = block.substr(pos, nl - pos);
        if (line.starts_with("event: ")) m.event = line.substr(7);
        if (line.starts_with("data: ")) data += line.substr(6);
      }
      // A lone "retry:" field carries no message.
      if (m.event.empty() && data.empty()) continue;
      m.data = nlohmann::json::parse(data, nullptr, false);
      messages_.push_back(std::move(m));
    }
    changed_.notify_all();
  }

  httplib::Client http_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buffer_;             // guarded by mu_
  std::deque<Message> messages_;   // guarded by mu_
  int status_ = 0;                 // guarded by mu_
  int pings_ = 0;                  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One backend event as the page received it.
struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// A page connected to a bridge: calls operations and records events.
class PageClient {
 public:
  PageClient(int port, std::string token, std::string client = "page")
      : port_(port), token_(std::move(token)), client_(std::move(client)),
        reader_(port_, client_, {{"Cookie", "hrm_token=" + token_}}) {
    connected_ = reader_.Status() == 200;
    if (connected_) {
      auto ready = reader_.Next();
      connected_ = ready && ready->event == "ready";
    }
    dispatcher_ = std::thread([this] { dispatch(); });
  }

  // The page of a program that printed "HRM page: http://127.0.0.1:PORT/?t=TOKEN".
  static std::unique_ptr<PageClient> FromPageUrl(const std::string& url, std::string client = "page") {
    static const std::regex kUrl(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))");
    std::smatch m;
    if (!std::regex_search(url, m, kUrl)) return nullptr;
    return std::make_unique<PageClient>(std::stoi(m[1]), m[2], std::move(client));
  }

  ~PageClient() {
    stopping_ = true;
    reader_.Stop();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  // The stream answered 200 and its first message was "ready".
  bool Connected() const { return connected_; }

  // Starts a call as the page does and returns its id at once.
  int Post(const std::string& name, nlohmann::json args = nlohmann::json::array()) {
    return post(name, std::move(args), true);
  }
  // Starts a call that ends the program: its answer may be cut off by the
  // shutdown it sets going, so only a refusal counts as a failure.
  int PostEnding(const std::string& name) { return post(name, nlohmann::json::array(), false); }

 private:
  int post(const std::string& name, nlohmann::json args, bool answerExpected) {
    int id;
    {
      std::lock_guard lock(mu_);
      id = ++lastId_;
    }
    nlohmann::json body = {{"client", client_}, {"id", id}, {"name", name}, {"args", std::move(args)}};
    httplib::Client http("127.0.0.1", port_);
    auto res = http.Post("/api/call", {{"Cookie", "hrm_token=" + token_}}, body.dump(), "application/json");
    if (answerExpected || res) {
      EXPECT_TRUE(res && res->status == 202) << name << ": the call was not accepted";
    }
    return id;
  }

 public:
  // The whole result message of call `id` ({"id", "result"} or {"id",
  // "error"}); nullopt when none came within `patience`.
  std::optional<nlohmann::json> Answer(int id, std::chrono::milliseconds patience = kPagePatience) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, patience, [&] { return results_.contains(id); });
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

  // The result of call `id`; a failed or missing answer fails the test.
  nlohmann::json Result(int id, std::chrono::milliseconds patience = kPagePatience) {
    auto answer = Answer(id, patience);
    if (!answer) {
      ADD_FAILURE() << "no answer to call " << id;
      return nullptr;
    }
    if (answer->contains("error")) {
      ADD_FAILURE() << "call " << id << " failed: " << (*answer)["error"];
      return nullptr;
    }
    return (*answer)["result"];
  }

  // Calls the operation and waits for its result.
  nlohmann::json Call(const std::string& name, nlohmann::json args = nlohmann::json::array(),
                      std::chrono::milliseconds patience = kPagePatience) {
    SCOPED_TRACE(name);
    return Result(Post(name, std::move(args)), patience);
  }

  // Every event received so far, in order of arrival.
  std::vector<PageEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of the events named `name`, in order.
  std::vector<nlohmann::json> Payloads(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : Events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Forgets the events received so far.
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Waits until `done` holds over the events received so far.
  bool WaitFor(const std::function<bool(const std::vector<PageEvent>&)>& done,
               std::chrono::milliseconds patience = kPagePatience) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] { return done(events_); });
  }
  // Waits for an event named `name` whose payload satisfies `accept`; its
  // payload, or nullopt.
  std::optional<nlohmann::json> WaitForEvent(
      const std::string& name, const std::function<bool(const nlohmann::json&)>& accept = {},
      std::chrono::milliseconds patience = kPagePatience) {
    std::optional<nlohmann::json> found;
    WaitFor(
        [&](const std::vector<PageEvent>& events) {
          for (const auto& e : events) {
            if (e.name == name && (!accept || accept(e.payload))) {
              found = e.payload;
              return true;
            }
          }
          return false;
        },
        patience);
    return found;
  }

  // True when the event stream has ended (the program went away).
  bool StreamEnded() { return reader_.Ended(); }

 private:
  void dispatch() {
    while (!stopping_) {
      auto m = reader_.Next(std::chrono::milliseconds(200));
      if (!m) {
        if (reader_.Ended()) break;
        continue;
      }
      std::lock_guard lock(mu_);
      if (m->event == "result" && m->data.contains("id") && m->data["id"].is_number_integer()) {
        results_[m->data["id"].get<int>()] = m->data;
      } else if (m->event == "event") {
        events_.push_back({m->data.value("name", ""), m->data.value("payload", nlohmann::json())});
      }
      changed_.notify_all();
    }
  }

  const int port_;
  const std::string token_;
  const std::string client_;
  EventReader reader_;
  bool connected_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  int lastId_ = 0;                                // guarded by mu_
  std::map<int, nlohmann::json> results_;         // guarded by mu_
  std::vector<PageEvent> events_;                 // guarded by mu_
  std::thread dispatcher_;
};

}  // namespace shell::testing
