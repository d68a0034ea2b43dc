// Whole coins to smallest units, from any double and from the decimal a pool
// wrote: never above the exact product by a unit, never negative, and larger
// amounts never give fewer units.

#include <cmath>
#include <cstring>

#include "fuzz_support.h"
#include "pools/pool.h"

namespace {

void check(double coins) {
  const std::uint64_t units = pools::ConvertPayout(coins);
  if (!(coins > 0) && units != 0) fuzz::Fail("units from nothing");
  if (std::isfinite(coins) && coins > 0 && coins < 1e11 && static_cast<double>(units) > coins * 1e8 + 1) {
    fuzz::Fail("more units than coins");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 2 * sizeof(double)) {
    double a, b;
    std::memcpy(&a, data, sizeof a);
    std::memcpy(&b, data + sizeof a, sizeof b);
    check(a);
    check(b);
    if (a <= b && pools::ConvertPayout(a) > pools::ConvertPayout(b)) fuzz::Fail("not monotonic");
  }
  const std::string text(fuzz::Text(data, size));
  check(std::strtod(text.c_str(), nullptr));
  return 0;
}
