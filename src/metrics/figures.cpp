/*
 * Turns one snapshot of the rig into the text a scrape answers with. Render creates the Exposition
 * and hands it through four steps in a fixed order, the run as a whole, the outside services, the
 * miners and the adapters, and each step appends complete families to it. The format wants a
 * family's samples together under one header, so the code goes over the rows once per family
 * instead of writing all figures of a row at once. An optional figure that is unset gives no
 * sample rather than a zero, and a family left without samples gets no header. The snapshot is
 * only read.
 */
#include "metrics/figures.h"

#include <chrono>

#include "metrics/exposition.h"
#include "telemetry/snapshot.h"

namespace metrics {

namespace {

using Type = Exposition::Type;
using telemetry::AdapterRow;
using telemetry::MinerRow;
using telemetry::Snapshot;

// A coin has 100'000'000 smallest units, so 125'000'000 becomes 1.25. The conversion to double is
// exact up to 2^53 units, about 90 million coins.
double coins(std::uint64_t smallestUnits) { return static_cast<double>(smallestUnits) / 1e8; }

// Drops any fraction of a second, as duration_cast cuts toward zero.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// These lists decide which state samples exist and in which order. A state added to an enum has to
// be added here too: a thing in an unlisted state would show 0 in all of its samples.
constexpr telemetry::GuardState kGuardStates[] = {telemetry::GuardState::kOff, telemetry::GuardState::kWatching,
                                                  telemetry::GuardState::kTripped, telemetry::GuardState::kNoReading};
constexpr telemetry::WatchdogState kWatchdogStates[] = {
    telemetry::WatchdogState::kIdle, telemetry::WatchdogState::kWatching, telemetry::WatchdogState::kSilent,
    telemetry::WatchdogState::kRestarted, telemetry::WatchdogState::kGivenUp};
constexpr telemetry::MinerStatus kMinerStates[] = {
    telemetry::MinerStatus::kStopped, telemetry::MinerStatus::kRunning, telemetry::MinerStatus::kHeld,
    telemetry::MinerStatus::kPaused,  telemetry::MinerStatus::kSilent,  telemetry::MinerStatus::kGivenUp};

// Labels that own their texts, for samples whose label values are made here.
using Owned = std::vector<std::pair<std::string, std::string>>;

// Labels holds views, so they point into `owned`, which stays alive for the whole call. The loop
// binds by reference for the same reason: views of copies would dangle after each turn.
void sample(Exposition& out, const Owned& owned, double value) {
  Labels labels;
  labels.reserve(owned.size());
  for (const auto& [name, text] : owned) labels.emplace_back(name, text);
  out.Sample(labels, value);
}

// The labels the adapter families share. A family that needs more, such as a state or a result,
// appends them to the returned copy.
Owned adapterLabels(const AdapterRow& row) { return {{"adapter", std::to_string(row.index)}, {"name", row.name}}; }
Owned minerLabels(const MinerRow& m) { return {{"miner", m.miner}}; }

// One family over the adapters that have the figure; none when no adapter has it.
template <typename Value>
void adapterFamily(Exposition& out, const std::vector<AdapterRow>& rows, std::string_view name, Type type,
                   std::string_view help, Value value) {
  bool announced = false;
  for (const auto& row : rows) {
    // Whatever `value` returns is converted to an optional double, so a lambda can hand back an
    // optional field as it is. Only an unset figure is skipped; a reading of 0 is written.
    std::optional<double> v = value(row);
    if (!v) continue;
    // The header waits for the first row that has the figure, so a family nobody has leaves no
    // trace in the text.
    if (!announced) out.Family(name, type, help);
    announced = true;
    sample(out, adapterLabels(row), *v);
  }
}

// A family with one sample per state, 1 for the one the thing is in.
template <typename Thing, typename States, typename StateOf, typename Name>
void stateFamily(Exposition& out, const std::vector<Thing>& things, std::string_view name, std::string_view help,
                 const States& states, Owned (*labels)(const Thing&), StateOf stateOf, Name stateName) {
  // Each thing has a sample for each state, so only an empty list could leave the header without
  // samples.
  if (things.empty()) return;
  out.Family(name, Type::kGauge, help);
  for (const auto& thing : things) {
    for (auto state : states) {
      // Built afresh for each state; appending to one shared list would pile up several "state"
      // labels in a sample.
      Owned l = labels(thing);
      l.emplace_back("state", stateName(state));
      // Three adapters and the four guard states give twelve samples, and the three with the value
      // 1 name the current states.
      sample(out, l, stateOf(thing) == state ? 1 : 0);
    }
  }
}

// Does the work of adapterFamily by hand, because a row can give two samples here, told apart by
// the "result" label.
void renderShares(Exposition& out, const std::vector<AdapterRow>& rows) {
  bool announced = false;
  for (const auto& row : rows) {
    for (auto [result, count] : {std::pair{"accepted", row.accepted}, std::pair{"rejected", row.rejected}}) {
      // Tests whether the count is known, not whether it is zero: an adapter with 0 rejected
      // shares still gets that sample.
      if (!count) continue;
      if (!announced) {
        out.Family("hrm_adapter_shares_total", Type::kCounter,
                   "Shares the miners on the adapter found, by the pool's answer.");
      }
      announced = true;
      auto labels = adapterLabels(row);
      labels.emplace_back("result", result);
      sample(out, labels, static_cast<double>(*count));
    }
  }
}

void renderAdapters(Exposition& out, const std::vector<AdapterRow>& rows) {
  using Row = AdapterRow;
  // The one adapter family that carries the miners' names. If they were labels on the other
  // families, moving a miner would end those series and begin new ones.
  if (!rows.empty()) {
    out.Family("hrm_adapter_info", Type::kGauge,
               "Each graphics adapter's vendor and the miners on it (\", \" between them); always 1.");
    for (const auto& row : rows) {
      auto labels = adapterLabels(row);
      labels.emplace_back("vendor", row.vendor);
      labels.emplace_back("miners", row.miner);
      sample(out, labels, 1);
    }
  }
  // The figure is not optional, so an adapter without a running miner is written with 0 and its
  // series has no gaps.
  adapterFamily(out, rows, "hrm_adapter_hash_rate_hashes_per_second", Type::kGauge,
                "Each graphics adapter's hash rate, summed over the running miners on it.",
                [](const Row& r) -> std::optional<double> { return static_cast<double>(r.hashRate); });
  renderShares(out, rows);
  adapterFamily(out, rows, "hrm_adapter_temperature_celsius", Type::kGauge, "The adapter's temperature.",
                [](const Row& r) { return r.temperatureC; });
  adapterFamily(out, rows, "hrm_adapter_fan_ratio", Type::kGauge, "The adapter's fan speed, 0 to 1 of its full speed.",
                [](const Row& r) -> std::optional<double> {
                  // An unset percentage must stay unset; otherwise the adapter would seem to have
                  // a fan standing still. A reading of 65 becomes 0.65.
                  if (!r.fanPercent) return std::nullopt;
                  return *r.fanPercent / 100.0;
                });
  adapterFamily(out, rows, "hrm_adapter_fan_rpm", Type::kGauge,
                "The adapter's fan speed in revolutions a minute, where the system gives no ratio.",
                [](const Row& r) { return r.fanRpm; });
  adapterFamily(out, rows, "hrm_adapter_power_watts", Type::kGauge, "The adapter's power draw.",
                [](const Row& r) { return r.powerW; });
  // Restarts and give-ups are plain counts that each row has, so both counters start with a sample
  // of 0 instead of appearing at the first event.
  adapterFamily(out, rows, "hrm_adapter_miner_restarts_total", Type::kCounter,
                "Restarts of the adapter's miners by the failure monitor or the watchdog.",
                [](const Row& r) -> std::optional<double> { return static_cast<double>(r.restarts); });
  adapterFamily(out, rows, "hrm_adapter_miner_give_ups_total", Type::kCounter,
                "Times a miner on the adapter was given up.",
                [](const Row& r) -> std::optional<double> { return static_cast<double>(r.giveUps); });
  // adapterLabels is passed as a plain function pointer, whose parameter type has to match the
  // type of the rows.
  stateFamily(out, rows, "hrm_adapter_guard_state",
              "The temperature guard's state for the adapter: 1 for the state it is in, 0 for the others.",
              kGuardStates, adapterLabels, [](const Row& r) { return r.guard; }, telemetry::GuardStateName);
  stateFamily(out, rows, "hrm_adapter_watchdog_state",
              "The watchdog's state for the adapter's miners: 1 for the state it is in, 0 for the others.",
              kWatchdogStates, adapterLabels, [](const Row& r) { return r.watchdog; }, telemetry::WatchdogStateName);
}

// Goes over the miners once per family, as samples of different families must not be mixed. The
// early return keeps all five headers out when there are no miners.
void renderMiners(Exposition& out, const std::vector<MinerRow>& miners) {
  if (miners.empty()) return;
  out.Family("hrm_miner_hash_rate_hashes_per_second", Type::kGauge,
             "Each miner program's hash rate; 0 unless it runs.");
  for (const auto& m : miners) sample(out, minerLabels(m), static_cast<double>(m.hashRate));
  out.Family("hrm_miner_running", Type::kGauge, "1 while the miner program runs and mines, else 0.");
  // Gives the running state as a single number that can be summed; a held, paused or silent miner
  // counts as 0 here, and the state family below tells which of them it is.
  for (const auto& m : miners) sample(out, minerLabels(m), m.status == telemetry::MinerStatus::kRunning ? 1 : 0);
  stateFamily(out, miners, "hrm_miner_state",
              "What the miner program does: 1 for the state it is in, 0 for the others.", kMinerStates, minerLabels,
              [](const MinerRow& m) { return m.status; }, telemetry::MinerStatusName);
  out.Family("hrm_miner_restarts_total", Type::kCounter,
             "Restarts of the miner program by the failure monitor or the watchdog.");
  for (const auto& m : miners) sample(out, minerLabels(m), static_cast<double>(m.restarts));
  out.Family("hrm_miner_give_ups_total", Type::kCounter, "Times the miner program was given up.");
  for (const auto& m : miners) sample(out, minerLabels(m), static_cast<double>(m.giveUps));
}

void renderServices(Exposition& out, const Snapshot& s) {
  // Pointers into the snapshot, so the services are not copied; they are valid as long as `s` is,
  // which covers this call.
  const std::pair<const char*, const telemetry::Service*> services[] = {{"wallet_backend", &s.walletBackend},
                                                                         {"pool", &s.pool}};
  bool announced = false;
  for (const auto& [name, service] : services) {
    // A service that has never answered has no timestamp. Writing 0 instead would read as an
    // answer in 1970.
    if (!service->lastSuccess) continue;
    if (!announced) {
      out.Family("hrm_service_last_success_timestamp_seconds", Type::kGauge,
                 "When the outside service last answered, in seconds since 1970; its figures are as old.");
    }
    announced = true;
    out.Sample({{"service", name}}, unixSeconds(*service->lastSuccess));
  }
  // Unlike the timestamp, this is written for both services at any time, so a service that fails
  // from the start shows up here alone.
  out.Family("hrm_service_failing", Type::kGauge, "1 while the latest ask of the outside service failed, else 0.");
  for (const auto& [name, service] : services) out.Sample({{"service", name}}, service->failing ? 1 : 0);
}

// Writes the figures of the rig as a whole. Phase, mining flag, hash rate and running miners are
// there in every scrape; the failure, the network's rate, the earnings and the balances only when
// the snapshot has them.
void renderRun(Exposition& out, const Snapshot& s) {
  const std::string_view network = s.network;
  out.Family("hrm_phase", Type::kGauge, "The mining phase: 1 for the phase it is in, 0 for the others.");
  for (telemetry::Phase phase : telemetry::kPhases) {
    out.Sample({{"phase", telemetry::PhaseName(phase)}}, s.phase == phase ? 1 : 0);
  }
  if (!s.failureKind.empty()) {
    out.Family("hrm_failure_info", Type::kGauge, "Why the last check or start of mining failed; always 1.");
    // Keeps a long reason, such as one with a list of adapters below it, out of the label. Without
    // a line feed find gives npos, and substr then takes the whole text.
    const std::string firstLine = s.failureReason.substr(0, s.failureReason.find('\n'));
    out.Sample({{"kind", s.failureKind}, {"reason", firstLine}}, 1);
  }
  out.Family("hrm_mining_active", Type::kGauge, "1 while a mining run is active, else 0.");
  out.Sample({{"network", network}}, s.mining ? 1 : 0);
  out.Family("hrm_hash_rate_hashes_per_second", Type::kGauge, "The rig's hash rate, all running miners together.");
  out.Sample({{"network", network}}, static_cast<double>(s.totalHashRate));
  if (s.networkHashRate) {
    out.Family("hrm_network_hash_rate_hashes_per_second", Type::kGauge,
               "The whole network's hash rate, as the wallet backend's difficulty implies.");
    out.Sample({{"network", network}}, static_cast<double>(s.networkHashRate->value));
  }
  if (s.earningsPerDay) {
    out.Family("hrm_expected_earnings_tsl_per_day", Type::kGauge,
               "TSL the rig's share of the network's hash rate earns in 24 hours.");
    out.Sample({{"network", network}}, *s.earningsPerDay);
  }
  // The balances and the pending payout are set independently but share one family, so its header
  // is written once, before either, if at least one of them is known.
  if (s.balances || s.pendingPayout) {
    out.Family("hrm_balance_tsl", Type::kGauge,
               "The wallet's balance in TSL: spendable, still maturing, or pending at the pool.");
  }
  if (s.balances) {
    out.Sample({{"network", network}, {"state", "spendable"}}, coins(s.balances->value.spendable));
    out.Sample({{"network", network}, {"state", "maturing"}}, coins(s.balances->value.maturing));
  }
  if (s.pendingPayout) out.Sample({{"network", network}, {"state", "pending"}}, coins(s.pendingPayout->value));
  out.Family("hrm_running_miners", Type::kGauge, "Miner programs whose process runs.");
  out.Sample({}, s.runningMiners);
}

}  // namespace

// Builds the text anew at each call, with no state kept between scrapes. The steps can change
// places without making the text invalid, as each one completes its families before it returns.
std::string Render(const Snapshot& s, const BuildInfo& build) {
  Exposition out;
  out.Family("hrm_build_info", Type::kGauge, "The program's version and platform, and the rig's name; always 1.");
  out.Sample({{"version", build.version}, {"platform", build.platform}, {"rig", build.rig}}, 1);
  renderRun(out, s);
  renderServices(out, s);
  renderMiners(out, s.miners);
  renderAdapters(out, s.adapters);
  return out.Text();
}

}  // namespace metrics
