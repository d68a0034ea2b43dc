// The maker's wallet backend server: an index of unspent outputs by output
// script, balances, network information and the relay of signed
// transactions. It keeps a real ledger: a relayed transaction must spend
// existing, unspent, mature outputs with valid signatures, and its outputs
// join the ledger at once.
//
// Program routes (under /wallet/):
//   GET  utxos/SCRIPT    [{"txid","vout","satoshis"}...], spendable outputs
//   GET  balance/SCRIPT  {"confirmed","maturing"}
//   GET  info            {"difficulty","tipHeight","backendTipHeight"}
//   POST tx              {"rawtx"} -> {"txid"}; a refusal answers 400 with a
//                        plain-text reason, which no JSON reader accepts
// Control routes (under /control/wallet_backend/):
//   POST seed        {"script", "count", "amount", "maturing"} -> {"outputs": [...]}
//   POST info        {"difficulty", "tipHeight", "backendTipHeight"} (any subset)
//   POST mode        {"mode": "normal"|"hang"|"garbage"|"fixed", "seconds": hang
//                    length (then it answers normally), "body": the fixed reply}
//   POST mature      every maturing output becomes spendable
//   GET  ledger      {"scripts": {SCRIPT: {"unspent", "spent", "maturing"}},
//                     "accepted": [{"txid","rawtx"}], "refused": [{"rawtx","reason"}]}
//   GET  requests    [{"method","path","body","contentType"}], program routes only
//   POST faucet      {"count", "amount", "maturing"}, or null to turn it off
//   POST relays      {"accept": n}: the next n relays are handled as usual, later
//                    ones refused as unavailable; -1 (the default): no limit
//   POST faults      {"utxoDelays": [seconds...], "repeat": bool, "corrupt": n} (any
//                    subset): the next unspent-output requests answer each after
//                    its delay, in order (then at once); "repeat" lists every
//                    unspent output twice, the second time with its id in upper
//                    case; the next n replies of program routes are cut off
//                    half-way; "extra" is text put after the real entries of
//                    every unspent-output list (entries the ledger cannot
//                    express: a missing or repeated member, a second amount
//                    for an outpoint), "" for none
//   POST reset       empty ledger, normal mode, default information, no faults
//                    (the faucet stays)
// Start-up seed (w.Seed("wallet_backend")): {"outputs": [seed bodies],
//   "difficulty", "tipHeight", "backendTipHeight", "mode", "faucet"}.
// The faucet: the first time a script that has no outputs asks for its
// outputs or balance, it is credited as a seed body with that script would
// credit it, so a freshly made wallet has coins to show and sweep.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/transaction.h"
#include "bitcoin/verify.h"
#include "world.h"

namespace {

using nlohmann::json;

enum class Mode { kNormal, kHang, kGarbage, kFixed };

struct Output {
  std::string txid;  // display order
  std::uint32_t vout = 0;
  std::uint64_t amount = 0;
  std::string script;  // lower-case hex
  bool maturing = false;
  bool spent = false;
  std::string spentBy;
};

struct Ledger {
  std::mutex mu;
  std::condition_variable modeChanged;
  Mode mode = Mode::kNormal;                       // guarded by mu
  std::chrono::milliseconds hangFor{120000};       // guarded by mu
  std::string fixedBody;                           // guarded by mu
  double difficulty = 1234.5;                      // guarded by mu
  std::int64_t tipHeight = 250000;                 // guarded by mu
  std::int64_t backendTipHeight = 250000;          // guarded by mu
  std::vector<Output> outputs;                     // guarded by mu; in creation order
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> byOutpoint;  // guarded by mu
  json accepted = json::array();                   // guarded by mu
  json refused = json::array();                    // guarded by mu
  json requests = json::array();                   // guarded by mu
  std::uint64_t seeds = 0;                         // guarded by mu
  json faucet;                                     // guarded by mu; null: off
  std::int64_t relaysLeft = -1;                    // guarded by mu; -1: no limit
  std::deque<std::chrono::milliseconds> utxoDelays;  // guarded by mu
  bool repeatOutputs = false;                      // guarded by mu
  std::uint64_t corruptReplies = 0;                // guarded by mu
  std::string extraEntries;                        // guarded by mu

  void resetLocked() {
    mode = Mode::kNormal;
    hangFor = std::chrono::milliseconds(120000);
    fixedBody.clear();
    difficulty = 1234.5;
    tipHeight = backendTipHeight = 250000;
    outputs.clear();
    byOutpoint.clear();
    accepted = json::array();
    refused = json::array();
    requests = json::array();
    relaysLeft = -1;
    utxoDelays.clear();
    repeatOutputs = false;
    corruptReplies = 0;
    extraEntries.clear();
  }

  void addLocked(Output o) {
    byOutpoint[{o.txid, o.vout}] = outputs.size();
    outputs.push_back(std::move(o));
  }
};

bool isLowerHex(const std::string& s) {
  if (s.empty() || s.size() % 2) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

json outputJson(const Output& o) { return json{{"txid", o.txid}, {"vout", o.vout}, {"satoshis", o.amount}}; }

void reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A program route's reply, cut off half-way while replies are to be spoilt.
void answerText(Ledger& l, httplib::Response& res, std::string text) {
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.corruptReplies > 0) {
      --l.corruptReplies;
      text.resize(text.size() / 2);
    }
  }
  res.status = 200;
  // Given as a body of known length, the reply goes out as it is: the server
  // library would otherwise compress JSON with brotli at its highest quality,
  // which takes seconds per megabyte (26 s for the 5 MB list of 50,000
  // outputs) and made the world, not the program, the slow part of a sweep.
  auto shared = std::make_shared<const std::string>(std::move(text));
  res.set_content_provider(shared->size(), "application/json",
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

void answer(Ledger& l, httplib::Response& res, const json& body) { answerText(l, res, body.dump()); }

// One entry of the unspent-output list, written as the reply has it.
void appendEntry(std::string& text, const std::string& txid, std::uint32_t vout, std::uint64_t amount) {
  if (text.size() > 1) text += ',';
  text += "{\"satoshis\":" + std::to_string(amount) + ",\"txid\":\"" + txid + "\",\"vout\":" + std::to_string(vout) + "}";
}

void applyFaultsLocked(Ledger& l, const json& body) {
  if (body.contains("utxoDelays")) {
    l.utxoDelays.clear();
    for (const auto& seconds : body.at("utxoDelays")) {
      l.utxoDelays.push_back(std::chrono::milliseconds(static_cast<long long>(seconds.get<double>() * 1000)));
    }
  }
  if (body.contains("repeat")) l.repeatOutputs = body.at("repeat").get<bool>();
  if (body.contains("corrupt")) l.corruptReplies = body.at("corrupt").get<std::uint64_t>();
  if (body.contains("extra")) l.extraEntries = body.at("extra").get<std::string>();
}

void badRequest(httplib::Response& res, const std::string& reason) {
  res.status = 400;
  res.set_content(reason + "\n", "text/plain");
}

json seedLocked(Ledger& l, const json& body);

// Credits a script that has never had an output, once, when the faucet is on.
void faucetLocked(Ledger& l, const std::string& script) {
  if (!l.faucet.is_object()) return;
  for (const auto& o : l.outputs) {
    if (o.script == script) return;
  }
  json body = l.faucet;
  body["script"] = script;
  seedLocked(l, body);
}

json faucetBody(const json& value) {
  if (value.is_null()) return value;
  if (!value.is_object()) throw std::invalid_argument("faucet must be an object or null");
  for (const char* key : {"count", "amount", "maturing"}) {
    if (value.contains(key) && !(value[key].is_number_unsigned() ||
                                 (value[key].is_number_integer() && value[key].get<std::int64_t>() >= 0))) {
      throw std::invalid_argument(std::string("faucet ") + key + " must be a whole number");
    }
  }
  return json{{"count", value.value("count", std::uint64_t{0})},
              {"amount", value.value("amount", std::uint64_t{0})},
              {"maturing", value.value("maturing", std::uint64_t{0})}};
}

// Seeds `count` spendable outputs of `amount` and, when `maturing` is above
// zero, one maturing output of that value, all paying to `script`.
json seedLocked(Ledger& l, const json& body) {
  std::string script = body.value("script", "");
  if (!isLowerHex(script)) throw std::invalid_argument("script must be lower-case hexadecimal");
  std::uint64_t count = body.value("count", std::uint64_t{0});
  std::uint64_t amount = body.value("amount", std::uint64_t{0});
  std::uint64_t maturing = body.value("maturing", std::uint64_t{0});
  json made = json::array();
  auto fresh = [&](std::uint64_t value, bool isMaturing) {
    // Each seed is an output of its own made-up funding transaction.
    std::string tag = "seed:" + std::to_string(++l.seeds) + ":" + script;
    Output o;
    o.txid = bitcoin::ToDisplayHex(bitcoin::DoubleSha256(
        bitcoin::ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size())));
    o.vout = static_cast<std::uint32_t>(l.seeds % 4);
    o.amount = value;
    o.script = script;
    o.maturing = isMaturing;
    made.push_back(outputJson(o));
    l.addLocked(std::move(o));
  };
  for (std::uint64_t i = 0; i < count; ++i) fresh(amount, false);
  if (maturing > 0) fresh(maturing, true);
  return made;
}

void applyInfoLocked(Ledger& l, const json& body) {
  if (body.contains("difficulty")) l.difficulty = body.at("difficulty").get<double>();
  if (body.contains("tipHeight")) l.tipHeight = body.at("tipHeight").get<std::int64_t>();
  if (body.contains("backendTipHeight")) l.backendTipHeight = body.at("backendTipHeight").get<std::int64_t>();
}

void applyModeLocked(Ledger& l, const json& body) {
  std::string mode = body.value("mode", "normal");
  if (mode == "normal") l.mode = Mode::kNormal;
  else if (mode == "hang") l.mode = Mode::kHang;
  else if (mode == "garbage") l.mode = Mode::kGarbage;
  else if (mode == "fixed") {
    l.mode = Mode::kFixed;
    l.fixedBody = body.value("body", "");
  }
  else throw std::invalid_argument("unknown mode " + mode);
  if (body.contains("seconds")) {
    l.hangFor = std::chrono::milliseconds(static_cast<long long>(body.at("seconds").get<double>() * 1000));
  }
  l.modeChanged.notify_all();
}

// Checks and applies a relayed transaction; the error text is the refusal.
std::string relayLocked(Ledger& l, const std::string& rawHex, std::string& txid) {
  auto raw = bitcoin::HexDecode(rawHex);
  if (!raw) return "rawtx is not hexadecimal";
  auto tx = bitcoin::ParseTransaction(*raw);
  if (!tx) return "TX decode failed: " + tx.error().text;
  if (tx->inputs.empty()) return "bad-txns-vin-empty";
  if (tx->outputs.empty()) return "bad-txns-vout-empty";

  std::set<std::pair<std::string, std::uint32_t>> seen;
  std::vector<std::size_t> spends;
  std::uint64_t in = 0;
  for (std::size_t i = 0; i < tx->inputs.size(); ++i) {
    const auto& prev = tx->inputs[i].prevout;
    std::pair<std::string, std::uint32_t> key{bitcoin::ToDisplayHex(prev.hash), prev.index};
    if (!seen.insert(key).second) return "bad-txns-inputs-duplicate";
    auto it = l.byOutpoint.find(key);
    if (it == l.byOutpoint.end()) return "bad-txns-inputs-missingorspent: input " + std::to_string(i) + " unknown";
    const Output& o = l.outputs[it->second];
    if (o.spent) return "bad-txns-inputs-missingorspent: input " + std::to_string(i) + " spent by " + o.spentBy;
    if (o.maturing) return "bad-txns-premature-spend-of-coinbase: input " + std::to_string(i);
    auto script = bitcoin::HexDecode(o.script);
    if (!script) return "ledger script is not hexadecimal";
    auto verified = bitcoin::VerifyPayToPubKeyHashInput(*tx, i, *script);
    if (!verified) {
      return "mandatory-script-verify-flag-failed: input " + std::to_string(i) + ": " + verified.error().text;
    }
    in += o.amount;
    spends.push_back(it->second);
  }
  std::uint64_t out = 0;
  for (const auto& o : tx->outputs) {
    if (o.value < 0) return "bad-txns-vout-negative";
    out += static_cast<std::uint64_t>(o.value);
  }
  if (out > in) return "bad-txns-in-belowout";

  txid = bitcoin::ToDisplayHex(bitcoin::TxId(*tx));
  if (l.byOutpoint.count({txid, 0})) return "txn-already-known";
  for (std::size_t index : spends) {
    l.outputs[index].spent = true;
    l.outputs[index].spentBy = txid;
  }
  for (std::size_t v = 0; v < tx->outputs.size(); ++v) {
    Output o;
    o.txid = txid;
    o.vout = static_cast<std::uint32_t>(v);
    o.amount = static_cast<std::uint64_t>(tx->outputs[v].value);
    o.script = bitcoin::HexEncode(tx->outputs[v].scriptPubKey);
    l.addLocked(std::move(o));
  }
  l.accepted.push_back(json{{"txid", txid}, {"rawtx", rawHex}});
  return "";
}

json ledgerLocked(const Ledger& l) {
  json scripts = json::object();
  for (const auto& o : l.outputs) {
    json& entry = scripts[o.script];
    if (entry.is_null()) entry = json{{"unspent", json::array()}, {"spent", json::array()}, {"maturing", json::array()}};
    json item = outputJson(o);
    if (o.spent) {
      item["spentBy"] = o.spentBy;
      entry["spent"].push_back(item);
    } else if (o.maturing) {
      entry["maturing"].push_back(item);
    } else {
      entry["unspent"].push_back(item);
    }
  }
  return json{{"scripts", scripts}, {"accepted", l.accepted}, {"refused", l.refused}};
}

// Records the request and plays the current fault. True when the route should
// answer normally.
bool admit(Ledger& l, const httplib::Request& req, httplib::Response& res) {
  // The program's client keeps connections for reuse; closing each one lets
  // the world stop without waiting out the server's keep-alive time.
  res.set_header("Connection", "close");
  std::unique_lock<std::mutex> lock(l.mu);
  l.requests.push_back(json{{"method", req.method},
                            {"path", req.path},
                            {"body", req.body},
                            {"contentType", req.get_header_value("Content-Type")}});
  if (l.mode == Mode::kHang) {
    // Holds the reply back until the mode changes or the hang has lasted its
    // time, then answers normally: only a client that gives up in time
    // notices anything.
    l.modeChanged.wait_for(lock, l.hangFor, [&] { return l.mode != Mode::kHang; });
  }
  if (l.mode == Mode::kGarbage) {
    res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
    return false;
  }
  if (l.mode == Mode::kFixed) {
    res.set_content(l.fixedBody, "application/json");
    return false;
  }
  return true;
}

// Runs a control route; malformed bodies answer 400 with the reason.
template <typename Fn>
void control(httplib::Response& res, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    badRequest(res, e.what());
  }
}

void install(world::World& w) {
  Ledger& l = w.State<Ledger>("wallet_backend");
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.resetLocked();
    const json& seed = w.Seed("wallet_backend");
    if (seed.is_object()) {
      for (const auto& item : seed.value("outputs", json::array())) seedLocked(l, item);
      applyInfoLocked(l, seed);
      if (seed.contains("mode")) applyModeLocked(l, seed);
      if (seed.contains("faucet")) l.faucet = faucetBody(seed["faucet"]);
    }
  }
  w.Endpoints()["wallet_backend"] = w.BaseUrl() + "/wallet/";
  // The block explorers that "View transaction" opens, one per network.
  w.Endpoints()["explorer_mainnet"] = w.BaseUrl() + "/explorer/";
  w.Endpoints()["explorer_testnet"] = w.BaseUrl() + "/texplorer/";

  auto& s = w.Server();
  s.Get(R"(/t?explorer/tx/([0-9a-f]{64}))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html><body>Transaction " + std::string(req.matches[1]) + " (simulated explorer)</body></html>",
                    "text/html");
  });
  s.Get(R"(/wallet/utxos/([^/]*))", [&l](const httplib::Request& req, httplib::Response& res) {
    if (!admit(l, req, res)) return;
    std::string script = req.matches[1];
    if (!isLowerHex(script)) return badRequest(res, "invalid script");
    // Written as text: a list of 400,000 outputs as a JSON value would take
    // the world more memory than the program it tests.
    std::string list = "[";
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(l.mu);
      faucetLocked(l, script);
      for (const auto& o : l.outputs) {
        if (o.script != script || o.spent || o.maturing) continue;
        appendEntry(list, o.txid, o.vout, o.amount);
        if (l.repeatOutputs) {
          std::string id = o.txid;
          for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          appendEntry(list, id, o.vout, o.amount);
        }
      }
      if (!l.extraEntries.empty()) {
        if (list.size() > 1) list += ',';
        list += l.extraEntries;
      }
      list += ']';
      if (!l.utxoDelays.empty()) {
        delay = l.utxoDelays.front();
        l.utxoDelays.pop_front();
      }
    }
    // The list as it was when asked, handed over late: a slow index.
    std::this_thread::sleep_for(delay);
    answerText(l, res, std::move(list));
  });
  s.Get(R"(/wallet/balance/([^/]*))", [&l](const httplib::Request& req, httplib::Response& res) {
    if (!admit(l, req, res)) return;
    std::string script = req.matches[1];
    if (!isLowerHex(script)) return badRequest(res, "invalid script");
    std::uint64_t confirmed = 0, maturing = 0;
    {
      std::lock_guard<std::mutex> lock(l.mu);
      faucetLocked(l, script);
      for (const auto& o : l.outputs) {
        if (o.script != script || o.spent) continue;
        (o.maturing ? maturing : confirmed) += o.amount;
      }
    }
    answer(l, res, json{{"confirmed", confirmed}, {"maturing", maturing}});
  });
  s.Get("/wallet/info", [&l](const httplib::Request& req, httplib::Response& res) {
    if (!admit(l, req, res)) return;
    json info;
    {
      std::lock_guard<std::mutex> lock(l.mu);
      info = json{{"difficulty", l.difficulty}, {"tipHeight", l.tipHeight}, {"backendTipHeight", l.backendTipHeight}};
    }
    answer(l, res, info);
  });
  s.Post("/wallet/tx", [&l](const httplib::Request& req, httplib::Response& res) {
    if (!admit(l, req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("rawtx") || !body["rawtx"].is_string()) {
      return badRequest(res, "expected {\"rawtx\": hex}");
    }
    std::string raw = body["rawtx"].get<std::string>();
    std::string txid;
    {
      std::lock_guard<std::mutex> lock(l.mu);
      std::string refusal = l.relaysLeft == 0 ? "relay unavailable" : relayLocked(l, raw, txid);
      if (refusal.empty() && l.relaysLeft > 0) --l.relaysLeft;
      if (!refusal.empty()) {
        l.refused.push_back(json{{"rawtx", raw}, {"reason", refusal}});
        return badRequest(res, refusal);
      }
    }
    answer(l, res, json{{"txid", txid}});
  });

  s.Post("/control/wallet_backend/seed", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(l.mu);
      reply(res, json{{"outputs", seedLocked(l, body)}});
    });
  });
  s.Post("/control/wallet_backend/info", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(l.mu);
      applyInfoLocked(l, body);
      reply(res, json::object());
    });
  });
  s.Post("/control/wallet_backend/mode", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(l.mu);
      applyModeLocked(l, body);
      reply(res, json::object());
    });
  });
  s.Post("/control/wallet_backend/faucet", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = faucetBody(json::parse(req.body));
      std::lock_guard<std::mutex> lock(l.mu);
      l.faucet = body;
      reply(res, json::object());
    });
  });
  s.Post("/control/wallet_backend/relays", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(l.mu);
      l.relaysLeft = body.at("accept").get<std::int64_t>();
      reply(res, json::object());
    });
  });
  s.Post("/control/wallet_backend/faults", [&l](const httplib::Request& req, httplib::Response& res) {
    control(res, [&] {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(l.mu);
      applyFaultsLocked(l, body);
      reply(res, json::object());
    });
  });
  s.Post("/control/wallet_backend/mature", [&l](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(l.mu);
    for (auto& o : l.outputs) o.maturing = false;
    reply(res, json::object());
  });
  s.Get("/control/wallet_backend/ledger", [&l](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(l.mu);
    reply(res, ledgerLocked(l));
  });
  s.Get("/control/wallet_backend/requests", [&l](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(l.mu);
    reply(res, l.requests);
  });
  s.Post("/control/wallet_backend/reset", [&l](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(l.mu);
    l.resetLocked();
    l.modeChanged.notify_all();
    reply(res, json::object());
  });
}

WORLD_SERVICE("wallet_backend", install);

}  // namespace
