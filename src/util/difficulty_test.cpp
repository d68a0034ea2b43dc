/*
 * Feeds literal JSON replies to DecodeInfo and DifficultyOfInfo and contrasts the two: misfit
 * heights that make the first fail leave the second's answer intact. GetDifficulty is exercised
 * only on paths that end in zero, so nothing here needs a running server. Each table row carries
 * its reply text, which is also printed when an expectation on it fails.
 */
#include "util/difficulty.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/http.h"

namespace util {
namespace {

TEST(DifficultyTest, InfoDecodingIsStrict) {
  struct Case {
    const char* body;
    bool ok;
    double difficulty;
  };
  // The number 9223372036854775808 is 2^63, one more than int64 holds: the parser stores it as
  // unsigned and the range check refuses it. A height of 1.5 fails because it is no integer, while
  // 7 is accepted as a difficulty.
  const Case cases[] = {
      {R"({"difficulty": 1234.5, "tipHeight": 10, "backendTipHeight": 9})", true, 1234.5},
      {R"({"difficulty": 7, "extra": [1, 2]})", true, 7},
      {R"({"tipHeight": -3})", true, 0},
      {R"({"difficulty": "1234.5"})", false, 0},
      {R"({"difficulty": 5, "tipHeight": 1.5})", false, 0},
      {R"({"difficulty": 5, "backendTipHeight": 9223372036854775808})", false, 0},
      {R"([1234.5])", false, 0},
  };
  for (const auto& c : cases) {
    auto info = DecodeInfo(nlohmann::json::parse(c.body));
    EXPECT_EQ(info.has_value(), c.ok) << c.body;
    if (info) {
      EXPECT_EQ(info->Difficulty, c.difficulty) << c.body;
    }
  }
  // Values nested too deeply to write out are refused like any other
  // misfit, without being written into the error.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // The deep value stands once as the whole reply, once as the difficulty and once as a height, so
  // each of the three error messages is built from it.
  for (const std::string& body : {deep, R"({"difficulty": )" + deep + "}", R"({"tipHeight": )" + deep + "}"}) {
    auto info = DecodeInfo(nlohmann::json::parse(body));
    ASSERT_FALSE(info);
    EXPECT_LT(info.error().text.size(), 200u);
  }

  auto heights = DecodeInfo(nlohmann::json::parse(R"({"tipHeight": -3, "backendTipHeight": 42})"));
  ASSERT_TRUE(heights);
  EXPECT_EQ(heights->TipHeight, -3);
  EXPECT_EQ(heights->BackendTipHeight, 42);
}

TEST(DifficultyTest, TheDifficultyIsUsedWhateverTheHeightsHold) {
  struct Case {
    const char* body;
    double difficulty;
  };
  const Case cases[] = {
      {R"({"difficulty": 1234.5, "tipHeight": 10, "backendTipHeight": 9})", 1234.5},
      {R"({"difficulty": 1234.5})", 1234.5},
      {R"({"difficulty": 1234.5, "tipHeight": null, "backendTipHeight": "unknown"})", 1234.5},
      {R"({"difficulty": 1234.5, "tipHeight": 1.5})", 1234.5},
      {R"({"difficulty": 1234.5, "backendTipHeight": 9223372036854775808})", 1234.5},
      {R"({"difficulty": "1234.5", "tipHeight": 10})", 0},
      {R"({"tipHeight": 10})", 0},
      {R"([1234.5])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DifficultyOfInfo(nlohmann::json::parse(c.body)), c.difficulty) << c.body;
}

TEST(DifficultyTest, NoBackendOrAFailedRequestGivesZero) {
  // The empty URL returns before any request is made.
  EXPECT_EQ(GetDifficulty(""), 0);
  SetJsonTimeLimitForTest(std::chrono::seconds(5));
  EXPECT_EQ(GetDifficulty("http://127.0.0.1:1/"), 0);  // nothing listens there
}

}  // namespace
}  // namespace util
