// The rig view: every few seconds one snapshot of the adapters with their
// miners' figures and the system's sensor readings, the temperature guard
// and the watchdog acting on it, and a point of hash-rate history a minute.

#include <algorithm>
#include <charconv>
#include <map>

#include "backend/backend.h"
#include "backend/rig_state.h"
#include "backend/run.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "platform/platform.h"
#include "telemetry/guard.h"
#include "telemetry/history.h"
#include "telemetry/rig.h"
#include "telemetry/sensors.h"
#include "telemetry/snapshot.h"
#include "telemetry/watchdog.h"
#include "util/coins.h"
#include "util/gpus.h"

namespace backend {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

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

json optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json optional(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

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
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) silence = std::chrono::milliseconds(ms);
  }
  policy.silence = silence;
  policy.firstPause = std::min<std::chrono::milliseconds>(std::chrono::minutes(1), silence);
  policy.quiet = std::min(quiet, silence);
  return policy;
}

// How long the computer must be left alone before mining resumes: the
// chosen minutes, or what the end-to-end tests set through the environment.
std::chrono::milliseconds idleBeforeResuming(std::int64_t minutes) {
  if (auto env = platform::GetEnv("HRM_PAUSE_IDLE_MS")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), ms);
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(minutes);
}

}  // namespace

std::shared_ptr<const telemetry::Board> Backend::Telemetry() const { return rigState_->Board(); }

std::optional<std::chrono::milliseconds> Backend::userIdleTime() {
  return idleSource_ ? idleSource_() : platform::UserIdleTime();
}

json Backend::GetRigHistory() { return rigHistory_->ToJson(); }

json Backend::GetTemperatureGuard() {
  telemetry::GuardSettings stored{settings_.Get(setting::kTempGuard),
                                  static_cast<int>(settings_.Get(setting::kTempGuardLimit)),
                                  static_cast<int>(settings_.Get(setting::kTempGuardResume))};
  // Each within its limits, but the pair too close: both as they were at first.
  if (telemetry::CheckGuardSettings(stored)) {
    stored.limitC = static_cast<int>(setting::kTempGuardLimit.fallback);
    stored.resumeC = static_cast<int>(setting::kTempGuardResume.fallback);
  }
  return {{"enabled", stored.enabled}, {"limit", stored.limitC}, {"resume", stored.resumeC}};
}

std::string Backend::SetTemperatureGuard(bool enabled, int limitC, int resumeC) {
  if (auto wrong = telemetry::CheckGuardSettings({enabled, limitC, resumeC})) return *wrong;
  auto written = settings_.Write(SettingsChange()
                                     .Set(setting::kTempGuardLimit, limitC)
                                     .Set(setting::kTempGuardResume, resumeC)
                                     .Set(setting::kTempGuard, enabled));
  if (!written) return written.error().text;
  logging::Infof("Temperature guard %s: stop at %d °C, start again at %d °C", enabled ? "on" : "off", limitC,
                 resumeC);
  return "";
}

json Backend::GetIdlePause() {
  return {{"supported", userIdleTime().has_value()},
          {"enabled", settings_.Get(setting::kPauseWhenInUse)},
          {"minutes", settings_.Get(setting::kPauseIdleMinutes)}};
}

std::string Backend::SetIdlePause(bool enabled, int minutes) {
  if (minutes < setting::kPauseIdleMinutes.lowest || minutes > setting::kPauseIdleMinutes.highest) {
    return "rig.pause_minutes_range";
  }
  auto written =
      settings_.Write(SettingsChange().Set(setting::kPauseIdleMinutes, minutes).Set(setting::kPauseWhenInUse, enabled));
  if (!written) return written.error().text;
  logging::Infof("Pause while the computer is in use %s: mining resumes after %d idle minutes",
                 enabled ? "on" : "off", minutes);
  return "";
}

void Backend::idlePauseLoop() {
  bool paused = false;
  while (true) {
    std::chrono::milliseconds wait = timing_.rigInterval;
    logging::LoggedPass("Idle pause", [&] {
      bool want = false;
      if (settings_.Get(setting::kPauseWhenInUse)) {
        if (auto idle = userIdleTime()) {
          want = *idle < idleBeforeResuming(settings_.Get(setting::kPauseIdleMinutes));
          // Input must stop mining within two seconds: half a second here,
          // at most a second more for the monitor.
          wait = std::chrono::milliseconds(500);
        }
      }
      if (want != paused) {
        if (want) logging::Infof("Pausing mining: the computer is in use");
        else logging::Infof("Resuming mining: the computer has been idle long enough");
        paused = want;
        pausedForUse_.store(paused);
      }
      for (const auto& runner : currentRunners()) runner->SetPaused(paused);
    });
    if (util::Select({&stopRig_}, wait).index == 0) return;
  }
}

// What the rig loop keeps from one pass to the next.
struct Backend::RigMonitor {
  telemetry::WatchdogPolicy policy;
  std::map<std::string, telemetry::Watchdog> dogs;  // by executable name, for the current run
  std::shared_ptr<Run> watchedRun;
  std::map<int, telemetry::GuardState> guard;                // by rig position
  std::map<int, telemetry::GuardChange> guardChanges;        // by rig position
  std::vector<telemetry::SensorReading> nvidia;
  Clock::time_point nextNvidia{};
  std::string nvidiaProblem;
  std::chrono::system_clock::time_point nextHistory{};
  RunnerList runners;  // this pass's
  std::shared_ptr<Run> run;
};

namespace {

// The system's sensors, nvidia-smi's readings winning for the cards it knows.
std::vector<telemetry::SensorReading> readSensors(std::vector<telemetry::SensorReading>& nvidia, bool anyNvidia,
                                                  Clock::time_point now, Clock::time_point& nextNvidia,
                                                  std::string& nvidiaProblem, const Timing& timing) {
  std::vector<telemetry::SensorReading> sensors;
  if (auto root = platform::SysfsRoot()) sensors = telemetry::ReadHwmon(*root);
  if (anyNvidia && now >= nextNvidia) {
    auto output = platform::QueryNvidiaSmi(kNvidiaSmiLimit);
    std::string problem;
    if (output) {
      nvidia = telemetry::ParseNvidiaSmi(*output);
      if (nvidia.empty()) problem = "no readable line";
    } else {
      nvidia.clear();
      problem = output.error().text;
    }
    if (problem != nvidiaProblem) {
      if (!problem.empty()) logging::Infof("nvidia-smi gives no sensor readings: %s", problem);
      else logging::Infof("nvidia-smi gives sensor readings again");
      nvidiaProblem = problem;
    }
    nextNvidia = now + (problem.empty() ? timing.nvidiaSmiInterval : kMissingToolRetry);
  }
  for (const auto& n : nvidia) {
    std::erase_if(sensors, [&](const auto& s) { return s.pciSlot == n.pciSlot; });
  }
  sensors.insert(sensors.end(), nvidia.begin(), nvidia.end());
  std::stable_sort(sensors.begin(), sensors.end(), [](const auto& a, const auto& b) { return a.pciSlot < b.pciSlot; });
  return sensors;
}

// What a runner does now, as every view shows it.
telemetry::MinerStatus statusOf(miners::BinaryRunner& runner, bool run, telemetry::WatchdogState watchdog) {
  using telemetry::MinerStatus;
  if (!run) return MinerStatus::kStopped;
  if (runner.HeldForHeat()) return MinerStatus::kHeld;
  if (runner.PausedForUse()) return MinerStatus::kPaused;
  if (!runner.IsRunning()) return MinerStatus::kStopped;
  if (watchdog == telemetry::WatchdogState::kSilent) return MinerStatus::kSilent;
  return MinerStatus::kRunning;
}

json adapterJson(const telemetry::AdapterRow& row) {
  json change = nullptr;
  if (row.guardChange) change = {{"time", row.guardChange->time}, {"temperature", optional(row.guardChange->temperatureC)}};
  return {{"index", row.index},
          {"name", row.name},
          {"vendor", row.vendor},
          {"miner", row.miner},
          {"hashRate", row.hashRate},
          {"accepted", optional(row.accepted)},
          {"rejected", optional(row.rejected)},
          {"temperature", optional(row.temperatureC)},
          {"fanPercent", optional(row.fanPercent)},
          {"fanRpm", optional(row.fanRpm)},
          {"power", optional(row.powerW)},
          {"restarts", row.restarts},
          {"giveUps", row.giveUps},
          {"guard", telemetry::GuardStateName(row.guard)},
          {"guardChange", std::move(change)},
          {"watchdog", telemetry::WatchdogStateName(row.watchdog)}};
}

}  // namespace

void Backend::sampleMiners(RigMonitor& m, telemetry::RigInput& in, std::vector<telemetry::MinerRow>& rows) {
  const auto now = Clock::now();
  for (const auto& runner : m.runners) {
    const auto& binary = runner->Binary();
    telemetry::MinerInput input;
    input.miner = binary.MainExecutableName;
    input.vendor = vendorName(binary.GPUType);
    input.multiVendor = binary.MultiGPUMiner;
    input.figures = runner->Impl().Figures();
    auto& dog = m.dogs.try_emplace(input.miner, m.policy).first->second;
    if (m.run && !runner->Held()) {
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
}

void Backend::guardPass(RigMonitor& m, telemetry::Snapshot& snap) {
  json settings = GetTemperatureGuard();
  snap.guard = {settings["enabled"].get<bool>(), settings["limit"].get<int>(), settings["resume"].get<int>()};
  const auto wallNow = std::chrono::system_clock::now();
  for (auto& row : snap.adapters) {
    auto previous = m.guard.contains(row.index) ? m.guard[row.index] : telemetry::GuardState::kOff;
    // An adapter nothing mines on needs no guard, and its want of a reading is no warning.
    auto next = row.miner.empty() ? telemetry::GuardState::kOff
                                  : telemetry::NextGuardState(previous, snap.guard, row.temperatureC);
    if (next != previous) {
      const std::string label = adapterLabel(row);
      const int heat = static_cast<int>(std::lround(row.temperatureC.value_or(0)));
      if (next == telemetry::GuardState::kTripped) {
        logging::Warnf("Temperature guard: adapter %d (%s) is at %d °C, at or above the limit of %d °C; "
                       "stopping its miners",
                       row.index, label, heat, snap.guard.limitC);
        notify("guard_tripped", {{"name", label}, {"temp", std::to_string(heat)},
                                 {"resume", std::to_string(snap.guard.resumeC)}});
      } else if (previous == telemetry::GuardState::kTripped && next == telemetry::GuardState::kWatching) {
        logging::Infof("Temperature guard: adapter %d (%s) has cooled to %d °C, at or below %d °C; starting "
                       "its miners again",
                       row.index, label, heat, snap.guard.resumeC);
      } else if (next == telemetry::GuardState::kNoReading) {
        logging::Warnf("Temperature guard: adapter %d (%s) gives no temperature reading; the guard cannot "
                       "protect it",
                       row.index, label);
      } else if (previous == telemetry::GuardState::kTripped) {
        logging::Infof("Temperature guard off: starting the miners of adapter %d (%s) again", row.index, label);
      }
      m.guardChanges[row.index] = {unixSeconds(wallNow), row.temperatureC};
    }
    m.guard[row.index] = next;
    row.guard = next;
    if (m.guardChanges.contains(row.index)) row.guardChange = m.guardChanges[row.index];
  }
  for (const auto& runner : m.runners) {
    const std::string& name = runner->Binary().MainExecutableName;
    bool hot = std::any_of(snap.adapters.begin(), snap.adapters.end(), [&](const auto& row) {
      return row.guard == telemetry::GuardState::kTripped && mines(row, name);
    });
    runner->SetHeld(hot);
  }
}

void Backend::historyPass(RigMonitor& m, const telemetry::Snapshot& snap) {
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
  m.nextHistory = wallNow + timing_.historyInterval;
  if (auto saved = rigHistory_->Add(std::move(point), names); !saved) {
    logging::Warnf("Cannot save the hash-rate history: %s", saved.error().text);
  }
}

void Backend::rigPass(RigMonitor& m) {
  m.runners = currentRunners();
  m.run = currentRun();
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
  in.sensors = readSensors(m.nvidia, anyNvidia, Clock::now(), m.nextNvidia, m.nvidiaProblem, timing_);
  std::vector<telemetry::MinerRow> miners;
  sampleMiners(m, in, miners);

  // The guard and the history see the figures as every view will: only the
  // running miners' rates count.
  telemetry::Snapshot snap = telemetry::Assemble(in, std::chrono::system_clock::now());
  snap.miners = miners;
  telemetry::Settle(snap);
  guardPass(m, snap);
  historyPass(m, snap);
  rigState_->Sampled({std::move(snap.adapters), std::move(miners), snap.guard, pausedForUse_.load(),
                      rigHistory_->Size()});
}

void Backend::rigLoop() {
  RigMonitor monitor;
  monitor.policy = watchdogPolicy(timing_.watchdogSilence, timing_.watchdogQuiet);
  monitor.nextHistory = std::chrono::system_clock::now() + timing_.historyInterval;
  rigHistory_->Load(std::chrono::system_clock::now());
  do {
    logging::LoggedPass("Rig monitor", [&] { rigPass(monitor); });
  } while (util::Select({&stopRig_}, timing_.rigInterval).index != 0);
}

void Backend::showSnapshot(const std::shared_ptr<const telemetry::Snapshot>& snap) {
  json rows = json::array();
  for (const auto& row : snap->adapters) rows.push_back(adapterJson(row));
  json miners = json::array();
  for (const auto& m : snap->miners) {
    miners.push_back({{"miner", m.miner},
                      {"status", telemetry::MinerStatusName(m.status)},
                      {"hashRate", m.hashRate},
                      {"restarts", m.restarts},
                      {"giveUps", m.giveUps}});
  }
  json rig = {{"adapters", std::move(rows)},
              {"miners", std::move(miners)},
              {"total", snap->totalHashRate},
              {"guard", {{"enabled", snap->guard.enabled}, {"limit", snap->guard.limitC}, {"resume", snap->guard.resumeC}}},
              {"historyPoints", snap->historyPoints},
              {"pausedForUse", snap->pausedForUse}};
  const auto network = snap->networkHashRate;
  std::string earnings;
  if (snap->mining && snap->earningsPerDay) {
    earnings = logging::Format("%0.2f TSL", std::vector<logging::Value>{*snap->earningsPerDay});
  }
  updateState([&](json& s) {
    if (snap->sequence <= shownSnapshot_) return;
    shownSnapshot_ = snap->sequence;
    s["rig"] = rig;
    s["hashRate"] = snap->mining ? FormatHashRate(snap->totalHashRate) : "";
    s["avgEarnings"] = earnings;
    s["runningMiners"] = snap->runningMiners;
    s["networkHashRate"] =
        network ? logging::Format("%0.2f %s", std::vector<logging::Value>{static_cast<double>(network->value) / 1e9,
                                                                          "GH/s"})
                : "";
    s["balance"] = util::FormatCoins(snap->balances ? snap->balances->value.spendable : 0);
    s["balanceImmature"] = util::FormatCoins(snap->balances ? snap->balances->value.maturing : 0);
    s["balancePendingPool"] = util::FormatCoins(snap->pendingPayout ? snap->pendingPayout->value : 0);
    s["stale"] = {{"balance", snap->walletBackend.failing && snap->balances.has_value()},
                  {"balancePendingPool", snap->pool.failing && snap->pendingPayout.has_value()},
                  {"networkHashRate", snap->walletBackend.failing && network.has_value()}};
    s["lastSuccess"] = {
        {"walletBackend", snap->walletBackend.lastSuccess ? json(unixSeconds(*snap->walletBackend.lastSuccess)) : json(nullptr)},
        {"pool", snap->pool.lastSuccess ? json(unixSeconds(*snap->pool.lastSuccess)) : json(nullptr)}};
  });
}

}  // namespace backend
