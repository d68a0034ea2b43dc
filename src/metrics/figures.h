#pragma once

// The figures a scrape reports, the board the program keeps them on, and
// their rendering as Prometheus metrics.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telemetry {
struct Snapshot;
}

namespace metrics {

// One miner program of the current run.
struct MinerFigures {
  std::string miner;  // its main executable's name
  std::uint64_t hashRate = 0;  // hashes per second
  bool running = false;
};

struct Balances {
  std::uint64_t spendable = 0;  // smallest units, 10^8 per TSL
  std::uint64_t maturing = 0;
  std::uint64_t pending = 0;  // the payout still at the pool
};

struct Figures {
  std::string network = "mainnet";  // or "testnet"
  bool mining = false;
  std::uint64_t hashRate = 0;  // the rig's, hashes per second
  std::uint64_t networkHashRate = 0;
  // Unknown while the network's hash rate is.
  std::optional<double> earningsPerDay;
  // Unknown until the wallet backend has answered once.
  std::optional<Balances> balances;
  std::vector<MinerFigures> miners;
};

struct BuildInfo {
  std::string version;
  std::string platform;
};

// The whole exposition of one scrape: the run's figures and the rig's
// per-adapter ones.
std::string Render(const Figures& figures, const telemetry::Snapshot& rig, const BuildInfo& build);

// The latest figures, written by the mining loops and read by scrapes. Each
// side holds the lock only to copy, so neither waits on the other's work.
class Board {
 public:
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(figures_);
  }
  Figures Read() const {
    std::lock_guard<std::mutex> lock(mu_);
    return figures_;
  }

 private:
  mutable std::mutex mu_;
  Figures figures_;  // guarded by mu_
};

}  // namespace metrics
