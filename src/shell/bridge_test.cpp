#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/log.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "shell/testing/page_client.h"
#include "listener/testing/slow_client.h"

namespace shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Only a guard against a hang; nothing here depends on how fast things are.
constexpr auto kPatience = 30s;

using testing::EventReader;
using testing::Message;

// Opens once, for a handler that waits until the test lets it go.
class Gate {
 public:
  // The flag is set under the lock, so a waiter cannot check it, miss the notification and then
  // sleep for good. It stays set, so calls that reach the gate later pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Has no timeout: a test that never opens the gate leaves its handlers waiting.
  void Wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Keys are paths without a leading slash, one for each content type the file test checks. The font
// holds a NUL byte, so its length is given: read as a C string it would end after 4 of its 7
// bytes.
PageFiles TestPage() {
  return {
      {"index.html", "<!DOCTYPE html><title>test</title>"},
      {"assets/app.js", "console.log(1)"},
      {"assets/app.css", "body{}"},
      {"fonts/m.woff2", std::string("wOF2\0\1\2", 7)},
      {"logo.svg", "<svg/>"},
      {"icon.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"i18n/en.json", "{}"},
  };
}

// Pings every 50 ms instead of every 15 s, so they fall between the messages of ordinary tests
// too. The other limits keep their defaults unless a test changes them.
BridgeLimits FastLimits() {
  BridgeLimits limits;
  limits.pingInterval = 50ms;
  return limits;
}

// Each test starts with a fresh bridge that is already serving. The bridge is a fixture member, so
// it outlives the readers and gates declared in a test's body.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own client may write to a socket the server has closed.
    platform::IgnoreBrokenPipe();
    Open(FastLimits());
  }

  // May be called again by a test that needs other limits. The new bridge then replaces the one
  // from SetUp, with another token and no handlers, so call this before Bind, Auth or Connect. A
  // failed ASSERT here leaves only this function, not the test that called it.
  void Open(BridgeLimits limits) {
    auto opened = Bridge::Open(TestPage(), limits);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    bridge_ = std::move(*opened);
    bridge_->Start();
  }

  // Reads the token of the current bridge, so headers made before a second Open no longer fit.
  httplib::Headers Auth() const { return {{"Cookie", "hrm_token=" + bridge_->Token()}}; }

  // Takes the "ready" message off the stream, so the caller's first Next gives the first real
  // message. The checks are EXPECTs because an ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<EventReader> Connect(const std::string& client) {
    auto reader = std::make_unique<EventReader>(bridge_->Port(), client, Auth());
    EXPECT_EQ(reader->Status(), 200);
    auto ready = reader->Next();
    EXPECT_TRUE(ready && ready->event == "ready" && ready->data == json::object());
    return reader;
  }

  // Makes a new client for each request and leaves the headers to the caller, so refused and
  // malformed requests can be sent through it as well.
  httplib::Result Post(const std::string& body, httplib::Headers headers,
                       const std::string& type = "application/json") {
    httplib::Client http("127.0.0.1", bridge_->Port());
    return http.Post("/api/call", headers, body, type.c_str());
  }

  // Gives the HTTP status, or -1 if no reply came at all. It also expects the body "{}" of an
  // accepted call, so tests that look for a refusal use Post instead. A 202 says only that the
  // call was taken; its outcome must be read from the stream.
  int Call(const std::string& client, int id, const std::string& name, json args) {
    json body = {{"client", client}, {"id", id}, {"name", name}, {"args", std::move(args)}};
    auto result = Post(body.dump(), Auth());
    if (!result) return -1;
    EXPECT_EQ(result->body, "{}");
    return result->status;
  }

  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, CallRoundTrip) {
  bridge_->Bind("Add", [](const json& args) { return args.at(0).get<int>() + args.at(1).get<int>(); });
  bridge_->Bind("Nothing", [](const json&) { return json(); });
  auto page = Connect("pageA");
  // The braces become the JSON array [2,3], from which the handler makes 5. For no arguments the
  // tests write json::array(), since empty braces would make null.
  ASSERT_EQ(Call("pageA", 7, "Add", {2, 3}), 202);
  auto result = page->Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->event, "result");
  EXPECT_EQ(result->data, (json{{"id", 7}, {"result", 5}}));

  // An operation without result still tells the page it finished.
  ASSERT_EQ(Call("pageA", 8, "Nothing", json::array()), 202);
  result = page->Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, (json{{"id", 8}, {"result", nullptr}}));
}

TEST_F(BridgeTest, BlockedCallsHoldUpNeitherOtherCallsNorEvents) {
  // Shared with the handler, so the gate lives as long as any call that may still wait on it.
  auto gate = std::make_shared<Gate>();
  // Captured by reference, unlike the gate, so every call must have counted itself before the test
  // returns. Reading all the results below makes sure of that, as each handler counts before it
  // waits.
  std::atomic<int> blocked{0};
  bridge_->Bind("Block", [gate, &blocked](const json&) {
    ++blocked;
    gate->Wait();
    return json("released");
  });
  bridge_->Bind("Quick", [](const json&) { return json("quick"); });
  auto page = Connect("page");
  // More waiting calls than the server has threads.
  constexpr int kBlocked = 40;
  for (int id = 1; id <= kBlocked; ++id) ASSERT_EQ(Call("page", id, "Block", json::array()), 202);
  ASSERT_EQ(Call("page", 100, "Quick", json::array()), 202);
  // The first message must be the quick one: the 40 earlier calls cannot answer while the gate is
  // shut.
  auto quick = page->Next();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->data, (json{{"id", 100}, {"result", "quick"}}));
  bridge_->Emit("checkStatus", "Checking GPUs");
  auto event = page->Next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "event");
  EXPECT_EQ(event->data, (json{{"name", "checkStatus"}, {"payload", "Checking GPUs"}}));

  gate->Open();
  // One slot for each id from 1 to 40, with slot 0 unused. The results may come in any order; a
  // repeated id would leave another slot empty and the count below 40, and an id above 40 makes
  // at() throw.
  std::vector<bool> seen(kBlocked + 1);
  for (int i = 0; i < kBlocked; ++i) {
    auto released = page->Next();
    ASSERT_TRUE(released);
    ASSERT_EQ(released->data["result"], "released");
    seen.at(released->data["id"].get<int>()) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kBlocked);
  EXPECT_EQ(blocked.load(), kBlocked);
}

TEST_F(BridgeTest, CallsBeyondTheRunningLimitAreRefusedAtOnce) {
  BridgeLimits limits = FastLimits();
  limits.maxRunningCalls = 2;
  // Replaces the bridge from SetUp before anything is bound to it.
  Open(limits);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  bridge_->Bind("Block", [gate, &started](const json&) {
    ++started;
    gate->Wait();
    return json("released");
  });
  auto page = Connect("page");
  ASSERT_EQ(Call("page", 1, "Block", json::array()), 202);
  ASSERT_EQ(Call("page", 2, "Block", json::array()), 202);
  // Both places are held by calls at the shut gate, so the third is refused in the reply itself
  // and not through the stream.
  auto refused = Post(json{{"client", "page"}, {"id", 3}, {"name", "Block"}, {"args", json::array()}}
                          .dump(),
                      Auth());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  gate->Open();
  for (int i = 0; i < 2; ++i) {
    auto released = page->Next();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->data["result"], "released");
  }
  // Finished calls give their places back.
  ASSERT_EQ(Call("page", 4, "Block", json::array()), 202);
  auto later = page->Next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, (json{{"id", 4}, {"result", "released"}}));
  // Calls 1, 2 and 4 ran. A count of 4 would mean that the refused call had reached its handler.
  EXPECT_EQ(started.load(), 3);
}

TEST_F(BridgeTest, EventsReachEveryPageAndResultsOnlyTheCaller) {
  bridge_->Bind("Quick", [](const json&) { return json(1); });
  auto a = Connect("a");
  auto b = Connect("b");
  bridge_->Emit("hashRate", "12.50 MH/s");
  for (auto* page : {a.get(), b.get()}) {
    auto m = page->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, (json{{"name", "hashRate"}, {"payload", "12.50 MH/s"}}));
  }
  ASSERT_EQ(Call("a", 1, "Quick", json::array()), 202);
  auto result = a->Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->event, "result");
  // Had b been sent a's result, it would come before this event.
  bridge_->Emit("balance", json{{"confirmed", 1}});
  auto next = b->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event, "event");
  EXPECT_EQ(next->data["name"], "balance");
}

TEST_F(BridgeTest, FailedCallsAnswerWithAnErrorAndLogNoArguments) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char logPath[] = "/tmp/shell_test_log_XXXXXX";
  const int fd = mkstemp(logPath);
  ASSERT_GE(fd, 0);
  logging::SetLogFile(fd);
  // The return type is spelled out because a body that only throws would be deduced as void.
  bridge_->Bind("Throws", [](const json&) -> json { throw std::runtime_error("wallet locked"); });
  // An int is no std::exception and has no message, so the page gets a general text containing
  // "unknown".
  bridge_->Bind("ThrowsOther", [](const json&) -> json { throw 42; });
  // The first argument sent below is the number 17, so the conversion to a string throws inside
  // the handler.
  bridge_->Bind("BadArgs", [](const json& args) { return json(args.at(0).get<std::string>()); });
  auto page = Connect("page");

  struct Case {
    std::string name;
    std::string errorContains;
  };
  const Case cases[] = {
      {"Throws", "wallet locked"},
      {"ThrowsOther", "unknown"},
      {"BadArgs", "type must be string"},
      {"NoSuchOperation", "NoSuchOperation"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even an unknown operation is accepted with 202 and fails on the stream, so the page handles
    // all four failures in one way. The second argument is a marker that must not turn up in the
    // log.
    ASSERT_EQ(Call("page", ++id, c.name, {17, "secret-password"}), 202);
    auto m = page->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data["id"], id);
    EXPECT_FALSE(m->data.contains("result"));
    ASSERT_TRUE(m->data["error"].is_string());
    EXPECT_NE(m->data["error"].get<std::string>().find(c.errorContains), std::string::npos)
        << m->data.dump();
  }
  logging::CloseLogFile();
  std::string log;
  {
    std::ifstream in(logPath);
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  unlink(logPath);  // closed first: Windows removes no open file
  EXPECT_NE(log.find("Call \"Throws\" failed: wallet locked"), std::string::npos) << log;
  EXPECT_NE(log.find("NoSuchOperation"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-password"), std::string::npos) << log;
}

TEST_F(BridgeTest, RefusesRequestsWithoutTokenFromElsewhereOrNotJson) {
  std::atomic<int> calls{0};
  bridge_->Bind("Echo", [&calls](const json& args) {
    ++calls;
    return args;
  });
  const std::string port = std::to_string(bridge_->Port());
  const std::string cookie = "hrm_token=" + bridge_->Token();
  const std::string wrongToken(bridge_->Token().size(), '0');
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string query;
    std::string contentType = "application/json";
  };
  const Case cases[] = {
      {"no token", {}, ""},
      {"wrong cookie", {{"Cookie", "hrm_token=" + wrongToken}}, ""},
      {"token prefix", {{"Cookie", cookie.substr(0, cookie.size() - 1)}}, ""},
      {"wrong query token", {}, "t=" + wrongToken},
      {"foreign host", {{"Cookie", cookie}, {"Host", "attacker.example:" + port}}, ""},
      {"wrong port in host", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}, ""},
      {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}, ""},
      {"null origin", {{"Cookie", cookie}, {"Origin", "null"}}, ""},
      {"other port origin", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, ""},
      // A plain GET from another page carries no Origin; a page on another
      // port of this host is the same site and sends the cookie.
      {"page on another port", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, ""},
      {"other site", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, ""},
      {"form post", {{"Cookie", cookie}}, "", "text/plain"},
  };
  httplib::Client http("127.0.0.1", bridge_->Port());
  const std::string body = json{{"client", "x"}, {"id", 1}, {"name", "Echo"}, {"args", {1}}}.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string q = c.query.empty() ? "" : "?" + c.query;
    auto post = http.Post(("/api/call" + q).c_str(), c.headers, body, c.contentType.c_str());
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    if (c.contentType != "application/json") continue;
    for (std::string path : {"/", "/assets/app.js", "/api/events"}) {
      if (path == "/api/events") path += q.empty() ? "?client=x" : q + "&client=x";
      else path += q;
      // The headers are enough, and an event stream let through would not end.
      int status = 0;
      bool setsCookie = false;
      http.Get(
          path, c.headers,
          [&](const httplib::Response& res) {
            status = res.status;
            setsCookie = res.has_header("Set-Cookie");
            return false;
          },
          [](const char*, std::size_t) { return true; });
      EXPECT_EQ(status, 403) << path;
      EXPECT_FALSE(setsCookie);
    }
  }
  EXPECT_EQ(calls.load(), 0);

  // A page opened with the address of an earlier start says where the new one is;
  // everything else stays a bare refusal.
  const httplib::Headers stale = {{"Cookie", "hrm_token=" + wrongToken}};
  auto index = http.Get("/", stale);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 403);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("has restarted"), std::string::npos) << index->body;
  EXPECT_NE(index->body.find("page-address"), std::string::npos) << index->body;
  auto asset = http.Get("/assets/app.js", stale);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->body, "forbidden\n");
  auto foreign = http.Get("/", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, "forbidden\n");

  // The same call with the token, from the bridge's own origin, goes through.
  auto page = Connect("x");
  auto ok = http.Post("/api/call",
                      {{"Cookie", cookie},
                       {"Origin", "http://127.0.0.1:" + port},
                       {"Sec-Fetch-Site", "same-origin"}},
                      body, "application/json; charset=utf-8");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 202);
  auto result = page->Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, (json{{"id", 1}, {"result", {1}}}));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(BridgeTest, FirstDocumentSetsTheCookieAndFilesHaveTheirTypes) {
  httplib::Client http("127.0.0.1", bridge_->Port());
  // As the window or the browser loads it: a navigation the user made.
  auto first = http.Get(("/?t=" + bridge_->Token()).c_str(), {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Nothing but the page's own files may run in it, and nothing may frame it.
  const std::string policy = first->get_header_value("Content-Security-Policy");
  // The closing semicolon is part of the match: "script-src 'self';" would not be found if another
  // source were added after 'self'. The last one is matched without it, so it may end the header.
  for (const char* directive : {"default-src 'self';", "script-src 'self';", "object-src 'none';",
                                "base-uri 'none';", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  EXPECT_EQ(first->body, "<!DOCTYPE html><title>test</title>");
  // Compared whole, so a lost HttpOnly or SameSite attribute fails the test.
  EXPECT_EQ(first->get_header_value("Set-Cookie"),
            "hrm_token=" + bridge_->Token() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(bridge_->PageUrl(),
            "http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/?t=" + bridge_->Token());
  EXPECT_EQ(bridge_->Token().size(), 64u);

  const std::pair<const char*, const char*> files[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/fonts/m.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/i18n/en.json", "application/json"},
  };
  const PageFiles page = TestPage();
  for (const auto& [path, type] : files) {
    SCOPED_TRACE(path);
    auto res = http.Get(path, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), type);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // The path without its slash is the key: "/logo.svg" is looked up as "logo.svg".
    EXPECT_EQ(res->body, page.at(std::string(path).substr(1)));
    // These requests already bring the cookie, so it is not set again.
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // The token is valid here, so the answer is 404 and not 403. A folder name is not a file, and a
  // path with ".." does not lead to index.html although that file exists.
  for (const char* missing : {"/nothing.js", "/assets", "/assets/", "/../index.html"}) {
    auto res = http.Get(missing, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << missing;
  }
}

TEST_F(BridgeTest, ServesTheStoredCompressedFormsAndLetsHashedAssetsBeKept) {
  // Stand-ins for the forms the build stores: what is served must be exactly these bytes.
  PageFiles page = {
      {"index.html", "<!DOCTYPE html><title>test</title>"},
      {"index.html.br", "BR index"},
      {"assets/index-3f2a.js", "console.log(1)"},
      {"assets/index-3f2a.js.br", "BR script"},
      {"assets/index-3f2a.js.gz", "GZ script"},
      {"assets/m-1a2b.woff2", std::string("wOF2\0\1\2", 7)},
  };
  auto opened = Bridge::Open(page, FastLimits());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto& bridge = *opened;
  bridge->Start();
  httplib::Client http("127.0.0.1", bridge->Port());
  http.set_decompress(false);
  const std::string cookie = "hrm_token=" + bridge->Token();
  struct Case {
    const char* path;
    const char* accepts;  // nullptr: no Accept-Encoding header
    std::string body;
    const char* encoding;
  };
  const Case cases[] = {
      {"/assets/index-3f2a.js", "gzip, deflate, br, zstd", "BR script", "br"},
      {"/assets/index-3f2a.js", "gzip", "GZ script", "gzip"},
      {"/assets/index-3f2a.js", "br;q=0, gzip;q=0.5", "GZ script", "gzip"},
      {"/assets/index-3f2a.js", "identity", "console.log(1)", ""},
      {"/assets/index-3f2a.js", nullptr, "console.log(1)", ""},
      {"/", "br", "BR index", "br"},
      {"/", "gzip", "<!DOCTYPE html><title>test</title>", ""},
      {"/assets/m-1a2b.woff2", "br", std::string("wOF2\0\1\2", 7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " accepting " + (c.accepts ? c.accepts : "nothing"));
    httplib::Headers headers = {{"Cookie", cookie}};
    if (c.accepts) headers.emplace("Accept-Encoding", c.accepts);
    auto res = http.Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
    const bool hashed = std::string_view(c.path).starts_with("/assets/");
    EXPECT_EQ(res->get_header_value("Cache-Control"), hashed ? "public, max-age=31536000, immutable" : "no-store");
    EXPECT_EQ(res->get_header_value("Vary"), std::string_view(c.path).ends_with(".woff2") ? "" : "Accept-Encoding");
  }
  // The calls stay uncached.
  auto call = http.Post("/api/call", {{"Cookie", cookie}}, "{}", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->get_header_value("Cache-Control"), "no-store");
  bridge->Stop();
}

TEST_F(BridgeTest, MalformedCallsAreRejected) {
  std::atomic<int> calls{0};
  bridge_->Bind("Echo", [&calls](const json& args) {
    ++calls;
    return args;
  });
  // After three bodies that are no JSON object, each one breaks a single rule: the client must be
  // present, not empty and free of spaces, the id an integer, the name a string, and args present
  // and an array.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"({"id": 1, "name": "Echo", "args": []})",
      R"({"client": "", "id": 1, "name": "Echo", "args": []})",
      R"({"client": "a b", "id": 1, "name": "Echo", "args": []})",
      R"({"client": "a", "id": "1", "name": "Echo", "args": []})",
      R"({"client": "a", "id": 1.5, "name": "Echo", "args": []})",
      R"({"client": "a", "id": 1, "name": 3, "args": []})",
      R"({"client": "a", "id": 1, "name": "Echo", "args": {}})",
      R"({"client": "a", "id": 1, "name": "Echo"})",
  };
  for (const char* body : bodies) {
    // Refused in the reply with 400, unlike an unknown operation, which is accepted and fails on
    // the stream.
    auto res = Post(body, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  httplib::Client http("127.0.0.1", bridge_->Port());
  auto res = http.Get("/api/events?client=bad%20id", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(BridgeTest, WhatArrivesBeforeAPageConnectsWaitsForIt) {
  auto gate = std::make_shared<Gate>();
  bridge_->Bind("Wait", [gate](const json&) {
    gate->Wait();
    return json("late");
  });
  // The call comes before the page's stream, as after a dropped connection.
  ASSERT_EQ(Call("page", 1, "Wait", json::array()), 202);
  bridge_->Emit("runningMiners", 2);
  // Opened only after the event is emitted, which fixes the order read below: the event first,
  // then the result. Connect still finds "ready" ahead of both.
  gate->Open();

  auto page = Connect("page");
  auto event = page->Next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, (json{{"name", "runningMiners"}, {"payload", 2}}));
  auto result = page->Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, (json{{"id", 1}, {"result", "late"}}));
}

TEST_F(BridgeTest, StreamsPingWhileIdle) {
  auto page = Connect("page");
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  // Two pings show that they repeat. At 50 ms they take about a tenth of a second; the 30 s only
  // end a hang.
  while (page->Pings() < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(page->Pings(), 2);
}

TEST_F(BridgeTest, TurnsAwayPagesBeyondTheLimitAndReplacesAStreamOfTheSamePage) {
  BridgeLimits limits = FastLimits();
  limits.maxPages = 2;
  Open(limits);
  auto a = Connect("a");
  auto b = Connect("b");
  // Built directly because Connect expects status 200.
  EventReader c(bridge_->Port(), "c", Auth());
  EXPECT_EQ(c.Status(), 503);

  // The same page connecting again replaces its old stream.
  auto again = Connect("a");
  EXPECT_FALSE(a->Next().has_value());
  bridge_->Emit("hashRate", "1");
  for (auto* page : {again.get(), b.get()}) {
    auto m = page->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data["name"], "hashRate");
  }
  // A page that left frees its place.
  b->Stop();
  b.reset();
  std::unique_ptr<EventReader> d;
  // The server notices the closed connection in its own time, so a 503 is tried again. A refused
  // reader holds no place and cannot stand in the way of the next attempt.
  for (int attempt = 0; attempt < 200; ++attempt) {
    d = std::make_unique<EventReader>(bridge_->Port(), "d", Auth());
    if (d->Status() == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(d->Status(), 200);
}

TEST_F(BridgeTest, APageThatLeavesFreesItsPlaceWithoutWaitingForAPing) {
  // A reload or a closed tab between pings: the stream must end when the
  // connection closes, not when a later ping fails to write.
  BridgeLimits limits = FastLimits();
  limits.maxPages = 1;
  // So long that no ping falls within the test, which leaves the closed connection as the only
  // sign that the page has gone.
  limits.pingInterval = std::chrono::hours(1);
  Open(limits);
  auto a = Connect("a");
  a->Stop();
  a.reset();
  std::unique_ptr<EventReader> b;
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  do {
    b = std::make_unique<EventReader>(bridge_->Port(), "b", Auth());
    if (b->Status() == 200) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < giveUp);
  ASSERT_EQ(b->Status(), 200);
  auto ready = b->Next();
  ASSERT_TRUE(ready && ready->event == "ready");
  // The page that stays is not taken for gone while nothing is sent to it.
  std::this_thread::sleep_for(1500ms);
  bridge_->Emit("hashRate", "1");
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data["name"], "hashRate");
}

// Waits for a condition that the server brings about in its own time.
template <typename F>
bool Eventually(F condition) {
  // The condition is tested before the clock, so one that already holds succeeds without any wait.
  // It may be called many times and should change nothing.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(BridgeTest, SlowHeaderClientsNeitherStarveThePageNorStay) {
  BridgeLimits limits = FastLimits();
  limits.headerDeadline = 2s;
  Open(limits);
  std::atomic<int> calls{0};
  bridge_->Bind("Count", [&calls](const json&) { return ++calls; });
  // More than the server has workers, each sending a header line now and then.
  listener::testing::SlowHeaderClients slow(bridge_->Port(), 64, 100ms);
  ASSERT_EQ(slow.Started(), 64);
  // Only a few of them may wait at once.
  EXPECT_TRUE(Eventually([&] { return slow.Open() <= limits.maxUntrusted; })) << slow.Open();

  // The page still loads, listens and calls.
  httplib::Client http("127.0.0.1", bridge_->Port());
  http.set_read_timeout(kPatience);
  auto document = http.Get("/?t=" + bridge_->Token());
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200);
  auto page = Connect("page");
  for (int id = 1; id <= 3; ++id) {
    ASSERT_EQ(Call("page", id, "Count", json::array()), 202);
    auto result = page->Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data, (json{{"id", id}, {"result", id}}));
  }
  // No head takes longer than its deadline.
  EXPECT_TRUE(Eventually([&] { return slow.Open() == 0; })) << slow.Open();
}

TEST_F(BridgeTest, ChunkedCallBodiesHaveTheSameLimit) {
  std::atomic<int> calls{0};
  bridge_->Bind("Count", [&calls](const json&) { return ++calls; });
  auto page = Connect("page");
  const std::string call = json{{"client", "page"}, {"id", 1}, {"name", "Count"}, {"args", json::array()}}.dump();

  // Whitespace after the call: a body the reader would accept whole.
  auto connected = platform::testing::ConnectLoopback(bridge_->Port());
  ASSERT_TRUE(connected);
  const platform::SocketHandle socket = *connected;
  // Chunked encoding announces no total length, so the server can find the body too large only by
  // counting what arrives.
  const std::string head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) +
                           "\r\nCookie: hrm_token=" + bridge_->Token() +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sends on its own thread because the server may answer before it has read everything. Sending
  // all of it first could block with the reply unread.
  std::thread sender([socket, head, call] {
    auto send = [socket](const std::string& data) { return platform::testing::SendAll(socket, data); };
    if (!send(head)) return;
    // The first chunk is the whole call padded with spaces to 65536 bytes, the other 63 are spaces
    // only. The size line is in hexadecimal, "10000" for each.
    std::string chunk = call + std::string(65536 - call.size(), ' ');
    for (int i = 0; i < 64; ++i) {  // 4 MiB
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      // A failed send is an expected end, as the server may close the connection once it has
      // refused the body.
      if (!send(size + chunk + "\r\n")) return;
      chunk.assign(65536, ' ');
    }
    send("0\r\n\r\n");
  });
  std::string reply;
  char buffer[4096];
  // Reads until the blank line that ends the reply's head, or until the connection gives nothing
  // more.
  for (long n; reply.find("\r\n\r\n") == std::string::npos &&
              (n = platform::testing::ReceiveWaiting(socket, buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // Shutting down first releases a sender still blocked in a send, so the join can return. The
  // handle is closed only after the join, so the sender never uses a closed or reused one.
  platform::ShutdownSocket(socket);
  sender.join();
  platform::CloseSocket(socket);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
  EXPECT_EQ(calls.load(), 0);

  // A call of ordinary size still goes through.
  ASSERT_EQ(Call("page", 2, "Count", json::array()), 202);
  auto result = page->Next();
  ASSERT_TRUE(result);
  // The counter gives 1, so this is the first call to reach the handler.
  EXPECT_EQ(result->data, (json{{"id", 2}, {"result", 1}}));
}

TEST_F(BridgeTest, StopEndsTheStreams) {
  auto page = Connect("page");
  bridge_->Stop();
  // An empty Next means that the stream has ended; without that the read would wait for a message.
  EXPECT_FALSE(page->Next().has_value());
}

// The port a bridge listens on is its own: a second bridge asked for it
// fails, saying why, and the first one still answers there.
TEST_F(BridgeTest, ASecondBridgeCannotTakeTheSamePort) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto second = Bridge::Open(TestPage(), FastLimits(), bridge_->Port());
    ASSERT_FALSE(second.has_value()) << "bound " << bridge_->Port() << " beside the first";
    EXPECT_EQ(second.error().text, "cannot listen on 127.0.0.1:" + std::to_string(bridge_->Port()) +
                                       ": the port is taken (by another copy of the program?)");
  }
  auto page = Connect("page");
}

TEST(EmbeddedPage, MatchesTheFolderItWasBuiltFrom) {
  const std::string root = HRM_SOURCE_DIR;
  // A build without the page is compared with the placeholder folder instead, so the test holds in
  // both cases.
  auto folder = ReadPageFolder(EmbeddedPageIsBuilt() ? root + "/page/dist"
                                                     : root + "/src/shell/missing_page");
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  const PageFiles embedded = EmbeddedPage();
  ASSERT_TRUE(embedded.contains("index.html"));
  // With equal sizes, finding each of the folder's files in the embedded set proves that neither
  // side has an extra one.
  EXPECT_EQ(embedded.size(), folder->size());
  for (const auto& [path, data] : *folder) {
    auto it = embedded.find(path);
    ASSERT_NE(it, embedded.end()) << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two whole files.
    EXPECT_TRUE(it->second == data) << path;
  }
}

}  // namespace
}  // namespace shell
