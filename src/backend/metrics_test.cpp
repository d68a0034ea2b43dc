// The metrics endpoint of a running backend in front of the simulated world:
// what a scrape of a mining run reports, the listener's settings and token,
// and the page's calls under a flood of scrapes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/backend_world.h"
#include "platform/platform.h"
#include "telemetry/snapshot.h"
#include "util/utf8.h"
#include "util/util.h"

namespace backend::testing {
namespace {

const char* const kPassword = "correct horse battery";

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so it runs
// at least once and a success on the last try still counts.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every sample of a scrape, keyed by its name with its labels as written.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, not the first, because label values such as adapter names
    // contain spaces themselves. A line ending in "} 1" gives everything up to the brace as key
    // and 1 as value.
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// What promtool says about a scrape; empty when it finds nothing wrong.
std::string PromtoolComplaints(const std::string& scrape, const fs::path& dir) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(dir / "scrape.txt") << scrape;
  const std::string command = "promtool check metrics < " + (dir / "scrape.txt").string() + " > " +
                              (dir / "promtool.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::string said = ReadFile(dir / "promtool.txt");
  // Any output counts as a complaint, even with status 0. A promtool that cannot be run ends in a
  // nonzero status, and so fails the test too.
  return status == 0 && said.empty() ? "" : "status " + std::to_string(status) + ": " + said;
}

// Settings go through the page's calls and scrapes over real HTTP, so the tests cover the way from
// a click to the listener.
class MetricsTest : public BackendWorldTest {
 protected:
  // Switches the endpoint on at `address`; the port it listens on.
  int Serve(const std::string& address) {
    EXPECT_EQ(Page().Call("SetMetrics", {true, address}), "");
    json state = Page().Call("GetMetrics");
    EXPECT_EQ(state["listening"], true) << state.dump();
    auto parsed = state["address"].get<std::string>();
    return std::atoi(parsed.substr(parsed.rfind(':') + 1).c_str());
  }

  // An empty token sends no Authorization header at all, which is how the tests make an
  // unauthenticated request.
  httplib::Result Scrape(int port, const std::string& token = "") {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Get("/metrics", headers);
  }
  // A scrape that is not answered with 200 marks the test as failed, even inside Eventually where
  // a later try succeeds.
  std::string ScrapeText(int port, const std::string& token = "") {
    auto res = Scrape(port, token);
    EXPECT_TRUE(res && res->status == 200);
    return res && res->status == 200 ? res->body : "";
  }
};

TEST_F(MetricsTest, ScrapeOfAMiningRunCarriesItsFiguresAndPassesPromtool) {
  Begin(WorldSetup().Env("FAKE_MINER_RATE", "150000"));
  ASSERT_EQ(Page().Call("InitWallet", {kPassword}), true);
  ASSERT_EQ(Page().Call("PerformChecks", json::array(), std::chrono::minutes(5)), "ok");
  const int port = Serve("127.0.0.1:0");

  ASSERT_EQ(Page().Call("StartMining"), true);
  auto runners = TheBackend().MinerBinariesForTest();
  ASSERT_EQ(runners.size(), 2u);
  std::map<std::string, double> samples;
  std::string scrape;
  // Until every miner has reported and the wallet backend has answered.
  ASSERT_TRUE(Eventually([&] {
    scrape = ScrapeText(port);
    samples = Samples(scrape);
    for (const auto& r : runners) {
      const std::string key = "hrm_miner_hash_rate_hashes_per_second{miner=\"" + r->Binary().MainExecutableName + "\"}";
      if (!samples.contains(key) || samples[key] == 0 || samples[key] != static_cast<double>(r->HashRate())) {
        return false;
      }
    }
    return samples.contains("hrm_balance_tsl{network=\"mainnet\",state=\"spendable\"}");
  })) << scrape;

  double total = 0;
  for (const auto& r : runners) total += static_cast<double>(r->HashRate());
  EXPECT_EQ(samples["hrm_hash_rate_hashes_per_second{network=\"mainnet\"}"], total) << scrape;
  EXPECT_EQ(samples["hrm_mining_active{network=\"mainnet\"}"], 1);
  // The world's faucet: two spendable outputs of 1.25, one of 0.5 maturing;
  // its default payout of 0.5 waits at the pool.
  EXPECT_EQ(samples["hrm_balance_tsl{network=\"mainnet\",state=\"spendable\"}"], 2.5) << scrape;
  EXPECT_EQ(samples["hrm_balance_tsl{network=\"mainnet\",state=\"maturing\"}"], 0.5) << scrape;
  const std::string pool = Page().Call("GetPoolName");
  if (pool != "P2Pool") {
    EXPECT_EQ(samples["hrm_balance_tsl{network=\"mainnet\",state=\"pending\"}"], 0.5) << pool << "\n" << scrape;
  }
  const double network = samples["hrm_network_hash_rate_hashes_per_second{network=\"mainnet\"}"];
  ASSERT_GT(network, 0);
  EXPECT_DOUBLE_EQ(samples["hrm_expected_earnings_tsl_per_day{network=\"mainnet\"}"], total / network * 14400);
  // The rig is named by its host name until a name is set.
  const std::string build = "hrm_build_info{version=\"" + std::string(util::kVersion) + "\",platform=\"linux\",rig=\"";
  EXPECT_EQ(samples[build + platform::HostName() + "\"}"], 1) << scrape;
  EXPECT_EQ(Page().Call("GetRigName"), platform::HostName());
  EXPECT_EQ(Page().Call("SetRigName", {"bench 3"}), "");
  EXPECT_EQ(Page().Call("GetRigName"), "bench 3");
  EXPECT_EQ(Samples(ScrapeText(port))[build + "bench 3\"}"], 1);
  EXPECT_NE(Page().Call("SetRigName", {std::string(65, 'r')}), "") << "too long";
  EXPECT_NE(Page().Call("SetRigName", {"two\nlines"}), "") << "a control character";
  EXPECT_EQ(Page().Call("SetRigName", {""}), "");
  EXPECT_EQ(Page().Call("GetRigName"), platform::HostName()) << "back to the host name";
  EXPECT_EQ(PromtoolComplaints(scrape, root_->Path()), "");

  // Each adapter of the rig's snapshot, with its miners' rate and the fake
  // nvidia-smi's readings for the NVIDIA one, once both of its miners run.
  const std::string nvidia = "{adapter=\"1\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\"}";
  ASSERT_TRUE(Eventually([&] {
    const telemetry::Snapshot rig = TheBackend().Telemetry()->Current();
    scrape = ScrapeText(port);
    samples = Samples(scrape);
    if (rig.adapters.empty()) return false;
    for (const auto& row : rig.adapters) {
      const std::string labels = "{adapter=\"" + std::to_string(row.index) + "\",name=\"" + row.name + "\"}";
      auto rate = samples.find("hrm_adapter_hash_rate_hashes_per_second" + labels);
      if (rate == samples.end()) return false;
      if (row.miner.empty()) {
        if (rate->second != 0) return false;  // an adapter nothing mines on reads 0
      } else if (row.hashRate == 0 || rate->second != static_cast<double>(row.hashRate)) {
        return false;
      }
    }
    return samples["hrm_adapter_hash_rate_hashes_per_second" + nvidia] == 2 * 150000;
  })) << scrape;
  EXPECT_EQ(samples["hrm_adapter_info{adapter=\"1\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\","
                    "vendor=\"NVIDIA\",miners=\"ccminer, TesshashMiner\"}"],
            1)
      << scrape;
  EXPECT_EQ(samples["hrm_adapter_temperature_celsius" + nvidia], 64) << scrape;
  EXPECT_EQ(samples["hrm_adapter_fan_ratio" + nvidia], 0.41) << scrape;
  EXPECT_EQ(samples["hrm_adapter_power_watts" + nvidia], 172.35) << scrape;
  EXPECT_FALSE(samples.contains(
      "hrm_adapter_temperature_celsius{adapter=\"0\",name=\"Intel Corporation UHD Graphics 630 (Desktop)\"}"))
      << "no reading, no figure";
  EXPECT_EQ(samples["hrm_adapter_guard_state{adapter=\"1\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\","
                    "state=\"off\"}"],
            1);
  EXPECT_EQ(samples["hrm_phase{phase=\"mining\"}"], 1);
  EXPECT_EQ(PromtoolComplaints(scrape, root_->Path()), "");

  ASSERT_EQ(Page().Call("StopMining"), true);
  samples = Samples(ScrapeText(port));
  EXPECT_EQ(samples["hrm_mining_active{network=\"mainnet\"}"], 0);
  EXPECT_EQ(samples["hrm_hash_rate_hashes_per_second{network=\"mainnet\"}"], 0);
  EXPECT_EQ(samples["hrm_miner_hash_rate_hashes_per_second{miner=\"ccminer\"}"], 0)
      << "a stopped miner mines nothing";
  EXPECT_EQ(samples["hrm_miner_state{miner=\"ccminer\",state=\"stopped\"}"], 1);
}

TEST_F(MetricsTest, SettingsChooseTheListenerAndTheTokenIsKept) {
  Begin();
  // Nothing has been stored yet, so these are the defaults. This first call also creates the
  // token.
  json state = Page().Call("GetMetrics");
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["listening"], false);
  EXPECT_EQ(state["address"], "127.0.0.1:9464");
  const std::string token = state["token"];
  // 32 random bytes written as two hex digits each make 64 characters.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  // A wrong address changes nothing.
  const json refused = Page().Call("SetMetrics", {true, "rig.example:9464"});
  // The error must quote the refused address, so the user sees what was wrong.
  EXPECT_NE(refused.get<std::string>().find("rig.example:9464"), std::string::npos) << refused;
  EXPECT_EQ(Page().Call("GetMetrics")["enabled"], false);

  // Every interface, reached here through 127.0.0.1 only.
  const int port = Serve("0.0.0.0:0");
  state = Page().Call("GetMetrics");
  EXPECT_EQ(state["tokenRequired"], true);
  EXPECT_EQ(state["token"], token) << "one token, made once";
  // A request without a token and one with a different token are both refused; only the stored
  // token gets the figures.
  auto bare = Scrape(port);
  // Fatal, because reading the status of a request that got no response would dereference an empty
  // result.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  auto wrong = Scrape(port, std::string(64, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(ScrapeText(port, token).find("hrm_build_info"), std::string::npos);
  const std::string log = DebugLog();
  EXPECT_NE(log.find("can be reached from other machines; every scrape must send the bearer token"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token stays out of the log";

  // The choice and the token survive a restart, which serves again.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Moves the listener to loopback on the port it already holds, which works because the old
  // listener is dropped before the new one binds. A concrete port, unlike 0, also lets the address
  // be compared exactly after the restart.
  EXPECT_EQ(Page().Call("SetMetrics", {true, address}), "");
  StopBackend();
  EXPECT_FALSE(Scrape(port)) << "the listener ends with the backend";
  StartBackend();
  // No address is passed, so it is the stored setting that must bring the endpoint back, at the
  // stored address.
  TheBackend().StartMetrics(std::nullopt);
  state = Page().Call("GetMetrics");
  EXPECT_EQ(state["listening"], true);
  EXPECT_EQ(state["address"], address);
  EXPECT_EQ(state["token"], token);
  EXPECT_FALSE(ScrapeText(port).empty()) << "loopback asks for no token";

  EXPECT_EQ(Page().Call("SetMetrics", {false, address}), "");
  // No response at all, not a 401: the port is closed.
  EXPECT_FALSE(Scrape(port)) << "switched off";
  EXPECT_EQ(Page().Call("GetMetrics")["enabled"], false);
}

// The scrapes have threads of their own, and few of them: however many
// scrapers there are, the page's calls go on being answered.
TEST_F(MetricsTest, AFloodOfScrapesDoesNotHoldUpThePage) {
  Begin();
  const int port = Serve("127.0.0.1:0");
  constexpr int kScrapers = 16;
  constexpr int kScrapesEach = 2000;
  // Ends the flood early, so the scrapers need not work through all 32000 requests once the page's
  // calls are done.
  std::atomic<bool> pageDone{false};
  std::atomic<int> scrapes{0}, answeredWhileFlooding{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kScrapers; i++) {
    flood.emplace_back([&] {
      // One client per thread, so the scrapers do not queue behind a shared connection.
      httplib::Client client("127.0.0.1", port);
      for (int n = 0; n < kScrapesEach && !pageDone.load(); n++) {
        if (auto res = client.Get("/metrics"); res && res->status == 200) scrapes++;
      }
    });
  }
  // Waits for 16 answered scrapes in total, not one from each thread, so the page's calls start
  // when the flood is under way.
  ASSERT_TRUE(Eventually([&] { return scrapes.load() >= kScrapers; }));
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(Page().Call("GetVersion"), util::kVersion);
    EXPECT_EQ(Page().Call("GetMetrics")["listening"], true);
    // Counted only while the flood still runs.
    if (scrapes.load() < kScrapers * kScrapesEach) answeredWhileFlooding++;
  }
  // Must be set before the joins, or they would wait for every scraper to finish its 2000
  // requests.
  pageDone = true;
  for (auto& t : flood) t.join();
  // Calls answered after the last scrape would prove nothing, so all 20 rounds have to finish
  // while scrapes are still outstanding.
  EXPECT_EQ(answeredWhileFlooding.load(), 20) << "the flood ended before the page's calls did";
}

// A card whose name the system lists in Latin-1: the history keeps being
// written (a minute's point a few times a second here), the page and
// /metrics show the name with its unreadable byte replaced, and the program
// goes on running.
TEST_F(MetricsTest, AnAdapterNameThatIsNotUtf8IsShownReplacedAndEndsNothing) {
  Begin(WorldSetup().Lspci("latin1").Waits([](Timing& t) {
    t.rigInterval = 50ms;
    t.historyInterval = 100ms;
  }));
  ASSERT_EQ(Page().Call("InitWallet", {kPassword}), true);
  ASSERT_EQ(Page().Call("PerformChecks", json::array(), std::chrono::minutes(5)), "ok");
  const int port = Serve("127.0.0.1:0");
  ASSERT_EQ(Page().Call("StartMining"), true);

  const std::string shown = "NVIDIA Corporation GA104 [GeForce RTX 3070] \xEF\xBF\xBD" "dition";
  json history;
  ASSERT_TRUE(Eventually([&] {
    history = Page().Call("GetRigHistory");
    return history["points"].size() >= 2;
  })) << history;
  EXPECT_EQ(history["names"][0], shown) << history;
  const json saved = json::parse(ReadFile(util::DataPath("rig-history.json")), nullptr, false);
  EXPECT_EQ(saved["names"][0], shown) << saved;

  std::string scrape;
  ASSERT_TRUE(Eventually([&] {
    scrape = ScrapeText(port);
    return scrape.find("name=\"" + shown + "\"") != std::string::npos;
  })) << scrape;
  EXPECT_EQ(util::ValidUtf8(scrape), scrape);
  EXPECT_EQ(PromtoolComplaints(scrape, root_->Path()), "");
  EXPECT_EQ(Page().Call("GetState")["phase"], "mining");
}

}  // namespace
}  // namespace backend::testing
