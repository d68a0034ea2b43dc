#pragma once

// The rig at a glance: the mining phase, one row per miner program and one
// per graphics adapter with what its miners and the system tell about it, and
// the figures fetched from outside. One Snapshot is made whole and never
// changed; every view (the page, a metrics scrape, the history,
// notifications) reads the same one, so no two of them can disagree.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/phase.h"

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

// What one miner program does now. Only a running one mines: every other
// contributes 0 to every figure.
enum class MinerStatus {
  kStopped,  // no mining run, or its process has ended and is not back yet
  kRunning,  // its process runs and it reports a hash rate
  kHeld,     // kept stopped by the temperature guard
  kPaused,   // kept stopped while the computer is in use
  kSilent,   // its process runs but the watchdog hears no hash rate
  kGivenUp,  // failed too often; stays stopped until the next start of mining
};

const char* GuardStateName(GuardState state);        // "off", "watching", "tripped", "no_reading"
const char* WatchdogStateName(WatchdogState state);  // "idle", "watching", "silent", "restarted", "given_up"
const char* MinerStatusName(MinerStatus status);     // "stopped", "running", "held", "paused", "silent", "given_up"

struct MinerRow {
  std::string miner;  // its main executable's name
  MinerStatus status = MinerStatus::kStopped;
  std::uint64_t hashRate = 0;  // hashes per second it mines now: 0 unless running
  // For the life of the program: restarts by the failure monitor or the
  // watchdog (a resume after the guard or a pause is none), and give-ups.
  std::uint64_t restarts = 0;
  std::uint64_t giveUps = 0;
};

// The temperature guard's settings as they are used, in °C; the settings
// table holds the defaults.
struct GuardSettings {
  bool enabled = false;
  int limitC = 0;
  int resumeC = 0;
};

// When the guard's state for an adapter last changed, and at what heat.
struct GuardChange {
  std::int64_t time = 0;  // seconds since 1970
  std::optional<double> temperatureC;
};

// One miner's rate on one adapter.
struct MinerRate {
  std::string miner;
  std::uint64_t hashRate = 0;
};

struct AdapterRow {
  int index = 0;         // position in the rig, from 0, in the order the system lists adapters
  std::string name;      // as the system names it; empty for a device only a miner reports
  std::string vendor;    // "AMD", "NVIDIA", "INTEL" or "" when unknown
  std::string miner;     // executable names of the miners on it, ", " between them; "" when none
  std::uint64_t hashRate = 0;  // hashes per second, summed over the running miners on it
  std::vector<MinerRate> rates;  // what each miner on it reports for it, running or not
  // Share counts: the miner's own per-device figures, or its totals when it
  // mines on this adapter alone; absent when it does not report them.
  std::optional<std::uint64_t> accepted;
  std::optional<std::uint64_t> rejected;
  // From the system's sensors; absent when it does not tell them.
  std::optional<double> temperatureC;
  std::optional<double> fanPercent;
  std::optional<double> fanRpm;
  std::optional<double> powerW;
  // Restarts and give-ups of the miners on it, for the life of the program.
  std::uint64_t restarts = 0;
  std::uint64_t giveUps = 0;
  GuardState guard = GuardState::kOff;
  std::optional<GuardChange> guardChange;
  WatchdogState watchdog = WatchdogState::kIdle;
};

// A figure fetched from an outside service: the last value it gave, kept
// when a later fetch fails, and when it was fetched.
template <typename Value>
struct Fetched {
  Value value{};
  std::chrono::system_clock::time_point at{};
};

struct Balances {
  std::uint64_t spendable = 0;  // smallest units, 10^8 per TSL
  std::uint64_t maturing = 0;
};

// An outside service the figures come from: when it last answered, and
// whether the latest ask failed (its figures are then stale).
struct Service {
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  bool failing = false;
};

struct Snapshot {
  std::uint64_t sequence = 0;  // later snapshots have larger numbers
  std::chrono::system_clock::time_point taken{};
  Phase phase = Phase::kIdle;
  // Why the last check or start failed ("checks" or "start", and its text);
  // empty unless the phase is "failed".
  std::string failureKind;
  std::string failureReason;
  std::string network = "mainnet";  // or "testnet"
  bool mining = false;              // a mining run is active
  // Hashes per second over the running miners; the same as the sum over
  // the adapters and the sum over the miners.
  std::uint64_t totalHashRate = 0;
  int runningMiners = 0;
  std::vector<MinerRow> miners;
  std::vector<AdapterRow> adapters;
  GuardSettings guard;
  bool pausedForUse = false;    // the computer is in use and the pause is on
  std::size_t historyPoints = 0;  // points of hash-rate history kept; grows with each new one
  // Absent until first fetched; never replaced by 0 when a fetch fails.
  std::optional<Fetched<std::uint64_t>> networkHashRate;
  std::optional<Fetched<Balances>> balances;
  std::optional<Fetched<std::uint64_t>> pendingPayout;  // at the pool
  // TSL a day the running miners' share of the network earns; absent while
  // the network's rate is unknown.
  std::optional<double> earningsPerDay;
  Service walletBackend;
  Service pool;
};

// The latest snapshot, shared between the part that makes it and any number
// of readers.
class Board {
 public:
  void Publish(std::shared_ptr<const Snapshot> snapshot);
  // The latest snapshot (an empty one before the first Publish); never null.
  std::shared_ptr<const Snapshot> Latest() const;
  // A copy of it.
  Snapshot Current() const { return *Latest(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> latest_ = std::make_shared<const Snapshot>();  // guarded by mu_
};

}  // namespace telemetry
