#include "util/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "logging/log.h"

namespace util {
namespace {

// One share object makes all easy handles one client: connections, DNS
// answers and TLS sessions are reused across requests and threads.
class SharedClient {
 public:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    // The lock callbacks get this pointer back, so the object must keep its address for as long as
    // handles use the share.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  CURL* NewHandle() {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    // Keeps curl from using signals for its timeouts, which do not work well in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own list, so a server cannot send the client on to another scheme such
    // as file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With an encoding accepted, curl unpacks the reply before the write callbacks see it, so the
    // sinks count decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    return h;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex for each kind of shared data, so work on the DNS cache does not wait for the
    // session cache. The remainder keeps the index inside the array.
    static_cast<SharedClient*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->mutexes_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

// The static is initialized once even when several threads arrive together, so the global curl
// setup is done before the first handle exists.
SharedClient& client() {
  static SharedClient* c = new SharedClient();  // lives until the process ends
  return *c;
}

// Atomic because requests on other threads may read it while it is being replaced; each JSON
// request loads it once, at its start.
std::atomic<long long> gJsonLimitMs{std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeLimit).count()};

std::chrono::milliseconds jsonLimit() { return std::chrono::milliseconds(gJsonLimitMs.load()); }

// Collects a reply up to its limit; one byte more ends the transfer.
struct BodySink {
  std::string body;
  std::size_t max = kReplyLimit;
  bool overflow = false;
};

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t total = size * n;
  // The body never grows past max, so the subtraction cannot wrap. With max 10 and 8 bytes held, a
  // chunk of 2 fits and a chunk of 3 is dropped whole.
  if (total > sink->max - sink->body.size()) {
    sink->overflow = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body.append(data, total);
  return total;
}

struct FileSink {
  // Borrowed from the caller and not closed here.
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t max = 0;
  bool overflow = false;
  int writeError = 0;  // errno of a failed write
};

size_t writeFd(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<FileSink*>(out);
  const size_t total = size * n;
  if (total > sink->max - sink->written) {
    sink->overflow = true;
    return 0;
  }
  size_t done = 0;
  while (done < total) {
    // A write may take only part of the chunk, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(sink->fd, data + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno. It counts as a full disk, or the loop would spin
      // without progress.
      sink->writeError = w < 0 ? errno : ENOSPC;
      return 0;  // a full disk ends the transfer
    }
    done += static_cast<size_t>(w);
  }
  sink->written += total;
  return total;
}

// Owns the easy handle and its header list, and frees both on every return path. Pass it by
// reference: a copy would free them a second time.
struct Handle {
  CURL* h;
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

// After redirects this is the last address tried, so errors name the server that actually failed.
// The string belongs to curl and is copied before the handle goes.
std::string effectiveUrl(Handle& handle) {
  char* url = nullptr;
  curl_easy_getinfo(handle.h, CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : "";
}

// Runs a prepared handle and moves the body out of the sink. An HTTP error status such as 404
// still counts as success here, with the status in the reply; only a failed transfer gives an
// error.
Result<HttpReply> performForBody(Handle& handle, BodySink& sink) {
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &sink);
  // An announced length beyond the limit is refused before the body comes.
  curl_easy_setopt(handle.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  const std::string tooLarge = "reply larger than " + std::to_string(sink.max) + " bytes";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(handle.h);
  if (rc != CURLE_OK) {
    // The buffer stays empty when curl has no detail to add; the general text for the code then
    // stands in.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) why = tooLarge;
    return Fail(effectiveUrl(handle) + ": " + why);
  }
  HttpReply reply;
  curl_easy_getinfo(handle.h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

// Reading from a stream stops after the first complete value, so text behind it is ignored: "{}
// rest" gives an empty object. An empty body is a parse error.
Result<nlohmann::json> decodeFirstValue(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return value;
}

}  // namespace

Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds limit, const std::string& userAgent,
                          std::size_t maxBody) {
  if (url.empty()) return Fail("Get \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  BodySink sink;
  sink.max = maxBody;
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  // Covers the whole exchange; curl takes 0 to mean no limit at all.
  curl_easy_setopt(handle.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (!userAgent.empty()) curl_easy_setopt(handle.h, CURLOPT_USERAGENT, userAgent.c_str());
  return performForBody(handle, sink);
}

Result<HttpReply> HttpPost(const std::string& url, const std::string& payload, const std::string& contentType,
                           std::chrono::milliseconds limit, std::size_t maxBody) {
  if (url.empty()) return Fail("Post \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  BodySink sink;
  sink.max = maxBody;
  handle.headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  // A header name without a value removes curl's own header, so a large payload is sent without
  // first waiting for a "100 Continue".
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_HTTPHEADER, handle.headers);
  // Curl keeps only the pointer, so the payload must outlive the transfer; it does, as the
  // transfer ends before this function returns. The explicit size lets the payload contain zero
  // bytes.
  curl_easy_setopt(handle.h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(handle.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(handle.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  return performForBody(handle, sink);
}

Result<nlohmann::json> GetJson(const std::string& url, std::size_t maxBody) {
  auto reply = HttpGet(url, jsonLimit(), "", maxBody);
  if (!reply) return std::unexpected(reply.error());
  return decodeFirstValue(reply->body);
}

namespace {

size_t passOn(char* data, size_t size, size_t n, void* out) {
  const auto& sink = *static_cast<const std::function<bool(std::string_view)>*>(out);
  return sink(std::string_view(data, size * n)) ? size * n : 0;
}

}  // namespace

Status GetStreamed(const std::string& url, const std::function<bool(std::string_view)>& sink) {
  if (url.empty()) return Fail("Get \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_TIMEOUT_MS, static_cast<long>(jsonLimit().count()));
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, passOn);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &sink);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(handle.h);
  if (rc != CURLE_OK) return Fail(effectiveUrl(handle) + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return Ok();
}

Result<nlohmann::json> DecodeJson(const std::string& body) { return decodeFirstValue(body); }

Result<nlohmann::json> PostJson(const std::string& url, const nlohmann::json& payload) {
  auto reply = HttpPost(url, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "application/json", jsonLimit());
  if (!reply) return std::unexpected(reply.error());
  logging::Infof("POST JSON response: %s", LoggedBody(reply->body));
  return decodeFirstValue(reply->body);
}

namespace {

int reportProgress(void* sink, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const DownloadProgress*>(sink);
  // Negative counts are raised to 0 first, since -1 as an unsigned number would read as an
  // enormous size. Returning 0 lets the transfer go on; another value could end it.
  progress(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
           static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  return 0;
}

}  // namespace

Status DownloadToFd(const std::string& url, int fd, const DownloadLimits& limits, const DownloadProgress& progress) {
  if (url.empty()) return Fail("Get \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  FileSink sink;
  sink.fd = fd;
  sink.max = limits.maxBytes;
  const long window = static_cast<long>(limits.window.count());
  if (progress) {
    curl_easy_setopt(handle.h, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(handle.h, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(handle.h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, writeFd);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(handle.h, CURLOPT_CONNECTTIMEOUT, window);
  curl_easy_setopt(handle.h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint64_t>(1, limits.minRate)));
  curl_easy_setopt(handle.h, CURLOPT_LOW_SPEED_TIME, window);
  if (limits.failOnHttpError) curl_easy_setopt(handle.h, CURLOPT_FAILONERROR, 1L);
  // Filled in after the transfer, once the sink knows what stopped it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(handle.h);
  if (rc == CURLE_OK) return Ok();
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(handle.h, CURLINFO_RESPONSE_CODE, &status);
    why = "the server answered HTTP " + std::to_string(status);
  } else if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    why = "download larger than " + std::to_string(limits.maxBytes) + " bytes";
  } else if (sink.writeError != 0) {
    why = std::string("writing the file failed: ") + std::strerror(sink.writeError);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    why = "download too slow: less than " + std::to_string(limits.minRate) + " bytes a second for " +
          std::to_string(window) + " seconds (" + why + ")";
  }
  return Fail(effectiveUrl(handle) + ": " + why);
}

// A body of 5000 bytes becomes its first 4096 followed by "... (904 more bytes)"; one of exactly
// 4096 is left as it is.
std::string LoggedBody(const std::string& body) {
  if (body.size() <= kLoggedBodyLimit) return body;
  return body.substr(0, kLoggedBodyLimit) + "... (" + std::to_string(body.size() - kLoggedBodyLimit) +
         " more bytes)";
}

void SetJsonTimeLimitForTest(std::chrono::milliseconds limit) { gJsonLimitMs.store(limit.count()); }

}  // namespace util
