#include "util/channel.h"

#include <condition_variable>
#include <mutex>

namespace util {
namespace {

// All channels share one lock and one condition: their traffic is a handful
// of signals a second, and one lock makes waiting on several channels simple.
std::mutex& mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::condition_variable& changed() {
  static std::condition_variable* c = new std::condition_variable();
  return *c;
}

}  // namespace

bool Channel::Send(bool value) { return send(value, std::nullopt); }

bool Channel::SendFor(bool value, std::chrono::milliseconds timeout) { return send(value, timeout); }

bool Channel::send(bool value, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(mu());
  if (closed_) return false;
  auto offer = std::make_shared<Offer>(Offer{value});
  offers_.push_back(offer);
  changed().notify_all();
  auto done = [&] { return offer->taken || closed_; };
  if (timeout) {
    changed().wait_for(lock, *timeout, done);
  } else {
    changed().wait(lock, done);
  }
  if (!offer->taken) {
    std::erase(offers_, offer);
    return false;
  }
  return true;
}

std::optional<bool> Channel::takeLocked() {
  if (offers_.empty()) return std::nullopt;
  auto offer = offers_.front();
  offers_.pop_front();
  offer->taken = true;
  changed().notify_all();
  return offer->value;
}

std::optional<bool> Channel::Receive() {
  SelectResult r = Select({this});
  if (r.index < 0 || r.closed) return std::nullopt;
  return r.value;
}

std::optional<bool> Channel::ReceiveFor(std::chrono::milliseconds timeout) {
  SelectResult r = Select({this}, timeout);
  if (r.index < 0 || r.closed) return std::nullopt;
  return r.value;
}

void Channel::Close() {
  std::lock_guard<std::mutex> lock(mu());
  closed_ = true;
  changed().notify_all();
}

SelectResult Select(std::initializer_list<Channel*> channels, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(mu());
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    int index = 0;
    for (Channel* c : channels) {
      if (auto v = c->takeLocked()) return SelectResult{index, *v, false};
      if (c->closed_) return SelectResult{index, false, true};
      index++;
    }
    if (timeout) {
      if (changed().wait_until(lock, deadline) == std::cv_status::timeout) {
        // One last look: an offer or a close may have arrived with the
        // timeout, and a close must not pass for a timeout.
        index = 0;
        for (Channel* c : channels) {
          if (auto v = c->takeLocked()) return SelectResult{index, *v, false};
          if (c->closed_) return SelectResult{index, false, true};
          index++;
        }
        return SelectResult{};
      }
    } else {
      changed().wait(lock);
    }
  }
}

}  // namespace util
