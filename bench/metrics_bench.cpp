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
#include "telemetry/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

// A busy rig: eight adapters with a miner program each, every figure known.
metrics::Figures BusyRig() {
  metrics::Figures f;
  f.mining = true;
  // The sum of the eight miners' rates below, 250,000,000.
  f.hashRate = 8 * 31'250'000;
  f.networkHashRate = 35'000'000'000;
  f.earningsPerDay = 102.86;
  f.balances = metrics::Balances{12'345'678'901, 50'000'000, 73'125'000};
  for (int i = 0; i < 8; i++) f.miners.push_back({"miner-" + std::to_string(i), 31'250'000, true});
  return f;
}

// Eight rows using the same miner names and rates as BusyRig, so both boards describe one rig.
telemetry::Snapshot BusyAdapters() {
  telemetry::Snapshot rig;
  for (int i = 0; i < 8; i++) {
    telemetry::AdapterRow row;
    row.index = i;
    row.name = "NVIDIA Corporation GA104 [GeForce RTX 3070]";
    row.vendor = "NVIDIA";
    row.miner = "miner-" + std::to_string(i);
    row.hashRate = 31'250'000;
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
  return rig;
}

// Microseconds per call of `work`, the median of several rounds.
template <typename Work>
double MicrosecondsPer(int calls, Work&& work) {
  // Each round yields an average per call, and index 7 / 2 = 3 of the sorted rounds is the median,
  // so a slow first round or a stray interruption does not shift the result. The work runs 7 *
  // calls times in all, and calls must not be zero.
  std::vector<double> rounds;
  for (int round = 0; round < 7; round++) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; i++) work();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  metrics::Board board;
  telemetry::Board rig;
  // Both boards are filled before any timing, so each render writes out a full rig.
  rig.Publish(BusyAdapters());
  board.Update([](metrics::Figures& f) { f = BusyRig(); });
  const metrics::BuildInfo build{"2.1-beta2-7f826b5", "linux"};
  std::size_t bytes = 0;

  // Storing the size keeps the rendered text in use and gives the byte count printed below.
  const double render = MicrosecondsPer(20000, [&] { bytes = metrics::Render(board.Read(), rig.Current(), build).size(); });
  std::printf("scrape inside the program (read the boards, render): %.2f us for %zu bytes\n", render, bytes);

  std::uint64_t rate = 0;
  // Every update writes a new value. Nothing else touches the board at this point, so this is the
  // cost without contention. It leaves the hash rate at 1,400,000, which the scrapes below then
  // report.
  const double update = MicrosecondsPer(200000, [&] {
    board.Update([&](metrics::Figures& f) { f.hashRate = ++rate; });
  });
  std::printf("one update of the board by a mining loop: %.3f us\n", update);

  // Port 0 lets the system pick a free port, which Port() reports to the client. The callback
  // reads both boards anew when it renders.
  auto server = metrics::Server::Start(metrics::Server::Options{{"127.0.0.1", 0}, ""},
                                       [&] { return metrics::Render(board.Read(), rig.Current(), build); });
  if (!server) {
    std::fprintf(stderr, "metrics_bench: %s\n", server.error().text.c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", (*server)->Port());
  // Reusing one connection keeps the cost of connecting out of the typical scrape.
  client.set_keep_alive(true);
  int failed = 0;
  // Failed scrapes are timed too, so the printed line marks them and the exit code becomes 1.
  const double scrape = MicrosecondsPer(500, [&] {
    auto res = client.Get("/metrics");
    if (!res || res->status != 200) failed++;
  });
  std::printf("whole scrape over loopback (kept connection, client included): %.1f us%s\n", scrape,
              failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
