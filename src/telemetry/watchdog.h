#pragma once

// The watchdog's rule for one miner program: a miner that runs but reports
// no hash rate, or only zero, for `silence` is restarted; each further
// restart waits longer, and the fourth restart of a run gives it up, as a
// miner that keeps dying at once is given up.

#include <chrono>
#include <cstdint>

#include "telemetry/snapshot.h"

namespace telemetry {

struct WatchdogPolicy {
  std::chrono::milliseconds silence{std::chrono::minutes(5)};
  // Added to the silence after the first restart, doubled after each later one.
  std::chrono::milliseconds firstPause{std::chrono::minutes(1)};
  std::chrono::milliseconds longestPause{std::chrono::minutes(30)};
  int restartLimit = 3;  // the restart after this many is a give-up instead
  // A miner that printed its last rate this long ago is silent: its rate no
  // longer counts. Programs print their rates every few seconds to a
  // minute, so a shorter gap between two lines is no silence.
  std::chrono::milliseconds quiet{std::chrono::minutes(1)};
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { kNone, kRestart, kGiveUp };

  explicit Watchdog(WatchdogPolicy policy = {}) : policy_(policy) {}

  // One look at the miner: whether its process runs, how many rate lines it
  // has printed so far and the latest total rate. Progress is a new rate line
  // with a rate above zero.
  Action Observe(Clock::time_point now, bool running, std::uint64_t rateReports, std::uint64_t hashRate);
  // A new run: counts start again.
  void Reset();

  WatchdogState State() const { return state_; }
  int Restarts() const { return restarts_; }
  // How long a miner must be silent before the next restart.
  std::chrono::milliseconds AllowedSilence() const;

 private:
  WatchdogPolicy policy_;
  WatchdogState state_ = WatchdogState::kIdle;
  int restarts_ = 0;
  bool seen_ = false;  // a look while running has set the fields below
  Clock::time_point lastProgress_{};
  std::uint64_t lastReports_ = 0;
};

}  // namespace telemetry
