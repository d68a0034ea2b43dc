/*
 * Runs two loops on their own threads until stop_ closes: one samples the rig, the other pauses
 * mining while the computer is in use. A rig pass gathers the runners, the run and the sensor
 * readings, shows each miner to its watchdog, assembles a snapshot, lets the guard and the history
 * work on it, and hands the outcome to the rig's state. The order counts, since each step reads
 * what the one before filled in. Pass carries the watchdogs, guard states and cached readings
 * between passes, and the pause loop's verdict reaches the rig loop through pausedForUse_.
 */
#include "backend/rig_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "backend/rig_state.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "platform/platform.h"
#include "telemetry/guard.h"
#include "telemetry/history.h"
#include "telemetry/rig.h"
#include "telemetry/sensors.h"
#include "telemetry/watchdog.h"
#include "util/gpus.h"

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;

// The wait after any nvidia-smi query that gave no readings, whether the call failed or its output
// had no readable line, so a machine without the tool is not asked at the normal interval.
constexpr std::chrono::seconds kMissingToolRetry{60};
constexpr std::chrono::milliseconds kNvidiaSmiLimit{4000};

const char* vendorName(util::GPUType type) {
  switch (type) {
    case util::GPUTypeAMD: return "AMD";
    case util::GPUTypeNVIDIA: return "NVIDIA";
    case util::GPUTypeIntel: return "INTEL";
    default: return "";
  }
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Compares whole entries of the ", "-separated list, so with "a, bc" the name "bc" matches but "b"
// does not. When no comma is left, substr(0, npos) takes the whole rest, which is how the last
// entry is compared.
bool mines(const telemetry::AdapterRow& row, const std::string& miner) {
  std::string_view list = row.miner;
  while (!list.empty()) {
    auto comma = list.find(", ");
    if (list.substr(0, comma) == miner) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return false;
}

std::string adapterLabel(const telemetry::AdapterRow& row) {
  return row.name.empty() ? "device " + std::to_string(row.index) : row.name;
}

// How long a silent miner may run before the watchdog acts; the end-to-end
// tests shorten it through the environment.
telemetry::WatchdogPolicy watchdogPolicy(std::chrono::milliseconds silence, std::chrono::milliseconds quiet) {
  telemetry::WatchdogPolicy policy;
  if (auto env = platform::GetEnv("HRM_WATCHDOG_SILENCE_MS")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), ms);
    // The whole text must be a positive number: "500ms" stops the parser before the end and leaves
    // the given silence in force, as do 0 and negative values.
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) silence = std::chrono::milliseconds(ms);
  }
  policy.silence = silence;
  // Neither the first pause nor the quiet time may exceed the silence. With a silence of 5 minutes
  // the first pause is 1 minute; with 2000 ms from the environment both come down to at most 2
  // seconds.
  policy.firstPause = std::min<std::chrono::milliseconds>(std::chrono::minutes(1), silence);
  policy.quiet = std::min(quiet, silence);
  return policy;
}

// The system's sensors, nvidia-smi's readings winning for the cards it knows.
std::vector<telemetry::SensorReading> readSensors(std::vector<telemetry::SensorReading>& nvidia, bool anyNvidia,
                                                  Clock::time_point now, Clock::time_point& nextNvidia,
                                                  std::string& nvidiaProblem, std::chrono::milliseconds interval) {
  std::vector<telemetry::SensorReading> sensors;
  if (auto root = platform::SysfsRoot()) sensors = telemetry::ReadHwmon(*root);
  // Between queries the readings in nvidia are used again, so passes that come more often than the
  // query interval do not start the tool each time.
  if (anyNvidia && now >= nextNvidia) {
    auto output = platform::QueryNvidiaSmi(kNvidiaSmiLimit);
    std::string problem;
    if (output) {
      nvidia = telemetry::ParseNvidiaSmi(*output);
      if (nvidia.empty()) problem = "no readable line";
    } else {
      // Old readings are dropped on failure, so a stale temperature is not passed on as current
      // and the system's own sensors count for those cards again.
      nvidia.clear();
      problem = output.error().text;
    }
    // Logged when the problem changes, not on each failed query; an empty problem after a
    // non-empty one means the readings are back.
    if (problem != nvidiaProblem) {
      if (!problem.empty())
        logging::Infof("nvidia-smi gives no sensor readings: %s", problem);
      else
        logging::Infof("nvidia-smi gives sensor readings again");
      nvidiaProblem = problem;
    }
    nextNvidia = now + (problem.empty() ? interval : kMissingToolRetry);
  }
  // Both sources may report the same card. Dropping the system's entries for a slot nvidia-smi
  // covers leaves one source per card.
  for (const auto& n : nvidia) {
    std::erase_if(sensors, [&](const auto& s) { return s.pciSlot == n.pciSlot; });
  }
  sensors.insert(sensors.end(), nvidia.begin(), nvidia.end());
  // Sorted by slot for a steady order from pass to pass; the stable sort keeps several sensors of
  // one slot in the order they were read.
  std::stable_sort(sensors.begin(), sensors.end(), [](const auto& a, const auto& b) { return a.pciSlot < b.pciSlot; });
  return sensors;
}

// What a runner does now, as every view shows it.
telemetry::MinerStatus statusOf(miners::BinaryRunner& runner, bool run, telemetry::WatchdogState watchdog) {
  using telemetry::MinerStatus;
  // The first match wins, so the order sets the precedence: no run outranks all, and heat outranks
  // use. Both holds are tested before IsRunning, or a held miner whose program has ended would
  // show as stopped.
  if (!run) return MinerStatus::kStopped;
  if (runner.HeldForHeat()) return MinerStatus::kHeld;
  if (runner.PausedForUse()) return MinerStatus::kPaused;
  if (!runner.IsRunning()) return MinerStatus::kStopped;
  if (watchdog == telemetry::WatchdogState::kSilent) return MinerStatus::kSilent;
  return MinerStatus::kRunning;
}

}  // namespace

// One object on the rig loop's stack, handed to each pass by reference; it needs no lock because
// the pause loop never sees it.
struct RigMonitor::Pass {
  telemetry::WatchdogPolicy policy;
  std::map<std::string, telemetry::Watchdog> dogs;  // by executable name, for the current run
  std::shared_ptr<const void> watchedRun;
  std::map<int, telemetry::GuardState> guard;          // by rig position
  std::map<int, telemetry::GuardChange> guardChanges;  // by rig position
  std::vector<telemetry::SensorReading> nvidia;
  // Starts at the clock's epoch, so the first pass that finds an NVIDIA card queries at once.
  Clock::time_point nextNvidia{};
  std::string nvidiaProblem;
  std::chrono::system_clock::time_point nextHistory{};
  Runners runners;  // this pass's
  std::shared_ptr<const void> run;
};

RigMonitor::RigMonitor(Sources sources, RigState& state, std::shared_ptr<telemetry::History> history)
    : sources_(std::move(sources)), state_(state), history_(std::move(history)) {}

RigMonitor::~RigMonitor() { Stop(); }

void RigMonitor::Start(Timing timing) {
  std::lock_guard<std::mutex> lock(lifeMu_);
  // A stopped monitor stays stopped: stop_ is closed for good, so new loops would end right after
  // their first turn.
  if (started_ || stopped_) return;
  started_ = true;
  timing_ = timing;
  rig_ = std::thread([this] { rigLoop(); });
  pause_ = std::thread([this] { pauseLoop(); });
}

void RigMonitor::Stop() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  stopped_ = true;
  // The channel is closed before the joins because it is what wakes both loops from their waits. A
  // second Stop finds neither thread joinable and returns.
  stop_.Close();
  if (rig_.joinable()) rig_.join();
  if (pause_.joinable()) pause_.join();
}

void RigMonitor::pauseLoop() {
  bool paused = false;
  while (true) {
    // Set afresh each turn, so the loop falls back to the normal interval once the pause is
    // switched off or the idle time cannot be read.
    std::chrono::milliseconds wait = timing_.interval;
    logging::LoggedPass("Idle pause", [&] {
      bool want = false;
      if (auto after = sources_.pauseAfterUse()) {
        if (auto idle = sources_.userIdle()) {
          // With a limit of 60 s, an idle time of 0 s pauses mining and one of 120 s resumes it.
          // If either source gives nullopt, want stays false and a pause in force is lifted.
          want = *idle < *after;
          // Input must stop mining within two seconds: half a second here,
          // at most a second more for the monitor.
          wait = std::chrono::milliseconds(500);
        }
      }
      if (want != paused) {
        if (want)
          logging::Infof("Pausing mining: the computer is in use");
        else
          logging::Infof("Resuming mining: the computer has been idle long enough");
        paused = want;
        pausedForUse_.store(paused);
      }
      // Told to the runners on each turn and not just on a change, because the checks may have
      // made new runners that do not know of the pause yet.
      for (const auto& runner : sources_.runners()) runner->SetPaused(paused);
    });
    if (util::Select({&stop_}, wait).index == 0) return;
  }
}

void RigMonitor::sampleMiners(Pass& m, telemetry::RigInput& in, std::vector<telemetry::MinerRow>& rows) {
  const auto now = Clock::now();
  for (const auto& runner : m.runners) {
    const auto& binary = runner->Binary();
    telemetry::MinerInput input;
    input.miner = binary.MainExecutableName;
    input.vendor = vendorName(binary.GPUType);
    input.multiVendor = binary.MultiGPUMiner;
    input.figures = runner->Impl().Figures();
    // try_emplace keeps a watchdog that is already there, so its count of silence and restarts
    // carries over between passes; a name seen for the first time gets a new one under the policy.
    auto& dog = m.dogs.try_emplace(input.miner, m.policy).first->second;
    // Without a run, or while the runner is held, the watchdog is not asked, so a miner kept from
    // working on purpose is not restarted for its silence.
    if (m.run && !runner->Held()) {
      // Read before Observe, so the warning names the silence that applied up to this observation,
      // even if the watchdog changes it when it asks for a restart.
      const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(dog.AllowedSilence()).count();
      auto action = dog.Observe(now, runner->IsRunning(), input.figures.rateReports, runner->HashRate());
      if (action == telemetry::Watchdog::Action::kRestart) {
        logging::Warnf("Watchdog: miner [%s] has reported no hash rate for %d s; restarting it (restart %d)",
                       input.miner, allowed, dog.Restarts());
        runner->RequestRestart();
      } else if (action == telemetry::Watchdog::Action::kGiveUp) {
        logging::Warnf("Watchdog: miner [%s] still reports no hash rate after %d restarts; giving up on it",
                       input.miner, dog.Restarts());
        runner->RequestGiveUp();
      }
      input.watchdog = dog.State();
    }
    telemetry::MinerRow row;
    row.miner = input.miner;
    row.status = statusOf(*runner, m.run != nullptr, input.watchdog);
    rows.push_back(std::move(row));
    in.miners.push_back(std::move(input));
  }
  // A miner the run gave up is no longer among the runners; should it be
  // tried again, it is watched anew.
  std::erase_if(m.dogs, [&](const auto& dog) {
    return std::none_of(m.runners.begin(), m.runners.end(),
                        [&](const auto& runner) { return runner->Binary().MainExecutableName == dog.first; });
  });
}

// Moves each adapter's guard state on by one step from its temperature, then holds or releases the
// miners to match. It needs assembled rows, since the miners' names on a row decide which runners
// an adapter affects.
void RigMonitor::guardPass(Pass& m, telemetry::Snapshot& snap) {
  snap.guard = sources_.guard();
  const auto wallNow = std::chrono::system_clock::now();
  for (auto& row : snap.adapters) {
    // An adapter not seen before counts as off, so its first real state is handled as a change.
    auto previous = m.guard.contains(row.index) ? m.guard[row.index] : telemetry::GuardState::kOff;
    // An adapter nothing mines on needs no guard, and its want of a reading is no warning.
    auto next = row.miner.empty() ? telemetry::GuardState::kOff
                                  : telemetry::NextGuardState(previous, snap.guard, row.temperatureC);
    // Log lines and the notification hang on the change of state, so an adapter that stays hot is
    // reported once, not on every pass.
    if (next != previous) {
      const std::string label = adapterLabel(row);
      const int heat = static_cast<int>(std::lround(row.temperatureC.value_or(0)));
      if (next == telemetry::GuardState::kTripped) {
        logging::Warnf(
            "Temperature guard: adapter %d (%s) is at %d °C, at or above the limit of %d °C; "
            "stopping its miners",
            row.index, label, heat, snap.guard.limitC);
        sources_.notify(
            "guard_tripped",
            {{"name", label}, {"temp", std::to_string(heat)}, {"resume", std::to_string(snap.guard.resumeC)}});
      } else if (previous == telemetry::GuardState::kTripped && next == telemetry::GuardState::kWatching) {
        logging::Infof(
            "Temperature guard: adapter %d (%s) has cooled to %d °C, at or below %d °C; starting "
            "its miners again",
            row.index, label, heat, snap.guard.resumeC);
      } else if (next == telemetry::GuardState::kNoReading) {
        logging::Warnf(
            "Temperature guard: adapter %d (%s) gives no temperature reading; the guard cannot "
            "protect it",
            row.index, label);
      } else if (previous == telemetry::GuardState::kTripped) {
        logging::Infof("Temperature guard off: starting the miners of adapter %d (%s) again", row.index, label);
      }
      m.guardChanges[row.index] = {unixSeconds(wallNow), row.temperatureC};
    }
    m.guard[row.index] = next;
    row.guard = next;
    // The last change is put on the row in every later pass too, so views can still show when it
    // happened.
    if (m.guardChanges.contains(row.index)) row.guardChange = m.guardChanges[row.index];
  }
  // A miner is held as a whole: if it mines on adapters 0 and 1 and just 0 has tripped, it stops
  // on both. Runners with no tripped adapter are told false here, which is also how a hold ends.
  for (const auto& runner : m.runners) {
    const std::string& name = runner->Binary().MainExecutableName;
    bool hot = std::any_of(snap.adapters.begin(), snap.adapters.end(), [&](const auto& row) {
      return row.guard == telemetry::GuardState::kTripped && mines(row, name);
    });
    runner->SetHeld(hot);
  }
}

void RigMonitor::historyPass(Pass& m, const telemetry::Snapshot& snap) {
  const auto wallNow = std::chrono::system_clock::now();
  if (wallNow < m.nextHistory) return;
  telemetry::HistoryPoint point;
  point.time = unixSeconds(wallNow);
  point.total = snap.totalHashRate;
  std::vector<std::string> names;
  for (const auto& row : snap.adapters) {
    point.adapters.push_back(row.hashRate);
    names.push_back(adapterLabel(row));
  }
  // Moved on before the save is tried, so a failed save is reported once per history interval and
  // not on each pass.
  m.nextHistory = wallNow + timing_.historyInterval;
  if (auto saved = history_->Add(std::move(point), names); !saved) {
    logging::Warnf("Cannot save the hash-rate history: %s", saved.error().text);
  }
}

void RigMonitor::rigPass(Pass& m) {
  m.runners = sources_.runners();
  m.run = sources_.run();
  // A new run is told by its pointer. watchedRun shares ownership of the old run, so a new one
  // cannot take the same address and pass for it.
  if (m.run != m.watchedRun) {
    m.dogs.clear();
    m.watchedRun = m.run;
  }
  telemetry::RigInput in;
  // The adapter listing once the checks have made it; the rig loop does not
  // run detection of its own.
  if (!m.runners.empty()) {
    for (const auto& gpu : util::GetGPUs()) in.adapters.push_back({gpu.OSName, vendorName(gpu.Type)});
  }
  const bool anyNvidia =
      std::any_of(in.adapters.begin(), in.adapters.end(), [](const auto& a) { return a.vendor == "NVIDIA"; });
  in.sensors = readSensors(m.nvidia, anyNvidia, Clock::now(), m.nextNvidia, m.nvidiaProblem, timing_.nvidiaSmiInterval);
  std::vector<telemetry::MinerRow> miners;
  // Must come before Assemble, which builds the snapshot from the figures this puts into in.
  sampleMiners(m, in, miners);

  // The guard and the history see the figures as every view will: only the
  // running miners' rates count.
  telemetry::Snapshot snap = telemetry::Assemble(in, std::chrono::system_clock::now());
  // A copy, because the rows are still needed for Sampled below. Settle runs after it so that it
  // can see which miners are running.
  snap.miners = miners;
  telemetry::Settle(snap);
  // The miners' statuses were read earlier in this pass, so a hold set here can show in them from
  // the next pass on.
  guardPass(m, snap);
  historyPass(m, snap);
  state_.Sampled({std::move(snap.adapters), std::move(miners), snap.guard, pausedForUse_.load(), history_->Size()});
}

void RigMonitor::rigLoop() {
  Pass monitor;
  monitor.policy = watchdogPolicy(timing_.watchdogSilence, timing_.watchdogQuiet);
  // The first point is due one full interval after the start, and the saved history is loaded
  // before any pass can add to it.
  monitor.nextHistory = std::chrono::system_clock::now() + timing_.historyInterval;
  history_->Load(std::chrono::system_clock::now());
  // The body runs before the stop channel is looked at, so at least one pass is made even when
  // Stop follows Start at once.
  do {
    logging::LoggedPass("Rig monitor", [&] { rigPass(monitor); });
  } while (util::Select({&stop_}, timing_.interval).index != 0);
}

}  // namespace backend
