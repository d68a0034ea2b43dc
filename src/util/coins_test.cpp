#include "util/coins.h"

#include <gtest/gtest.h>

#include <limits>

namespace util {
namespace {

TEST(FormatCoins, EveryDigitExact) {
  struct Case {
    std::uint64_t amount;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {546, "0.00000546"},
      {150000000, "1.50000000"},
      {200000000, "2.00000000"},
      {kMaxMoney, "21000000.00000000"},
      {kMaxMoney - 1, "20999999.99999999"},
      // Beyond what a double holds to the unit: no rounding.
      {9007199254740993ULL, "90071992.54740993"},
      {std::numeric_limits<std::uint64_t>::max(), "184467440737.09551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCoins(c.amount), c.text) << c.amount;
}

TEST(AddCoins, WithinTheMoneyRangeOnly) {
  EXPECT_EQ(AddCoins(1, 2), 3u);
  EXPECT_EQ(AddCoins(kMaxMoney - 5, 5), kMaxMoney);
  EXPECT_EQ(AddCoins(kMaxMoney - 5, 6), std::nullopt);
  EXPECT_EQ(AddCoins(kMaxMoney + 1, 0), std::nullopt);
  EXPECT_EQ(AddCoins(std::numeric_limits<std::uint64_t>::max(), 1), std::nullopt);
}

}  // namespace
}  // namespace util
