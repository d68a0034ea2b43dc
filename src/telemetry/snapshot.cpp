/*
 * Gives the guard and watchdog states their text names and keeps the latest Snapshot behind a
 * mutex, so a reader copies a whole snapshot, never one half replaced.
 */
#include "telemetry/snapshot.h"

namespace telemetry {

const char* GuardStateName(GuardState state) {
  switch (state) {
    case GuardState::kOff: return "off";
    case GuardState::kWatching: return "watching";
    case GuardState::kTripped: return "tripped";
    case GuardState::kNoReading: return "no_reading";
  }
  // Reached only by a value that matches no enumerator.
  return "off";
}

const char* WatchdogStateName(WatchdogState state) {
  switch (state) {
    case WatchdogState::kIdle: return "idle";
    case WatchdogState::kWatching: return "watching";
    case WatchdogState::kSilent: return "silent";
    case WatchdogState::kRestarted: return "restarted";
    case WatchdogState::kGivenUp: return "given_up";
  }
  return "idle";
}

void Board::Publish(Snapshot snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = std::move(snapshot);
}

Snapshot Board::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made before the lock is released.
  return latest_;
}

}  // namespace telemetry
