// The hash-rate history in a data folder below a user folder whose name no
// Windows code page spells. Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include <chrono>

#include "platform/test_support.h"
#include "telemetry/history.h"

namespace telemetry {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, TheHistoryIsKeptAndADamagedOneSetAside) {
  NonAsciiDataFolder data;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  {
    History history(data.Path("rig-history.json"));
    history.Load(now);
    auto added = history.Add(HistoryPoint{seconds, 1000, {600, 400}}, {"GPU 0", "GPU 1"});
    ASSERT_TRUE(added) << added.error().text;
  }
  History kept(data.Path("rig-history.json"));
  kept.Load(now);
  EXPECT_EQ(kept.Size(), 1u);

  data.Write("rig-history.json", "not a history");
  History damaged(data.Path("rig-history.json"));
  damaged.Load(now);
  EXPECT_EQ(damaged.Size(), 0u);
  EXPECT_EQ(data.Read("rig-history.json.damaged"), "not a history");
}

}  // namespace
}  // namespace telemetry
