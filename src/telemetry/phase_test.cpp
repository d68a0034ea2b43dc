// Which phase may follow which: every pair, allowed or refused.

#include "telemetry/phase.h"

#include <gtest/gtest.h>

#include <string>

namespace telemetry {
namespace {

TEST(Phase, EveryChangeIsAllowedOrRefusedAsTheTableSays) {
  const auto& kAll = kPhases;
  // Rows: from; columns: to, in the order of kAll. 1: allowed.
  constexpr int kAllowed[5][5] = {
      // idle checking starting mining failed
      {1, 1, 1, 0, 0},  // from idle: mining and failing need a start or a check first
      {1, 1, 1, 0, 1},  // from checking
      {1, 1, 1, 1, 1},  // from starting
      {1, 1, 1, 1, 0},  // from mining: a run does not fail, its miners are given up
      {1, 1, 1, 0, 1},  // from failed
  };
  for (int from = 0; from < 5; from++) {
    for (int to = 0; to < 5; to++) {
      const auto next = NextPhase(kAll[from], kAll[to]);
      const std::string change = std::string(PhaseName(kAll[from])) + " -> " + PhaseName(kAll[to]);
      EXPECT_EQ(next.has_value(), kAllowed[from][to] == 1) << change;
      if (next) {
        EXPECT_EQ(*next, kAll[to]) << change;
      }
    }
  }
}

TEST(Phase, NamesAreThePagesAndReadBack) {
  const std::pair<Phase, const char*> names[] = {{Phase::kIdle, "idle"},
                                                 {Phase::kChecking, "checking"},
                                                 {Phase::kStarting, "starting"},
                                                 {Phase::kMining, "mining"},
                                                 {Phase::kFailed, "failed"}};
  for (const auto& [phase, name] : names) {
    EXPECT_STREQ(PhaseName(phase), name);
    EXPECT_EQ(PhaseNamed(name), phase);
  }
  EXPECT_EQ(PhaseNamed("stopped"), std::nullopt);
  EXPECT_EQ(PhaseNamed(""), std::nullopt);
}

}  // namespace
}  // namespace telemetry
