/*
 * Checks a guard's two temperatures and steps its state with hysteresis; nothing is kept here, so
 * the caller passes the last state back in.
 */
#include "telemetry/guard.h"

namespace telemetry {

std::optional<std::string> CheckGuardSettings(const GuardSettings& s) {
  if (s.limitC < kGuardLowestLimit || s.limitC > kGuardHighestLimit) return "rig.guard_limit_range";
  if (s.resumeC < kGuardLowestResume || s.resumeC > s.limitC - kGuardSmallestGap) return "rig.guard_resume_range";
  return std::nullopt;
}

GuardState NextGuardState(GuardState current, const GuardSettings& settings, std::optional<double> temperatureC) {
  if (!settings.enabled) return GuardState::kOff;
  if (!temperatureC) return current == GuardState::kTripped ? GuardState::kTripped : GuardState::kNoReading;
  if (*temperatureC >= settings.limitC) return GuardState::kTripped;
  // Between the two temperatures the last state decides: with 80 and 70, a reading of 75 holds a
  // tripped adapter but leaves a watching one alone.
  if (current == GuardState::kTripped && *temperatureC > settings.resumeC) return GuardState::kTripped;
  return GuardState::kWatching;
}

}  // namespace telemetry
