#pragma once

// The network difficulty as the wallet backend server reports it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/result.h"

namespace util {

// The backend's "info" document.
struct getInfoResponse {
  double Difficulty = 0;             // "difficulty"
  std::int64_t TipHeight = 0;        // "tipHeight"
  std::int64_t BackendTipHeight = 0;  // "backendTipHeight"
};

// Strict: a member of another type, or a fraction where an integer is
// expected, fails; unknown members are ignored, missing ones stay zero.
Result<getInfoResponse> DecodeInfo(const nlohmann::json& reply);

// The difficulty of an "info" reply whatever its heights hold; 0 when the
// reply has no numeric difficulty.
double DifficultyOfInfo(const nlohmann::json& reply);

// GET backendUrl + "info" and its difficulty. Failures are not reported: no
// backend (empty URL), an unreachable one or an unexpected reply all give 0.
// Callers pass HRMBackend of the active network.
double GetDifficulty(const std::string& backendUrl);

}  // namespace util
