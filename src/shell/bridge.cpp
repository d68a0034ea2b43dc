#include "shell/bridge.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "listener/gated_server.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "shell/os.h"

namespace shell {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kTokenBytes = 32;
// Server threads beyond those the event streams may hold: asset loads, calls
// and idle keep-alive connections of the pages' other requests.
constexpr int kSpareWorkers = 24;
// Pages known at once, connected or waiting to reconnect.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxClientIdLength = 64;
constexpr std::size_t kMaxCallBody = 1 << 20;

// How often an idle event stream looks whether its page has left.
constexpr auto kLeaveCheck = std::chrono::milliseconds(500);

const std::string kReadyFrame = "retry: 1000\nevent: ready\ndata: {}\n\n";
const std::string kPingFrame = ": ping\n\n";

std::string Frame(std::string_view event, const json& data) {
  // Replacing bad UTF-8 rather than throwing: a handler's text may come
  // from a miner's console output.
  std::string frame = "event: ";
  frame += event;
  frame += "\ndata: ";
  frame += data.dump(-1, ' ', false, json::error_handler_t::replace);
  frame += "\n\n";
  return frame;
}

// Equal length and content, in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool ValidClientId(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view value) {
  std::string type(Trim(value.substr(0, value.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

std::string ContentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// The page's own files and its own origin, nothing else: no inline or
// evaluated script, no plugins, no <base> redirecting relative addresses, no
// form sent elsewhere. Inline styles stay allowed (the stand-in page uses
// them, and they cannot run code).
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Whether an Accept-Encoding header takes `encoding` ("br", "gzip"): listed,
// and not with a weight of zero.
bool AcceptsEncoding(std::string_view header, std::string_view encoding) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    name = trim(name);
    if (name.size() != encoding.size() ||
        !std::equal(name.begin(), name.end(), encoding.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      continue;
    }
    params = trim(params);
    if (params.starts_with("q=") || params.starts_with("Q=")) {
      std::string_view q = trim(params.substr(2));
      // q=0, q=0.0, q=0.000: refused.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) return false;
    }
    return true;
  }
  return false;
}

void SecurityHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", kContentPolicy);
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

constexpr const char* kStaleAddressPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessle Hearth Miner</title></head>"
    "<body style=\"background:#191b1c;color:#eee;font:14px sans-serif;text-align:center;padding:40px\">"
    "<h1 style=\"font-size:18px\">This address is out of date</h1>"
    "<p>Tessle Hearth Miner has restarted since it was opened, with a new secret address.</p>"
    "<p>Open the new one: the line that starts with <code>HRM page:</code> on the program's output, "
    "also kept in the file <code>page-address</code> in its data folder.</p></body></html>\n";

}  // namespace

struct Bridge::Core {
  struct Client {
    std::deque<std::string> queue;  // framed messages not yet written
    std::uint64_t stream = 0;       // the attached stream, 0 while detached
    Clock::time_point detachedAt;
  };

  BridgeLimits limits;
  PageFiles page;
  std::string token;
  int port = 0;

  std::mutex mu;
  std::condition_variable changed;  // a queue grew, a stream was replaced, or stopping
  std::map<std::string, Handler, std::less<>> handlers;  // guarded by mu
  std::map<std::string, Client, std::less<>> clients;    // guarded by mu
  std::uint64_t nextStream = 1;                          // guarded by mu
  int attached = 0;                                      // guarded by mu
  int running = 0;  // calls started and not yet answered; guarded by mu
  bool stopping = false;                                 // guarded by mu

  // ---- Requests ----

  // Why the request is refused, or null when it may proceed.
  const char* Refusal(const httplib::Request& req) const {
    const std::string ownHost = "127.0.0.1:" + std::to_string(port);
    const std::string localHost = "localhost:" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    if (req.get_header_value_count("Host") != 1 || (host != ownHost && host != localHost)) {
      return "foreign host";
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + ownHost && origin != "http://" + localHost) return "foreign origin";
    }
    // Browsers leave Origin out of a page's plain GETs (an <img> or <script>
    // pointing here), and a page on another port of this host is the same
    // site, so the SameSite cookie goes along. Sec-Fetch-Site tells them
    // apart: only our own page ("same-origin") and the user's own navigation
    // ("none") may come in.
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (req.get_header_value_count("Sec-Fetch-Site") != 1 ||
          (site != "same-origin" && site != "none")) {
        return "foreign site";
      }
    }
    if (req.method == "POST" && MediaType(req.get_header_value("Content-Type")) != "application/json") {
      return "not JSON";
    }
    if (!QueryToken(req) && !CookieToken(req)) return "no token";
    return nullptr;
  }

  bool QueryToken(const httplib::Request& req) const {
    return req.get_param_value_count("t") == 1 && SameSecret(req.get_param_value("t"), token);
  }

  bool CookieToken(const httplib::Request& req) const {
    // Several values can arrive when another program on this host set a
    // cookie of the same name; cookies are not told apart by port.
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
      const std::string header = req.get_header_value("Cookie", i);
      std::string_view rest = header;
      while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        std::string_view pair = Trim(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != "hrm_token") continue;
        if (SameSecret(Trim(pair.substr(eq + 1)), token)) return true;
      }
    }
    return false;
  }

  void ServeFile(const httplib::Request& req, httplib::Response& res) {
    std::string_view path = req.path;
    if (path == "/") path = "/index.html";
    auto it = page.find(path.substr(1));
    SecurityHeaders(res);
    if (it == page.end()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    if (QueryToken(req)) {
      res.set_header("Set-Cookie", "hrm_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    // The build stored each text file's brotli and gzip forms beside it:
    // served as they are, never compressed anew at each request.
    const std::string accepted = req.get_header_value("Accept-Encoding");
    std::string_view body = it->second;
    for (const auto& [encoding, suffix] : {std::pair{"br", ".br"}, std::pair{"gzip", ".gz"}}) {
      auto stored = page.find(it->first + suffix);
      if (stored == page.end() || !AcceptsEncoding(accepted, encoding)) continue;
      res.set_header("Content-Encoding", encoding);
      body = stored->second;
      break;
    }
    if (page.contains(it->first + ".br") || page.contains(it->first + ".gz")) res.set_header("Vary", "Accept-Encoding");
    // Vite names every asset by its content's hash: a new build has new
    // names, so a browser may keep them. The index names the current ones
    // and stays uncached, as the calls do.
    if (it->first.starts_with("assets/")) {
      res.headers.erase("Cache-Control");
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    // A content provider of known length goes out as it is; the library
    // would compress a plain body again.
    res.set_content_provider(body.size(), ContentType(it->first),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                             });
  }

  // ---- Pages ----

  void SweepLocked(Clock::time_point now) {
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->second.stream == 0 && now - it->second.detachedAt > limits.disconnectedGrace) {
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  Client& ClientLocked(const std::string& id) {
    const auto now = Clock::now();
    SweepLocked(now);
    auto [it, added] = clients.try_emplace(id);
    if (added) {
      it->second.detachedAt = now;
      if (clients.size() > kMaxClients) {
        auto oldest = clients.end();
        for (auto c = clients.begin(); c != clients.end(); ++c) {
          if (c == it || c->second.stream != 0) continue;
          if (oldest == clients.end() || c->second.detachedAt < oldest->second.detachedAt) oldest = c;
        }
        if (oldest != clients.end()) clients.erase(oldest);
      }
    }
    return it->second;
  }

  // Queues a message; forgets a page whose queue overflowed. False when the
  // page was forgotten.
  bool PushLocked(std::map<std::string, Client, std::less<>>::iterator it, std::string message) {
    if (it->second.queue.size() >= limits.maxQueued) {
      logging::Warnf("Bridge: page %s stopped reading; dropping its messages", it->first);
      if (it->second.stream != 0) --attached;
      clients.erase(it);
      return false;
    }
    it->second.queue.push_back(std::move(message));
    return true;
  }

  // The new stream's number, or 0 when the page must be turned away.
  std::uint64_t Attach(const std::string& id) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    auto existing = clients.find(id);
    const bool replacing = existing != clients.end() && existing->second.stream != 0;
    if (!replacing && attached >= limits.maxPages) return 0;
    Client& client = ClientLocked(id);
    if (!replacing) ++attached;
    client.stream = nextStream++;
    changed.notify_all();  // the replaced stream, if any, ends
    return client.stream;
  }

  void Detach(const std::string& id, std::uint64_t stream) {
    std::lock_guard lock(mu);
    auto it = clients.find(id);
    if (it == clients.end() || it->second.stream != stream) return;
    it->second.stream = 0;
    it->second.detachedAt = Clock::now();
    --attached;
  }

  // One turn of a page's event stream: writes what is queued, or a ping when
  // nothing was written for a ping interval. Between writes it looks now and
  // then whether the page closed the connection, so that a page that went
  // away (a reload, a closed tab) frees its place at once rather than at the
  // failed write of a later ping. False ends the stream.
  bool Pump(const std::string& id, std::uint64_t stream, httplib::DataSink& sink, Clock::time_point& written) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mu);
      auto live = [&] {
        auto it = clients.find(id);
        return !stopping && it != clients.end() && it->second.stream == stream;
      };
      const auto pingAt = written + limits.pingInterval;
      changed.wait_until(lock, std::min(pingAt, Clock::now() + kLeaveCheck),
                         [&] { return !live() || !clients.find(id)->second.queue.empty(); });
      if (!live()) return false;
      batch.swap(clients.find(id)->second.queue);
      if (batch.empty() && Clock::now() < pingAt) {
        lock.unlock();
        return !listener::GatedServer::PeerClosed();
      }
    }
    written = Clock::now();
    if (batch.empty()) return sink.write(kPingFrame.data(), kPingFrame.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (sink.write(batch[i].data(), batch[i].size())) continue;
      // What was not written goes back first in line for the reconnect.
      std::lock_guard lock(mu);
      if (auto it = clients.find(id); it != clients.end()) {
        it->second.queue.insert(it->second.queue.begin(), std::make_move_iterator(batch.begin() + i),
                                std::make_move_iterator(batch.end()));
      }
      return false;
    }
    return true;
  }

  void Deliver(const std::string& id, std::string message) {
    std::lock_guard lock(mu);
    if (stopping) return;
    auto it = clients.find(id);
    if (it == clients.end()) return;  // the page is gone
    PushLocked(it, std::move(message));
    changed.notify_all();
  }

  void Broadcast(const std::string& message) {
    std::lock_guard lock(mu);
    if (stopping) return;
    SweepLocked(Clock::now());
    for (auto it = clients.begin(); it != clients.end();) {
      auto next = std::next(it);
      PushLocked(it, message);
      it = next;
    }
    changed.notify_all();
  }

  // ---- Calls ----

  Handler Lookup(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = handlers.find(name);
    return it == handlers.end() ? Handler() : it->second;
  }

  static void RunCall(const std::shared_ptr<Core>& core, const std::string& client, const json& id,
                      const std::string& name, json args) {
    json answer = {{"id", id}};
    // The arguments may hold a password: only the name and the failure are logged.
    if (Handler handler = core->Lookup(name); !handler) {
      logging::Errorf("Call %q failed: %s", name, "unknown operation");
      answer["error"] = "unknown operation " + name;
    } else {
      try {
        answer["result"] = handler(args);
      } catch (const std::exception& e) {
        logging::Errorf("Call %q failed: %s", name, e.what());
        answer["error"] = std::string(e.what());
      } catch (...) {
        logging::Errorf("Call %q failed: %s", name, "unknown exception");
        answer["error"] = "unknown failure";
      }
    }
    // The arguments may hold a password: they go, and so do the frames of
    // the call below this one, before the page hears the result.
    json().swap(args);
    platform::WipeStack();
    platform::WipeRegisters();
    core->CallEnded();
    core->Deliver(client, Frame("result", answer));
  }

  // False when as many calls are running as the limit allows; the call is
  // then not started.
  bool StartCall(const std::shared_ptr<Core>& self, std::string client, json id, std::string name,
                 json args) {
    {
      std::lock_guard lock(mu);
      if (running >= limits.maxRunningCalls) return false;
      ++running;
      // A call may come before its page's stream; the result then waits.
      ClientLocked(client);
    }
    try {
      std::thread([self, client, id, name, args = std::move(args)]() mutable {
        UnblockBrokenPipeSignal();
        RunCall(self, client, id, name, std::move(args));
      }).detach();
    } catch (const std::system_error& e) {
      logging::Errorf("Call %q failed: %s", name, e.what());
      CallEnded();
      Deliver(client, Frame("result", {{"id", id}, {"error", "cannot start the call"}}));
    }
    return true;
  }

  void CallEnded() {
    std::lock_guard lock(mu);
    --running;
  }
};

util::Result<std::unique_ptr<Bridge>> Bridge::Open(PageFiles page, BridgeLimits limits, int port) {
  auto token = SecureRandomHex(kTokenBytes);
  if (!token) return std::unexpected(token.error());
  std::unique_ptr<Bridge> bridge(new Bridge());
  bridge->core_ = std::make_shared<Core>();
  Core& core = *bridge->core_;
  core.limits = limits;
  core.page = std::move(page);
  core.token = *token;
  bridge->token_ = *token;

  std::shared_ptr<Core> c = bridge->core_;
  listener::GateLimits gate;
  gate.workers = limits.maxPages + kSpareWorkers;
  gate.headDeadline = limits.headerDeadline;
  gate.maxUntrusted = limits.maxUntrusted;
  auto server = std::make_unique<listener::GatedServer>(
      gate, [c](const httplib::Request& req) { return c->Refusal(req) == nullptr; },
      // Calls started from a worker unblock it again for what they run.
      [] { BlockBrokenPipeSignal(); });
  // Each event is one small write; Nagle would hold back the next one.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(kMaxCallBody);

  server->set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    if (const char* why = c->Refusal(req)) {
      // The path only: the query may carry the token.
      logging::Debugf("Bridge refused %s %q: %s", req.method, req.path, why);
      res.status = 403;
      if (std::string_view(why) == "no token" && req.method == "GET" && (req.path == "/" || req.path == "/index.html")) {
        // A page opened with an old address (the program has restarted since)
        // learns where the new one is.
        SecurityHeaders(res);
        res.set_content(kStaleAddressPage, "text/html; charset=utf-8");
      } else {
        res.set_content("forbidden\n", "text/plain");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logging::Errorf("Bridge request %s %q failed: %s", req.method, req.path, what);
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });

  server->Get("/api/events", [c](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    const std::string id = req.get_param_value("client");
    if (!ValidClientId(id)) {
      res.status = 400;
      res.set_content("bad client id\n", "text/plain");
      return;
    }
    const std::uint64_t stream = c->Attach(id);
    if (stream == 0) {
      res.status = 503;
      res.set_content("too many pages\n", "text/plain");
      return;
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [core = c, id, stream, greeted = false, written = Clock::now()](std::size_t,
                                                                       httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            return sink.write(kReadyFrame.data(), kReadyFrame.size());
          }
          return core->Pump(id, stream, sink, written);
        },
        [core = c, id, stream](bool) { core->Detach(id, stream); });
  });

  server->Post("/api/call", [c](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    SecurityHeaders(res);
    // Read here rather than by the server, so that a chunked or compressed
    // body is held to the same limit as one of announced length.
    std::string text;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > kMaxCallBody - text.size()) {
        tooLarge = true;
        return false;
      }
      text.append(data, n);
      return true;
    });
    if (tooLarge || !read) {
      // The rest of the body is never read: the connection cannot go on.
      listener::GatedServer::CloseAfterReply();
      res.status = tooLarge ? 413 : 400;
      res.set_content(tooLarge ? R"({"error":"call too large"})" : R"({"error":"malformed call"})",
                      "application/json");
      return;
    }
    json body = json::parse(text, nullptr, false);
    const bool wellFormed = body.is_object() && body.contains("client") &&
                            body["client"].is_string() &&
                            ValidClientId(body["client"].get_ref<const std::string&>()) &&
                            body.contains("id") && body["id"].is_number_integer() &&
                            body.contains("name") && body["name"].is_string() &&
                            body.contains("args") && body["args"].is_array();
    if (!wellFormed) {
      res.status = 400;
      res.set_content(R"({"error":"malformed call"})", "application/json");
      return;
    }
    if (!c->StartCall(c, body["client"].get<std::string>(), body["id"],
                      body["name"].get<std::string>(), std::move(body["args"]))) {
      res.status = 503;
      res.set_content(R"({"error":"too many calls running"})", "application/json");
      return;
    }
    res.status = 202;
    res.set_content("{}", "application/json");
  });

  server->Get(R"(/.*)", [c](const httplib::Request& req, httplib::Response& res) {
    c->ServeFile(req, res);
  });

  // The library's default options would let a second program bind the same
  // port and take some of the page's loads.
  server->set_socket_options([](socket_t sock) { platform::MakeListenerExclusive(sock); });
  if (port > 0) {
    if (!server->bind_to_port("127.0.0.1", port)) {
      return util::Fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
                        ": the port is taken (by another copy of the program?)");
    }
  } else {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return util::Fail("cannot listen on 127.0.0.1");
  }
  server->WidenBacklog();
  core.port = port;
  bridge->port_ = port;
  bridge->server_ = std::move(server);
  return bridge;
}

Bridge::~Bridge() {
  Stop();
  if (listener_.joinable()) listener_.join();
}

std::string Bridge::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Bridge::PageUrl() const { return Origin() + "/?t=" + token_; }

void Bridge::Bind(const std::string& name, Handler handler) {
  std::lock_guard lock(core_->mu);
  core_->handlers[name] = std::move(handler);
}

void Bridge::Emit(const std::string& event, const nlohmann::json& payload) {
  core_->Broadcast(Frame("event", {{"name", event}, {"payload", payload}}));
}

void Bridge::Start() {
  if (listener_.joinable()) return;
  httplib::Server* server = server_.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([server, ended] {
    // The pool's threads are made inside listen and inherit this mask.
    BlockBrokenPipeSignal();
    if (!server->listen_after_bind()) logging::Errorf("Bridge: %s", "the server stopped");
    ended->store(true);
  });
  // Connections queue in the bound socket anyway; waiting makes Stop safe.
  while (!server_->is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Bridge::Stop() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) return;
    core_->stopping = true;
    core_->clients.clear();
    core_->attached = 0;
    core_->changed.notify_all();
  }
  // A bridge that could not listen has no server to halt.
  if (server_) server_->Halt();
}

}  // namespace shell
