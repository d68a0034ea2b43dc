#include "networks/networks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "logging/log.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "util/endpoints.h"
#include "util/result.h"
#include "util/util.h"

namespace networks {
namespace {

using std::chrono::milliseconds;

// Node list used by every test: loopback addresses, the second is the main host.
const std::vector<std::string> kNodes = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

// Each test gets a fresh endpoint file and log in a directory named after the process, so test
// processes running side by side do not share them.
class NetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hrm-networks-" + std::to_string(platform::testing::ProcessId()));
    std::filesystem::create_directories(dir_ / "tessle-hrm");
    platform::testing::SetEnv("APPDATA", platform::PathToUtf8(dir_));
    writeEndpoints();
    // Has to follow both steps above: the data folder is found through APPDATA, and the file must
    // be there when it is read.
    util::ReloadEndpointsForTest();
    logPath_ = dir_ / "debug.log";
    int fd = platform::OpenFile(platform::PathToUtf8(logPath_), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    logging::SetLogLevel(3);
    logging::SetLogFile(fd);
  }
  void TearDown() override {
    // The log is closed before its directory goes, as Windows does not delete a file that is open
    // this way. The reload comes last, when this test's endpoint file is gone.
    logging::CloseLogFile();
    std::filesystem::remove_all(dir_);
    util::ReloadEndpointsForTest();
  }
  void writeEndpoints() {
    std::ofstream out(dir_ / "tessle-hrm" / "endpoints.json");
    // The list must stay equal to kNodes, whose size is compared with the number of echoes. Naming
    // one of the entries as main host lets the cases show both the main port and the other one.
    out << R"({"proxy_nodes": ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"],
               "proxy_main_host": "127.0.0.2",
               "wallet_backend": "http://127.0.0.1:1/wallet/",
               "explorer_mainnet": "http://127.0.0.1:1/explorer/",
               "explorer_testnet": "http://127.0.0.1:1/texplorer/",
               "testnet_relaypool_stratum": "stratum+tcp://127.0.0.1:19171",
               "testnet_relaypool_url": "http://127.0.0.1:1/testnet/"})";
  }
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::filesystem::path logPath_;
};

// Answers each host with a fixed average, or fails as an unresolvable name.
class FakePinger : public platform::Pinger {
 public:
  explicit FakePinger(std::map<std::string, util::Result<milliseconds>> replies) : replies_(std::move(replies)) {}
  // pingNode calls this from several threads at once. Only seen_ changes, so only it needs the
  // lock; replies_ is just searched after construction.
  util::Result<platform::PingStats> Ping(const std::string& host, const platform::PingOptions& options) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(options);
    }
    auto it = replies_.find(host);
    // A host missing from the table is a silent node and not an error: echoes sent, none received,
    // average 0.
    if (it == replies_.end()) return platform::PingStats{options.count, 0, {}};
    if (!it->second) return std::unexpected(it->second.error());
    // An average of 0 also reports nothing received, in keeping with PingStats, where 0 stands for
    // no reply.
    platform::PingStats stats{options.count, it->second->count() ? options.count : 0, *it->second};
    return stats;
  }
  std::vector<platform::PingOptions> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, util::Result<milliseconds>> replies_;
  std::mutex mu_;
  std::vector<platform::PingOptions> seen_;  // guarded by mu_
};

TEST_F(NetworksTest, NodeSelectionFollowsListOrderRules) {
  struct Case {
    const char* name;
    std::map<std::string, util::Result<milliseconds>> replies;
    std::string expected;
  };
  // In the case with silent nodes first and last, the averages in list order are 0, 50, 30, 35 and
  // 0 ms. The first node is taken for want of a better one, 50 replaces it, 30 replaces 50, and
  // neither 35 nor the final 0 replaces 30, which leaves the third entry.
  const std::vector<Case> cases = {
      {"no node answers: last entry, other port", {}, "127.0.0.5:9171"},
      {"main host fastest: main port",
       {{"127.0.0.1", milliseconds(40)}, {"127.0.0.2", milliseconds(10)}, {"127.0.0.4", milliseconds(30)}},
       "127.0.0.2:9172"},
      {"equal averages: earlier entry",
       {{"127.0.0.3", milliseconds(20)}, {"127.0.0.4", milliseconds(20)}, {"127.0.0.5", milliseconds(20)}},
       "127.0.0.3:9171"},
      {"silent nodes never replace an answering one", {{"127.0.0.1", milliseconds(90)}}, "127.0.0.1:9171"},
      {"lowest average wins after silent ones",
       {{"127.0.0.2", milliseconds(50)}, {"127.0.0.3", milliseconds(30)}, {"127.0.0.4", milliseconds(35)}},
       "127.0.0.3:9171"},
      {"unresolvable node takes part with average 0",
       {{"127.0.0.1", util::Fail("lookup 127.0.0.1: no such host")}, {"127.0.0.4", milliseconds(15)}},
       "127.0.0.4:9171"},
  };
  for (const auto& c : cases) {
    FakePinger pinger(c.replies);
    EXPECT_EQ(pingNode(pinger), c.expected) << c.name;
  }
}

TEST_F(NetworksTest, EveryNodeIsEchoedThreeTimesWithinFiveSeconds) {
  // An empty table makes all the nodes silent. The options are recorded before the lookup, so
  // silent nodes are seen too.
  FakePinger pinger({});
  pingNode(pinger);
  auto seen = pinger.Seen();
  ASSERT_EQ(seen.size(), kNodes.size());
  for (const auto& o : seen) {
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.timeout, std::chrono::seconds(5));
    EXPECT_TRUE(o.privileged);
  }
}

TEST_F(NetworksTest, FailuresAreLoggedAsTheWarningPairAndTheResultIsLogged) {
  FakePinger pinger({{"127.0.0.3", util::Fail("lookup 127.0.0.3: no such host")}, {"127.0.0.4", milliseconds(250)}});
  EXPECT_EQ(pingNode(pinger), "127.0.0.4:9171");
  std::string log = logText();
  auto warning = log.find("[WARN]Error: Check if you are connected to the internet\n");
  ASSERT_NE(warning, std::string::npos) << log;
  // Searching from the first warning's position checks the order as well: the general hint, then
  // the resolver's own text.
  EXPECT_NE(log.find("[WARN]lookup 127.0.0.3: no such host\n", warning), std::string::npos) << log;
  // A failed lookup still gets its result line, with the average left at 0.
  EXPECT_NE(log.find("127.0.0.3: 0s"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.4: 250ms"), std::string::npos) << log;
  EXPECT_NE(log.find("Selected node: 127.0.0.4:9171"), std::string::npos) << log;
}

// Holds every echo until all five are in flight at once; a sequential
// selection would only ever have one.
class BarrierPinger : public platform::Pinger {
 public:
  // The fifth caller brings active_ to 5 and wakes the rest. released_ then keeps the gate open,
  // since active_ falls again as callers leave and a late waker would find only 4. With a
  // sequential selection the first call waits out its 10 seconds and opens the gate, so the test
  // fails on the count instead of hanging.
  util::Result<platform::PingStats> Ping(const std::string& host, const platform::PingOptions&) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++active_;
    maxActive_ = std::max(maxActive_, active_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return active_ == 5 || released_; });
    released_ = true;
    cv_.notify_all();
    --active_;
    // Four nodes tie at 50 ms and one has 5 ms, so the expected choice does not hang on which
    // thread finishes first.
    platform::PingStats stats{3, 3, host == "127.0.0.4" ? milliseconds(5) : milliseconds(50)};
    return stats;
  }
  int MaxActive() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxActive_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;       // guarded by mu_
  int maxActive_ = 0;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST_F(NetworksTest, NodesAreEchoedConcurrently) {
  BarrierPinger pinger;
  EXPECT_EQ(pingNode(pinger), "127.0.0.4:9171");
  EXPECT_EQ(pinger.MaxActive(), 5);
}

TEST_F(NetworksTest, NetworkSetsFollowTheClosestNode) {
  FakePinger pinger({{"127.0.0.2", milliseconds(3)}});
  // Must come before SetNetwork(false), which copies the chosen node into the new set. Only the
  // main host answers, hence the main port in the addresses below.
  SelectClosestNode(pinger);
  EXPECT_EQ(ClosestNode(), "127.0.0.2:9172");
  EXPECT_EQ(getClosestNodeStratum(), "stratum+tcp://127.0.0.2:9172");
  EXPECT_EQ(getClosestNodeURL(), "http://127.0.0.2:9172/");

  SetNetwork(false);
  auto main = Active();
  EXPECT_EQ(main->Base58P2PKHVersion, 71);
  EXPECT_EQ(main->Base58P2SHVersion, 5);
  EXPECT_EQ(main->InsightURL, "http://127.0.0.1:1/explorer/");
  EXPECT_EQ(main->Bech32Prefix, "tsl");
  EXPECT_EQ(main->RelaypoolStratum, "stratum+tcp://127.0.0.2:9172");
  EXPECT_EQ(main->RelaypoolURL, "http://127.0.0.2:9172/");
  EXPECT_EQ(main->WalletDB, "wallet-testnet.db");
  EXPECT_EQ(main->HRMBackend, "http://127.0.0.1:1/wallet/");

  // The testnet set takes its pool addresses from the endpoint file, so the chosen node does not
  // show in it.
  SetNetwork(true);
  auto test = Active();
  EXPECT_EQ(test->Base58P2PKHVersion, 74);
  EXPECT_EQ(test->Base58P2SHVersion, 196);
  EXPECT_EQ(test->InsightURL, "http://127.0.0.1:1/texplorer/");
  EXPECT_EQ(test->Bech32Prefix, "ttsl");
  EXPECT_EQ(test->RelaypoolStratum, "stratum+tcp://127.0.0.1:19171");
  EXPECT_EQ(test->RelaypoolURL, "http://127.0.0.1:1/testnet/");
  EXPECT_EQ(test->WalletDB, "wallet-testnet.db");
  EXPECT_EQ(test->HRMBackend, "");
  // A reader that took the old set still holds it whole.
  EXPECT_EQ(main->Bech32Prefix, "tsl");

  // Going back builds the mainnet set again from the node still stored, without a new echo.
  SetNetwork(false);
  EXPECT_EQ(Active()->RelaypoolStratum, "stratum+tcp://127.0.0.2:9172");
}

TEST_F(NetworksTest, ReadersNeverSeeAMixOfTwoSets) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto n = Active();
        bool main = n->Base58P2PKHVersion == 71 && n->Bech32Prefix == "tsl" && !n->HRMBackend.empty();
        bool test = n->Base58P2PKHVersion == 74 && n->Bech32Prefix == "ttsl" && n->HRMBackend.empty();
        // When this test runs alone in its process, readers may see the all-zero set before the
        // first switch, so that counts as whole too.
        bool zero = n->Base58P2PKHVersion == 0 && n->Bech32Prefix.empty();
        // A record that fits none of the three patterns would hold fields of different sets.
        if (!main && !test && !zero) ++mixed;
      }
    });
  }
  // Begins with testnet and alternates, so each call after the first changes the kind of set under
  // the readers.
  for (int i = 0; i < 2000; ++i) SetNetwork(i % 2 == 0);
  stop = true;
  // Joined before the count is checked, and before the atomics that the threads hold by reference
  // go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace networks
