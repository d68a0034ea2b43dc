#include "tracking/matomo.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "logging/log.h"
#include "platform/platform.h"
#include "util/endpoints.h"
#include "util/http.h"
#include "util/util.h"

namespace tracking {
namespace {

// A bounded queue that can be closed: producers wait while it is full,
// the worker until something arrives or it is closed and empty.
class EventQueue {
 public:
  // Opens the queue again after Close; events queued before the start wait.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
  }
  void Push(TrackingRequest request) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [this] { return closed_ || events_.size() < kQueueSize; });
    if (closed_) return;
    events_.push_back(std::move(request));
    notEmpty_.notify_one();
  }
  // nullopt once the queue is closed and empty.
  std::optional<TrackingRequest> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [this] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    TrackingRequest request = std::move(events_.front());
    events_.pop_front();
    notFull_.notify_one();
    return request;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<TrackingRequest> events_;  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
};

// What the worker keeps for one run; only the worker touches it.
struct Run {
  std::chrono::milliseconds limit{kRequestLimit};
  bool firstEvent = true;
  std::optional<std::string> visitorId;
  std::optional<std::string> userAgent;
  bool endpointReported = false;
};

struct Tracker {
  EventQueue queue;
  std::atomic<bool> enabled{true};
  // Keeps the flag and the file "tracking" in step when the page switches
  // consent on and off from two threads at once.
  std::mutex consentMu;
  std::mutex lifeMu;
  std::thread worker;  // guarded by lifeMu; joined by StopTracker
};

// Never destroyed: events may be queued while the process exits.
Tracker& tracker() {
  static Tracker* t = new Tracker();
  return *t;
}


// Replaced whole, never rewritten in place: an emptied consent file would
// read as consent withheld, an emptied id as a new visitor. Failures are
// ignored: the data directory may not exist yet.
void writeFile(const std::string& path, const std::string& content) {
  if (auto written = platform::WriteFileAtomically(path, content, false); !written) {
    logging::Debugf("Could not write %s: %s", path, written.error().text);
  }
}

void saveConsent(bool on) { writeFile(util::DataPath("tracking"), on ? "1" : "0"); }

bool loadConsent() {
  auto content = platform::ReadWholeFile(util::DataPath("tracking"));
  if (!content) {
    saveConsent(true);
    return true;
  }
  return *content == "1";
}

std::string upperHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string visitorId() {
  std::string path = util::DataPath("unique_id");
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) {
    unsigned char fresh[8];
    if (RAND_bytes(fresh, sizeof fresh) != 1) {
      // The OS random source failed; a fixed id would merge every user.
      std::random_device device;
      for (auto& b : fresh) b = static_cast<unsigned char>(device());
    }
    bytes = std::string(reinterpret_cast<const char*>(fresh), sizeof fresh);
    writeFile(path, *bytes);
  }
  return upperHex(*bytes);
}

// The endpoint with the query in place of any it had; an error when no
// request can be made from the endpoint.
util::Result<std::string> requestUrl(const std::string& endpoint, const std::string& query) {
  CURLU* url = curl_url();
  if (url == nullptr) return util::Fail("out of memory");
  std::string base;
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_QUERY, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (rc == CURLUE_OK) {
    base = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return util::Fail("parse \"" + endpoint + "\": " + curl_url_strerror(rc));
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    return util::Fail("unsupported protocol scheme in \"" + endpoint + "\"");
  }
  // Appended by hand: the URL parser would rewrite the escapes in lower case.
  return base + "?" + query;
}

void send(Run& run, const TrackingRequest& request) {
  if (!run.userAgent) {
    run.userAgent = std::string("HRM/") + util::kVersion + " " + platform::SystemName() + "/" + platform::ArchName();
  }
  if (!run.visitorId) run.visitorId = visitorId();
  auto url = requestUrl(util::Endpoint(util::endpoint::kTracking),
                        EncodeQuery(RequestParameters(request, *run.visitorId, *run.userAgent, run.firstEvent)));
  if (!url) {
    // Nothing can be sent to such an endpoint; say so once and drop the events.
    if (!run.endpointReported) logging::Printf("%s\n", url.error().text);
    run.endpointReported = true;
    return;
  }
  run.firstEvent = false;
  auto reply = util::HttpGet(*url, run.limit, *run.userAgent);
  if (!reply) logging::Warnf("Error sending tracking data: %v", reply.error());
}

void work(std::chrono::milliseconds limit) {
  Run run;
  run.limit = limit;
  Tracker& t = tracker();
  while (auto request = t.queue.Pop()) {
    // Events taken while consent is withheld are gone for good.
    if (!t.enabled.load()) continue;
    send(run, *request);
  }
}

}  // namespace

std::string FormEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += FormEncode(name) + "=" + FormEncode(value);
  }
  return out;
}

std::map<std::string, std::string> RequestParameters(const TrackingRequest& request, const std::string& visitorId,
                                                     const std::string& userAgent, bool newVisit) {
  std::map<std::string, std::string> p = {
      {"_id", visitorId},
      {"action_name", request.Category + "/" + request.Action},
      {"e_a", request.Action},
      {"e_c", request.Category},
      {"e_n", request.Name},
      {"idsite", "2"},
      {"rec", "1"},
      {"ua", userAgent},
  };
  if (newVisit) p["new_visit"] = "1";
  return p;
}

void StartTracker(std::chrono::milliseconds limit) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.lifeMu);
  if (t.worker.joinable()) return;  // already running
  t.queue.Open();
  t.enabled.store(loadConsent());
  t.worker = std::thread(work, limit);
}

void Track(TrackingRequest request) { tracker().queue.Push(std::move(request)); }

void Track(std::string category, std::string action, std::string name) {
  Track(TrackingRequest{std::move(category), std::move(action), std::move(name)});
}

void StopTracker() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.lifeMu);
  t.queue.Close();
  if (t.worker.joinable()) t.worker.join();
}

void EnableTracking() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.consentMu);
  t.enabled.store(true);
  saveConsent(true);
}

void DisableTracking() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.consentMu);
  t.enabled.store(false);
  saveConsent(false);
}

std::string TrackingEnabled() { return tracker().enabled.load() ? "1" : "0"; }

}  // namespace tracking
