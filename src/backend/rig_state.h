#pragma once

// The rig's state: the one place where the figures of the rig are kept.
// The mining control, the rig monitor and the balance and hash-rate loops
// hand it what they learn; after each change it makes one new immutable
// telemetry::Snapshot and publishes it, and every view (the page's state,
// /metrics, the rig view, notifications, the history) reads that snapshot.
//
// It owns: the latest sampled adapters and miners, the fetched figures with
// their times, the counters of restarts and give-ups (which only grow for the
// life of the program) and the published snapshot.
// Threads: any thread may call any operation; each holds `mu_` only while it
// changes the inputs and makes the snapshot, and calls the listener after
// letting it go. Lock order: `mu_`, then the board's own lock (a leaf) for
// the publication; nothing else is called under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telemetry/snapshot.h"

namespace backend {

class RigState {
 public:
  using Clock = std::chrono::system_clock;
  // Called with each new snapshot, on the thread that caused it, with no lock
  // held; snapshots may arrive out of order from two threads, so a listener
  // keeps the one with the larger sequence.
  using Listener = std::function<void(const std::shared_ptr<const telemetry::Snapshot>&)>;

  explicit RigState(Listener listener);

  // ---- from the rig monitor's pass ----
  struct Sample {
    // The adapters as assembled, with each miner's rate on each of them.
    std::vector<telemetry::AdapterRow> adapters;
    std::vector<telemetry::MinerRow> miners;  // with what each does now
    telemetry::GuardSettings guard;
    bool pausedForUse = false;
    std::size_t historyPoints = 0;
  };
  void Sampled(Sample sample);

  // ---- from mining control ----
  // The `change`-th change of the phase; an earlier one arriving later is dropped.
  void PhaseChanged(std::uint64_t change, telemetry::Phase phase, const std::string& failureKind,
                    const std::string& failureReason);
  // A run begins: miners given up in earlier runs are tried again.
  void RunStarted();
  // No run: every miner is stopped, whatever the last pass saw.
  void RunEnded();
  // The failure monitor restarted the miner (it had ended, or the watchdog asked).
  void MinerRestarted(const std::string& miner);
  void MinerGivenUp(const std::string& miner);
  // A given-up miner was started again (web mode's retry): it shows what it does.
  void MinerRetried(const std::string& miner);

  // ---- from the loops that ask outside services ----
  // nullopt: the fetch failed, the last value stays and is marked stale.
  void NetworkRateFetched(std::optional<std::uint64_t> rate);
  void BalancesFetched(std::optional<telemetry::Balances> balances);
  void PendingPayoutFetched(std::optional<std::uint64_t> pending);
  // "mainnet" or "testnet"; figures of the other network are forgotten.
  void NetworkIs(const std::string& network);

  std::shared_ptr<const telemetry::Snapshot> Latest() const { return board_->Latest(); }
  std::shared_ptr<const telemetry::Board> Board() const { return board_; }

 private:
  // Makes and publishes the snapshot; called with `mu_` held, returns it for
  // the listener.
  std::shared_ptr<const telemetry::Snapshot> publishLocked();
  // Counts one event of the miner on its row and its adapters' rows; the
  // positions of those adapters.
  std::set<int> countLocked(std::map<std::string, std::uint64_t>& byMiner, std::map<int, std::uint64_t>& byAdapter,
                            const std::string& miner);
  // Calls the listener with what a change made, outside the lock.
  template <typename Change>
  void change(Change&& what);

  const Listener listener_;
  const std::shared_ptr<telemetry::Board> board_ = std::make_shared<telemetry::Board>();

  mutable std::mutex mu_;
  std::uint64_t sequence_ = 0;                                  // guarded by mu_
  Sample sample_;                                               // guarded by mu_
  telemetry::Phase phase_ = telemetry::Phase::kIdle;            // guarded by mu_
  std::uint64_t phaseChange_ = 0;                               // guarded by mu_
  std::string failureKind_, failureReason_;                     // guarded by mu_
  bool mining_ = false;                                         // guarded by mu_
  std::map<std::string, std::set<int>> givenUp_;  // guarded by mu_: in this run, with the rig positions it mined on
  std::map<std::string, std::uint64_t> minerRestarts_, minerGiveUps_;  // guarded by mu_
  std::map<int, std::uint64_t> adapterRestarts_, adapterGiveUps_;      // guarded by mu_: by rig position
  // Shares found on each adapter for the life of the program, by rig position
  // and the pool's answer: the miners count anew with each start of their
  // program, so what they say is added up here.
  struct Shares {
    std::optional<std::uint64_t> lastSaid;
    std::optional<std::uint64_t> total;
  };
  std::map<std::pair<int, bool>, Shares> shares_;  // guarded by mu_; true: accepted
  std::string network_ = "mainnet";                             // guarded by mu_
  std::optional<telemetry::Fetched<std::uint64_t>> networkRate_;  // guarded by mu_
  std::optional<telemetry::Fetched<telemetry::Balances>> balances_;  // guarded by mu_
  std::optional<telemetry::Fetched<std::uint64_t>> pending_;    // guarded by mu_
  telemetry::Service walletBackend_, pool_;                     // guarded by mu_
};

}  // namespace backend
