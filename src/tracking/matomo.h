#pragma once

// Anonymous usage events, sent one by one by a background worker to a
// web-analytics server that speaks the Matomo HTTP tracking API. Reporting
// never waits for the network; at shutdown the queue is drained.

#include <chrono>
#include <map>
#include <string>

namespace tracking {

struct TrackingRequest {
  std::string Category;
  std::string Action;
  std::string Name;
};

inline constexpr std::size_t kQueueSize = 100;
inline constexpr std::chrono::seconds kRequestLimit{2};

// Creates the queue, loads the consent file "tracking" and starts the worker.
// The endpoint "tracking" and the data directory are read when used. A
// tracker that was stopped may be started again (a new run: a new visit).
// `limit` replaces the 2-second limit per request (tests).
void StartTracker(std::chrono::milliseconds limit = kRequestLimit);

// Queues an event; waits only while 100 events are already waiting. Events
// queued after StopTracker are dropped.
void Track(TrackingRequest request);
void Track(std::string category, std::string action, std::string name = "");

// Closes the queue and waits until the worker has handled every queued event.
void StopTracker();

// Consent, stored in the file "tracking"; applies from the next event taken.
void EnableTracking();
void DisableTracking();
// "1" when events are sent, "0" otherwise.
std::string TrackingEnabled();

// The query parameters of one event, in the order they are sent.
std::map<std::string, std::string> RequestParameters(const TrackingRequest& request, const std::string& visitorId,
                                                     const std::string& userAgent, bool newVisit);
// "a=b&c=d": names and values form-encoded, in ascending byte order of the names.
std::string EncodeQuery(const std::map<std::string, std::string>& parameters);
// A blank as "+", every byte but letters, digits and "-_.~" as "%XX".
std::string FormEncode(const std::string& text);

}  // namespace tracking
