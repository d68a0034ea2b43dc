#pragma once

// The release feed of the project's repository and the version scheme that
// orders "alpha" and "beta" suffixes before the final release.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.h"
#include "util/result.h"

namespace util {

// One release as the feed describes it.
struct GithubRelease {
  std::string URL;          // "html_url": the page the user downloads it from
  std::string Tag;          // "tag_name": compared as a version
  std::string Body;         // "body": release notes
  bool Draft = false;       // "draft"
  bool Prerelease = false;  // "prerelease": not consulted
};

// Decodes the feed: an array of release objects. A member of another type
// than expected rejects the whole feed; unknown members are ignored.
Result<std::vector<GithubRelease>> DecodeReleases(const nlohmann::json& feed);

// Fetches and decodes the feed at `url` and makes it the release list; on any
// failure the list becomes empty. Blocks for up to the JSON time limit.
void LoadReleaseFeed(const std::string& url);

// The start-up step: loads the release feed (endpoint "release_feed") on a
// thread of its own so the start does not wait for it. Until it has arrived
// the program behaves as if the feed could not be fetched.
void StartReleaseFeed();
void StartReleaseFeed(std::string url);

// Whether the list has been filled (or found unavailable) since the start.
bool ReleaseFeedArrived();

// The first release of the list that is not a draft; pre-releases count.
// An all-empty release and "No release found" when there is none.
Result<GithubRelease> GetLatestRelease();

std::int64_t VersionStringToNumeric(std::string_view version);

// Whether the newest release's tag is a higher version than `running`.
bool UpdateAvailable(std::string_view running);
// With the program's own version.
bool UpdateAvailable();

// Tag, notes and page address of the newest release; three empty texts when
// there is none.
std::array<std::string, 3> VersionDetails();

// Opens the release page in the user's browser.
void OpenDownloadUrl(const std::string& address);

inline constexpr std::chrono::seconds kUpdatePeriod{15};

// Every `period`, or whenever false arrives on `stop`, reports UpdateAvailable()
// through `emit`; returns on true or when `stop` is closed.
void UpdateLoop(const std::function<void(bool)>& emit, Channel& stop,
                std::chrono::milliseconds period = kUpdatePeriod);

}  // namespace util
