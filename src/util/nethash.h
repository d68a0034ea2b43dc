#pragma once

#include <cstdint>
#include <string>

namespace util {

// The network's hash rate in hashes per second, derived from the difficulty
// that the wallet backend at `backendUrl` reports: difficulty × 2^48 ÷
// (65,535 × 150). 0 when the difficulty cannot be fetched.
std::uint64_t GetNetHash(const std::string& backendUrl);

// The rate for a given difficulty.
std::uint64_t NetHashFromDifficulty(double difficulty);

}  // namespace util
