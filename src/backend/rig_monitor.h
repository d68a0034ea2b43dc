#pragma once

// The rig monitor: every few seconds one pass over the rig (the miners'
// figures, the system's sensor readings), the watchdog and the temperature
// guard acting on it, a point of hash-rate history a minute, and the pass
// handed to the rig's state; beside it, the pause of the miners while the
// computer is in use.
//
// It owns: the watchdogs of the current run, the guard's state per adapter,
// the cached nvidia-smi readings, the hash-rate history and whether mining is
// paused for use.
// Threads: Start runs the rig loop and the pause loop on two threads of its
// own until Stop, which joins them. The pass state is touched by the rig loop
// alone; any thread may call History() and PausedForUse().
// Locks: lifeMu_ for Start and Stop alone (the history guards itself, a leaf). It calls its
// sources (mining control's runners and run, the settings, the notifier) and
// the rig's state with no lock held; none of them may call back into it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/snapshot.h"
#include "util/channel.h"

namespace miners {
class BinaryRunner;
}
namespace telemetry {
class History;
struct RigInput;
}  // namespace telemetry

namespace backend {

class RigState;

class RigMonitor {
 public:
  using Runners = std::vector<std::shared_ptr<miners::BinaryRunner>>;
  struct Sources {
    std::function<Runners()> runners;  // the current miners, made by the checks
    // The active mining run, whatever it is, or null: the watchdogs start
    // anew with each run.
    std::function<std::shared_ptr<const void>()> run;
    std::function<telemetry::GuardSettings()> guard;
    // How long the computer must be left alone before mining resumes, while
    // the pause is on; nullopt while it is off.
    std::function<std::optional<std::chrono::milliseconds>()> pauseAfterUse;
    // How long the user has left the computer alone; nullopt where the
    // system cannot tell.
    std::function<std::optional<std::chrono::milliseconds>()> userIdle;
    std::function<void(const std::string& key, const std::map<std::string, std::string>& values)> notify;
  };
  struct Timing {
    std::chrono::milliseconds interval{2000};
    std::chrono::milliseconds nvidiaSmiInterval{5000};
    std::chrono::milliseconds watchdogSilence{std::chrono::minutes(5)};
    std::chrono::milliseconds watchdogQuiet{std::chrono::minutes(1)};
    std::chrono::milliseconds historyInterval{std::chrono::minutes(1)};
  };

  RigMonitor(Sources sources, RigState& state, std::shared_ptr<telemetry::History> history);
  ~RigMonitor();
  RigMonitor(const RigMonitor&) = delete;
  RigMonitor& operator=(const RigMonitor&) = delete;

  // Starts both loops once; later calls do nothing.
  void Start(Timing timing);
  // Ends both loops and waits for them; the monitor cannot start again.
  void Stop();

  telemetry::History& History() { return *history_; }
  bool PausedForUse() const { return pausedForUse_.load(); }

 private:
  struct Pass;  // what the rig loop keeps from one pass to the next
  void rigLoop();
  void pauseLoop();
  void rigPass(Pass& pass);
  void sampleMiners(Pass& pass, telemetry::RigInput& in, std::vector<telemetry::MinerRow>& rows);
  void guardPass(Pass& pass, telemetry::Snapshot& snap);
  void historyPass(Pass& pass, const telemetry::Snapshot& snap);

  const Sources sources_;
  RigState& state_;
  const std::shared_ptr<telemetry::History> history_;
  Timing timing_;  // set by Start before the loops run
  std::atomic<bool> pausedForUse_{false};
  util::Channel stop_;       // closed by Stop
  std::mutex lifeMu_;        // one Start or Stop at a time; the loops never take it
  std::thread rig_, pause_;  // guarded by lifeMu_
  bool started_ = false;     // guarded by lifeMu_
  bool stopped_ = false;     // guarded by lifeMu_
};

}  // namespace backend
