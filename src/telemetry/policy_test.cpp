#include <gtest/gtest.h>

#include "telemetry/guard.h"
#include "telemetry/watchdog.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

TEST(TemperatureGuard, TripsAtTheLimitAndResumesOnlyOnceCool) {
  const GuardSettings on{true, 80, 70};
  struct Step {
    std::optional<double> temperature;
    GuardState after;
  };
  const Step steps[] = {
      {65, GuardState::kWatching},     {79.9, GuardState::kWatching}, {80, GuardState::kTripped},
      {75, GuardState::kTripped},      {70.5, GuardState::kTripped},  {std::nullopt, GuardState::kTripped},
      {70, GuardState::kWatching},     {std::nullopt, GuardState::kNoReading},
      {90, GuardState::kTripped},      {40, GuardState::kWatching},
  };
  GuardState state = GuardState::kWatching;
  for (const auto& s : steps) {
    state = NextGuardState(state, on, s.temperature);
    EXPECT_EQ(state, s.after) << (s.temperature ? *s.temperature : -1);
  }
  EXPECT_EQ(NextGuardState(GuardState::kTripped, GuardSettings{false, 80, 70}, 95.0), GuardState::kOff);
}

TEST(TemperatureGuard, SettingsNeedARangeAndAGap) {
  struct Case {
    int limit, resume;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {80, 70, std::nullopt},
      {80, 75, std::nullopt},
      {80, 76, "rig.guard_resume_range"},
      {80, 80, "rig.guard_resume_range"},
      {60, 29, "rig.guard_resume_range"},
      {49, 40, "rig.guard_limit_range"},
      {101, 90, "rig.guard_limit_range"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckGuardSettings({true, c.limit, c.resume}), c.error) << c.limit << "/" << c.resume;
}

TEST(Watchdog, RestartsASilentMinerWithGrowingPausesThenGivesUp) {
  Watchdog dog({.silence = 300s, .firstPause = 60s, .longestPause = 1800s, .restartLimit = 3});
  auto t = Watchdog::Clock::time_point{} + 1h;
  std::uint64_t reports = 0;
  // Healthy: rate lines keep coming.
  for (int i = 0; i < 10; ++i, t += 10s) EXPECT_EQ(dog.Observe(t, true, ++reports, 1000), Watchdog::Action::kNone);
  EXPECT_EQ(dog.State(), WatchdogState::kWatching);

  // Silent from here on: the same report count, or new lines of zero.
  const std::chrono::seconds expectedSilence[] = {300s, 360s, 420s, 540s};
  for (int restart = 0; restart < 4; ++restart) {
    auto silentFrom = t;
    Watchdog::Action action = Watchdog::Action::kNone;
    while (action == Watchdog::Action::kNone) {
      t += 10s;
      action = dog.Observe(t, true, restart % 2 ? ++reports : reports, 0);
      ASSERT_LT(t - silentFrom, 2h);
    }
    // The restart comes once the allowed silence is over, not before.
    EXPECT_GE(t - silentFrom, expectedSilence[restart] - 10s);
    EXPECT_LT(t - silentFrom, expectedSilence[restart] + 20s);
    if (restart < 3) {
      EXPECT_EQ(action, Watchdog::Action::kRestart);
      EXPECT_EQ(dog.State(), WatchdogState::kRestarted);
      EXPECT_EQ(dog.Restarts(), restart + 1);
    } else {
      EXPECT_EQ(action, Watchdog::Action::kGiveUp);
      EXPECT_EQ(dog.State(), WatchdogState::kGivenUp);
    }
  }
  EXPECT_EQ(dog.Observe(t + 1h, true, reports, 0), Watchdog::Action::kNone);
  dog.Reset();
  EXPECT_EQ(dog.Restarts(), 0);
  EXPECT_EQ(dog.State(), WatchdogState::kIdle);
}

// A program that prints its rate every half minute is not silent between
// two lines; one that has printed nothing for the quiet time is.
TEST(Watchdog, SilentOnlyAfterTheQuietTime) {
  Watchdog dog({.silence = 300s, .quiet = 60s});
  auto t = Watchdog::Clock::time_point{} + 1h;
  std::uint64_t reports = 0;
  dog.Observe(t, true, reports, 0);
  EXPECT_EQ(dog.State(), WatchdogState::kSilent) << "no rate yet";
  for (int i = 0; i < 16; ++i) {
    if (i % 15 == 0) ++reports;  // a line every 30 s, looked at every 2 s; the last one now
    t += 2s;
    dog.Observe(t, true, reports, 1000);
    if (reports > 0) {
      EXPECT_EQ(dog.State(), WatchdogState::kWatching) << i;
    }
  }
  const auto last = t;
  while (t - last < 59s) {
    t += 2s;
    dog.Observe(t, true, reports, 1000);
    if (t - last < 59s) {
      EXPECT_EQ(dog.State(), WatchdogState::kWatching);
    }
  }
  t = last + 60s;
  dog.Observe(t, true, reports, 1000);
  EXPECT_EQ(dog.State(), WatchdogState::kSilent);
}

TEST(Watchdog, AStoppedProcessIsNotSilentAndRestartsOfARunAddUp) {
  Watchdog dog({.silence = 60s, .firstPause = 60s, .longestPause = 600s, .restartLimit = 3});
  auto t = Watchdog::Clock::time_point{} + 1h;
  // Stopped for long: the failure monitor's business.
  for (int i = 0; i < 20; ++i, t += 10s) EXPECT_EQ(dog.Observe(t, false, 0, 0), Watchdog::Action::kNone);
  EXPECT_EQ(dog.State(), WatchdogState::kIdle);
  // Silence counts from the start, not from the first look.
  EXPECT_EQ(dog.Observe(t, true, 0, 0), Watchdog::Action::kNone);
  EXPECT_EQ(dog.Observe(t + 59s, true, 0, 0), Watchdog::Action::kNone);
  EXPECT_EQ(dog.Observe(t + 61s, true, 0, 0), Watchdog::Action::kRestart);
  // Healthy for a long while in between does not forgive the count.
  t += 2min;
  std::uint64_t reports = 0;
  for (int i = 0; i < 100; ++i, t += 10s) dog.Observe(t, true, ++reports, 500);
  EXPECT_EQ(dog.State(), WatchdogState::kWatching);
  EXPECT_EQ(dog.Restarts(), 1);
}

}  // namespace
}  // namespace telemetry
