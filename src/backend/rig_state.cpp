/*
 * Gathers what the program learns about the rig and turns each change into one new published
 * snapshot. The public operations pass a small function to change, which runs it under mu_, has
 * publishLocked build and publish the snapshot, and calls the listener after the lock is released.
 * Sampled rows are the base; the counters, given-up miners and fetched figures kept here are laid
 * over them at each publication, so they outlast the sample they came from.
 */
#include "backend/rig_state.h"

#include <algorithm>

#include "telemetry/rig.h"

namespace backend {

namespace {

// The miner is on the adapter if it has a rate there or is a whole entry of the row's list: alone,
// first, last or in the middle. The separators keep "ab" from matching "abc, x".
bool onAdapter(const telemetry::AdapterRow& row, const std::string& miner) {
  return std::any_of(row.rates.begin(), row.rates.end(), [&](const auto& r) { return r.miner == miner; }) ||
         row.miner == miner || row.miner.starts_with(miner + ", ") || row.miner.ends_with(", " + miner) ||
         row.miner.find(", " + miner + ", ") != std::string::npos;
}

template <typename Value>
void fetched(std::optional<telemetry::Fetched<Value>>& into, telemetry::Service& service,
             const std::optional<Value>& value) {
  // A failure marks the service and leaves the old value and its time as they were, so views can
  // still show it as stale.
  service.failing = !value;
  if (!value) return;
  const auto now = std::chrono::system_clock::now();
  into = telemetry::Fetched<Value>{*value, now};
  service.lastSuccess = now;
}

}  // namespace

RigState::RigState(Listener listener) : listener_(std::move(listener)) {}

template <typename Change>
void RigState::change(Change&& what) {
  // Kept outside the lock's scope so the listener gets this very snapshot; asking the board
  // afterwards could return a newer one from another thread. A snapshot is made even if what()
  // changed nothing.
  std::shared_ptr<const telemetry::Snapshot> made;
  {
    std::lock_guard<std::mutex> lock(mu_);
    what();
    made = publishLocked();
  }
  if (listener_) listener_(made);
}

void RigState::Sampled(Sample sample) {
  change([&] {
    sample_ = std::move(sample);
    for (const auto& row : sample_.adapters) {
      for (auto [accepted, said] : {std::pair{true, row.accepted}, std::pair{false, row.rejected}}) {
        // No figure this time is not a zero: the total and the last figure stay, and counting goes
        // on from them.
        if (!said) continue;
        // Reports of 5, 8 and then 2 add 5, 3 and 2, which makes a total of 10: the drop from 8 to
        // 2 counts as a restart.
        Shares& s = shares_[{row.index, accepted}];
        // Less than last time: a program started anew and counts from 0.
        const std::uint64_t added = s.lastSaid && *said >= *s.lastSaid ? *said - *s.lastSaid : *said;
        s.total = s.total.value_or(0) + added;
        s.lastSaid = *said;
      }
    }
  });
}

void RigState::PhaseChanged(std::uint64_t number, telemetry::Phase phase, const std::string& failureKind,
                            const std::string& failureReason) {
  change([&] {
    if (number <= phaseChange_) return;
    phaseChange_ = number;
    phase_ = phase;
    failureKind_ = phase == telemetry::Phase::kFailed ? failureKind : "";
    failureReason_ = phase == telemetry::Phase::kFailed ? failureReason : "";
  });
}

void RigState::RunStarted() {
  change([&] {
    mining_ = true;
    givenUp_.clear();
  });
}

void RigState::RunEnded() {
  // givenUp_ is kept here, so a miner given up still shows as such after the run, until RunStarted
  // clears it.
  change([&] { mining_ = false; });
}

std::set<int> RigState::countLocked(std::map<std::string, std::uint64_t>& byMiner,
                                    std::map<int, std::uint64_t>& byAdapter, const std::string& miner) {
  // The miner's own count goes up once, and so does that of each adapter the latest sample places
  // it on; with no such adapter the returned set is empty.
  byMiner[miner]++;
  std::set<int> positions;
  for (const auto& row : sample_.adapters) {
    if (!onAdapter(row, miner)) continue;
    byAdapter[row.index]++;
    positions.insert(row.index);
  }
  return positions;
}

void RigState::MinerRestarted(const std::string& miner) {
  change([&] { countLocked(minerRestarts_, adapterRestarts_, miner); });
}

void RigState::MinerGivenUp(const std::string& miner) {
  change([&] {
    // The positions are kept because later samples may no longer list the miner on those rows.
    const std::set<int> positions = countLocked(minerGiveUps_, adapterGiveUps_, miner);
    givenUp_[miner].insert(positions.begin(), positions.end());
  });
}

void RigState::MinerRetried(const std::string& miner) {
  // Just the mark is removed; the give-up counters keep their values.
  change([&] { givenUp_.erase(miner); });
}

void RigState::NetworkRateFetched(std::optional<std::uint64_t> rate) {
  // The wallet backend's difficulty of 0 is no answer either.
  const std::optional<std::uint64_t> known =
      rate.value_or(0) == 0 ? std::nullopt : std::optional<std::uint64_t>(*rate);
  change([&] { fetched(networkRate_, walletBackend_, known); });
}

void RigState::BalancesFetched(std::optional<telemetry::Balances> balances) {
  change([&] { fetched(balances_, walletBackend_, balances); });
}

void RigState::PendingPayoutFetched(std::optional<std::uint64_t> pending) {
  change([&] { fetched(pending_, pool_, pending); });
}

void RigState::NetworkIs(const std::string& network) {
  {
    // The lock is let go before change, which takes mu_ itself and would deadlock otherwise. An
    // unchanged network returns here without a new snapshot.
    std::lock_guard<std::mutex> lock(mu_);
    if (network == network_) return;
  }
  change([&] {
    network_ = network;
    networkRate_.reset();
    balances_.reset();
    pending_.reset();
    walletBackend_ = {};
    pool_ = {};
  });
}

std::shared_ptr<const telemetry::Snapshot> RigState::publishLocked() {
  auto snap = std::make_shared<telemetry::Snapshot>();
  snap->sequence = ++sequence_;
  snap->taken = Clock::now();
  snap->phase = phase_;
  snap->failureKind = failureKind_;
  snap->failureReason = failureReason_;
  snap->network = network_;
  snap->mining = mining_;
  snap->miners = sample_.miners;
  // A miner given up in this run shows as such even once the checks have
  // made its runner anew.
  for (const auto& [name, positions] : givenUp_) {
    auto it = std::find_if(snap->miners.begin(), snap->miners.end(), [&](const auto& m) { return m.miner == name; });
    if (it == snap->miners.end()) snap->miners.push_back({name});
  }
  for (auto& m : snap->miners) {
    // Given up is tested first, so it outranks stopped when no run is active.
    if (givenUp_.contains(m.miner)) m.status = telemetry::MinerStatus::kGivenUp;
    else if (!mining_) m.status = telemetry::MinerStatus::kStopped;
    // A name without a count yet gets an entry of 0 from the map.
    m.restarts = minerRestarts_[m.miner];
    m.giveUps = minerGiveUps_[m.miner];
  }
  snap->adapters = sample_.adapters;
  snap->guard = sample_.guard;
  snap->pausedForUse = sample_.pausedForUse;
  snap->historyPoints = sample_.historyPoints;
  for (auto& row : snap->adapters) {
    row.restarts = adapterRestarts_[row.index];
    // Replaces the miners' own counts, which start again with their program, by the totals added
    // up in Sampled.
    row.accepted = shares_[{row.index, true}].total;
    row.rejected = shares_[{row.index, false}].total;
    row.giveUps = adapterGiveUps_[row.index];
    for (const auto& [name, positions] : givenUp_) {
      if (positions.contains(row.index) || onAdapter(row, name)) row.watchdog = telemetry::WatchdogState::kGivenUp;
    }
  }
  snap->networkHashRate = networkRate_;
  snap->balances = balances_;
  snap->pendingPayout = pending_;
  snap->walletBackend = walletBackend_;
  snap->pool = pool_;
  // Needed again because the statuses set above may differ from those the sample was settled with.
  telemetry::Settle(*snap);
  std::shared_ptr<const telemetry::Snapshot> made = std::move(snap);
  // Published while mu_ is held, so the board receives the snapshots in the order of their
  // sequence numbers.
  board_->Publish(made);
  return made;
}

}  // namespace backend
