#pragma once

// The rig at a glance: one row per graphics adapter with what its miner and
// the system tell about it. The backend's sampler publishes a fresh Snapshot
// every few seconds; any thread (the page's calls, a metrics listener) may
// read the latest one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telemetry {

// What the temperature guard is doing for one adapter.
enum class GuardState {
  kOff,        // the guard is switched off
  kWatching,   // below the limit, miners allowed
  kTripped,    // above the limit: the adapter's miners are held stopped until it cools
  kNoReading,  // on, but the system gives no temperature for this adapter
};

// What the watchdog is doing for one miner program.
enum class WatchdogState {
  kIdle,       // the miner is not running
  kWatching,   // the miner reports a hash rate
  kSilent,     // running without a hash rate, not yet for long enough to act
  kRestarted,  // restarted for silence; waiting out its pause before judging again
  kGivenUp,    // restarted too often in a row; left stopped
};

const char* GuardStateName(GuardState state);        // "off", "watching", "tripped", "no_reading"
const char* WatchdogStateName(WatchdogState state);  // "idle", "watching", "silent", "restarted", "given_up"

struct AdapterRow {
  int index = 0;         // position in the rig, from 0, in the order the system lists adapters
  std::string name;      // as the system names it; empty for a device only a miner reports
  std::string vendor;    // "AMD", "NVIDIA", "INTEL" or "" when unknown
  std::string miner;     // executable name of the miner mining on it, "" when none
  std::uint64_t hashRate = 0;  // hashes per second, summed over the miners on it
  // Share counts: the miner's own per-device figures, or its totals when it
  // mines on this adapter alone; absent when it does not report them.
  std::optional<std::uint64_t> accepted;
  std::optional<std::uint64_t> rejected;
  // From the system's sensors; absent when it does not tell them.
  std::optional<double> temperatureC;
  std::optional<double> fanPercent;
  std::optional<double> fanRpm;
  std::optional<double> powerW;
  int restarts = 0;  // watchdog and failure restarts of its miner in this run
  int giveUps = 0;   // times its miner was given up in this run
  GuardState guard = GuardState::kOff;
  WatchdogState watchdog = WatchdogState::kIdle;
};

struct Snapshot {
  std::chrono::system_clock::time_point taken{};
  std::uint64_t totalHashRate = 0;  // hashes per second over every miner
  std::vector<AdapterRow> adapters;
};

// The latest snapshot, shared between the sampler that writes it and any
// number of readers.
class Board {
 public:
  void Publish(Snapshot snapshot);
  // A copy of the latest snapshot (an empty one before the first Publish).
  Snapshot Current() const;

 private:
  mutable std::mutex mu_;
  Snapshot latest_;  // guarded by mu_
};

}  // namespace telemetry
