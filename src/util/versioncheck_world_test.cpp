/*
 * Runs the release feed code over HTTP against a local test server, whose /control/releases paths
 * change what the feed serves. Each test publishes releases, loads the feed directly or through
 * the background start, and reads the outcome through UpdateAvailable, VersionDetails or the
 * update loop. The release list is process-wide and the fixture does not clear it, so a test has
 * to load before it checks anything.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "platform/test_support.h"
#include "util/channel.h"
#include "util/endpoints.h"
#include "util/util.h"
#include "util/versioncheck.h"
#include "world.h"

namespace util {
namespace {

namespace fs = std::filesystem;

class ReleaseFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = platform::testing::MakeTempDir("hrm-releases-");
    ASSERT_FALSE(home_.empty());
    // Set before DataDirectory() is called below, so that the lookup already sees the temporary
    // directory.
    platform::testing::SetEnv("APPDATA", home_.string());
    // The program's client keeps connections open; the world should not wait
    // long for them when it stops.
    world_.Server().set_keep_alive_timeout(1);
    world_.Start();
    world_.WriteEndpointsFile(DataDirectory());
    // Endpoints are read again after the file is written, because feedUrl() takes the feed's
    // address from them.
    ReloadEndpointsForTest();
    control_ = std::make_unique<httplib::Client>(world_.Host(), world_.Port());
  }
  void TearDown() override {
    // A test that stops early may leave the feed on hold, so the hold is lifted before the server
    // is stopped.
    control_->Post("/control/releases/hold?on=0");
    world_.Stop();
    fs::remove_all(home_);
  }

  // A failed ASSERT in here leaves only this helper; the calling test carries on.
  void publish(const nlohmann::json& release) {
    auto res = control_->Post("/control/releases/publish", release.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  std::string feedUrl() { return Endpoint(endpoint::kReleaseFeed); }

  fs::path home_;
  world::World world_;
  std::unique_ptr<httplib::Client> control_;
};

TEST_F(ReleaseFeed, NewestPublishedReleaseAgainstTheRunningVersion) {
  struct Case {
    const char* label;
    std::vector<nlohmann::json> published;  // in publishing order, the last is newest
    bool update;
    const char* tag;
  };
  // The running version is 2.1-beta2, or 200999103. Against it "2.1" is 201000000 and "2.2-beta1"
  // is 201999102, both higher, while "2.1-alpha3" is 200999004 and "v2.2" only 2000000.
  const Case cases[] = {
      {"the running beta is the newest", {}, false, "2.1-beta2"},
      {"final 2.1", {{{"tag_name", "2.1"}}}, true, "2.1"},
      {"a newer draft is skipped", {{{"tag_name", "2.3"}, {"draft", true}}}, false, "2.1-beta2"},
      {"a draft above a release", {{{"tag_name", "2.1"}}, {{"tag_name", "2.3"}, {"draft", true}}}, true, "2.1"},
      {"a pre-release counts", {{{"tag_name", "2.2-beta1"}, {"prerelease", true}}}, true, "2.2-beta1"},
      {"an older alpha", {{{"tag_name", "2.1-alpha3"}}}, false, "2.1-alpha3"},
      {"a leading v reads as 0", {{{"tag_name", "v2.2"}}}, false, "v2.2"},
  };
  for (const auto& c : cases) {
    // Each case starts from the server's initial feed, which already offers 2.1-beta2, as the
    // first row shows by publishing nothing.
    ASSERT_TRUE(control_->Post("/control/releases/reset"));
    for (const auto& r : c.published) publish(r);
    // Returns only once the list has been replaced, so the checks need no waiting.
    LoadReleaseFeed(feedUrl());
    EXPECT_EQ(UpdateAvailable(), c.update) << c.label;
    // The tag shows which release was chosen, which the yes or no above cannot: a skipped draft
    // must leave the one beneath it.
    EXPECT_EQ(VersionDetails()[0], c.tag) << c.label;
  }
}

TEST_F(ReleaseFeed, DetailsOfTheNewestRelease) {
  publish({{"tag_name", "2.2"}, {"body", "Faster checks.\n\nFixes."}, {"html_url", world_.BaseUrl() + "/r/2.2"}});
  LoadReleaseFeed(feedUrl());
  auto details = VersionDetails();
  EXPECT_EQ(details[0], "2.2");
  EXPECT_EQ(details[1], "Faster checks.\n\nFixes.");
  EXPECT_EQ(details[2], world_.BaseUrl() + "/r/2.2");
  auto latest = GetLatestRelease();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Tag, "2.2");
}

TEST_F(ReleaseFeed, UnusableFeedMeansNoUpdate) {
  // These fail at different stages: the first two are not JSON, the third is no array, the fourth
  // has a tag of the wrong type, and the last decodes but holds nothing except a draft.
  const char* feeds[] = {"", "not json", R"({"message": "API rate limit exceeded"})", R"([{"tag_name": 3}])",
                         R"([{"tag_name": "2.2", "draft": true}])"};
  for (const char* feed : feeds) {
    // Every round first loads a good release, so the later false proves that the bad feed emptied
    // the list and not that it was empty all along.
    publish({{"tag_name", "2.2"}});
    LoadReleaseFeed(feedUrl());
    ASSERT_TRUE(UpdateAvailable());
    control_->Post("/control/releases/feed", feed, "application/json");
    LoadReleaseFeed(feedUrl());
    EXPECT_FALSE(UpdateAvailable()) << feed;
    EXPECT_EQ(VersionDetails(), (std::array<std::string, 3>{})) << feed;
    auto latest = GetLatestRelease();
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().text, "No release found");
    control_->Post("/control/releases/reset");
  }
  // Under wine the Windows build's client sees a refused loopback connection
  // only when its 60 s limit runs out.
  if (std::string(platform::SystemName()) == "windows") GTEST_SKIP() << "a refused connection under wine";
  // Nothing listens on a port that is bound and never listened on.
  httplib::Server taken;
  const int closedPort = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(closedPort, 0);
  publish({{"tag_name", "2.2"}});
  LoadReleaseFeed(feedUrl());
  ASSERT_TRUE(UpdateAvailable());
  LoadReleaseFeed("http://127.0.0.1:" + std::to_string(closedPort) + "/releases");
  EXPECT_FALSE(UpdateAvailable());
}

// The start does not wait for the feed: until it arrives there is no update,
// and the loop's next report has the real answer.
TEST_F(ReleaseFeed, BackgroundFetchAndTheUpdateLoop) {
  publish({{"tag_name", "2.2"}});
  // The hold must be in place before the fetch starts; otherwise the release could arrive before
  // the checks that expect none.
  control_->Post("/control/releases/hold?on=1");
  StartReleaseFeed();
  EXPECT_FALSE(UpdateAvailable());
  EXPECT_EQ(VersionDetails(), (std::array<std::string, 3>{}));

  Channel stop;
  std::mutex mu;
  std::vector<bool> reports;
  // With a period of one hour the timer plays no part, so the number of reports depends only on
  // what is sent on the channel.
  std::thread loop([&] {
    UpdateLoop(
        [&](bool available) {
          std::lock_guard<std::mutex> lock(mu);
          reports.push_back(available);
        },
        stop, std::chrono::hours(1));
  });
  // A false on the channel asks for a report now.
  ASSERT_TRUE(stop.Send(false));
  control_->Post("/control/releases/hold?on=0");
  // Waits at most 3000 times 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !ReleaseFeedArrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ReleaseFeedArrived());
  ASSERT_TRUE(stop.Send(false));
  // True ends the loop after the second report, which makes the count of two exact.
  ASSERT_TRUE(stop.Send(true));
  // Once the thread is joined, the reports can be read without the mutex.
  loop.join();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0]);
  EXPECT_TRUE(reports[1]);
}

TEST_F(ReleaseFeed, UpdateLoopReportsEveryPeriodAndEndsOnClose) {
  publish({{"tag_name", "2.2"}});
  LoadReleaseFeed(feedUrl());
  Channel stop;
  std::atomic<int> reports{0};
  std::thread loop([&] {
    // One counter carries both answers: true adds 1 and false adds 1000, so two true reports and
    // one false would give 1002.
    UpdateLoop([&](bool available) { reports += available ? 1 : 1000; }, stop, std::chrono::milliseconds(1));
  });
  while (reports.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closing ends the loop without any value being sent.
  stop.Close();
  loop.join();
  EXPECT_EQ(reports.load() % 1000, reports.load());  // every report said true
}

}  // namespace
}  // namespace util
