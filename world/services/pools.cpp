// The pools' payout servers, and the proxy node's P2Pool and Relaypool
// pages. The proxy node is reached at the world's root, because the program
// builds its address from a node's host and port.
//
// Program routes:
//   GET /hashalot/pools/tsl/miners/ADDR                     {"pendingBalance": n}
//   GET /suprnova/index.php?page=api&action=getuserbalance&api_key=ADDR
//                                                           {"getuserbalance": {"data": {"confirmed", "unconfirmed"}}}
//   GET /zergpool/api/wallet?address=ADDR                   {"unpaid": n, ...}
//   GET /api/balance?address=ADDR                           {ADDR: n}           (Relaypool)
//   GET /current_payouts                                    {ADDR: n, ...}      (P2Pool)
//   GET /local_stats                                        {"fee", "donation_proportion", ...} (P2Pool)
//   GET / and the pools' web pages                          a small HTML page
// POOL below is one of relaypool, p2pool, hashalot, suprnova, zergpool, or
// p2pool_stats for /local_stats. Control routes (under /control/pools/):
//   POST   POOL/payout?address=ADDR  body: the JSON value put where the reply
//          carries the address's payout (a number, or anything else to test
//          wrongly typed members; for suprnova the whole "data" object)
//   DELETE POOL/payout?address=ADDR  the reply leaves the member out
//   POST   POOL/reply                body: answered verbatim to every request
//   DELETE POOL/reply                back to the normal reply
//   GET    POOL/requests             {"count": n} requests served so far
//   POST   reset                     no payouts, default statistics, no overrides
//                                    (the default payout stays)
// Start-up seed (w.Seed("pools")): {POOL: {ADDR: value}}, as payout routes, and
// "default_payout": the payout (whole coins) of every address that has none
// of its own, on every pool. P2Pool's list names no asking address, so there
// it is listed for each address the other pools were asked about.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "world.h"

namespace {

const char* const kPools[] = {"relaypool", "p2pool", "hashalot", "suprnova", "zergpool", "p2pool_stats"};

struct PoolServer {
  std::map<std::string, nlohmann::json> payouts;  // address -> value under the payout member
  std::optional<std::string> reply;               // verbatim override
  int requests = 0;
};

struct State {
  std::mutex mu;
  std::map<std::string, PoolServer> pools;  // guarded by mu
  nlohmann::json defaultPayout;             // guarded by mu; null: none
  std::set<std::string> askedAbout;         // guarded by mu; addresses seen by the payout routes
};

// The value under the payout member for `address`, or nullopt to leave it out.
std::optional<nlohmann::json> payoutFor(State& s, const std::map<std::string, nlohmann::json>& payouts,
                                        const std::string& address) {
  s.askedAbout.insert(address);
  if (auto it = payouts.find(address); it != payouts.end()) return it->second;
  if (!s.defaultPayout.is_null()) return s.defaultPayout;
  return std::nullopt;
}

nlohmann::json defaultStats() {
  return {{"fee", 0.5}, {"donation_proportion", 0.005}, {"uptime", 3600}, {"peers", {{"incoming", 2}, {"outgoing", 6}}}};
}

void reset(State& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.pools.clear();
  for (const char* name : kPools) s.pools[name];
  s.askedAbout.clear();
}

bool known(const std::string& name) {
  for (const char* p : kPools) {
    if (name == p) return true;
  }
  return false;
}

// Counts the request and answers either the override or what `build` makes.
void answer(State& s, const std::string& pool, httplib::Response& res,
            const std::function<nlohmann::json(const std::map<std::string, nlohmann::json>&)>& build) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto& server = s.pools[pool];
  ++server.requests;
  if (server.reply) {
    res.set_content(*server.reply, "application/json");
    return;
  }
  res.set_content(build(server.payouts).dump(), "application/json");
}

void install(world::World& w) {
  auto& s = w.State<State>("pools");
  reset(s);
  if (const auto& seed = w.Seed("pools"); seed.is_object()) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (seed.contains("default_payout")) s.defaultPayout = seed["default_payout"];
    for (const auto& [pool, payouts] : seed.items()) {
      if (!known(pool) || !payouts.is_object()) continue;
      for (const auto& [address, value] : payouts.items()) s.pools[pool].payouts[address] = value;
    }
  }
  auto& server = w.Server();

  server.Get(R"(/hashalot/pools/tsl/miners/([^/]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string address = req.matches[1];
    answer(s, "hashalot", res, [&](const auto& payouts) {
      nlohmann::json doc = {{"address", address}, {"hashrate", 0}};
      if (auto v = payoutFor(s, payouts, address)) doc["pendingBalance"] = *v;
      return doc;
    });
  });
  server.Get("/suprnova/index.php", [&s](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("page") != "api" || req.get_param_value("action") != "getuserbalance") {
      res.set_content("<html><body>Suprnova dashboard</body></html>", "text/html");
      return;
    }
    std::string address = req.get_param_value("api_key");
    answer(s, "suprnova", res, [&](const auto& payouts) {
      nlohmann::json inner = {{"version", "1.0.0"}, {"runtime", 1.2}};
      if (auto v = payoutFor(s, payouts, address)) {
        // Suprnova's member is an object; a bare default fills its confirmed part.
        inner["data"] = v->is_object() ? *v : nlohmann::json{{"confirmed", *v}, {"unconfirmed", 0}};
      }
      return nlohmann::json{{"getuserbalance", inner}};
    });
  });
  server.Get("/zergpool/api/wallet", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string address = req.get_param_value("address");
    answer(s, "zergpool", res, [&](const auto& payouts) {
      nlohmann::json doc = {{"currency", "TSL"}, {"unsold", 0}, {"balance", 0}, {"paid24h", 0}};
      if (auto v = payoutFor(s, payouts, address)) doc["unpaid"] = *v;
      return doc;
    });
  });
  server.Get("/api/balance", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string address = req.get_param_value("address");
    answer(s, "relaypool", res, [&](const auto& payouts) {
      nlohmann::json doc = nlohmann::json::object();
      if (auto v = payoutFor(s, payouts, address)) doc[address] = *v;
      return doc;
    });
  });
  server.Get("/current_payouts", [&s](const httplib::Request&, httplib::Response& res) {
    answer(s, "p2pool", res, [&s](const auto& payouts) {
      nlohmann::json doc = nlohmann::json::object();
      if (!s.defaultPayout.is_null()) {
        for (const auto& address : s.askedAbout) doc[address] = s.defaultPayout;
      }
      for (const auto& [address, value] : payouts) doc[address] = value;
      return doc;
    });
  });
  server.Get("/local_stats", [&s](const httplib::Request&, httplib::Response& res) {
    answer(s, "p2pool_stats", res, [](const auto&) { return defaultStats(); });
  });
  auto page = [](const char* title) {
    return [title](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<html><body><h1>") + title + "</h1></body></html>", "text/html");
    };
  };
  server.Get("/", page("P2Pool node"));
  server.Get(R"(/hashalot/web/tsl/miners/[^/]+)", page("Hashalot miner"));
  server.Get("/zergpool/", page("Zergpool wallet"));

  server.Post(R"(/control/pools/([a-z0-9_]+)/payout)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string pool = req.matches[1];
    auto value = nlohmann::json::parse(req.body, nullptr, false);
    if (!known(pool) || !req.has_param("address") || value.is_discarded()) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.pools[pool].payouts[req.get_param_value("address")] = value;
    res.set_content("{}", "application/json");
  });
  server.Delete(R"(/control/pools/([a-z0-9_]+)/payout)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string pool = req.matches[1];
    if (!known(pool)) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.pools[pool].payouts.erase(req.get_param_value("address"));
    res.set_content("{}", "application/json");
  });
  server.Post(R"(/control/pools/([a-z0-9_]+)/reply)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string pool = req.matches[1];
    if (!known(pool)) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.pools[pool].reply = req.body;
    res.set_content("{}", "application/json");
  });
  server.Delete(R"(/control/pools/([a-z0-9_]+)/reply)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string pool = req.matches[1];
    if (!known(pool)) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.pools[pool].reply.reset();
    res.set_content("{}", "application/json");
  });
  server.Get(R"(/control/pools/([a-z0-9_]+)/requests)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string pool = req.matches[1];
    if (!known(pool)) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    res.set_content(nlohmann::json{{"count", s.pools[pool].requests}}.dump(), "application/json");
  });
  server.Post("/control/pools/reset", [&s](const httplib::Request&, httplib::Response& res) {
    reset(s);
    res.set_content("{}", "application/json");
  });

  const std::string base = w.BaseUrl();
  const std::string port = std::to_string(w.Port());
  auto& e = w.Endpoints();
  e["hashalot_stratum"] = "stratum+tcp://127.0.0.1:3950";
  e["hashalot_api"] = base + "/hashalot/pools/tsl/miners/";
  e["hashalot_web"] = base + "/hashalot/web/tsl/miners/";
  e["suprnova_stratum"] = "stratum+tcp://127.0.0.1:1776";
  e["suprnova_api"] = base + "/suprnova/index.php?page=api&action=getuserbalance&api_key=";
  e["suprnova_web"] = base + "/suprnova/index.php?page=anondashboard&user=";
  e["zergpool_stratum"] = "stratum+tcp://127.0.0.1:4534";
  e["zergpool_api"] = base + "/zergpool/api/wallet?address=";
  e["zergpool_web"] = base + "/zergpool/?address=";
  // The proxy node is this world: its stratum address and its pages share the
  // port. The program echoes five nodes; all five are the world's own address,
  // so whichever answers first is served (and nothing else on the machine is
  // ever asked).
  e["proxy_nodes"] = nlohmann::json::array({w.Host(), w.Host(), w.Host(), w.Host(), w.Host()});
  e["proxy_main_host"] = w.Host();
  e["proxy_port_main"] = port;
  e["proxy_port_other"] = port;
  e["testnet_relaypool_url"] = base + "/";
  e["testnet_relaypool_stratum"] = "stratum+tcp://" + w.Host() + ":" + port;
}

WORLD_SERVICE("pools", install);

}  // namespace
