/*
 * Checks how the backend reads stored integers that carry signs: it writes a settings file by
 * hand, opens a backend on it and asks for the values. The file and APPDATA must be in place
 * before NewBackend runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/backend.h"
#include "kvstore/store.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

class StoredIntegerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = fs::temp_directory_path() / ("hrm-review-" + std::to_string(getpid()));
    fs::remove_all(appdata_);
    fs::create_directories(appdata_ / "tessle-hrm");
    setenv("APPDATA", appdata_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(appdata_); }
  fs::path appdata_;
};

TEST_F(StoredIntegerTest, TakesOneSignAtMost) {
  {
    std::ofstream out(appdata_ / "tessle-hrm" / "settings.db", std::ios::binary);
    for (auto [k, v] : {std::pair{"plus", "+5"}, {"minus", "-5"}, {"plusminus", "+-5"}, {"plusplus", "++5"},
                        {"sign", "+"}}) {
      // The records are written directly because the integer setter takes a number and so could
      // not store a text such as "++5".
      out << kvstore::EncodeRecord({"set", k, v});
    }
  }
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  struct Case {
    const char* key;
    std::int64_t want;
  };
  // One sign is part of the number; "+-5" is no number and reads as 0, not -5.
  for (auto [key, want] : {Case{"plus", 5}, Case{"minus", -5}, Case{"plusminus", 0}, Case{"plusplus", 0},
                           Case{"sign", 0}}) {
    EXPECT_EQ((*b)->getIntSetting(key), want) << key;
  }
}

}  // namespace
}  // namespace backend
