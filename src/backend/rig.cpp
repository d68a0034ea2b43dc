// The rig view's operations: the guard's and the pause's settings, the
// history, and the page's state made from each new snapshot of the rig. The
// loops that watch the rig are the rig monitor's (rig_monitor.h).

#include <charconv>

#include "backend/backend.h"
#include "backend/rig_monitor.h"
#include "backend/rig_state.h"
#include "backend/run.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "telemetry/guard.h"
#include "telemetry/history.h"
#include "telemetry/snapshot.h"
#include "util/coins.h"
#include "util/util.h"

namespace backend {

namespace {

using nlohmann::json;

// Whole seconds since the clock's epoch; the cast drops the fraction, so 12.9 s after it gives 12.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing reading becomes null, so the page can tell it from a real 0.
json optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json optional(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// How long the computer must be left alone before mining resumes: the
// chosen minutes, or what the end-to-end tests set through the environment.
std::chrono::milliseconds idleBeforeResuming(std::int64_t minutes) {
  if (auto env = platform::GetEnv("HRM_PAUSE_IDLE_MS")) {
    long ms = 0;
    // The whole text must be one positive number: "250" gives 250 ms, while "250ms" stops the
    // parse before the end of the text. That, a 0, a negative number or one too large for a long
    // all fall through to the minutes.
    auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), ms);
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  // The conversion to milliseconds multiplies by 60000 (5 minutes become 300000 ms), so a huge
  // count would overflow. The caller passes the setting as Get returns it, and Get gives the
  // default for a stored value outside its limits.
  return std::chrono::minutes(minutes);
}

json adapterJson(const telemetry::AdapterRow& row) {
  // Stays null for an adapter without a recorded guard change; a change whose temperature is
  // unknown still has its time, with a null temperature.
  json change = nullptr;
  if (row.guardChange)
    change = {{"time", row.guardChange->time}, {"temperature", optional(row.guardChange->temperatureC)}};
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

// Gives the monitor functions instead of values, so each call reads the runners, run and settings
// of that moment and a changed setting needs no new monitor. They capture this, so they must not
// be called once the Backend is gone. rigState_ must be set before this runs.
std::unique_ptr<RigMonitor> Backend::makeRigMonitor() {
  RigMonitor::Sources sources;
  sources.runners = [this] { return currentRunners(); };
  // As a pointer to const void the run can be held or compared by the monitor, but not looked
  // into.
  sources.run = [this]() -> std::shared_ptr<const void> { return currentRun(); };
  sources.guard = [this] { return guardSettings(); };
  // No value means the pause is switched off; otherwise the result is how long the computer must
  // be idle.
  sources.pauseAfterUse = [this]() -> std::optional<std::chrono::milliseconds> {
    if (!settings_.Get(setting::kPauseWhenInUse)) return std::nullopt;
    return idleBeforeResuming(settings_.Get(setting::kPauseIdleMinutes));
  };
  sources.userIdle = [this] { return userIdleTime(); };
  sources.notify = [this](const std::string& key, const std::map<std::string, std::string>& values) {
    notify(key, values);
  };
  return std::make_unique<RigMonitor>(std::move(sources), *rigState_,
                                      std::make_shared<telemetry::History>(util::DataPath("rig-history.json")));
}

// rigMonitor_ must already be made, since it is dereferenced here.
void Backend::startRigMonitor() {
  RigMonitor::Timing timing;
  timing.interval = timing_.rigInterval;
  timing.nvidiaSmiInterval = timing_.nvidiaSmiInterval;
  timing.watchdogSilence = timing_.watchdogSilence;
  timing.watchdogQuiet = timing_.watchdogQuiet;
  timing.historyInterval = timing_.historyInterval;
  rigMonitor_->Start(timing);
}

std::shared_ptr<const telemetry::Board> Backend::Telemetry() const { return rigState_->Board(); }

// An idleSource_ that is set takes the platform's place entirely, even when it returns no value.
// GetIdlePause reports a missing value as not supported.
std::optional<std::chrono::milliseconds> Backend::userIdleTime() {
  return idleSource_ ? idleSource_() : platform::UserIdleTime();
}

json Backend::GetRigHistory() { return rigMonitor_->History().ToJson(); }

// Both the monitor and GetTemperatureGuard read the settings through here, so the page shows the
// same pair the guard works with.
telemetry::GuardSettings Backend::guardSettings() {
  telemetry::GuardSettings stored{settings_.Get(setting::kTempGuard),
                                  static_cast<int>(settings_.Get(setting::kTempGuardLimit)),
                                  static_cast<int>(settings_.Get(setting::kTempGuardResume))};
  // Each within its limits, but the pair too close: both as they were at first.
  if (telemetry::CheckGuardSettings(stored)) {
    // Both are replaced, because one default beside the other stored value could still fail the
    // check. The enabled flag keeps its stored value, and nothing is written back.
    stored.limitC = static_cast<int>(setting::kTempGuardLimit.fallback);
    stored.resumeC = static_cast<int>(setting::kTempGuardResume.fallback);
  }
  return stored;
}

json Backend::GetTemperatureGuard() {
  const telemetry::GuardSettings guard = guardSettings();
  return {{"enabled", guard.enabled}, {"limit", guard.limitC}, {"resume", guard.resumeC}};
}

// Returns an empty string on success, otherwise the text of what went wrong. The check comes
// first, so a refused pair leaves the stored settings as they were, and the three values go out in
// a single Write.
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
  // Both limits are themselves allowed. The same lowest and highest belong to the setting, so an
  // accepted value is one that Get will read back.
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

// The JSON is built first, and the change passed to updateState mostly assigns it. That change
// refers to this method's locals, so it has to run before the method returns.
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
  // The text stays empty when nothing is mining or there is no estimate; an estimate of 1.234
  // shows as "1.23 TSL".
  if (snap->mining && snap->earningsPerDay) {
    earnings = logging::Format("%0.2f TSL", std::vector<logging::Value>{*snap->earningsPerDay});
  }
  updateState([&](json& s) {
    // Snapshots may come late or twice: once 7 is shown, a 6 or another 7 changes nothing and an 8
    // goes through. The test sits inside the change so that it and the new shownSnapshot_ go
    // together with the state they describe.
    if (snap->sequence <= shownSnapshot_) return;
    shownSnapshot_ = snap->sequence;
    s["rig"] = rig;
    s["hashRate"] = snap->mining ? FormatHashRate(snap->totalHashRate) : "";
    s["avgEarnings"] = earnings;
    s["runningMiners"] = snap->runningMiners;
    // The value is divided by 1e9, so 2500000000 shows as "2.50 GH/s"; an unknown rate gives an
    // empty text.
    s["networkHashRate"] =
        network ? logging::Format("%0.2f %s", std::vector<logging::Value>{static_cast<double>(network->value) / 1e9,
                                                                          "GH/s"})
                : "";
    // An amount not yet known is shown as zero coins, not as null.
    s["balance"] = util::FormatCoins(snap->balances ? snap->balances->value.spendable : 0);
    s["balanceImmature"] = util::FormatCoins(snap->balances ? snap->balances->value.maturing : 0);
    s["balancePendingPool"] = util::FormatCoins(snap->pendingPayout ? snap->pendingPayout->value : 0);
    // A value is stale only if there is one and its source is now failing; with no value the flag
    // is false. The balance and the network's rate depend on the wallet backend, the pending
    // payout on the pool.
    s["stale"] = {{"balance", snap->walletBackend.failing && snap->balances.has_value()},
                  {"balancePendingPool", snap->pool.failing && snap->pendingPayout.has_value()},
                  {"networkHashRate", snap->walletBackend.failing && network.has_value()}};
    // Null stands for a source with no recorded success.
    s["lastSuccess"] = {
        {"walletBackend", snap->walletBackend.lastSuccess ? json(unixSeconds(*snap->walletBackend.lastSuccess)) : json(nullptr)},
        {"pool", snap->pool.lastSuccess ? json(unixSeconds(*snap->pool.lastSuccess)) : json(nullptr)}};
  });
}

}  // namespace backend
