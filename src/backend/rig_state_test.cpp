// The keeper of the rig's figures on its own: what it makes of the parts'
// reports, one snapshot after another.

#include "backend/rig_state.h"

#include <gtest/gtest.h>

namespace backend {
namespace {

using telemetry::MinerStatus;

// The row and the miner entry carry the same name, "ccminer", which ties the adapter's rate of
// 1000 to the miner's status. With `accepted` left out the row reports no share count at all,
// which is not the same as a count of 0.
RigState::Sample OneAdapter(MinerStatus status, std::optional<std::uint64_t> accepted = std::nullopt) {
  RigState::Sample s;
  telemetry::AdapterRow row;
  row.index = 0;
  row.miner = "ccminer";
  row.rates = {{"ccminer", 1000}};
  row.accepted = accepted;
  s.adapters = {row};
  s.miners = {{"ccminer", status}};
  return s;
}

// One adapter's count is followed through a restart and a second run: 10 shares, then 4 from the
// restarted program make 14, and 2 more in the next run make 16.
TEST(RigState, CountersOnlyGrowAcrossRunsAndShareCountsThatStartAgain) {
  std::vector<std::shared_ptr<const telemetry::Snapshot>> seen;
  RigState rig([&](const auto& snap) { seen.push_back(snap); });
  rig.RunStarted();
  rig.Sampled(OneAdapter(MinerStatus::kRunning, 10));
  rig.MinerRestarted("ccminer");
  rig.Sampled(OneAdapter(MinerStatus::kRunning, 4));  // the restarted program counts from 0
  // No sample follows this call, so the given-up status and the zero total have to show although
  // the last pass still saw the miner running at 1000.
  rig.MinerGivenUp("ccminer");
  auto snap = rig.Latest();
  EXPECT_EQ(snap->adapters[0].accepted, 14u);
  EXPECT_EQ(snap->adapters[0].restarts, 1u);
  EXPECT_EQ(snap->adapters[0].giveUps, 1u);
  EXPECT_EQ(snap->adapters[0].watchdog, telemetry::WatchdogState::kGivenUp);
  EXPECT_EQ(snap->miners[0].status, MinerStatus::kGivenUp);
  EXPECT_EQ(snap->totalHashRate, 0u) << "a given-up miner mines nothing";

  rig.RunEnded();
  // The checks make the runner anew: it is still the one given up.
  rig.Sampled(OneAdapter(MinerStatus::kStopped));
  EXPECT_EQ(rig.Latest()->miners[0].status, MinerStatus::kGivenUp);
  // A new run lifts the given-up status, while the counts of restarts and give-ups stay at 1.
  rig.RunStarted();
  rig.Sampled(OneAdapter(MinerStatus::kRunning, 2));
  snap = rig.Latest();
  EXPECT_EQ(snap->miners[0].status, MinerStatus::kRunning);
  EXPECT_EQ(snap->miners[0].restarts, 1u);
  EXPECT_EQ(snap->miners[0].giveUps, 1u);
  EXPECT_EQ(snap->adapters[0].accepted, 16u);
  EXPECT_EQ(snap->totalHashRate, 1000u);
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i]->sequence, seen[i - 1]->sequence);
}

// Ending the run must bring the rate to 0 by itself, with no further sample. The null listener
// shows that a RigState works without one.
TEST(RigState, NoRunMeansNothingMinesWhateverTheLastPassSaw) {
  RigState rig(nullptr);
  rig.RunStarted();
  rig.Sampled(OneAdapter(MinerStatus::kRunning));
  EXPECT_EQ(rig.Latest()->totalHashRate, 1000u);
  rig.RunEnded();
  EXPECT_EQ(rig.Latest()->totalHashRate, 0u);
  EXPECT_EQ(rig.Latest()->miners[0].status, MinerStatus::kStopped);
}

TEST(RigState, AFailedFetchKeepsTheFigureAndMarksItsService) {
  RigState rig(nullptr);
  rig.BalancesFetched(telemetry::Balances{250, 50});
  rig.PendingPayoutFetched(73);
  rig.NetworkRateFetched(1'000'000);
  const auto before = rig.Latest();
  rig.BalancesFetched(std::nullopt);
  rig.PendingPayoutFetched(std::nullopt);
  rig.NetworkRateFetched(0);  // a difficulty that could not be read
  const auto after = rig.Latest();
  // An assertion that ends the test here, because the lines below dereference all three optionals.
  ASSERT_TRUE(after->balances && after->pendingPayout && after->networkHashRate);
  EXPECT_EQ(after->balances->value.spendable, 250u);
  EXPECT_EQ(after->pendingPayout->value, 73u);
  EXPECT_EQ(after->networkHashRate->value, 1'000'000u);
  EXPECT_TRUE(after->walletBackend.failing);
  EXPECT_TRUE(after->pool.failing);
  EXPECT_EQ(after->walletBackend.lastSuccess, before->walletBackend.lastSuccess);
  EXPECT_EQ(after->balances->at, before->balances->at);
  // Figures of another network are not this one's.
  rig.NetworkIs("testnet");
  EXPECT_FALSE(rig.Latest()->balances);
  EXPECT_FALSE(rig.Latest()->walletBackend.lastSuccess);
}

// The first argument orders the changes, not their arrival: after 2, a late 1 is ignored and 3 is
// taken.
TEST(RigState, AnEarlierPhaseChangeArrivingLateIsDropped) {
  RigState rig(nullptr);
  rig.PhaseChanged(2, telemetry::Phase::kMining, "", "");
  rig.PhaseChanged(1, telemetry::Phase::kStarting, "", "");
  EXPECT_EQ(rig.Latest()->phase, telemetry::Phase::kMining);
  rig.PhaseChanged(3, telemetry::Phase::kFailed, "start", "Failure to start ccminer: gone");
  EXPECT_EQ(rig.Latest()->failureKind, "start");
}

}  // namespace
}  // namespace backend
