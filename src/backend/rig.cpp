// The rig view: every few seconds one snapshot of the adapters with their
// miners' figures and the system's sensor readings, the temperature guard
// and the watchdog acting on it, and a point of hash-rate history a minute.

#include <algorithm>
#include <charconv>
#include <map>

#include "backend/backend.h"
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
telemetry::WatchdogPolicy watchdogPolicy(std::chrono::milliseconds silence) {
  telemetry::WatchdogPolicy policy;
  if (auto env = platform::GetEnv("HRM_WATCHDOG_SILENCE_MS")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), ms);
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) silence = std::chrono::milliseconds(ms);
  }
  policy.silence = silence;
  policy.firstPause = std::min<std::chrono::milliseconds>(std::chrono::minutes(1), silence);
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

std::shared_ptr<const telemetry::Board> Backend::Telemetry() const { return rigBoard_; }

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
    if (util::Select({&stopRig_}, wait).index == 0) return;
  }
}

void Backend::rigLoop() {
  const telemetry::WatchdogPolicy policy = watchdogPolicy(timing_.watchdogSilence);
  std::map<std::string, telemetry::Watchdog> dogs;  // by executable name, for the current run
  std::shared_ptr<Run> watchedRun;
  std::map<int, telemetry::GuardState> guard;        // by rig position
  std::map<int, json> guardChanges;                  // by rig position: when and at what heat it last changed
  std::vector<telemetry::SensorReading> nvidia;
  Clock::time_point nextNvidia{};
  std::string nvidiaProblem;
  auto nextHistory = std::chrono::system_clock::now() + telemetry::History::kInterval;
  rigHistory_->Load(std::chrono::system_clock::now());

  while (true) {
    const auto now = Clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    const RunnerList runners = currentRunners();
    RunnerList givenUp;
    {
      std::lock_guard<std::mutex> lock(mu_);
      givenUp = rapidFailures_;
    }
    auto run = currentRun();
    if (run != watchedRun) {
      dogs.clear();
      watchedRun = run;
    }

    telemetry::RigInput in;
    // The adapter listing once the checks have made it; the rig loop does not
    // run detection of its own.
    if (!runners.empty() || !givenUp.empty()) {
      for (const auto& gpu : util::GetGPUs()) in.adapters.push_back({gpu.OSName, vendorName(gpu.Type)});
    }
    if (auto root = platform::SysfsRoot()) in.sensors = telemetry::ReadHwmon(*root);
    const bool anyNvidia = std::any_of(in.adapters.begin(), in.adapters.end(),
                                       [](const auto& a) { return a.vendor == "NVIDIA"; });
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
      nextNvidia = now + (problem.empty() ? timing_.nvidiaSmiInterval : kMissingToolRetry);
    }
    // Readings of the same card from both sources: nvidia-smi's win.
    for (const auto& n : nvidia) {
      std::erase_if(in.sensors, [&](const auto& s) { return s.pciSlot == n.pciSlot; });
    }
    in.sensors.insert(in.sensors.end(), nvidia.begin(), nvidia.end());
    std::stable_sort(in.sensors.begin(), in.sensors.end(),
                     [](const auto& a, const auto& b) { return a.pciSlot < b.pciSlot; });

    auto addMiner = [&](const std::shared_ptr<miners::BinaryRunner>& runner, bool gaveUp) {
      const auto& binary = runner->Binary();
      telemetry::MinerInput m;
      m.miner = binary.MainExecutableName;
      m.vendor = vendorName(binary.GPUType);
      m.multiVendor = binary.MultiGPUMiner;
      m.figures = runner->Impl().Figures();
      const bool running = runner->IsRunning() && !gaveUp;
      // A stopped program's last rates stay in its adapter; they are not mined now.
      if (!running) {
        for (auto& d : m.figures.devices) d.hashRate = 0;
      }
      m.restarts = runner->Restarts();
      m.giveUps = gaveUp ? 1 : 0;
      auto& dog = dogs.try_emplace(m.miner, policy).first->second;
      if (gaveUp) {
        m.watchdog = telemetry::WatchdogState::kGivenUp;
      } else if (run && !runner->Held()) {
        const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(dog.AllowedSilence()).count();
        auto action = dog.Observe(now, runner->IsRunning(), m.figures.rateReports, runner->HashRate());
        if (action == telemetry::Watchdog::Action::kRestart) {
          logging::Warnf("Watchdog: miner [%s] has reported no hash rate for %d s; restarting it (restart %d)",
                         m.miner, allowed, dog.Restarts());
          runner->RequestRestart();
        } else if (action == telemetry::Watchdog::Action::kGiveUp) {
          logging::Warnf("Watchdog: miner [%s] still reports no hash rate after %d restarts; giving up on it",
                         m.miner, dog.Restarts());
          runner->RequestGiveUp();
        }
        m.watchdog = dog.State();
      }
      in.miners.push_back(std::move(m));
    };
    for (const auto& runner : runners) addMiner(runner, false);
    for (const auto& runner : givenUp) addMiner(runner, true);

    telemetry::Snapshot snap = telemetry::Assemble(in, wallNow);

    // The guard: each adapter's state, then which miners must be held.
    json settings = GetTemperatureGuard();
    telemetry::GuardSettings guardSettings{settings["enabled"].get<bool>(), settings["limit"].get<int>(),
                                           settings["resume"].get<int>()};
    for (auto& row : snap.adapters) {
      auto previous = guard.contains(row.index) ? guard[row.index] : telemetry::GuardState::kOff;
      auto next = telemetry::NextGuardState(previous, guardSettings, row.temperatureC);
      if (next != previous) {
        const std::string label = adapterLabel(row);
        if (next == telemetry::GuardState::kTripped) {
          logging::Warnf("Temperature guard: adapter %d (%s) is at %0.0f °C, at or above the limit of %d °C; "
                         "stopping its miners",
                         row.index, label, row.temperatureC.value_or(0), guardSettings.limitC);
          notify("guard_tripped", {{"name", label},
                                   {"temp", logging::Format("%0.0f", std::vector<logging::Value>{row.temperatureC.value_or(0)})},
                                   {"resume", std::to_string(guardSettings.resumeC)}});
        } else if (previous == telemetry::GuardState::kTripped && next == telemetry::GuardState::kWatching) {
          logging::Infof("Temperature guard: adapter %d (%s) has cooled to %0.0f °C, at or below %d °C; starting "
                         "its miners again",
                         row.index, label, row.temperatureC.value_or(0), guardSettings.resumeC);
        } else if (next == telemetry::GuardState::kNoReading) {
          logging::Warnf("Temperature guard: adapter %d (%s) gives no temperature reading; the guard cannot "
                         "protect it",
                         row.index, label);
        } else if (previous == telemetry::GuardState::kTripped) {
          logging::Infof("Temperature guard off: starting the miners of adapter %d (%s) again", row.index, label);
        }
        guardChanges[row.index] = {{"time", unixSeconds(wallNow)}, {"temperature", optional(row.temperatureC)}};
      }
      guard[row.index] = next;
      row.guard = next;
    }
    for (const auto& runner : runners) {
      const std::string& name = runner->Binary().MainExecutableName;
      bool hot = std::any_of(snap.adapters.begin(), snap.adapters.end(), [&](const auto& row) {
        return row.guard == telemetry::GuardState::kTripped && mines(row, name);
      });
      runner->SetHeld(hot);
    }

    rigBoard_->Publish(snap);

    if (wallNow >= nextHistory) {
      telemetry::HistoryPoint point;
      point.time = unixSeconds(wallNow);
      point.total = snap.totalHashRate;
      std::vector<std::string> names;
      for (const auto& row : snap.adapters) {
        point.adapters.push_back(row.hashRate);
        names.push_back(adapterLabel(row));
      }
      if (auto saved = rigHistory_->Add(std::move(point), names); !saved) {
        logging::Warnf("Cannot save the hash-rate history: %s", saved.error().text);
      }
      nextHistory = wallNow + telemetry::History::kInterval;
    }

    json rows = json::array();
    for (const auto& row : snap.adapters) {
      rows.push_back({{"index", row.index},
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
                      {"guardChange", guardChanges.contains(row.index) ? guardChanges[row.index] : json(nullptr)},
                      {"watchdog", telemetry::WatchdogStateName(row.watchdog)}});
    }
    json rig = {{"adapters", std::move(rows)},
                {"total", snap.totalHashRate},
                {"guard", settings},
                {"historyPoints", rigHistory_->Size()},
                {"pausedForUse", pausedForUse_.load()}};
    updateState([&](json& s) { s["rig"] = rig; });

    if (util::Select({&stopRig_}, timing_.rigInterval).index == 0) return;
  }
}

}  // namespace backend
