// The metrics endpoint: what one scrape costs the program (reading the board
// and rendering the exposition), what the mining loops pay to update the
// board, and a whole scrape over loopback as a scraper sees it.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "metrics/figures.h"
#include "metrics/server.h"
#include "telemetry/rig.h"
#include "telemetry/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

// A busy rig: eight adapters with a miner program each, every figure known.
telemetry::Snapshot BusyRig() {
  telemetry::Snapshot rig;
  rig.mining = true;
  rig.phase = telemetry::Phase::kMining;
  rig.networkHashRate = telemetry::Fetched<std::uint64_t>{35'000'000'000, {}};
  rig.balances = telemetry::Fetched<telemetry::Balances>{{12'345'678'901, 50'000'000}, {}};
  rig.pendingPayout = telemetry::Fetched<std::uint64_t>{73'125'000, {}};
  rig.walletBackend.lastSuccess = std::chrono::system_clock::now();
  for (int i = 0; i < 8; i++) {
    // The same name goes into the miner list, the adapter's miner field and its rate entry, so the
    // three agree for each of the eight adapters.
    const std::string miner = "miner-" + std::to_string(i);
    rig.miners.push_back({miner, telemetry::MinerStatus::kRunning, 0, 1, 0});
    telemetry::AdapterRow row;
    row.index = i;
    row.name = "NVIDIA Corporation GA104 [GeForce RTX 3070]";
    row.vendor = "NVIDIA";
    row.miner = miner;
    row.rates = {{miner, 31'250'000}};
    row.accepted = 1200;
    row.rejected = 3;
    row.temperatureC = 64;
    row.fanPercent = 55;
    row.powerW = 180.5;
    row.restarts = 1;
    row.guard = telemetry::GuardState::kWatching;
    row.watchdog = telemetry::WatchdogState::kWatching;
    rig.adapters.push_back(row);
  }
  telemetry::Settle(rig);
  return rig;
}

// Microseconds per call of `work`, the median of several rounds.
template <typename Work>
double MicrosecondsPer(int calls, Work&& work) {
  std::vector<double> rounds;
  // The clock is read only at the two ends of a round, so its own cost is spread over all the
  // calls in it.
  for (int round = 0; round < 7; round++) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; i++) work();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  // With seven rounds this is index 3, the fourth smallest, so up to three rounds slowed by other
  // work on the machine cannot set the figure.
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  telemetry::Board rig;
  const telemetry::Snapshot busy = BusyRig();
  // A copy is published before the first measurement because the render below dereferences
  // Latest(); busy itself stays as the template for the update loop.
  rig.Publish(std::make_shared<const telemetry::Snapshot>(busy));
  const metrics::BuildInfo build{"2.1-beta2-7f826b5", "linux", "rig1"};
  std::size_t bytes = 0;

  const double render = MicrosecondsPer(20000, [&] { bytes = metrics::Render(*rig.Latest(), build).size(); });
  std::printf("scrape inside the program (take the snapshot, render): %.2f us for %zu bytes\n", render, bytes);

  // Runs on across rounds: 7 rounds of 20000 calls number the snapshots 1 to 140000, so no two
  // share a sequence.
  std::uint64_t rate = 0;
  const double update = MicrosecondsPer(20000, [&] {
    // The copy of the whole rig, with its strings and eight rows, is part of the measured time.
    auto next = std::make_shared<telemetry::Snapshot>(busy);
    next->sequence = ++rate;
    telemetry::Settle(*next);
    rig.Publish(std::move(next));
  });
  std::printf("one new snapshot made and published: %.3f us\n", update);

  // Port 0 lets the system pick a free port, which Port() gives back for the client. The callback
  // holds rig and build by reference; both are declared earlier and so outlive the server.
  auto server = metrics::Server::Start(metrics::Server::Options{{"127.0.0.1", 0}, ""},
                                       [&] { return metrics::Render(*rig.Latest(), build); });
  if (!server) {
    std::fprintf(stderr, "metrics_bench: %s\n", server.error().text.c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", (*server)->Port());
  // Without this, each of the 3500 requests would also pay for a new connection.
  client.set_keep_alive(true);
  int failed = 0;
  const double scrape = MicrosecondsPer(500, [&] {
    auto res = client.Get("/metrics");
    // A failed request is still timed, so a single failure marks the printed figure and makes the
    // exit status 1.
    if (!res || res->status != 200) failed++;
  });
  std::printf("whole scrape over loopback (kept connection, client included): %.1f us%s\n", scrape,
              failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
