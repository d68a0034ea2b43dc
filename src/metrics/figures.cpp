#include "metrics/figures.h"

#include "metrics/exposition.h"

namespace metrics {

namespace {

using Type = Exposition::Type;

double coins(std::uint64_t smallestUnits) { return static_cast<double>(smallestUnits) / 1e8; }

}  // namespace

std::string Render(const Figures& f, const BuildInfo& build) {
  Exposition out;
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

  if (f.balances) {
    out.Family("hrm_balance_tsl", Type::kGauge,
               "The wallet's balance in TSL: spendable, still maturing, or pending at the pool.");
    out.Sample({{"network", network}, {"state", "spendable"}}, coins(f.balances->spendable));
    out.Sample({{"network", network}, {"state", "maturing"}}, coins(f.balances->maturing));
    out.Sample({{"network", network}, {"state", "pending"}}, coins(f.balances->pending));
  }

  int running = 0;
  for (const auto& m : f.miners) running += m.running ? 1 : 0;
  out.Family("hrm_running_miners", Type::kGauge, "Miner programs whose process runs.");
  out.Sample({}, running);

  if (!f.miners.empty()) {
    out.Family("hrm_miner_hash_rate_hashes_per_second", Type::kGauge, "Each miner program's hash rate.");
    for (const auto& m : f.miners) out.Sample({{"miner", m.miner}}, static_cast<double>(m.hashRate));
    out.Family("hrm_miner_running", Type::kGauge, "1 while the miner program's process runs, else 0.");
    for (const auto& m : f.miners) out.Sample({{"miner", m.miner}}, m.running ? 1 : 0);
  }
  return out.Text();
}

}  // namespace metrics
