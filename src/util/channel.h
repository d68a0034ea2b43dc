#pragma once

// Rendezvous channels of truth values: a send completes only when a receiver
// takes the value. Select waits on several channels and a timeout at once.

#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>

namespace util {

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
  friend struct SelectResult Select(std::initializer_list<Channel*>, std::optional<std::chrono::milliseconds>);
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

// Takes one value from the first of `channels` that has a sender waiting,
// waiting at most `timeout` (forever without one).
SelectResult Select(std::initializer_list<Channel*> channels,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace util
