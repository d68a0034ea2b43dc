#pragma once

// The process's one HTTP client. Every JSON service and every download goes
// through it; it may be used from several threads at once.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/result.h"

namespace util {

inline constexpr std::chrono::seconds kHttpTimeLimit{60};

struct HttpReply {
  long status = 0;
  std::string body;
};

// One request with a limit on the whole exchange (connect, send, read).
// The status is reported but JSON callers do not look at it.
Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds limit = kHttpTimeLimit,
                          const std::string& userAgent = "");
Result<HttpReply> HttpPost(const std::string& url, const std::string& body, const std::string& contentType,
                           std::chrono::milliseconds limit = kHttpTimeLimit);

// GET and decode the first JSON value of the body. Does not log.
Result<nlohmann::json> GetJson(const std::string& url);
// POST the payload as JSON plus a line feed (application/json), log the reply
// body at information level and decode it.
Result<nlohmann::json> PostJson(const std::string& url, const nlohmann::json& payload);

// Streams the body of `url` into the already open file descriptor. There is no
// overall limit, but a transfer that receives nothing for `stall` fails.
Status DownloadToFd(const std::string& url, int fd, std::chrono::seconds stall = std::chrono::seconds(60));

// Replaces the 60-second limit of GetJson/PostJson (tests only).
void SetJsonTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace util
