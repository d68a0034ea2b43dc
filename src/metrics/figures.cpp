/*
 * Turns one set of figures and one snapshot of the adapters into a complete scrape. Render writes
 * the rig-wide families first and then hands the same Exposition to renderAdapters, so the order
 * of the calls is the order of the text. A figure that is not known is left out along with its
 * header lines, rather than written as 0. Each family is finished before the next begins, which is
 * why the same rows are walked several times.
 */
#include "metrics/figures.h"

#include "metrics/exposition.h"
#include "telemetry/snapshot.h"

namespace metrics {

namespace {

using Type = Exposition::Type;

// 125,000,000 smallest units give 1.25 coins.
double coins(std::uint64_t smallestUnits) { return static_cast<double>(smallestUnits) / 1e8; }

// These lists decide which state samples are written, and in what order. A state added to either
// enum must be added here as well, or an adapter in that state would show 0 on every line.
constexpr telemetry::GuardState kGuardStates[] = {telemetry::GuardState::kOff, telemetry::GuardState::kWatching,
                                                  telemetry::GuardState::kTripped, telemetry::GuardState::kNoReading};
constexpr telemetry::WatchdogState kWatchdogStates[] = {
    telemetry::WatchdogState::kIdle, telemetry::WatchdogState::kWatching, telemetry::WatchdogState::kSilent,
    telemetry::WatchdogState::kRestarted, telemetry::WatchdogState::kGivenUp};

// One family over the adapters that have the figure; none when no adapter has it.
template <typename Value>
void adapterFamily(Exposition& out, const std::vector<telemetry::AdapterRow>& rows, std::string_view name, Type type,
                   std::string_view help, Value value) {
  // The header waits for the first adapter that has a value, so a family without samples is never
  // announced.
  bool announced = false;
  for (const auto& row : rows) {
    std::optional<double> v = value(row);
    if (!v) continue;
    if (!announced) out.Family(name, type, help);
    announced = true;
    // Labels hold views, not copies, so the number's text needs a named string that outlives the
    // call to Sample.
    const std::string index = std::to_string(row.index);
    out.Sample({{"adapter", index}, {"name", row.name}, {"miner", row.miner}}, *v);
  }
}

void renderAdapters(Exposition& out, const std::vector<telemetry::AdapterRow>& rows) {
  using Row = telemetry::AdapterRow;
  // The hash rate has a value for every row, so this family appears whenever there is an adapter,
  // even one at 0.
  adapterFamily(out, rows, "hrm_adapter_hash_rate_hashes_per_second", Type::kGauge,
                "Each graphics adapter's hash rate, summed over the miners on it.",
                [](const Row& r) -> std::optional<double> { return static_cast<double>(r.hashRate); });

  // Written out by hand because an adapter can give two samples here, told apart by a result label
  // that adapterFamily doesn't have. The flag sits outside both loops, so the header is written
  // once for all adapters.
  bool sharesAnnounced = false;
  for (const auto& row : rows) {
    const std::string index = std::to_string(row.index);
    for (auto [result, count] : {std::pair{"accepted", row.accepted}, std::pair{"rejected", row.rejected}}) {
      // Tests whether the count is known, not whether it is zero: a known count of 0 is written.
      if (!count) continue;
      if (!sharesAnnounced) {
        out.Family("hrm_adapter_shares_total", Type::kCounter,
                   "Shares the adapter's miner found, by the pool's answer, in this mining run.");
      }
      sharesAnnounced = true;
      out.Sample({{"adapter", index}, {"name", row.name}, {"miner", row.miner}, {"result", result}},
                 static_cast<double>(*count));
    }
  }

  adapterFamily(out, rows, "hrm_adapter_temperature_celsius", Type::kGauge, "The adapter's temperature.",
                [](const Row& r) { return r.temperatureC; });
  adapterFamily(out, rows, "hrm_adapter_fan_ratio", Type::kGauge, "The adapter's fan speed, 0 to 1 of its full speed.",
                [](const Row& r) -> std::optional<double> {
                  // The missing value has to be caught before the division; 65 percent then
                  // becomes 0.65.
                  if (!r.fanPercent) return std::nullopt;
                  return *r.fanPercent / 100.0;
                });
  adapterFamily(out, rows, "hrm_adapter_fan_rpm", Type::kGauge,
                "The adapter's fan speed in revolutions a minute, where the system gives no ratio.",
                [](const Row& r) { return r.fanRpm; });
  adapterFamily(out, rows, "hrm_adapter_power_watts", Type::kGauge, "The adapter's power draw.",
                [](const Row& r) { return r.powerW; });
  adapterFamily(out, rows, "hrm_adapter_miner_restarts_total", Type::kCounter,
                "Restarts of the adapter's miner in this mining run, by the failure monitor or the watchdog.",
                [](const Row& r) -> std::optional<double> { return r.restarts; });
  adapterFamily(out, rows, "hrm_adapter_miner_give_ups_total", Type::kCounter,
                "Times the adapter's miner was given up in this mining run.",
                [](const Row& r) -> std::optional<double> { return r.giveUps; });

  // State families have a sample for every row, so it is enough to check that there are rows
  // before announcing them.
  if (!rows.empty()) {
    out.Family("hrm_adapter_guard_state", Type::kGauge,
               "The temperature guard's state for the adapter: 1 for the state it is in, 0 for the others.");
    for (const auto& row : rows) {
      const std::string index = std::to_string(row.index);
      // One sample for each state, with 1 on the current one. A tripped guard gives off 0,
      // watching 0, tripped 1 and no_reading 0, so a query can select a state by its label.
      for (auto state : kGuardStates) {
        out.Sample({{"adapter", index}, {"name", row.name}, {"state", telemetry::GuardStateName(state)}},
                   row.guard == state ? 1 : 0);
      }
    }
    out.Family("hrm_adapter_watchdog_state", Type::kGauge,
               "The watchdog's state for the adapter's miner: 1 for the state it is in, 0 for the others.");
    for (const auto& row : rows) {
      const std::string index = std::to_string(row.index);
      // Five samples an adapter. These also carry the miner label, which the guard's samples lack.
      for (auto state : kWatchdogStates) {
        out.Sample({{"adapter", index},
                    {"name", row.name},
                    {"miner", row.miner},
                    {"state", telemetry::WatchdogStateName(state)}},
                   row.watchdog == state ? 1 : 0);
      }
    }
  }
}

}  // namespace

std::string Render(const Figures& f, const telemetry::Snapshot& rig, const BuildInfo& build) {
  Exposition out;
  // A view into f, which outlives every use of it here.
  const std::string_view network = f.network;

  out.Family("hrm_build_info", Type::kGauge, "The program's version and platform; always 1.");
  out.Sample({{"version", build.version}, {"platform", build.platform}}, 1);

  out.Family("hrm_mining_active", Type::kGauge, "1 while a mining run is active, else 0.");
  out.Sample({{"network", network}}, f.mining ? 1 : 0);

  out.Family("hrm_hash_rate_hashes_per_second", Type::kGauge, "The rig's hash rate, all miners together.");
  out.Sample({{"network", network}}, static_cast<double>(f.hashRate));

  out.Family("hrm_network_hash_rate_hashes_per_second", Type::kGauge,
             "The whole network's hash rate, as the wallet backend's difficulty implies (0 while unknown).");
  out.Sample({{"network", network}}, static_cast<double>(f.networkHashRate));

  if (f.earningsPerDay) {
    out.Family("hrm_expected_earnings_tsl_per_day", Type::kGauge,
               "TSL the rig's share of the network's hash rate earns in 24 hours.");
    out.Sample({{"network", network}}, *f.earningsPerDay);
  }

  // The three parts are known together or not at all, so one check covers all three samples.
  if (f.balances) {
    out.Family("hrm_balance_tsl", Type::kGauge,
               "The wallet's balance in TSL: spendable, still maturing, or pending at the pool.");
    out.Sample({{"network", network}, {"state", "spendable"}}, coins(f.balances->spendable));
    out.Sample({{"network", network}, {"state", "maturing"}}, coins(f.balances->maturing));
    out.Sample({{"network", network}, {"state", "pending"}}, coins(f.balances->pending));
  }

  // Written even when there are no miners, as 0, unlike the two families for single miners below.
  int running = 0;
  for (const auto& m : f.miners) running += m.running ? 1 : 0;
  out.Family("hrm_running_miners", Type::kGauge, "Miner programs whose process runs.");
  out.Sample({}, running);

  if (!f.miners.empty()) {
    out.Family("hrm_miner_hash_rate_hashes_per_second", Type::kGauge, "Each miner program's hash rate.");
    // Two loops, not one, since the samples of both families would otherwise be interleaved.
    for (const auto& m : f.miners) out.Sample({{"miner", m.miner}}, static_cast<double>(m.hashRate));
    out.Family("hrm_miner_running", Type::kGauge, "1 while the miner program's process runs, else 0.");
    for (const auto& m : f.miners) out.Sample({{"miner", m.miner}}, m.running ? 1 : 0);
  }
  renderAdapters(out, rig.adapters);
  // Text gives a reference into the local writer, so the string is copied out before the writer is
  // destroyed.
  return out.Text();
}

}  // namespace metrics
