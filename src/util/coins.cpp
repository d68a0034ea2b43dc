#include "util/coins.h"

namespace util {

std::optional<std::uint64_t> AddCoins(std::uint64_t a, std::uint64_t b) {
  if (!MoneyRange(a) || !MoneyRange(b) || a + b > kMaxMoney) return std::nullopt;
  return a + b;
}

std::string FormatCoins(std::uint64_t smallestUnits) {
  std::string fraction = std::to_string(smallestUnits % kCoin);
  fraction.insert(0, 8 - fraction.size(), '0');
  return std::to_string(smallestUnits / kCoin) + "." + fraction;
}

}  // namespace util
