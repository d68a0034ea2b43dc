#include "telemetry/watchdog.h"

#include <algorithm>

namespace telemetry {

std::chrono::milliseconds Watchdog::AllowedSilence() const {
  if (restarts_ == 0) return policy_.silence;
  auto pause = policy_.firstPause;
  // With the default policy the total is 6, 7 and 9 minutes after one, two and three restarts.
  for (int i = 1; i < restarts_ && pause < policy_.longestPause; ++i) pause *= 2;
  return policy_.silence + std::min(pause, policy_.longestPause);
}

Watchdog::Action Watchdog::Observe(Clock::time_point now, bool running, std::uint64_t rateReports,
                                   std::uint64_t hashRate) {
  if (state_ == WatchdogState::kGivenUp) return Action::kNone;
  if (!running) {
    // The failure monitor looks after stopped processes; silence counts
    // again from the next start.
    if (state_ != WatchdogState::kRestarted) state_ = WatchdogState::kIdle;
    seen_ = false;
    return Action::kNone;
  }
  if (!seen_) {
    seen_ = true;
    lastProgress_ = now;
    lastReports_ = rateReports;
    if (state_ != WatchdogState::kRestarted) state_ = WatchdogState::kSilent;
    return Action::kNone;
  }
  if (rateReports != lastReports_ && hashRate > 0) {
    lastReports_ = rateReports;
    lastProgress_ = now;
    state_ = WatchdogState::kWatching;
    return Action::kNone;
  }
  lastReports_ = rateReports;
  if (state_ == WatchdogState::kWatching && now - lastProgress_ >= policy_.quiet) state_ = WatchdogState::kSilent;
  if (now - lastProgress_ < AllowedSilence()) return Action::kNone;
  if (restarts_ >= policy_.restartLimit) {
    state_ = WatchdogState::kGivenUp;
    return Action::kGiveUp;
  }
  ++restarts_;
  state_ = WatchdogState::kRestarted;
  seen_ = false;
  return Action::kRestart;
}

void Watchdog::Reset() {
  state_ = WatchdogState::kIdle;
  restarts_ = 0;
  seen_ = false;
  lastReports_ = 0;
}

}  // namespace telemetry
