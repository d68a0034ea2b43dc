/*
 * Keeps the decoded release feed in one process-wide list and answers from it whether a newer
 * version exists. LoadReleaseFeed fetches, decodes and publishes; StartReleaseFeed empties the
 * list first and then does the same on a detached thread. Readers copy a shared pointer to an
 * immutable vector under the mutex and go on without the lock, so a new list can be swapped in at
 * any moment. Versions are compared as the integers VersionStringToNumeric makes of them, and
 * UpdateLoop repeats that comparison on a timer or on request.
 */
#include "util/versioncheck.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/channel.h"
#include "util/endpoints.h"
#include "util/http.h"
#include "util/util.h"

namespace util {
namespace {

struct ReleaseList {
  std::mutex mu;
  // Starts as an empty vector and is only replaced by another vector, so readers dereference it
  // without a null check.
  std::shared_ptr<const std::vector<GithubRelease>> releases =
      std::make_shared<const std::vector<GithubRelease>>();  // guarded by mu
  bool arrived = false;                                     // guarded by mu
};

// Never destroyed: the feed's thread may still finish while the process exits.
ReleaseList& releaseList() {
  static ReleaseList* list = new ReleaseList();
  return *list;
}

std::shared_ptr<const std::vector<GithubRelease>> currentReleases() {
  auto& list = releaseList();
  std::lock_guard<std::mutex> lock(list.mu);
  return list.releases;
}

void publish(std::vector<GithubRelease> releases) {
  auto& list = releaseList();
  // Allocated before the lock is taken; under the mutex the new pointer only has to be moved in.
  auto fresh = std::make_shared<const std::vector<GithubRelease>>(std::move(releases));
  std::lock_guard<std::mutex> lock(list.mu);
  list.releases = std::move(fresh);
  list.arrived = true;
}

// A JSON null leaves the field as it was, like an absent member.
template <typename T>
bool readMember(const nlohmann::json& object, const char* name, T& field) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  field = it->template get<T>();
  return true;
}

// The whole text as a signed decimal integer, or 0 when it is not one.
std::int64_t atoiOrZero(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so the product cannot wrap. For a positive number,
    // 922337203685477580 followed by 7 just passes, while a following 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return 0;  // out of range is not a number either
    magnitude = magnitude * 10 + digit;
  }
  // Negated while unsigned, because the magnitude 2^63 has no positive signed counterpart.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

bool removeAll(std::string& text, std::string_view word) {
  bool found = false;
  // The search resumes where the word was cut out, so a word formed by the join stays: "bebetata"
  // becomes "beta".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
    found = true;
  }
  return found;
}

}  // namespace

Result<std::vector<GithubRelease>> DecodeReleases(const nlohmann::json& feed) {
  if (!feed.is_array()) return Fail("the release feed is not an array");
  std::vector<GithubRelease> releases;
  for (const auto& item : feed) {
    if (!item.is_object()) return Fail("a release is not an object");
    GithubRelease r;
    if (!readMember(item, "html_url", r.URL) || !readMember(item, "tag_name", r.Tag) ||
        !readMember(item, "body", r.Body) || !readMember(item, "draft", r.Draft) ||
        !readMember(item, "prerelease", r.Prerelease)) {
      return Fail("a release member has the wrong type");
    }
    releases.push_back(std::move(r));
  }
  return releases;
}

void LoadReleaseFeed(const std::string& url) {
  std::vector<GithubRelease> releases;
  // A failed fetch and a failed decode both fall through with the empty vector, which is still
  // published and so counts as arrived.
  if (auto feed = GetJson(url)) {
    if (auto decoded = DecodeReleases(*feed)) releases = std::move(*decoded);
  }
  publish(std::move(releases));
}

void StartReleaseFeed() { StartReleaseFeed(Endpoint(endpoint::kReleaseFeed)); }

void StartReleaseFeed(std::string url) {
  {
    auto& list = releaseList();
    // The reset must come before the thread starts, or it could wipe out a list that a quick fetch
    // had already published.
    std::lock_guard<std::mutex> lock(list.mu);
    list.releases = std::make_shared<const std::vector<GithubRelease>>();
    list.arrived = false;
  }
  std::thread([url = std::move(url)] { LoadReleaseFeed(url); }).detach();
}

bool ReleaseFeedArrived() {
  auto& list = releaseList();
  std::lock_guard<std::mutex> lock(list.mu);
  return list.arrived;
}

Result<GithubRelease> GetLatestRelease() {
  // This copy keeps the vector alive through the loop even if another list is published meanwhile.
  // Feed order decides; tags are not compared here.
  auto releases = currentReleases();
  for (const auto& release : *releases) {
    if (!release.Draft) return release;
  }
  return Fail("No release found");
}

// Example: "2.1-beta2-7f826b5" has the base "2.1", worth 201000000, and the suffix "beta2", worth
// -899 + 2 = -897, which gives 200999103, just below the final "2.1".
std::int64_t VersionStringToNumeric(std::string_view version) {
  std::string_view base = version;
  std::string suffix;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    base = version.substr(0, dash);
    std::string_view rest = version.substr(dash + 1);
    suffix = std::string(rest.substr(0, rest.find('-')));
  }

  // Unsigned arithmetic wraps where absurd inputs overflow, instead of
  // being undefined.
  std::uint64_t n = 0;
  if (!suffix.empty()) {
    std::int64_t s = 0;
    // The words are removed so that only the number is left to parse; "alphabeta3" yields -999 -
    // 899 + 3.
    if (removeAll(suffix, "alpha")) s = -999;
    if (removeAll(suffix, "beta")) s -= 899;
    n = static_cast<std::uint64_t>(s) + static_cast<std::uint64_t>(atoiOrZero(suffix));
  }

  // Two decimal digits per component: the weights run 100000000, 1000000, 10000, 100, 1 and then
  // 0, so later components add nothing.
  std::uint64_t weight = 100'000'000;
  for (std::size_t start = 0;;) {
    std::size_t dot = base.find('.', start);
    std::string_view component = base.substr(start, dot == std::string_view::npos ? dot : dot - start);
    n += static_cast<std::uint64_t>(atoiOrZero(component)) * weight;
    weight /= 100;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return static_cast<std::int64_t>(n);
}

bool UpdateAvailable(std::string_view running) {
  auto latest = GetLatestRelease();
  // Without a release the tag is empty and counts as 0, which no ordinary running version is
  // below.
  std::string tag = latest ? latest->Tag : std::string();
  return VersionStringToNumeric(running) < VersionStringToNumeric(tag);
}

bool UpdateAvailable() { return UpdateAvailable(kVersion); }

std::array<std::string, 3> VersionDetails() {
  auto latest = GetLatestRelease();
  if (!latest) return {};
  return {latest->Tag, latest->Body, latest->URL};
}

void OpenDownloadUrl(const std::string& address) { OpenBrowser(address); }

void UpdateLoop(const std::function<void(bool)>& emit, Channel& stop, std::chrono::milliseconds period) {
  for (;;) {
    // The wait comes first, so nothing is reported on entry. A timeout and a received false both
    // go on to emit.
    SelectResult got = Select({&stop}, period);
    if (got.closed || (got.index == 0 && got.value)) return;
    emit(UpdateAvailable());
  }
}

}  // namespace util
