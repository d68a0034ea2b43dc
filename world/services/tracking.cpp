// The web-analytics collector: records every tracking request as it arrived.
//
// Program route:
//   GET /tracking/matomo.php?...      records the request, answers a 1x1 GIF
// Control routes (under /control/tracking/):
//   GET  requests        [{"query": raw query string, "userAgent": header}]
//   POST clear           forgets the recorded requests
//   POST silent?on=1|0   while on, requests are recorded but not answered
//                        (each waits until silence ends, at most 30 seconds)

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "world.h"

namespace {

struct Recorded {
  std::string query;
  std::string userAgent;
};

struct State {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Recorded> requests;  // guarded by mu
  bool silent = false;             // guarded by mu
};

// The raw query string of a request target, exactly as the client sent it.
std::string rawQuery(const httplib::Request& req) {
  auto at = req.target.find('?');
  return at == std::string::npos ? std::string() : req.target.substr(at + 1);
}

void install(world::World& w) {
  auto& s = w.State<State>("tracking");
  auto& server = w.Server();

  server.Get("/tracking/matomo.php", [&s](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(s.mu);
    s.requests.push_back({rawQuery(req), req.get_header_value("User-Agent")});
    s.changed.wait_for(lock, std::chrono::seconds(30), [&s] { return !s.silent; });
    static const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
                              "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
    res.set_content(std::string(gif, sizeof gif - 1), "image/gif");
  });

  server.Get("/control/tracking/requests", [&s](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& r : s.requests) list.push_back({{"query", r.query}, {"userAgent", r.userAgent}});
    res.set_content(list.dump(), "application/json");
  });
  server.Post("/control/tracking/clear", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.requests.clear();
    res.set_content("{}", "application/json");
  });
  server.Post("/control/tracking/silent", [&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.silent = req.get_param_value("on") == "1";
    }
    s.changed.notify_all();
    res.set_content("{}", "application/json");
  });

  w.Endpoints()["tracking"] = w.BaseUrl() + "/tracking/matomo.php";
}

WORLD_SERVICE("tracking", install);

}  // namespace
