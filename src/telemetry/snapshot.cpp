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

const char* MinerStatusName(MinerStatus status) {
  switch (status) {
    case MinerStatus::kStopped: return "stopped";
    case MinerStatus::kRunning: return "running";
    case MinerStatus::kHeld: return "held";
    case MinerStatus::kPaused: return "paused";
    case MinerStatus::kSilent: return "silent";
    case MinerStatus::kGivenUp: return "given_up";
  }
  return "stopped";
}

void Board::Publish(std::shared_ptr<const Snapshot> snapshot) {
  if (!snapshot) return;
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = std::move(snapshot);
}

std::shared_ptr<const Snapshot> Board::Latest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

}  // namespace telemetry
