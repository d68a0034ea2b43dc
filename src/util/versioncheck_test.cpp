#include "util/versioncheck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace util {
namespace {

TEST(VersionStringToNumeric, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2.1", 201'000'000},
      {"2.1-beta2-7f826b5", 200'999'103},
      {"2.1-beta2", 200'999'103},
      {"2.1-alpha1", 200'999'002},
      {"2.1.3", 201'030'000},
      {"2.1-rc1", 201'000'000},  // neither alpha nor beta, and not a number
      {"v2.1", 1'000'000},       // a leading letter makes the component 0
      {"v2.2", 2'000'000},
      {"2.2-beta1", 201'999'102},
      {"2.1-beta", 200'999'101},
      {"2.1-alpha", 200'999'001},
      {"2.1-alphabeta3", 201'000'000 - 999 - 899 + 3},
      {"2.1-betabeta", 201'000'000 - 899},  // every "beta" goes, subtracted once
      {"2.1-7", 201'000'007},               // a plain number counts as it is
      {"2.1--5", 201'000'000},              // the suffix is cut at its own "-": empty
      {"2.1-+4", 201'000'004},
      {"1.2.3.4.5", 102'030'405},
      {"1.2.3.4.5.6.7", 102'030'405},  // components past the fifth weigh nothing
      {"2..1", 200'010'000},
      {"2.x.1", 200'010'000},
      {"-2.1", 0},  // the base is empty, the suffix "2.1" is no number
      {"", 0},
      {"2.99999999999999999999", 200'000'000},  // out of range is not a number
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(VersionStringToNumeric(version), expected) << version;
  }
}

TEST(DecodeReleases, MembersAndTypes) {
  auto feed = nlohmann::json::parse(R"([
    {"html_url": "https://example.test/r/2.2", "tag_name": "2.2", "body": "notes", "draft": true,
     "prerelease": false, "id": 7, "assets": []},
    {"tag_name": "2.1", "body": null}
  ])");
  auto releases = DecodeReleases(feed);
  ASSERT_TRUE(releases);
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].URL, "https://example.test/r/2.2");
  EXPECT_EQ((*releases)[0].Tag, "2.2");
  EXPECT_EQ((*releases)[0].Body, "notes");
  EXPECT_TRUE((*releases)[0].Draft);
  EXPECT_EQ((*releases)[1].Tag, "2.1");
  EXPECT_FALSE((*releases)[1].Draft);

  for (const char* bad : {R"({"tag_name": "2.1"})", R"([{"tag_name": 2.1}])", R"([{"draft": "false"}])", R"([3])",
                          R"("releases")"}) {
    EXPECT_FALSE(DecodeReleases(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace util
