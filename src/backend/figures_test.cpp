// The rig's figures as an operator meets them, in every view at once: the
// page's state, the Rig tab's rows and a scrape of /metrics. The world's fake
// miners and sensors trip the guard, fall silent and fail until given up;
// whatever happens, the views tell one story.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/backend_world.h"

namespace backend::testing {
namespace {

const char* const kPassword = "correct horse battery";
const std::string kTotal = "hrm_hash_rate_hashes_per_second{network=\"mainnet\"}";

bool Eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(90)) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using Samples = std::map<std::string, double>;

// Every sample of a scrape, keyed by its name with its labels as written.
Samples Parse(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

double SumOf(const Samples& samples, const std::string& family) {
  double sum = 0;
  for (const auto& [key, value] : samples) {
    if (key.starts_with(family + "{")) sum += value;
  }
  return sum;
}

// What the page shows and what a scrape says, read one after the other.
struct Views {
  json state;
  Samples scrape;
  std::string text;

  const json& Miner(const std::string& name) const {
    static const json kNone;
    for (const auto& m : state["rig"]["miners"]) {
      if (m["miner"] == name) return m;
    }
    return kNone;
  }
  double Metric(const std::string& key) const {
    auto it = scrape.find(key);
    return it == scrape.end() ? NAN : it->second;
  }
};

// Where the views contradict each other, in words; empty when they agree.
// The total is one number in the page's text, the Rig tab, the scrape, the
// sum over the adapters and the sum over the miners; a miner that does not
// run contributes 0 everywhere; the earnings follow from the total.
std::string Contradictions(const Views& v) {
  std::ostringstream out;
  const json& rig = v.state["rig"];
  if (!rig.is_object()) return "no rig in the state";
  const double total = rig["total"].get<double>();
  double adapters = 0, miners = 0;
  for (const auto& row : rig["adapters"]) adapters += row["hashRate"].get<double>();
  for (const auto& m : rig["miners"]) {
    miners += m["hashRate"].get<double>();
    const std::string name = m["miner"];
    const double scraped = v.Metric("hrm_miner_hash_rate_hashes_per_second{miner=\"" + name + "\"}");
    if (scraped != m["hashRate"].get<double>()) out << name << ": page " << m["hashRate"] << ", scrape " << scraped << "; ";
    if (m["status"] != "running" && m["hashRate"] != 0) out << name << " is " << m["status"] << " but mines; ";
    const double running = v.Metric("hrm_miner_running{miner=\"" + name + "\"}");
    if (running != (m["status"] == "running" ? 1 : 0)) out << name << ": running " << running << "; ";
  }
  if (adapters != total) out << "adapters sum to " << adapters << ", total " << total << "; ";
  if (miners != total) out << "miners sum to " << miners << ", total " << total << "; ";
  if (v.Metric(kTotal) != total) out << "scrape total " << v.Metric(kTotal) << ", page " << total << "; ";
  if (SumOf(v.scrape, "hrm_adapter_hash_rate_hashes_per_second") != total) out << "scraped adapters disagree; ";
  if (v.state["phase"] == "mining" && v.state["hashRate"] != FormatHashRate(static_cast<std::uint64_t>(total))) {
    out << "page text " << v.state["hashRate"] << " for " << total << "; ";
  }
  const double network = v.Metric("hrm_network_hash_rate_hashes_per_second{network=\"mainnet\"}");
  const double earnings = v.Metric("hrm_expected_earnings_tsl_per_day{network=\"mainnet\"}");
  if (!std::isnan(network) && std::abs(earnings - total / network * 14400) > 1e-9) {
    out << "earnings " << earnings << " for " << total << " of " << network << "; ";
  }
  return out.str();
}

class FiguresTest : public BackendWorldTest {
 protected:
  void StartMetrics() {
    ASSERT_EQ(Page().Call("SetMetrics", {true, "127.0.0.1:0"}), "");
    const std::string address = Page().Call("GetMetrics")["address"];
    port_ = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  }

  void CreateWalletAndCheck() {
    ASSERT_EQ(Page().Call("InitWallet", {kPassword}), true);
    ASSERT_EQ(Page().Call("PerformChecks", json::array(), std::chrono::minutes(5)), "ok");
  }

  std::string ScrapeText() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/metrics");
    return res && res->status == 200 ? res->body : "";
  }

  Views Read() {
    Views v;
    v.state = Page().Call("GetState");
    v.text = ScrapeText();
    v.scrape = Parse(v.text);
    return v;
  }

  // Waits until the views agree with each other and `wanted` holds of them.
  Views Agreed(const std::function<bool(const Views&)>& wanted) {
    Views v;
    std::string last;
    const bool met = Eventually([&] {
      v = Read();
      last = Contradictions(v);
      return last.empty() && wanted(v);
    });
    EXPECT_TRUE(met) << "contradictions: " << last << "\nstate: " << v.state.dump() << "\nscrape:\n" << v.text;
    return v;
  }

  int port_ = 0;
};

// The guard holds the NVIDIA card's miners: they mine nothing in any view,
// the AMD card's miner goes on, and their start once the card has cooled is
// no restart.
TEST_F(FiguresTest, MinersHeldByTheGuardCountNowhereAndTheirResumeIsNoRestart) {
  TempFolder sensors("hrm-smi");
  const fs::path smi = sensors.Path() / "nvidia-smi.csv";
  const auto heat = [&](int celsius) {
    std::ofstream(smi) << "0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, " << celsius << ", 41, 172.35\n";
  };
  heat(60);
  Begin(WorldSetup()
            .Lspci("rig")
            .Env("HRM_FAKE_NVIDIA_SMI", smi.string())
            .Env("FAKE_MINER_RATE", "100000")
            .Waits([](Timing& t) { t.nvidiaSmiInterval = 50ms; }));
  CreateWalletAndCheck();
  StartMetrics();
  ASSERT_EQ(Page().Call("SetTemperatureGuard", {true, 80, 70}), "");
  ASSERT_EQ(Page().Call("StartMining"), true);
  const auto everyMinerMines = [](const Views& v) {
    for (const char* name : {"ccminer", "lyclMiner", "TesshashMiner"}) {
      if (v.Miner(name)["status"] != "running" || v.Miner(name)["hashRate"] == 0) return false;
    }
    return true;
  };
  const double all = Agreed(everyMinerMines).state["rig"]["total"];

  heat(90);
  const Views hot = Agreed([](const Views& v) {
    return v.Miner("ccminer")["status"] == "held" && v.Miner("TesshashMiner")["status"] == "held" &&
           v.Miner("lyclMiner")["status"] == "running" && v.state["rig"]["total"] == v.Miner("lyclMiner")["hashRate"];
  });
  EXPECT_GT(hot.state["rig"]["total"].get<double>(), 0);
  EXPECT_LT(hot.state["rig"]["total"].get<double>(), all);
  EXPECT_EQ(hot.Metric("hrm_adapter_guard_state{adapter=\"1\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\","
                       "state=\"tripped\"}"),
            1);

  heat(60);
  const Views cooled = Agreed(everyMinerMines);
  for (const char* name : {"ccminer", "lyclMiner", "TesshashMiner"}) {
    EXPECT_EQ(cooled.Metric("hrm_miner_restarts_total{miner=\"" + std::string(name) + "\"}"), 0) << name;
    EXPECT_EQ(cooled.Miner(name)["restarts"], 0) << name;
  }
  EXPECT_EQ(SumOf(cooled.scrape, "hrm_adapter_miner_restarts_total"), 0) << cooled.text;
  EXPECT_NE(DebugLog().find("Starting miner [ccminer] again after its hold"), std::string::npos);
}

// A miner that keeps dying is given up: counted on its own row and on its
// adapter, shown as given up, mining nothing, and no counter of any scrape
// ever goes down meanwhile.
TEST_F(FiguresTest, AGivenUpMinerIsCountedEverywhereAndCountersOnlyGrow) {
  Begin(WorldSetup().Env("FAKE_CCMINER_EXIT_AT_START", "1"));
  CreateWalletAndCheck();
  StartMetrics();
  std::atomic<bool> done{false};
  std::string decreases;
  std::thread scraper([&] {
    Samples previous;
    while (!done.load()) {
      for (const auto& [key, value] : Parse(ScrapeText())) {
        if (key.find("_total") == std::string::npos) continue;
        if (previous.contains(key) && value < previous[key]) decreases += key + "; ";
        previous[key] = value;
      }
    }
  });
  ASSERT_EQ(Page().Call("StartMining"), true);
  const Views failed = Agreed([](const Views& v) {
    return v.state["phase"] == "failed" && v.Miner("ccminer")["status"] == "given_up";
  });
  done = true;
  scraper.join();
  EXPECT_EQ(decreases, "");

  const std::string nvidia = "adapter=\"1\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\"";
  EXPECT_EQ(failed.Metric("hrm_miner_give_ups_total{miner=\"ccminer\"}"), 1) << failed.text;
  EXPECT_EQ(failed.Metric("hrm_miner_restarts_total{miner=\"ccminer\"}"), 3) << failed.text;
  EXPECT_EQ(failed.Metric("hrm_miner_state{miner=\"ccminer\",state=\"given_up\"}"), 1);
  EXPECT_EQ(failed.Metric("hrm_adapter_miner_give_ups_total{" + nvidia + "}"), 1) << failed.text;
  EXPECT_EQ(failed.Metric("hrm_adapter_miner_restarts_total{" + nvidia + "}"), 3) << failed.text;
  EXPECT_EQ(failed.Metric("hrm_adapter_watchdog_state{" + nvidia + ",state=\"given_up\"}"), 1) << failed.text;
  EXPECT_EQ(failed.Miner("ccminer")["giveUps"], 1);
  EXPECT_EQ(failed.Metric(kTotal), 0);
  EXPECT_EQ(failed.Metric("hrm_phase{phase=\"failed\"}"), 1);
  EXPECT_NE(failed.text.find("hrm_failure_info{kind=\"checks\",reason=\"One or more of your miner binaries"),
            std::string::npos)
      << failed.text;
}

// In web mode, a headless rig's, a miner that keeps dying is given up while
// the other adapters' miners mine on; after its back-off it is tried again,
// each try shown and logged, and once it can run it mines again, with no
// checks and no page asking.
TEST_F(FiguresTest, InWebModeAGivenUpMinerIsTriedAgainWhileTheOthersMineOn) {
  Begin(WorldSetup().HealingItself().Env("HRM_RETRY_BACKOFF_MS", "200"));
  CreateWalletAndCheck();
  StartMetrics();
  fs::path control;
  for (const auto& runner : TheBackend().MinerBinariesForTest()) {
    if (runner->Binary().MainExecutableName == "ccminer") control = fs::path(runner->ExecutableDirectory()) / "fake-miner.control";
  }
  ASSERT_FALSE(control.empty());
  std::ofstream(control) << "EXIT_AT_START=1\n";
  Page().ClearEvents();
  ASSERT_EQ(Page().Call("StartMining"), true);

  // A figure of a miner's row, null while the row is not there (a miner
  // started again has its row from the next pass of the rig on).
  const auto row = [](const Views& v, const std::string& miner, const char* key) {
    const json& m = v.Miner(miner);
    return m.is_object() && m.contains(key) ? m[key] : json();
  };
  // What the state shows of the miner's retries, null before any.
  const auto retryOf = [](const Views& v) {
    const json none;
    return v.state.is_object() && v.state.contains("minerRetries") && v.state["minerRetries"].contains("ccminer")
               ? v.state["minerRetries"]["ccminer"]
               : none;
  };
  const Views givenUp = Agreed([&](const Views& v) {
    return v.state["phase"] == "mining" && retryOf(v).is_object() &&
           row(v, "ccminer", "giveUps") >= 1 && row(v, "TesshashMiner", "status") == "running" &&
           row(v, "TesshashMiner", "hashRate") != 0;
  });
  EXPECT_EQ(givenUp.Metric("hrm_phase{phase=\"mining\"}"), 1) << givenUp.text;
  EXPECT_GE(givenUp.Metric("hrm_miner_give_ups_total{miner=\"ccminer\"}"), 1) << givenUp.text;

  std::ofstream(control) << "EXIT_AT_START=0\n";
  const Views again = Agreed([&](const Views& v) {
    const json retry = retryOf(v);
    return v.state["phase"] == "mining" && retry.is_object() && retry["last"] == "started" && retry["tries"] >= 1 &&
           retry["nextTry"].is_null() && row(v, "ccminer", "status") == "running" &&
           row(v, "ccminer", "hashRate") != 0 && row(v, "TesshashMiner", "status") == "running";
  });
  EXPECT_EQ(again.Metric("hrm_miner_state{miner=\"ccminer\",state=\"running\"}"), 1) << again.text;
  EXPECT_TRUE(Page().Payloads("checkStatus").empty()) << "no checks ran";
  const std::string log = DebugLog();
  EXPECT_NE(log.find("Miner [ccminer] given up; the other miners mine on, and it is tried again in"), std::string::npos);
  EXPECT_NE(log.find("Trying miner [ccminer] again (try 1)"), std::string::npos);
  EXPECT_NE(log.find("Miner [ccminer] started again (try "), std::string::npos);
}

// A miner whose process runs but that has printed no rate for a while
// mines nothing in any view, though its last rate is still in its tables.
TEST_F(FiguresTest, ASilentMinerCountsNowhere) {
  Begin(WorldSetup()
            .Env("FAKE_MINER_RATE", "100000")
            .Env("FAKE_CCMINER_SILENT_AFTER", "1")
            .Waits([](Timing& t) { t.watchdogQuiet = 300ms; }));
  CreateWalletAndCheck();
  StartMetrics();
  ASSERT_EQ(Page().Call("StartMining"), true);
  const Views silent = Agreed([](const Views& v) {
    return v.Miner("ccminer")["status"] == "silent" && v.Miner("TesshashMiner")["status"] == "running" &&
           v.Miner("TesshashMiner")["hashRate"] != 0;
  });
  EXPECT_EQ(silent.Metric("hrm_miner_hash_rate_hashes_per_second{miner=\"ccminer\"}"), 0);
  EXPECT_EQ(silent.Metric(kTotal), silent.Miner("TesshashMiner")["hashRate"].get<double>());
  EXPECT_EQ(silent.Metric("hrm_running_miners"), 2) << "its process still runs";
}

// With the wallet backend and the pool unreachable, every figure they gave
// keeps its value, marked stale, and the scrape says since when.
TEST_F(FiguresTest, FiguresThatCannotBeFetchedStayWithTheirAge) {
  Begin(WorldSetup().Env("FAKE_MINER_RATE", "100000"));
  CreateWalletAndCheck();
  ASSERT_EQ(Page().Call("SetPool", {3}), "");  // Hashalot: no cache hides a failed ask
  Post("/control/pools/hashalot/payout?address=" + Page().Call("Address").get<std::string>(), 0.73125);
  StartMetrics();
  ASSERT_EQ(Page().Call("StartMining"), true);
  const Views known = Agreed([](const Views& v) {
    return v.state["balancePendingPool"] == "0.73125000" && v.state["balance"] == "2.50000000" &&
           v.state["avgEarnings"] != "" && v.Miner("ccminer")["hashRate"] != 0;
  });
  EXPECT_EQ(known.state["stale"]["balance"], false);
  const double since = known.Metric("hrm_service_last_success_timestamp_seconds{service=\"wallet_backend\"}");
  EXPECT_GT(since, 1.6e9);

  Post("/control/wallet_backend/mode", {{"mode", "garbage"}});
  httplib::Client world(World().Host(), World().Port());
  ASSERT_TRUE(world.Post("/control/pools/hashalot/reply", "<html>502 Bad Gateway</html>", "text/html"));
  const Views down = Agreed([](const Views& v) {
    return v.state["stale"]["balance"] == true && v.state["stale"]["balancePendingPool"] == true &&
           v.Metric("hrm_service_failing{service=\"pool\"}") == 1;
  });
  EXPECT_EQ(down.state["balance"], "2.50000000");
  EXPECT_EQ(down.state["balanceImmature"], "0.50000000");
  EXPECT_EQ(down.state["balancePendingPool"], "0.73125000");
  EXPECT_NE(down.state["avgEarnings"], "");
  EXPECT_EQ(down.Metric("hrm_balance_tsl{network=\"mainnet\",state=\"pending\"}"), 0.73125) << down.text;
  EXPECT_EQ(down.Metric("hrm_balance_tsl{network=\"mainnet\",state=\"spendable\"}"), 2.5) << down.text;
  EXPECT_EQ(down.Metric("hrm_service_failing{service=\"wallet_backend\"}"), 1);
  EXPECT_GE(down.Metric("hrm_service_last_success_timestamp_seconds{service=\"wallet_backend\"}"), since);
  EXPECT_FALSE(std::isnan(down.Metric("hrm_expected_earnings_tsl_per_day{network=\"mainnet\"}")));
  Post("/control/wallet_backend/mode", {{"mode", "normal"}});
}

}  // namespace
}  // namespace backend::testing
