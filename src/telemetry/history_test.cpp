/*
 * Runs History against real files in a temporary folder that each test gets afresh. A restart is
 * played by a second History on the same path, and time is passed in from a fixed instant, so
 * results do not depend on the system clock. The tests cover the one-day window, damaged files and
 * points out of time order.
 */
#include "telemetry/history.h"
#include "platform/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("hrm-history-");
    path_ = (dir_ / "rig-history.json").string();
  }
  void TearDown() override {
    // A failed clean-up is ignored rather than thrown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // Load reads it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::int64_t secs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  fs::path dir_;
  std::string path_;
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 20000 * 24h;
};

TEST_F(HistoryFile, SurvivesARestartAndKeepsOneDay) {
  {
    History h(path_);
    h.Load(now_);
    EXPECT_EQ(h.Size(), 0u);
    // 25 hours of points, one a minute: the oldest hour leaves.
    for (int m = 25 * 60; m >= 1; --m) {
      // The total carries the minute, which lets the newest point be recognised below by its 1001.
      ASSERT_TRUE(h.Add({secs(now_ - m * 1min), 1000u + static_cast<unsigned>(m), {400, 600}}, {"RX 580", "RTX 3070"}));
    }
    // The last point is at minute 1 before now, so the one at 1441 is exactly a day older and
    // leaves; 1 to 1440 remain.
    EXPECT_EQ(h.Size(), 24u * 60);
  }
  History again(path_);
  again.Load(now_);
  EXPECT_EQ(again.Size(), 24u * 60);
  auto doc = again.ToJson();
  EXPECT_EQ(doc["names"], nlohmann::json({"RX 580", "RTX 3070"}));
  EXPECT_EQ(doc["points"].back(), nlohmann::json({secs(now_ - 1min), 1001, {400, 600}}));
  // A day later the file's points are all too old.
  History later(path_);
  // The newest point is now 25 hours and a minute old, past the 24-hour window.
  later.Load(now_ + 25h);
  EXPECT_EQ(later.Size(), 0u);
}

TEST_F(HistoryFile, ADamagedFileIsSetAsideNotFatal) {
  const char* damaged[] = {
      "{\"names\": [\"a\"], \"points\": [[1, 2, [3]]",  // cut off
      "[]",
      "{\"names\": [1], \"points\": []}",
      "{\"names\": [], \"points\": [[1, -2, []]]}",
      "{\"names\": [], \"points\": [[\"x\", 2, []]]}",
      "\x00\x01garbage",
  };
  for (const char* text : damaged) {
    write(text);
    History h(path_);
    h.Load(now_);
    EXPECT_EQ(h.Size(), 0u) << text;
    EXPECT_FALSE(fs::exists(path_)) << text;
    // Each round's file replaces the one set aside in the round before.
    EXPECT_EQ(read(path_ + ".damaged"), text);
    ASSERT_TRUE(h.Add({secs(now_), 5, {5}}, {"a"}));
    EXPECT_TRUE(fs::exists(path_));
  }
}

TEST_F(HistoryFile, PointsFromTheFutureOrOutOfOrderAreDropped) {
  const auto t = secs(now_);
  // The second point lies before the first and the fourth an hour ahead; the third is still later
  // than the first, so it stays.
  write(nlohmann::json({{"names", {"a"}},
                        {"points", {{t - 120, 1, {1}}, {t - 180, 2, {2}}, {t - 60, 3, {3}}, {t + 3600, 4, {4}}}}})
            .dump());
  History h(path_);
  h.Load(now_);
  EXPECT_EQ(h.ToJson()["points"], nlohmann::json({{t - 120, 1, {1}}, {t - 60, 3, {3}}}));
  // A clock set back: the later points give way to the new one.
  ASSERT_TRUE(h.Add({t - 90, 9, {9}}, {"a"}));
  // The new point at t - 90 pushes out the one at t - 60 but not the earlier one at t - 120.
  EXPECT_EQ(h.ToJson()["points"], nlohmann::json({{t - 120, 1, {1}}, {t - 90, 9, {9}}}));
}

}  // namespace
}  // namespace telemetry
