#pragma once

// Rendezvous channels of truth values: a send completes only when a receiver
// takes the value. Select waits on several channels and a timeout at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace base {

class Channel;
struct SelectResult;
// Takes one value from the first of `channels` that has a sender waiting,
// waiting at most `timeout` (forever without one).
inline SelectResult Select(std::initializer_list<Channel*> channels,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

namespace channel_detail {

// All channels share one lock and one condition: their traffic is a handful
// of signals a second, and one lock makes waiting on several channels simple.
// Never destroyed, so that a channel may be used until the process ends.
inline std::mutex& Mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
inline std::condition_variable& Changed() {
  static std::condition_variable* c = new std::condition_variable();
  return *c;
}

}  // namespace channel_detail

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver takes the value. False when the channel is closed.
  bool Send(bool value);
  // As Send, but gives up (and withdraws the value) after `timeout`.
  bool SendFor(bool value, std::chrono::milliseconds timeout);

  // Blocks until a sender offers a value; nullopt once the channel is closed.
  std::optional<bool> Receive();
  // As Receive, but nullopt also when nothing arrived within `timeout`.
  std::optional<bool> ReceiveFor(std::chrono::milliseconds timeout);

  // Wakes every waiting sender and receiver; later sends fail at once.
  void Close();

 private:
  friend SelectResult Select(std::initializer_list<Channel*>, std::optional<std::chrono::milliseconds>);
  struct Offer {
    bool value;
    bool taken = false;
  };
  bool send(bool value, std::optional<std::chrono::milliseconds> timeout);
  std::optional<bool> takeLocked();

  std::deque<std::shared_ptr<Offer>> offers_;  // guarded by the channels' mutex
  bool closed_ = false;                        // guarded by the channels' mutex
};

struct SelectResult {
  int index = -1;      // which channel delivered; -1 on timeout
  bool value = false;  // the value taken
  bool closed = false; // the channel at index is closed (no value)
};

inline bool Channel::Send(bool value) { return send(value, std::nullopt); }

inline bool Channel::SendFor(bool value, std::chrono::milliseconds timeout) { return send(value, timeout); }

inline bool Channel::send(bool value, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(channel_detail::Mutex());
  if (closed_) return false;
  auto offer = std::make_shared<Offer>(Offer{value});
  offers_.push_back(offer);
  channel_detail::Changed().notify_all();
  auto done = [&] { return offer->taken || closed_; };
  if (timeout) {
    channel_detail::Changed().wait_for(lock, *timeout, done);
  } else {
    channel_detail::Changed().wait(lock, done);
  }
  if (!offer->taken) {
    std::erase(offers_, offer);
    return false;
  }
  return true;
}

inline std::optional<bool> Channel::takeLocked() {
  if (offers_.empty()) return std::nullopt;
  auto offer = offers_.front();
  offers_.pop_front();
  offer->taken = true;
  channel_detail::Changed().notify_all();
  return offer->value;
}

inline std::optional<bool> Channel::Receive() {
  SelectResult r = Select({this});
  if (r.index < 0 || r.closed) return std::nullopt;
  return r.value;
}

inline std::optional<bool> Channel::ReceiveFor(std::chrono::milliseconds timeout) {
  SelectResult r = Select({this}, timeout);
  if (r.index < 0 || r.closed) return std::nullopt;
  return r.value;
}

inline void Channel::Close() {
  std::lock_guard<std::mutex> lock(channel_detail::Mutex());
  closed_ = true;
  channel_detail::Changed().notify_all();
}

inline SelectResult Select(std::initializer_list<Channel*> channels, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(channel_detail::Mutex());
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  // The first channel with an offer or closed, in the order given.
  auto look = [&]() -> std::optional<SelectResult> {
    int index = 0;
    for (Channel* c : channels) {
      if (auto v = c->takeLocked()) return SelectResult{index, *v, false};
      if (c->closed_) return SelectResult{index, false, true};
      index++;
    }
    return std::nullopt;
  };
  while (true) {
    if (auto found = look()) return *found;
    if (timeout) {
      if (channel_detail::Changed().wait_until(lock, deadline) == std::cv_status::timeout) {
        // One last look: an offer or a close may have arrived with the
        // timeout, and a close must not pass for a timeout.
        return look().value_or(SelectResult{});
      }
    } else {
      channel_detail::Changed().wait(lock);
    }
  }
}

}  // namespace base
