#pragma once

// Amounts of the currency: 64-bit counts of its smallest unit, 10^8 to the
// coin. They are summed and written in integers only; a double cannot hold
// every amount a wallet may have, so a float never stands for money.

#include <cstdint>
#include <optional>
#include <string>

namespace util {

inline constexpr std::uint64_t kCoin = 100'000'000;
// The most a wallet can ever hold: the whole money supply of the currency
// family's usual range, 21 million coins. An amount above it is not an
// amount but a fault of whoever reported it.
inline constexpr std::uint64_t kMaxMoney = 21'000'000 * kCoin;

inline bool MoneyRange(std::uint64_t smallestUnits) { return smallestUnits <= kMaxMoney; }

// a + b when both and the sum are within the money range, else nothing.
std::optional<std::uint64_t> AddCoins(std::uint64_t a, std::uint64_t b);

// The amount in coins with eight decimals: 150000000 is "1.50000000".
std::string FormatCoins(std::uint64_t smallestUnits);

}  // namespace util
