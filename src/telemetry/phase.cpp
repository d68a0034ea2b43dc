#include "telemetry/phase.h"

namespace telemetry {

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kIdle: return "idle";
    case Phase::kChecking: return "checking";
    case Phase::kStarting: return "starting";
    case Phase::kMining: return "mining";
    case Phase::kFailed: return "failed";
  }
  return "idle";
}

std::optional<Phase> PhaseNamed(std::string_view name) {
  for (Phase p : kPhases) {
    if (name == PhaseName(p)) return p;
  }
  return std::nullopt;
}

std::optional<Phase> NextPhase(Phase from, Phase to) {
  if (from == to) return to;
  switch (to) {
    // A stop ends whatever goes on; a check may begin at any time (it ends
    // a run first), and so may a start (the page's own start after a check).
    case Phase::kIdle:
    case Phase::kChecking:
    case Phase::kStarting:
      return to;
    // Mining only once the miners have started.
    case Phase::kMining:
      if (from == Phase::kStarting) return to;
      return std::nullopt;
    // Only a check or a start can fail.
    case Phase::kFailed:
      if (from == Phase::kChecking || from == Phase::kStarting) return to;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace telemetry
