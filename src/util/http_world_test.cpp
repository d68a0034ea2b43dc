// The client against a hostile server: every reply is bounded after
// decoding, the transfer ends once the bound is passed, and the error says so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/log.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "util/http.h"
#include "world.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// Runs each test against a local server that can send endless, compressed or slow bodies and
// counts how many were sent whole and how many were given up.
class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Server().set_keep_alive_timeout(1);
    world_.Start();
    // A separate client asks for the counters, so these questions do not pass through the code
    // under test.
    control_ = std::make_unique<httplib::Client>(world_.Host(), world_.Port());
  }
  void TearDown() override { world_.Stop(); }

  std::string body(const std::string& query) { return world_.BaseUrl() + "/hostile/body?" + query; }
  nlohmann::json served() { return nlohmann::json::parse(control_->Get("/control/hostile/served")->body); }
  // The server learns that a client went away at its next write.
  void waitForAbandoned(int count) {
    // Polls for roughly ten seconds at most (2000 times 5 ms) and then returns without failing;
    // the test's own comparison of the counter reports a shortfall.
    for (int i = 0; i < 2000 && served()["abandoned"].get<int>() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  world::World world_;
  std::unique_ptr<httplib::Client> control_;
};

TEST_F(HostileServer, JsonRepliesAreCutOffAtTheLimitAfterDecoding) {
  const std::string tooLarge = "reply larger than " + std::to_string(kReplyLimit) + " bytes";
  struct Case {
    const char* label;
    std::string query;
  } cases[] = {
      // 64 MiB of JSON whitespace in about 64 KB of gzip.
      {"gzip bomb", "gzip=1&lead=%5B&bytes=67108864"},
      {"gzip bomb without end", "gzip=1&lead=%5B"},
      {"endless plain body", "lead=%5B"},
      {"announced length", "length=1&lead=%5B&bytes=8388608"},
  };
  // The server's counter runs on across the cases, so each case waits for one more than the last
  // before the next begins.
  int abandoned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = GetJson(body(c.query));
    ASSERT_FALSE(reply);
    // The body opens an array and never closes it, so decoding would fail too. Only the text shows
    // that the size limit was the cause.
    EXPECT_NE(reply.error().text.find(tooLarge), std::string::npos) << reply.error().text;
    // Searching backwards from position 0 can match only at the start: the error must begin with
    // the address.
    EXPECT_EQ(reply.error().text.rfind(world_.BaseUrl(), 0), 0u) << reply.error().text;
    waitForAbandoned(++abandoned);
  }
  // None was read to its end.
  EXPECT_EQ(served()["completed"], 0);
  EXPECT_EQ(served()["abandoned"], abandoned);

  // Up to the limit, a compressed reply decodes as ever.
  auto within = GetJson(body("gzip=1&lead=%5B1%5D&bytes=" + std::to_string(kReplyLimit)));
  // A body of exactly the limit must pass, since only a chunk larger than the remaining room is
  // refused.
  ASSERT_TRUE(within) << within.error().text;
  EXPECT_EQ(*within, nlohmann::json::array({1}));
}

TEST_F(HostileServer, ALoggedReplyBodyIsCutToAFewKilobytes) {
  std::FILE* log = std::tmpfile();
  logging::SetLogLevel(3);
  logging::SetLogFile(fileno(log));
  auto reply = PostJson(body("lead=%7B%7D&bytes=1048576"), nlohmann::json::object());
  // Detached before the assertions, so that a failing one cannot leave the logger writing to this
  // file.
  logging::SetLogFile(-1);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, nlohmann::json::object());
  std::fflush(log);
  // The logger wrote through the same descriptor, so the position stands at the end and must go
  // back before reading.
  std::rewind(log);
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) text.append(buffer, n);
  std::fclose(log);
  EXPECT_NE(text.find("POST JSON response: {}"), std::string::npos);
  // 1048576 less the 4096 quoted bytes leaves 1044480.
  EXPECT_NE(text.find("(" + std::to_string(1048576 - kLoggedBodyLimit) + " more bytes)"), std::string::npos);
  // Leaves room for one cut body and the line around it, but not for a second copy.
  EXPECT_LT(text.size(), 2 * kLoggedBodyLimit);
}

TEST_F(HostileServer, DownloadsFailWithTheirRealCause) {
  std::string pattern = (fs::temp_directory_path() / "hrm-download-XXXXXX").string();
  // Replaces the X characters in place, so the pattern afterwards holds the real name for the
  // removal below.
  int fd = mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  DownloadLimits limits;
  // 1048576 bytes, the number the expected messages quote. The short window keeps the slow case to
  // a few seconds.
  limits.maxBytes = 1 << 20;
  limits.minRate = 4096;
  limits.window = std::chrono::seconds(2);
  struct Case {
    const char* label;
    std::string query;
    const char* cause;
  } cases[] = {
      {"endless", "", "download larger than 1048576 bytes"},
      {"endless gzip", "gzip=1", "download larger than 1048576 bytes"},
      {"announced length", "length=1&bytes=2097152", "download larger than 1048576 bytes"},
      {"slow", "rate=200", "download too slow: less than 4096 bytes a second for 2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    auto status = DownloadToFd(body(c.query), fd, limits);
    ASSERT_FALSE(status);
    // Compares only part of the text, because the address comes before the cause and curl's own
    // reason may follow it.
    EXPECT_NE(status.error().text.find(c.cause), std::string::npos) << status.error().text;
  }
  close(fd);
  fs::remove(pattern);

  // A full disk is a full disk, not a damaged download (where the system
  // has a device that is always full).
  if (fs::exists("/dev/full")) {
    // Each write to this device fails with "no space left", which reaches the message through the
    // sink's saved errno.
    int full = platform::OpenFile("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    auto status = DownloadToFd(body("bytes=100000"), full, limits);
    close(full);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("writing the file failed: No space left on device"), std::string::npos)
        << status.error().text;
  }

  // Within the limits a download is whole.
  std::string whole =
      (fs::temp_directory_path() / ("hrm-download-whole-" + std::to_string(platform::testing::ProcessId()))).string();
  int out = platform::OpenFile(whole, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // The announced length equals maxBytes exactly, so this also checks that the limit itself is
  // still allowed.
  EXPECT_TRUE(DownloadToFd(body("length=1&bytes=1048576"), out, limits));
  close(out);
  EXPECT_EQ(fs::file_size(whole), 1048576u);
  fs::remove(whole);
}

}  // namespace
}  // namespace util
