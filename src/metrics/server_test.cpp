#include "metrics/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "listener/testing/slow_client.h"
#include "metrics/exposition.h"

namespace metrics {
namespace {

TEST(ListenAddressTest, ReadsHostAndPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:9464", true, "0.0.0.0", 9464},
      {"192.168.1.20:80", true, "192.168.1.20", 80},
      {"localhost:9100", true, "localhost", 9100},
      {"[::1]:9464", true, "::1", 9464},
      {"[::]:1", true, "::", 1},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:94x", false, "", 0},
      {"127.1:9464", false, "", 0},
      {"127.0.0.01:9464", false, "", 0},
      {"256.0.0.1:9464", false, "", 0},
      {"rig.example:9464", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[::1:9464", false, "", 0},
      {"[nonsense]:9464", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid) {
      // The message has to quote the refused text. For the empty text this holds with any message,
      // since an empty string is found everywhere.
      EXPECT_NE(parsed.error().text.find(c.text), std::string::npos) << parsed.error().text;
      continue;
    }
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    // Text() has to put the brackets back around IPv6: "::1" with port 9464 must become
    // "[::1]:9464", because the form without them is refused.
    EXPECT_EQ(ParseListenAddress(parsed->Text())->host, c.host) << "Text() reads back: " << parsed->Text();
  }
}

TEST(ListenAddressTest, OnlyLoopbackGoesWithoutAToken) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "localhost", "::1", "0:0:0:0:0:0:0:1",
                           "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "192.168.1.20", "128.0.0.1", "126.255.255.255",
                           "::ffff:10.0.0.1", "::2", "rig.local", "localhost.", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

// The scheme may be in any case and spaces around the token are allowed, but the token must match
// exactly. The wrong values include one a character short and one a character long, so comparing
// only a common prefix would fail here.
TEST(TokenTest, AcceptsOnlyTheBearerTokenItself) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(TokenAccepted("Bearer 0123456789abcdef", token));
  EXPECT_TRUE(TokenAccepted("bearer 0123456789abcdef", token));
  EXPECT_TRUE(TokenAccepted("BEARER  0123456789abcdef ", token));
  for (const char* wrong : {"", "Bearer", "Bearer ", "Bearer 0123456789abcdeF", "Bearer 0123456789abcde",
                            "Bearer 0123456789abcdef0", "Basic 0123456789abcdef", "0123456789abcdef",
                            "Bearer0123456789abcdef", "Bearer 01234567 89abcdef"}) {
    EXPECT_FALSE(TokenAccepted(wrong, token)) << wrong;
  }
  EXPECT_FALSE(TokenAccepted("Bearer ", "")) << "an empty token opens nothing";
}

// Waits until `done` holds; only a guard against a hang.
bool Eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tried before the clock, so one that already holds returns at once without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers must
// therefore check the pointer, which is null when parsing or starting failed.
std::unique_ptr<Server> StartServer(const std::string& address, const std::string& token) {
  auto parsed = ParseListenAddress(address);
  EXPECT_TRUE(parsed) << address;
  if (!parsed) return nullptr;
  auto server = Server::Start(Server::Options{*parsed, token}, [] { return std::string("hrm_up 1\n"); });
  EXPECT_TRUE(server) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

TEST(ServerTest, ServesTheScrapeOnLoopbackWithoutAToken) {
  auto server = StartServer("127.0.0.1:0", "");
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->TokenRequired());
  httplib::Client client("127.0.0.1", server->Port());
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hrm_up 1\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), kContentType);
  // Nothing else is served here: not the page, not its calls.
  for (const char* path : {"/", "/index.html", "/api/events", "/metrics/x"}) {
    auto other = client.Get(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  auto post = client.Post("/api/call", "{}", "application/json");
  ASSERT_TRUE(post);
  // Leaves the exact refusal open: the call only must not succeed.
  EXPECT_NE(post->status, 200);
}

// Bound to every interface (reached here through 127.0.0.1 only), the
// listener counts as reachable from elsewhere.
TEST(ServerTest, OffLoopbackRequiresTheTokenAndRefusesAWrongOne) {
  const std::string token(64, 'a');
  EXPECT_FALSE(Server::Start(Server::Options{{"0.0.0.0", 0}, ""}, [] { return std::string(); }))
      << "no listener off loopback without a token";

  auto server = StartServer("0.0.0.0:0", token);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->TokenRequired());
  httplib::Client client("127.0.0.1", server->Port());
  struct Case {
    const char* authorization;
    int status;
  } cases[] = {
      {nullptr, 401},
      {"Bearer wrong", 401},
      {"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 401},
      {"Basic YWRtaW46YWRtaW4=", 401},
      {"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 200},
  };
  // A null authorization sends no header at all. The token of a's ending in b shows that matching
  // leading characters are not enough.
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    auto res = client.Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.authorization ? c.authorization : "(none)");
    if (c.status == 200) {
      EXPECT_EQ(res->body, "hrm_up 1\n");
    } else {
      // A refusal must not leak any of the scrape, and its WWW-Authenticate header must start with
      // the Bearer scheme.
      EXPECT_EQ(res->body.find("hrm_up"), std::string::npos);
      EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
    }
  }
}

// Clients that send a request head a line at a time, more than there are
// workers: they wait beside the scrapes, not in front of them, and none stays
// beyond the head's deadline. Without the token, off loopback, only a few may
// wait at all.
TEST(ServerTest, SlowClientsNeitherHoldUpScrapesNorStay) {
  using namespace std::chrono_literals;
  for (bool offLoopback : {false, true}) {
    SCOPED_TRACE(offLoopback ? "off loopback" : "loopback");
    const std::string token(64, 'a');
    auto parsed = ParseListenAddress(offLoopback ? "0.0.0.0:0" : "127.0.0.1:0");
    Server::Options options{*parsed, offLoopback ? token : ""};
    // Shortened from the default 10 seconds so that the slow clients run out of time during the
    // test.
    options.headDeadline = 2s;
    auto started = Server::Start(options, [] { return std::string("hrm_up 1\n"); });
    ASSERT_TRUE(started) << started.error().text;
    auto& server = *started;
    // 24 is more than the 2 workers and the 16 connections allowed without the token, yet below
    // the total of 64, so off loopback it is the smaller limit that has to close at least 8.
    listener::testing::SlowHeaderClients slow(server->Port(), 24, 100ms);
    ASSERT_EQ(slow.Started(), 24);
    if (offLoopback) {
      EXPECT_TRUE(Eventually([&] { return slow.Open() <= options.maxUntrusted; })) << slow.Open();
    }

    httplib::Client client("127.0.0.1", server->Port());
    // Only a guard against a hang.
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (offLoopback) headers.emplace("Authorization", "Bearer " + token);
    for (int i = 0; i < 6; ++i) {
      auto res = client.Get("/metrics", headers);
      ASSERT_TRUE(res) << "scrape " << i;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "hrm_up 1\n");
    }
    // Even clients that were allowed to wait must be gone in the end, on loopback too.
    EXPECT_TRUE(Eventually([&] { return slow.Open() == 0; })) << slow.Open();
  }
}

// The first server must stay alive while the second tries its port; the error then has to name
// that port.
TEST(ServerTest, RefusesAnAddressInUse) {
  auto first = StartServer("127.0.0.1:0", "");
  ASSERT_TRUE(first);
  auto second = Server::Start(Server::Options{{"127.0.0.1", first->Port()}, ""}, [] { return std::string(); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find(std::to_string(first->Port())), std::string::npos) << second.error().text;
}

}  // namespace
}  // namespace metrics
