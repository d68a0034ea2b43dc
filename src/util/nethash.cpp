/*
 * Turns the backend's reported difficulty into a whole number of hashes per second, held within 64
 * bits.
 */
#include "util/nethash.h"

#include <cmath>

#include "logging/log.h"
#include "util/difficulty.h"

namespace util {

std::uint64_t NetHashFromDifficulty(double difficulty) {
  // Difficulty 1 gives 28633552 once the fraction is dropped.
  double rate = difficulty * 281474976710656.0 / 9830250.0;
  // Written as a negation so that NaN gives 0 too.
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::trunc(rate));
}

std::uint64_t GetNetHash(const std::string& backendUrl) {
  std::uint64_t rate = NetHashFromDifficulty(GetDifficulty(backendUrl));
  logging::Debugf("Nethash: %d", rate);
  return rate;
}

}  // namespace util
