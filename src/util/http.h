#pragma once

// The process's one HTTP client. Every JSON service and every download goes
// through it; it may be used from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

inline constexpr std::chrono::seconds kHttpTimeLimit{60};
// A reply is read up to this many bytes after decoding; a longer one ends the
// transfer and fails. The services' JSON documents are a few kilobytes.
inline constexpr std::size_t kReplyLimit = 4u << 20;
// Reply bodies quoted in the log are cut to this many bytes.
inline constexpr std::size_t kLoggedBodyLimit = 4096;

struct HttpReply {
  long status = 0;
  std::string body;
};

// One request with a limit on the whole exchange (connect, send, read).
// The status is reported but JSON callers do not look at it.
Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds limit = kHttpTimeLimit,
                          const std::string& userAgent = "", std::size_t maxBody = kReplyLimit);
Result<HttpReply> HttpPost(const std::string& url, const std::string& body, const std::string& contentType,
                           std::chrono::milliseconds limit = kHttpTimeLimit, std::size_t maxBody = kReplyLimit);

// GET and decode the first JSON value of the body. Does not log.
Result<nlohmann::json> GetJson(const std::string& url, std::size_t maxBody = kReplyLimit);
// GET with the JSON operations' time limit, handing the body to `sink` piece
// by piece as it arrives instead of keeping it. A sink that answers false ends
// the transfer; the caller keeps its own reason, and the result is an error.
Status GetStreamed(const std::string& url, const std::function<bool(std::string_view)>& sink);
// The first JSON value of a reply body.
Result<nlohmann::json> DecodeJson(const std::string& body);
// POST the payload as JSON plus a line feed (application/json), log the reply
// body at information level and decode it.
Result<nlohmann::json> PostJson(const std::string& url, const nlohmann::json& payload);

struct DownloadLimits {
  // The most a download may hold once decoded; a larger one is cut off.
  std::uint64_t maxBytes = 512ull << 20;
  // A download that brings fewer than `minRate` bytes a second over a whole
  // `window` fails; so does a connection not made within the window.
  std::uint64_t minRate = 1024;
  std::chrono::seconds window{60};
  // An answer of HTTP 400 or above fails with its status and writes nothing,
  // rather than storing the server's error page.
  bool failOnHttpError = false;
};

// Bytes received so far and the whole size (0 while the server has not said).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Streams the body of `url` into the already open file descriptor. The
// error says why a transfer failed: too large, too slow, the file could not
// be written (a full disk), or the transport's own reason. `progress`, when
// given, hears of the transfer as it goes, on this thread.
Status DownloadToFd(const std::string& url, int fd, const DownloadLimits& limits = {},
                    const DownloadProgress& progress = {});

// A reply body as the log quotes it: at most kLoggedBodyLimit bytes, with a
// note of how much was left out.
std::string LoggedBody(const std::string& body);

// Replaces the 60-second limit of GetJson/PostJson (tests only).
void SetJsonTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace util
