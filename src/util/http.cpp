#include "util/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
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
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  CURL* NewHandle() {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    return h;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->mutexes_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

SharedClient& client() {
  static SharedClient* c = new SharedClient();  // lives until the process ends
  return *c;
}

std::atomic<long long> gJsonLimitMs{std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeLimit).count()};

std::chrono::milliseconds jsonLimit() { return std::chrono::milliseconds(gJsonLimitMs.load()); }

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t writeFd(char* data, size_t size, size_t n, void* fdp) {
  int fd = *static_cast<int*>(fdp);
  size_t total = size * n;
  size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(fd, data + done, total - done);
    if (w <= 0) return 0;  // a full disk aborts the transfer
    done += static_cast<size_t>(w);
  }
  return total;
}

struct Handle {
  CURL* h;
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

Result<HttpReply> perform(Handle& handle, std::string& body) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(handle.h);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    char* url = nullptr;
    curl_easy_getinfo(handle.h, CURLINFO_EFFECTIVE_URL, &url);
    return Fail(std::string(url ? url : "") + ": " + reason);
  }
  HttpReply reply;
  curl_easy_getinfo(handle.h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body);
  return reply;
}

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

Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds limit, const std::string& userAgent) {
  if (url.empty()) return Fail("Get \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  std::string body;
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &body);
  if (!userAgent.empty()) curl_easy_setopt(handle.h, CURLOPT_USERAGENT, userAgent.c_str());
  return perform(handle, body);
}

Result<HttpReply> HttpPost(const std::string& url, const std::string& payload, const std::string& contentType,
                           std::chrono::milliseconds limit) {
  if (url.empty()) return Fail("Post \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  std::string body;
  handle.headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(handle.h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(handle.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(handle.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &body);
  return perform(handle, body);
}

Result<nlohmann::json> GetJson(const std::string& url) {
  auto reply = HttpGet(url, jsonLimit());
  if (!reply) return std::unexpected(reply.error());
  return decodeFirstValue(reply->body);
}

Result<nlohmann::json> PostJson(const std::string& url, const nlohmann::json& payload) {
  auto reply = HttpPost(url, payload.dump() + "\n", "application/json", jsonLimit());
  if (!reply) return std::unexpected(reply.error());
  logging::Infof("POST JSON response: %s", reply->body);
  return decodeFirstValue(reply->body);
}

Status DownloadToFd(const std::string& url, int fd, std::chrono::seconds stall) {
  if (url.empty()) return Fail("Get \"\": unsupported protocol scheme \"\"");
  Handle handle{client().NewHandle()};
  std::string unused;
  curl_easy_setopt(handle.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, writeFd);
  curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(handle.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stall.count()));
  curl_easy_setopt(handle.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  auto result = perform(handle, unused);
  if (!result) return std::unexpected(result.error());
  return Ok();
}

void SetJsonTimeLimitForTest(std::chrono::milliseconds limit) { gJsonLimitMs.store(limit.count()); }

}  // namespace util
