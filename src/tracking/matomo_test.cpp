/*
 * Drives the tracker from outside: each test queues events, stops the tracker and then asks a
 * local collector which requests arrived. StopTracker returns only when the worker has handled the
 * queue, so the collector's list is final once it has returned and no test needs to sleep. The
 * fixture gives each test a fresh data directory and collector, and a test that needs a particular
 * consent, id or endpoint file writes it before StartTracker. Two helpers change process-wide
 * state for as long as they live: one redirects the log, the other makes file writes fail.
 */
#include "tracking/matomo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "util/endpoints.h"
#include "util/util.h"
#include "world.h"
#include "world_testing.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;

// Create it before StartTracker, so that the worker's first line is caught too, and let it die
// after StopTracker, when the worker writes no more.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    logging::SetLogLevel(3);
    logging::SetLogFile(fileno(file_));
  }
  ~LogCapture() {
    // The logger gives up the descriptor before the file is closed; the other order would leave it
    // writing to a closed one.
    logging::SetLogFile(-1);
    std::fclose(file_);
  }
  // Reads from the beginning up to the end of the file, so it can be called again. Call it after
  // StopTracker, or lines of events still waiting are missing.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// The search resumes one character after a hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A data directory of its own whose endpoints point at a world with a
// collector.
class Collector : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  // APPDATA must point there before anything asks for the data directory.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hrm-tracking-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("APPDATA", home_.c_str(), 1);
    world::testing::StartForProgram(world_);
    control_ = std::make_unique<httplib::Client>(world_.Host(), world_.Port());
  }
  // Answers are switched on again first, so that draining a test that ended early does not cost
  // the full limit per event. The worker is stopped before the collector and the directory it uses
  // go away. Most tests have already stopped the tracker, so StopTracker must bear a second call.
  void TearDown() override {
    silent(false);
    StopTracker();
    world_.Stop();
    fs::remove_all(home_);
  }

  fs::path data(const std::string& name) { return fs::path(util::DataDirectory()) / name; }
  std::string read(const std::string& name) {
    std::ifstream in(data(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(data(name), std::ios::binary) << content;
  }
  // The raw query strings in the order the collector lists them; the list keeps growing over all
  // runs within one test.
  std::vector<std::string> queries() {
    auto res = control_->Get("/control/tracking/requests");
    std::vector<std::string> out;
    if (!res) return out;
    for (const auto& r : nlohmann::json::parse(res->body)) out.push_back(r["query"]);
    return out;
  }
  std::string userAgent(std::size_t i) {
    auto res = control_->Get("/control/tracking/requests");
    return nlohmann::json::parse(res->body).at(i)["userAgent"];
  }
  void silent(bool on) { control_->Post(on ? "/control/tracking/silent?on=1" : "/control/tracking/silent?on=0"); }
  // Returns the value still form-encoded. Names are compared only at the start of a pair: in
  // "_id=01&e_c=Wallet" the search for "e_c" fails at 0, moves to 7 and returns the 6 characters
  // from 11. "<absent>" cannot be mistaken for a value, since "<" would travel as "%3C".
  static std::string param(const std::string& query, const std::string& name) {
    std::string key = name + "=";
    for (std::size_t start = 0; start <= query.size();) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      if (query.compare(start, key.size(), key) == 0) return query.substr(start + key.size(), end - start - key.size());
      start = end + 1;
    }
    return "<absent>";
  }

  fs::path home_;
  world::World world_;
  std::unique_ptr<httplib::Client> control_;
};

TEST(FormEncode, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mining/Switch Pool", "Mining%2FSwitch+Pool"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
      {"GTX 1070 / RX 580", "GTX+1070+%2F+RX+580"},
      {"\xc3\xbc*", "%C3%BC%2A"},
      {"", ""},
  };
  // Bytes are encoded one at a time, so a two-byte UTF-8 letter gives two "%XX" groups, with
  // upper-case digits.
  for (const auto& [text, encoded] : cases) EXPECT_EQ(FormEncode(text), encoded) << text;
}

TEST_F(Collector, PoolSwitchRequestIsExact) {
  // Eight raw bytes, not text: each becomes two upper-case hex digits in `_id`. With the file
  // present its id is used as it stands.
  write("unique_id", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8));
  StartTracker();
  Track("Mining", "Switch Pool", "hashalot.net");
  StopTracker();
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // "_id" leads because "_" sorts before the lower-case letters. `action_name` is category and
  // action joined by a slash, which is then encoded like any other byte.
  EXPECT_EQ(sent[0],
            "_id=0123456789ABCDEF&action_name=Mining%2FSwitch+Pool&e_a=Switch+Pool&e_c=Mining&e_n=hashalot.net"
            "&idsite=2&new_visit=1&rec=1&ua=HRM%2F2.1-beta2-7f826b5+linux%2Famd64");
  EXPECT_EQ(userAgent(0), "HRM/2.1-beta2-7f826b5 linux/amd64");
}

TEST_F(Collector, VisitorIdSurvivesRunsAndEachRunOpensOneVisit) {
  ASSERT_FALSE(fs::exists(data("unique_id")));
  StartTracker();
  Track("Lifecycle", "Startup", "HRM/2.1-beta2-7f826b5");
  Track("Mining", "Start");
  StopTracker();
  std::string id = read("unique_id");
  ASSERT_EQ(id.size(), 8u);
  StartTracker();
  Track("Lifecycle", "Startup", "HRM/2.1-beta2-7f826b5");
  Track("Lifecycle", "Shutdown");
  StopTracker();

  auto sent = queries();
  ASSERT_EQ(sent.size(), 4u);
  const std::string first = param(sent[0], "_id");
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  // The second run must read the id back from the file; a newly made one would show in the last
  // two requests.
  for (const auto& q : sent) EXPECT_EQ(param(q, "_id"), first) << q;
  EXPECT_EQ(param(sent[0], "new_visit"), "1");
  EXPECT_EQ(param(sent[1], "new_visit"), "<absent>");
  EXPECT_EQ(param(sent[2], "new_visit"), "1");
  EXPECT_EQ(param(sent[3], "new_visit"), "<absent>");
  // An empty name still travels.
  EXPECT_NE(sent[1].find("&e_n=&idsite=2&rec=1&"), std::string::npos) << sent[1];
  EXPECT_EQ(param(sent[0], "e_n"), "HRM%2F2.1-beta2-7f826b5");
  EXPECT_EQ(read("unique_id"), id);
}

TEST_F(Collector, ConsentFile) {
  struct Case {
    const char* content;  // nullptr: no file
    bool sends;
  };
  const Case cases[] = {
      {nullptr, true}, {"1", true}, {"0", false}, {"1\n", false}, {"", false}, {"11", false}, {"yes", false},
  };
  std::size_t expected = 0;
  // The collector is not emptied between cases, so `expected` is a running total: 1 after the
  // missing file, 2 after "1", and still 2 after the five refusals.
  for (const auto& c : cases) {
    std::string label = c.content ? "\"" + std::string(c.content) + "\"" : "no file";
    fs::remove(data("tracking"));
    if (c.content) write("tracking", c.content);
    StartTracker();
    EXPECT_EQ(TrackingEnabled(), c.sends ? "1" : "0") << label;
    Track("Mining", "Start");
    StopTracker();
    if (c.sends) ++expected;
    EXPECT_EQ(queries().size(), expected) << label;
    // The file is written only when it could not be read.
    EXPECT_EQ(read("tracking"), c.content ? c.content : "1") << label;
  }
}

TEST_F(Collector, EventsTakenWithoutConsentAreDropped) {
  StartTracker();
  // Consent is withdrawn before anything is queued, so the result does not depend on when the
  // worker takes the events.
  DisableTracking();
  EXPECT_EQ(read("tracking"), "0");
  EXPECT_EQ(TrackingEnabled(), "0");
  Track("Sweep", "Prepare");
  Track("Sweep", "Send");
  StopTracker();
  EXPECT_TRUE(queries().empty());

  StartTracker();
  EXPECT_EQ(TrackingEnabled(), "0");
  EnableTracking();
  EXPECT_EQ(read("tracking"), "1");
  Track("Wallet", "Initialize");
  StopTracker();
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(param(sent[0], "e_c"), "Wallet");
  // The dropped events opened no visit.
  EXPECT_EQ(param(sent[0], "new_visit"), "1");
}

TEST_F(Collector, ShutdownDrainsTheQueueInOrder) {
  StartTracker();
  // 150 events exceed the 100 places in the queue, so Track may have to wait for the worker, and
  // must then neither lose nor reorder anything.
  for (int i = 0; i < 150; ++i) Track("Mining", "Switch Pool", "pool " + std::to_string(i));
  StopTracker();
  auto sent = queries();
  ASSERT_EQ(sent.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(param(sent[i], "e_n"), "pool+" + std::to_string(i));
  Track("Lifecycle", "Crash", "after the stop");  // dropped, does not block
  EXPECT_EQ(queries().size(), 150u);
}

TEST_F(Collector, SilentCollectorCostsOneLimitPerEvent) {
  LogCapture log;
  silent(true);
  // A short limit keeps the test quick: three unanswered requests take about 600 ms instead of 6
  // seconds.
  StartTracker(std::chrono::milliseconds(200));
  Track("Mining", "Start");
  Track("Mining", "Stop");
  Track("Lifecycle", "Shutdown");
  StopTracker();
  EXPECT_EQ(queries().size(), 3u);  // each was attempted once, none retried
  std::string text = log.Text();
  EXPECT_EQ(count(text, "[WARN] Error sending tracking data: "), 3) << text;
}

TEST_F(Collector, UnusableEndpointIsReportedOnceAndEventsDropped) {
  auto endpoints = world_.Endpoints();
  // The bracket of the IPv6 address is never closed, so no host can be read from it. The file is
  // replaced and reloaded before StartTracker, so that the run sees this endpoint from its first
  // event.
  endpoints["tracking"] = "http://[::1/matomo.php";
  std::ofstream(data("endpoints.json")) << endpoints.dump();
  util::ReloadEndpointsForTest();
  LogCapture log;
  StartTracker();
  Track("Mining", "Start");
  Track("Mining", "Stop");
  StopTracker();
  EXPECT_TRUE(queries().empty());
  std::string text = log.Text();
  EXPECT_EQ(count(text, "http://[::1/matomo.php"), 1) << text;
  EXPECT_EQ(count(text, "[WARN]"), 0) << text;
}

// Writes of the current process fail as on a full disk while it lives.
class FullDisk {
 public:
  // A soft limit of 0 makes every write that would extend a file fail, while creating or emptying
  // one still works, which is just what could leave an empty file behind. SIGXFSZ is ignored first
  // because its default action ends the process. The hard limit stays, so that the soft one can be
  // raised again without privileges.
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(Collector, AFailedWriteLeavesTheConsentAndTheIdAsTheyWere) {
  write("tracking", "1");
  {
    FullDisk full;
    DisableTracking();
  }
  // An emptied file would read as consent withheld at the next start.
  EXPECT_EQ(read("tracking"), "1");

  write("tracking", "1");
  {
    FullDisk full;
    StartTracker();
    Track("Mining", "Start");
    // Stopped inside the block, so that the event is handled while writes still fail.
    StopTracker();
  }
  // No id file rather than an empty one, which would give every later run
  // an empty visitor id.
  EXPECT_FALSE(fs::exists(data("unique_id")));
  // A temporary file left by a failed write would show up here.
  for (const auto& entry : fs::directory_iterator(util::DataDirectory())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tracking
