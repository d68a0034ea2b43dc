#pragma once

// The mining phase as every view shows it, and the one rule of which phase
// may follow which. The phase's text ("idle", "checking", ...) is made here
// alone.

#include <optional>
#include <string_view>

namespace telemetry {

enum class Phase {
  kIdle,      // no check, no start and no run
  kChecking,  // the checks run
  kStarting,  // the miners are being started
  kMining,    // a mining run is active
  kFailed,    // the last check or start failed; its reason is kept beside
};

// "idle", "checking", "starting", "mining" or "failed".
const char* PhaseName(Phase phase);
std::optional<Phase> PhaseNamed(std::string_view name);
// Every phase, in the order above.
inline constexpr Phase kPhases[] = {Phase::kIdle, Phase::kChecking, Phase::kStarting, Phase::kMining,
                                    Phase::kFailed};

// The phase after `from` when `to` is asked for, or nullopt when that change
// is refused (a run is mining only once it has started; only a check or a
// start fails). A change to the same phase is allowed and changes nothing.
std::optional<Phase> NextPhase(Phase from, Phase to);

}  // namespace telemetry
