// The code-hosting service's release list of the project's repository.
//
// Program route:
//   GET /releases/repos/tessle-project/hearth-miner-durid/releases
//       the releases, newest first, as GitHub lists them
// Control routes (under /control/releases/):
//   POST publish     body {"tag_name", "body", "draft", "prerelease"}: a newer
//                    release in front of the list (html_url filled in when absent)
//   POST feed        body: answered verbatim instead of the list (any text)
//   POST reset       the start-up list again
//   POST hold?on=1|0 while on, feed requests wait (at most 30 seconds)
//   GET  requests    {"count": n} feed requests so far
// Start-up seed (w.Seed("releases")): {"releases": [release objects]}.
// Without one the list holds the running release, so no update is announced.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "world.h"

namespace {

const char* const kFeedPath = "/releases/repos/tessle-project/hearth-miner-durid/releases";

struct State {
  std::mutex mu;
  std::condition_variable changed;
  nlohmann::json initial;              // guarded by mu
  nlohmann::json releases;             // guarded by mu
  std::optional<std::string> verbatim;  // guarded by mu
  bool hold = false;                   // guarded by mu
  int requests = 0;                    // guarded by mu
  int nextId = 1000;                   // guarded by mu
};

nlohmann::json release(const std::string& base, int id, const std::string& tag, const std::string& body, bool draft,
                       bool prerelease) {
  return {{"url", base + "/releases/repos/tessle-project/hearth-miner-durid/releases/" + std::to_string(id)},
          {"html_url", base + "/releases/tessle-project/hearth-miner-durid/releases/tag/" + tag},
          {"id", id},
          {"tag_name", tag},
          {"name", "Tessle Hearth Miner " + tag},
          {"body", body},
          {"draft", draft},
          {"prerelease", prerelease},
          {"assets", nlohmann::json::array()}};
}

void install(world::World& w) {
  auto& s = w.State<State>("releases");
  const std::string base = w.BaseUrl();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    const auto& seed = w.Seed("releases");
    if (seed.is_object() && seed.contains("releases")) {
      s.initial = seed["releases"];
    } else {
      s.initial = nlohmann::json::array(
          {release(base, 2, "2.1-beta2", "Second beta of 2.1.", false, true),
           release(base, 1, "2.0", "The first release with the built-in wallet.", false, false)});
    }
    s.releases = s.initial;
  }
  auto& server = w.Server();

  server.Get(kFeedPath, [&s](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(s.mu);
    ++s.requests;
    s.changed.wait_for(lock, std::chrono::seconds(30), [&s] { return !s.hold; });
    if (s.verbatim) {
      res.set_content(*s.verbatim, "application/json");
    } else {
      res.set_content(s.releases.dump(), "application/json");
    }
  });
  server.Get(R"(/releases/tessle-project/hearth-miner-durid/releases/tag/[^/]+)",
             [](const httplib::Request& req, httplib::Response& res) {
               res.set_content("<html><body>Release page " + req.path + "</body></html>", "text/html");
             });

  // The project's issue form, so "Report an issue" stays on this machine.
  server.Get("/releases/issues/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>New issue (simulated)</body></html>", "text/html");
  });

  server.Post("/control/releases/publish", [&s, base](const httplib::Request& req, httplib::Response& res) {
    auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("tag_name") || !doc["tag_name"].is_string()) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    auto entry = release(base, s.nextId++, doc["tag_name"], doc.value("body", std::string()),
                         doc.value("draft", false), doc.value("prerelease", false));
    if (doc.contains("html_url")) entry["html_url"] = doc["html_url"];
    s.releases.insert(s.releases.begin(), entry);
    res.set_content(entry.dump(), "application/json");
  });
  server.Post("/control/releases/feed", [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.verbatim = req.body;
    res.set_content("{}", "application/json");
  });
  server.Post("/control/releases/reset", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.releases = s.initial;
    s.verbatim.reset();
    res.set_content("{}", "application/json");
  });
  server.Post("/control/releases/hold", [&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.hold = req.get_param_value("on") == "1";
    }
    s.changed.notify_all();
    res.set_content("{}", "application/json");
  });
  server.Get("/control/releases/requests", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    res.set_content(nlohmann::json{{"count", s.requests}}.dump(), "application/json");
  });

  w.Endpoints()["release_feed"] = base + kFeedPath;
  w.Endpoints()["issue_page"] = base + "/releases/issues/new";
}

WORLD_SERVICE("releases", install);

}  // namespace
