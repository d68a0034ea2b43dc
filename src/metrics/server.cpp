/*
 * Answers GET /metrics over HTTP with the text a callback returns. Start decides from the address
 * whether a token is needed, sets up the gated HTTP server, binds the port and runs the listener
 * on its own thread, returning only once that thread is listening or has ended. Requests are
 * checked for the token twice, by the gate and again before routing, where the refusal is written.
 * Destroying the Server stops the listener and waits for its thread. The address helpers are
 * strict, because the choice of a token rests on what they recognise.
 */
#include "metrics/server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "listener/gated_server.h"
#include "logging/log.h"
#include "metrics/exposition.h"
#include "platform/platform.h"

namespace metrics {

namespace {

// Bytes of request body taken at most; the one route is a GET, which needs none.
constexpr std::size_t kMaxBody = 1024;

// Folds ASCII letters only, so the result does not depend on the process's locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::array<int, 4>> parseIPv4(std::string_view host) {
  std::array<int, 4> parts{};
  const char* p = host.data();
  const char* end = host.data() + host.size();
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      p++;
    }
    const char* start = p;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // No signs, no leading zeros (which some readers take for octal).
    if (ec != std::errc() || next == start || next - start > 3 || parts[i] > 255 ||
        (next - start > 1 && *start == '0')) {
      return std::nullopt;
    }
    p = next;
  }
  if (p != end) return std::nullopt;
  return parts;
}

bool validIPv6(std::string_view host) {
  // Only the verdict is wanted, not the parsed bytes. The copy is needed because inet_pton reads
  // up to a terminating NUL, which a string_view need not have.
  in6_addr ignored{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &ignored) == 1;
}

}  // namespace

std::string ListenAddress::Text() const {
  // The host is kept without brackets, so they are put back here: "::1" with port 9100 gives
  // "[::1]:9100", which ParseListenAddress reads again.
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

util::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&] {
    return util::Fail("not a listen address (HOST:PORT, for example " + std::string(kDefaultAddress) +
                      "): \"" + std::string(text) + "\"");
  };
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // In "[::1]:9100" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    out.host = text.substr(1, close - 1);
    if (!validIPv6(out.host)) return bad();
    port = text.substr(close + 2);
  } else {
    // An IPv6 address without brackets ends up here as well: "::1:9100" splits into "::1" and
    // "9100", and the host is then refused because it is not IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    out.host = text.substr(0, colon);
    if (out.host != "localhost" && !parseIPv4(out.host)) return bad();
    port = text.substr(colon + 1);
  }
  // The number has to use up the whole text, so "80x" fails, as do an empty port and 70000. Port 0
  // is accepted and makes Start take any free port.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return bad();
  }
  return out;
}

// Names are not resolved: any but "localhost" counts as not loopback, so Start asks for a token.
// For IPv4 all of 127.x.y.z counts, not just 127.0.0.1.
bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parseIPv4(host)) return (*v4)[0] == 127;
  in6_addr a{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &a) != 1) return false;
  static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&a, &kLoopback, sizeof a) == 0) return true;
  // ::ffff:127.x.y.z, an IPv4 loopback address written as IPv6.
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&a);
  return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0 && bytes[12] == 127;
}

// Checks a header of the form "Bearer TOKEN", with the scheme in any case and extra spaces around
// the token ignored. An empty expected token accepts nothing, so callers that want open access
// test for that themselves.
bool TokenAccepted(std::string_view authorization, std::string_view token) {
  if (token.empty()) return false;
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first because the last condition reads the character right after the
  // scheme, which must exist.
  if (authorization.size() <= kScheme.size() || !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view presented = authorization.substr(kScheme.size() + 1);
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  if (presented.size() != token.size()) return false;
  unsigned char difference = 0;
  // Gathers the differences of all characters instead of stopping at the first, so the time taken
  // does not tell how much of the start was right.
  for (std::size_t i = 0; i < token.size(); i++) {
    difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return difference == 0;
}

util::Result<std::unique_ptr<Server>> Server::Start(Options options, Scrape scrape) {
  const bool tokenRequired = !IsLoopback(options.address.host);
  if (tokenRequired && options.token.empty()) {
    return util::Fail("a metrics listener off loopback needs a token");
  }
  std::unique_ptr<Server> server(new Server());
  server->tokenRequired_ = tokenRequired;
  std::string token = tokenRequired ? options.token : "";
  // A connection waits in the gate, not on a worker, until its whole request
  // head is there, within a deadline; those without the token are few and
  // end after one answer; the connections held at all are bounded.
  listener::GateLimits gate;
  // At least one worker, even if the option is 0 or negative.
  gate.workers = std::max(1, options.workers);
  gate.headDeadline = options.headDeadline;
  gate.idleKeepAlive = std::chrono::seconds(2);
  gate.maxHead = 16 * 1024;
  gate.maxUntrusted = options.maxUntrusted;
  gate.maxWaiting = options.maxConnections / 2;
  gate.maxConnections = options.maxConnections;
  // Tells the gate only yes or no about a request. The token is captured by value, as the handlers
  // go on running after Start has returned.
  auto http = std::make_unique<listener::GatedServer>(gate, [token](const httplib::Request& req) {
    return token.empty() || TokenAccepted(req.get_header_value("Authorization"), token);
  });
  // A scraper keeps its connection between scrapes; a silent one cannot
  // hold a worker for long.
  http->set_read_timeout(5, 0);
  http->set_write_timeout(5, 0);
  http->set_payload_max_length(kMaxBody);
  // Headers and body go out as two writes; Nagle would hold the body back
  // until the scraper's delayed acknowledgement, some 40 ms a scrape.
  http->set_tcp_nodelay(true);
  // The library's default would let a second program bind the same port and
  // take half of the scrapes; the second one must fail instead.
  http->set_socket_options([](socket_t sock) { platform::MakeListenerExclusive(sock); });

  // Runs before the routes are looked up, so without the token an unknown path gets the same 401
  // as /metrics. Unhandled passes the request on to routing.
  http->set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (token.empty() || TokenAccepted(req.get_header_value("Authorization"), token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"tessle-hrm metrics\"");
    res.set_content("a bearer token is required\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Reached when the scrape callback throws; the reply is a fixed text, without the exception's
  // own message.
  http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });
  // The callback runs anew for each request, on a worker's thread. With more than one worker two
  // scrapes can overlap, so it must allow calls from several threads at once.
  http->Get("/metrics", [scrape = std::move(scrape)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(scrape(), std::string(kContentType));
  });

  const std::string& host = options.address.host;
  // Binding happens here and not on the thread, so a taken port is reported to the caller as a
  // failed Start. For port 0 the system picks one, and port_ keeps the number actually bound.
  if (options.address.port == 0) {
    server->port_ = http->bind_to_any_port(host);
  } else if (http->bind_to_port(host, options.address.port)) {
    server->port_ = options.address.port;
  }
  if (server->port_ <= 0) {
    return util::Fail("cannot listen on " + options.address.Text() +
                      ": the port is taken, or the address is not this machine's");
  }
  http->WidenBacklog();

  // The thread uses this raw pointer because ownership moves to the Server, whose destructor joins
  // the thread before the object goes away. The flag is shared since the thread may set it long
  // after Start has returned.
  listener::GatedServer* raw = http.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  server->http_ = std::move(http);
  server->listener_ = std::thread([raw, ended] {
    if (!raw->listen_after_bind()) logging::Errorf("Metrics: %s", "the listener stopped");
    // Set however the listener ends; without it the wait below would never finish if listening
    // failed before it got going.
    ended->store(true);
  });
  // Stopping before the listener runs would leave it running.
  while (!raw->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

Server::~Server() {
  // Halting comes first, as join would otherwise wait for a listener that nothing stops. Both
  // tests are needed for a Server dropped after a failed bind, which has neither an HTTP server
  // nor a thread.
  if (http_) http_->Halt();
  if (listener_.joinable()) listener_.join();
}

int Server::ConnectionsForTest() const { return http_->Connections(); }

}  // namespace metrics
