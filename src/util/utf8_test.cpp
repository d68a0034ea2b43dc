#include "util/utf8.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEveryOtherByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"GeForce RTX 3070", "GeForce RTX 3070"},
      {"Radeon \xE2\x84\xA2 25 \xC2\xB0" "C \xF0\x9F\x94\xA5", "Radeon \xE2\x84\xA2 25 \xC2\xB0" "C \xF0\x9F\x94\xA5"},
      {"\xC9" "dition", r + "dition"},                  // Latin-1
      {"a\xFF\xFE" "b", "a" + r + r + "b"},
      {"\xC0\xAF", r + r},                              // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                      // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},              // past U+10FFFF
      {"\xE2\x84", r + r},                              // cut short at the end
      {"\xE2\x84" "x", r + r + "x"},                    // cut short in the middle
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util
