#pragma once

// The temperature guard's rule for one adapter: its miners stop at the limit
// and start again only once it has cooled to the resume temperature.

#include <optional>
#include <string>

#include "telemetry/snapshot.h"

namespace telemetry {

// The limits a user may choose: a limit the adapters reach only when
// something is wrong, and a resume temperature far enough below it that a
// miner is not started and stopped again every few seconds.
constexpr int kGuardLowestLimit = 50;
constexpr int kGuardHighestLimit = 100;
constexpr int kGuardSmallestGap = 5;
constexpr int kGuardLowestResume = 30;

// nullopt when the settings are usable, else the message key saying why.
std::optional<std::string> CheckGuardSettings(const GuardSettings& settings);

// The state after a reading. Without a reading a tripped adapter stays held:
// it is not started again blind.
GuardState NextGuardState(GuardState current, const GuardSettings& settings, std::optional<double> temperatureC);

}  // namespace telemetry
