// The running backend in front of the simulated world, driven through the
// bridge exactly as the page drives it: calls by name with JSON arguments,
// results and events on the page's event stream.

#include <gtest/gtest.h>

#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "bitcoin/base58.h"
#include "bitcoin/hash.h"
#include "kvstore/store.h"
#include "util/endpoints.h"
#include "util/http.h"
#include "util/versioncheck.h"

namespace backend::testing {
namespace {

const char* const kPassword = "correct horse battery";

const char* const kRapidFailureMessage =
    "One or more of your miner binaries are showing rapid failures (immediately stop after starting). Please "
    "enable debugging under the Settings tab and then Save & Restart. Use the debug.log to learn more about what "
    "might be going on.";

const std::vector<std::string> kAllSteps = {"rapidfail", "compatibility", "installing_miners", "tesshash"};

// A pay-to-public-key-hash destination on the main network that is not the wallet.
struct Destination {
  std::string address;
  std::string script;  // as the wallet backend indexes it
};
Destination OtherWallet() {
  bitcoin::Bytes hash(20);
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  return {bitcoin::Base58CheckEncode(71, hash), "76a914" + bitcoin::HexEncode(hash) + "88ac"};
}

// The hash rate as the mining screen shows it.
std::string RateText(std::uint64_t hashesPerSecond) {
  const char* units[] = {"kH/s", "MH/s", "GH/s", "TH/s"};
  double v = static_cast<double>(hashesPerSecond) / 1000.0;
  int unit = 0;
  while (unit < 3 && v > 1000.0) {
    v /= 1000.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", v, units[unit]);
  return text;
}

// The network rate the world's difficulty stands for, in hashes per second.
std::uint64_t NetworkRate(double difficulty) {
  return static_cast<std::uint64_t>(difficulty * 281474976710656.0 / 9830250.0);
}

std::string Fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The fake miners this process started that are still alive.
std::vector<ProcessInfo> LiveMiners() {
  std::vector<ProcessInfo> out;
  for (const auto& p : Descendants(::getpid())) {
    if (p.name == "ccminer" || p.name == "TesshashMiner") out.push_back(p);
  }
  return out;
}

// Waits until `done` holds; only a guard against a hang.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class IntegrationTest : public BackendWorldTest {
 protected:
  void CreateWallet() {
    ASSERT_EQ(Page().Call("WalletInitialized"), 0);
    ASSERT_EQ(Page().Call("InitWallet", {kPassword}), true);
    ASSERT_EQ(Page().Call("WalletInitialized"), 1);
  }

  std::string Checks() {
    json result = Page().Call("PerformChecks", json::array(), std::chrono::minutes(5));
    return result.is_string() ? result.get<std::string>() : result.dump();
  }

  // Every chosen miner has reported a rate; their sum.
  std::uint64_t SteadyTotal() {
    std::uint64_t total = 0;
    EXPECT_TRUE(Eventually([&] {
      auto runners = TheBackend().MinerBinariesForTest();
      total = 0;
      bool all = !runners.empty();
      for (const auto& r : runners) {
        all = all && r->HashRate() > 0;
        total += r->HashRate();
      }
      return all;
    }));
    return total;
  }

  // The world's default payout waits at every pool but P2Pool, whose list
  // must name the wallet.
  void PayoutForWalletOnP2Pool(double coins) {
    const std::string address = Page().Call("Address");
    Post("/control/pools/p2pool/payout?address=" + address, coins);
  }

  // The page's send: the password and the preparation the user saw.
  json SendSweep(const std::string& password, const json& prepared) {
    return Page().Call("SendSweep", {password, prepared["Destination"], prepared["Sequence"]});
  }

  // Drains the usage tracker, so everything queued so far has reached the
  // world's collector.
  std::vector<std::string> DrainedTrackedEvents() {
    tracking::StopTracker();
    return TrackedEvents();
  }
};

// The whole way from a first start to mining, a stop and a second start.
TEST_F(IntegrationTest, FirstStartChecksAndMinesIntoTheNewWallet) {
  Begin(WorldSetup().Env("FAKE_MINER_RATE", "150000"));
  EXPECT_EQ(Page().Call("AlreadyRunning"), false);
  CreateWallet();
  PayoutForWalletOnP2Pool(0.5);

  EXPECT_EQ(Checks(), "ok");
  EXPECT_EQ(CheckStatuses(), kAllSteps);
  // The data file's progress comes after its announcement, rising to at most 100.
  std::vector<shell::testing::PageEvent> events = Page().Events();
  auto announced = std::find_if(events.begin(), events.end(),
                                [](const shell::testing::PageEvent& e) { return e.name == "checkStatus" && e.payload == "tesshash"; });
  std::vector<double> progress;
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->name != "tesshashProgress") continue;
    EXPECT_GT(it - events.begin(), announced - events.begin());
    progress.push_back(it->payload.get<double>());
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 100.0);
  EXPECT_TRUE(Page().Payloads("tesshashVerifyProgress").empty()) << "read back as it was written";
  EXPECT_TRUE(tesshash::VerifyDatafile(util::DataPath("tesshash.dat"), *SmallDatafile()));
  std::vector<std::string> chosen;
  for (const auto& r : TheBackend().MinerBinariesForTest()) chosen.push_back(r->Binary().MainExecutableName);
  EXPECT_EQ(chosen, (std::vector<std::string>{"ccminer", "TesshashMiner"}));
  // Each archive's download is told as it goes, ending with the whole size.
  std::map<std::string, json> lastDownload;
  for (const auto& p : Page().Payloads("minerDownload")) lastDownload[p["miner"].get<std::string>()] = p;
  ASSERT_EQ(lastDownload.size(), 2u);
  for (const auto& [miner, last] : lastDownload) {
    EXPECT_TRUE(miner == "ccminer" || miner == "TesshashMiner") << miner;
    EXPECT_GT(last["total"].get<std::uint64_t>(), 0u) << miner;
    EXPECT_EQ(last["received"], last["total"]) << miner;
  }

  // Checked again, the file is only read: its reading is reported from 0 to 100.
  Page().ClearEvents();
  EXPECT_EQ(Checks(), "ok");
  EXPECT_TRUE(Page().Payloads("tesshashProgress").empty());
  std::vector<double> reading;
  for (const auto& p : Page().Payloads("tesshashVerifyProgress")) reading.push_back(p.get<double>());
  ASSERT_FALSE(reading.empty());
  EXPECT_TRUE(std::is_sorted(reading.begin(), reading.end()));
  EXPECT_EQ(reading.front(), 0.0);
  EXPECT_EQ(reading.back(), 100.0);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "first run" : "run after a stop");
    Page().ClearEvents();
    ASSERT_EQ(Page().Call("StartMining"), true);
    const std::uint64_t total = SteadyTotal();
    const std::uint64_t network = NetworkRate(1234.5);
    EXPECT_TRUE(Page().WaitForEvent("hashRate", [&](const json& p) { return p == RateText(total); }))
        << RateText(total);
    EXPECT_TRUE(Page().WaitForEvent("networkHashRate", [&](const json& p) {
      return p == Fixed("%.2f GH/s", static_cast<double>(network) / 1e9);
    }));
    const double earnings = static_cast<double>(total) / static_cast<double>(network) * 14400.0;
    EXPECT_TRUE(Page().WaitForEvent("avgEarnings", [&](const json& p) { return p == Fixed("%.2f TSL", earnings); }));
    EXPECT_TRUE(Page().WaitForEvent("runningMiners", [](const json& p) { return p == 2; }));
    // Two faucet outputs of 1.25 and one of 0.5 still maturing.
    EXPECT_TRUE(Page().WaitForEvent("balance", [](const json& p) { return p == "2.50000000"; }));
    EXPECT_TRUE(Page().WaitForEvent("balanceImmature", [](const json& p) { return p == "0.50000000"; }));
    EXPECT_TRUE(Page().WaitForEvent("balancePendingPool", [](const json& p) { return p == "0.50000000"; }));

    ASSERT_EQ(LiveMiners().size(), 2u);
    EXPECT_EQ(Page().Call("StopMining"), true);
    EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); })) << "the miners are killed";
    // The waiter marks a runner stopped just after its process is reaped.
    for (const auto& r : TheBackend().MinerBinariesForTest()) {
      EXPECT_TRUE(Eventually([&] { return !r->IsRunning(); }));
    }
  }

  auto tracked = DrainedTrackedEvents();
  auto position = [&](const std::string& start) {
    return std::find_if(tracked.begin(), tracked.end(), [&](const std::string& e) { return e.starts_with(start); }) -
           tracked.begin();
  };
  EXPECT_LT(position("Wallet/Initialize/"), position("EnumerateGPUs/Success/"));
  EXPECT_NE(std::find(tracked.begin(), tracked.end(),
                      "EnumerateGPUs/Success/Intel Corporation UHD Graphics 630 (Desktop) / NVIDIA Corporation GA104 "
                      "[GeForce RTX 3070]"),
            tracked.end());
  EXPECT_LT(position("EnumerateGPUs/Success/"), position("PerformChecks/Success/"));
  EXPECT_LT(position("PerformChecks/Success/"), position("Mining/Start/"));
  EXPECT_LT(position("Mining/Start/"), position("Mining/Stop/"));
  EXPECT_LT(position("Mining/Stop/"), static_cast<long>(tracked.size()));
}

// Each step's failure ends the checks with its text.
struct FailureCase {
  const char* name;
  WorldSetup setup;
  std::function<void(IntegrationTest&)> prepare;
  std::string text;  // the whole text, or its beginning when `prefix`
  bool prefix;
  std::vector<std::string> statuses;  // before "Failed"
  std::string usageAction;            // "" when no usage event is queued
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ChecksFailure : public IntegrationTest, public ::testing::WithParamInterface<FailureCase> {};

std::vector<FailureCase> FailureCases() {
  auto steps = [](std::size_t n) { return std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + n); };
  return {
      {"NoCompatibleAdapter", WorldSetup().Lspci("server"), nullptr,
       "No compatible GPUs detected\n\nGPUs Found:\nMatrox", true, steps(2), "CheckGPUCompatibilityError"},
      // No listing tool at all: the user learns that nothing could be listed, and why.
      {"NoListingTool", WorldSetup().Env("PATH", "/nonexistent-hrm-bin"), nullptr,
       "No compatible GPUs detected\n\nGPUs Found:\nThe graphics adapter listing could not run: exec: \"lspci\"", true,
       steps(2), "CheckGPUCompatibilityError"},
      {"NoCatalogue", WorldSetup(),
       [](IntegrationTest& t) {
         httplib::Client client(t.World().Host(), t.World().Port());
         client.Post("/control/catalogue/document", "404: Not Found", "text/plain");
         client.Post("/control/catalogue/answer", R"({"status": 404})", "application/json");
       },
       "Could not find compatible miner binaries\n\nThe list of miner programs (http://", true, steps(3),
       "InstallMinerBinariesError"},
      {"NoDeviceFromTheMiner", WorldSetup().Env("FAKE_MINER_DEVICES", "0"), nullptr,
       "Miner software reported no compatible GPUs", false, steps(4), ""},
      {"ConfigurationFailure", WorldSetup().Env("FAKE_TESSHASHMINER_FAIL_LISTING", "3"), nullptr,
       "Failure to configure TesshashMiner: ", true, steps(4), "ConfigureError"},
      {"DataFileUnwritable", WorldSetup(),
       [](IntegrationTest&) {
         // A folder with something inside cannot be replaced by the file.
         fs::create_directories(util::DataPath("tesshash.dat"));
         std::ofstream(util::DataPath("tesshash.dat") + "/keep") << "x";
       },
       "Failed to create or verify Tesshash data file: ", true, steps(4), ""},
  };
}

TEST_P(ChecksFailure, EndsWithItsText) {
  const FailureCase& c = GetParam();
  Begin(c.setup);
  CreateWallet();
  if (c.prepare) c.prepare(*this);

  const std::string text = Checks();
  if (c.prefix) {
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_GT(text.size(), c.text.size()) << "the reason follows";
  } else {
    EXPECT_EQ(text, c.text);
  }
  std::vector<std::string> statuses = c.statuses;
  statuses.push_back("Failed");
  EXPECT_EQ(CheckStatuses(), statuses);
  if (c.name == std::string("NoCatalogue")) {
    EXPECT_TRUE(TheBackend().MinerBinariesForTest().empty());
  }

  auto tracked = DrainedTrackedEvents();
  std::vector<std::string> outcomes;
  for (const auto& e : tracked) {
    if (e.starts_with("PerformChecks/")) outcomes.push_back(e);
  }
  if (c.usageAction.empty()) {
    EXPECT_TRUE(outcomes.empty()) << outcomes.front();
  } else {
    EXPECT_EQ(outcomes, (std::vector<std::string>{"PerformChecks/" + c.usageAction + "/" + text}));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ChecksFailure, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The pages the program opens in the browser (issue form, transaction in the
// explorer) are the world's, so a demo never reaches out to the internet.
TEST_F(IntegrationTest, BrowserPagesAreTheWorlds) {
  Begin();
  const std::string tx(64, 'a');
  for (const std::string& url : {util::Endpoint(util::endpoint::kIssuePage),
                                  util::Endpoint(util::endpoint::kExplorerMainnet) + "tx/" + tx,
                                  util::Endpoint(util::endpoint::kExplorerTestnet) + "tx/" + tx}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
    auto reply = util::HttpGet(url);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

// A second page (another browser tab) runs the checks and starts mining while
// the first one mines: the run is replaced, never doubled.
TEST_F(IntegrationTest, ChecksAndStartDuringARunReplaceIt) {
  Begin();
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().size() == 2u; }));

  EXPECT_EQ(Checks(), "ok");
  EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); })) << "the checks end the run first";
  ASSERT_EQ(Page().Call("StartMining"), true);
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().size() == 2u; }));
  for (const auto& r : TheBackend().MinerBinariesForTest()) {
    EXPECT_TRUE(Eventually([&] { return r->IsRunning(); })) << r->Binary().MainExecutableName;
  }
  EXPECT_EQ(LiveMiners().size(), 2u);

  EXPECT_EQ(Page().Call("StopMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); })) << "no miner outlives the stop";
}

// Only the user's own stop keeps a restart of the program from resuming
// mining: the page's stop before it checks again is not one. And a start
// stops no run that does not exist.
TEST_F(IntegrationTest, OnlyTheUsersStopIsRememberedAndAStartStopsNothing) {
  Begin();
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_EQ(DebugLog().find("Stopping mining process..."), std::string::npos) << DebugLog();
  const auto tracked = DrainedTrackedEvents();
  EXPECT_EQ(std::count_if(tracked.begin(), tracked.end(), [](const auto& e) { return e.starts_with("Mining/Stop/"); }),
            0);
  tracking::StartTracker();

  struct Case {
    const char* stop;
    bool byUser;
  };
  for (const Case& c : {Case{"StopMiningForChecks", false}, Case{"StopMining", true}}) {
    SCOPED_TRACE(c.stop);
    ASSERT_EQ(Page().Call("StartMining"), true);
    ASSERT_EQ(Page().Call(c.stop), true);
    EXPECT_EQ(Page().Call("GetState")["stoppedByUser"], c.byUser);
    // The program closed before the checks that would follow, and started again.
    StopBackend();
    StartBackend();
    EXPECT_EQ(Page().Call("GetState")["stoppedByUser"], c.byUser);
  }
}

// Starts and stops that overlap, as two pages or a quick second click make
// them: once the stop has returned, no miner and none of the processes a
// miner started is alive. The fake miners each start a helper of their own.
TEST_F(IntegrationTest, StopEndsEveryProcessEvenDuringAStart) {
  // Helpers orphaned by a killed miner come to this process instead of
  // leaving the family that LiveMiners looks at.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Begin(WorldSetup().Env("FAKE_MINER_CHILDREN", "1"));
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  for (int delayMs : {0, 100, 300, 700}) {
    SCOPED_TRACE(delayMs);
    std::thread first([&] { Page().Call("StartMining"); });
    std::thread second([&] { Page().Call("StartMining"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_EQ(Page().Call("StopMining"), true);
    first.join();
    second.join();
    // A start that began after the stop is a new run; end it the same way.
    EXPECT_EQ(Page().Call("StopMining"), true);
    EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); }, std::chrono::seconds(20)))
        << LiveMiners().size() << " left running";
  }
  // A run that got going: its two miners and their two helpers.
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().size() == 4u; }));
  EXPECT_EQ(Page().Call("StopMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); }, std::chrono::seconds(20)));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A start that waits for a listing run that never ends (a stuck driver)
// holds the turn that a stop needs: the stop ends the listing without it and
// returns, and the start gives up.
TEST_F(IntegrationTest, StopEndsAStartWhoseListingNeverEnds) {
  Begin();
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  // From now on the miners' listing runs hang; the checks unpacked them, and
  // a start leaves an intact unpack alone.
  std::vector<std::filesystem::path> pidFiles;
  for (const auto& r : TheBackend().MinerBinariesForTest()) {
    const auto folder = std::filesystem::path(r->ExecutableDirectory());
    std::ofstream(folder / "fake-miner.control") << "HANG_LISTING=1\n";
    pidFiles.push_back(folder / "hanging-listing.pid");
  }
  json started;
  std::thread start([&] { started = Page().Call("StartMining", json::array(), std::chrono::minutes(5)); });
  ASSERT_TRUE(Eventually([&] {
    return std::any_of(pidFiles.begin(), pidFiles.end(), [](const auto& f) { return std::filesystem::exists(f); });
  }));
  EXPECT_EQ(Page().Call("StopMining"), true);
  start.join();
  EXPECT_EQ(started, false);
  EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(Page().Call("GetState")["phase"], "idle");
}

// A refresh while nothing mines answers at once instead of waiting for a
// loop that does not run, so a page reloaded many times never runs out of
// calls; the balance is still fetched once.
TEST_F(IntegrationTest, RefreshWhileIdleAnswersAtOnce) {
  Begin();
  CreateWallet();
  for (int i = 0; i < 3; ++i) {
    for (const char* refresh : {"RefreshBalance", "RefreshHashrate", "RefreshRunningState"}) {
      EXPECT_EQ(Page().Call(refresh, json::array(), std::chrono::seconds(5)), nullptr) << refresh;
    }
  }
  EXPECT_TRUE(Page().WaitForEvent("balance"));
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_EQ(Page().Call("RefreshHashrate", json::array(), std::chrono::seconds(20)), nullptr);
  EXPECT_EQ(Page().Call("StopMining"), true);
}

// Without a usable key the pools would be paid to the empty key's address:
// the backend refuses to start, whatever the page does and by either way in.
// Nor is the wallet backend asked about the empty key's balance or outputs,
// which would show coins nobody here can spend.
TEST_F(IntegrationTest, MiningWithoutAValidKeyIsRefused) {
  Begin();
  ASSERT_EQ(Page().Call("WalletInitialized"), 0);
  ASSERT_EQ(Checks(), "ok");
  EXPECT_EQ(Page().Call("StartMining"), false);
  EXPECT_TRUE(LiveMiners().empty());
  EXPECT_NE(DebugLog().find("Refusing to start mining: the wallet has no valid key file"), std::string::npos);
  EXPECT_EQ(Page().Call("Mine", json::array(), std::chrono::minutes(5)),
            "Refusing to start mining: the wallet has no valid key file");
  EXPECT_TRUE(LiveMiners().empty());
  EXPECT_EQ(Page().Call("GetState")["phase"], "idle");
  EXPECT_EQ(Page().Call("RefreshBalance"), nullptr);
  EXPECT_NE(Page().Call("PrepareSweep", {OtherWallet().address}), "");
  auto walletRequests = [&] {
    std::vector<std::string> paths;
    for (const auto& request : Get("/control/wallet_backend/requests")) {
      const std::string path = request["path"];
      if (path.starts_with("/wallet/balance/") || path.starts_with("/wallet/utxos/")) paths.push_back(path);
    }
    return paths;
  };
  EXPECT_EQ(walletRequests(), std::vector<std::string>{});

  CreateWallet();
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().size() == 2u; }));
  EXPECT_TRUE(Eventually([&] {
    const auto paths = walletRequests();
    return std::find(paths.begin(), paths.end(), "/wallet/balance/" + Script()) != paths.end();
  })) << "a wallet's balance is asked for";
  EXPECT_EQ(Page().Call("StopMining"), true);
  EXPECT_TRUE(Eventually([] { return LiveMiners().empty(); }));
}

// Checks that pass and a start that fails: the start answers false, every
// page is told why in the one state, and nothing is left running.
TEST_F(IntegrationTest, AFailedStartIsShownWithItsReason) {
  Begin();
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  // The miners vanish between the checks and the start, and the catalogue's
  // server now sends other bytes, so the start cannot install them again.
  const json archives = Get("/control/catalogue/archives");
  for (const auto& [file, entry] : archives.items()) {
    Post("/control/catalogue/serve_wrong", {{"file", file}, {"times", -1}});
  }
  std::filesystem::remove_all(TheBackend().MinerBinariesForTest().front()->DataPath("miners"));
  Page().ClearEvents();
  EXPECT_EQ(Page().Call("StartMining"), false);
  auto failed = Page().WaitForEvent("state", [](const json& s) { return s["phase"] == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failureKind"], "start");
  EXPECT_EQ((*failed)["failureReason"].get<std::string>().rfind("Failure to start ", 0), 0u)
      << (*failed)["failureReason"];
  EXPECT_EQ(Page().Call("GetState")["phase"], "failed") << "a page opened now sees it too";
  EXPECT_TRUE(LiveMiners().empty());
}

// A miner that stops at every start is given up and reported once; the
// program then ends the run and its checks tell the user, with no page having
// to ask; the checks after that go through again.
TEST_F(IntegrationTest, RapidFailingMinerIsGivenUpAndReportedOnce) {
  Begin(WorldSetup().Env("FAKE_CCMINER_EXIT_AT_START", "1"));
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  Page().ClearEvents();
  ASSERT_EQ(Page().Call("StartMining"), true);

  ASSERT_EQ(Page().WaitForEvent("minerRapidFail"), json("ccminer"));
  ASSERT_TRUE(Page().WaitForEvent("checkStatus", [](const json& s) { return s == "Failed"; }));
  auto failed = Page().WaitForEvent("state", [](const json& s) { return s["phase"] == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failureReason"], std::string(kRapidFailureMessage) + "\n\nGiven up: ccminer");
  EXPECT_EQ(CheckStatuses(), (std::vector<std::string>{"rapidfail", "Failed"}));
  EXPECT_TRUE(LiveMiners().empty()) << "the run ended before the checks";
  EXPECT_EQ(Page().Payloads("minerRapidFail").size(), 1u) << "reported once";

  Page().ClearEvents();
  EXPECT_EQ(Checks(), "ok");
  EXPECT_EQ(CheckStatuses(), kAllSteps);
  EXPECT_TRUE(Page().Payloads("minerRapidFail").empty());
}

// A headless rig started while the world cannot be reached (after a power
// cut, before its router is up) shows its failed checks and runs them again
// after each back-off: once the world is back it mines, with no page asking.
TEST_F(IntegrationTest, InWebModeChecksThatFailAtStartAreRunAgainUntilTheRigMines) {
  Begin(WorldSetup().HealingItself().Env("HRM_RETRY_BACKOFF_MS", "200"));
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");  // the miners are unpacked, as on a rig that has mined before
  StopBackend();
  WorldDown();
  StartBackend();
  TheBackend().ResumeMining();

  auto failed = Page().WaitForEvent("state", [](const json& s) {
    return s["phase"] == "failed" && s["checksRetry"].is_object() && s["checksRetry"]["nextTry"].is_number();
  });
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["failureReason"].get<std::string>().find("Could not find compatible miner binaries"),
            std::string::npos)
      << (*failed)["failureReason"];
  WorldUp();
  EXPECT_TRUE(Page().WaitForEvent("state", [](const json& s) { return s["phase"] == "mining"; },
                                  std::chrono::minutes(2)));
  EXPECT_TRUE(Eventually([] { return LiveMiners().size() == 2; }));
  EXPECT_EQ(Page().Call("GetState")["checksRetry"], nullptr);
  const std::string log = DebugLog();
  EXPECT_NE(log.find("Running the checks again (try 1)"), std::string::npos);
  EXPECT_NE(log.find("The checks passed on try "), std::string::npos);
}

// In web mode too, a run whose every miner is given up ends and its checks
// say why; then they are run again after the back-off, with no page asking.
TEST_F(IntegrationTest, InWebModeARunWithEveryMinerGivenUpIsReportedAndItsChecksRunAgain) {
  Begin(WorldSetup().HealingItself().Env("FAKE_MINER_EXIT_AT_START", "1").Env("HRM_RETRY_BACKOFF_MS", "200"));
  CreateWallet();
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  auto failed = Page().WaitForEvent("state", [](const json& s) { return s["phase"] == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failureReason"].get<std::string>().rfind(std::string(kRapidFailureMessage) + "\n\nGiven up: ", 0),
            0u)
      << (*failed)["failureReason"];
  EXPECT_TRUE(Eventually([&] { return DebugLog().find("Running the checks again (try 1)") != std::string::npos; }));
}

// The user's stop ends the retries of failed checks: the rig stays stopped.
TEST_F(IntegrationTest, InWebModeTheUsersStopEndsTheRetriesOfTheChecks) {
  Begin(WorldSetup().HealingItself());  // the back-off stays 10 minutes: only the stop ends the wait
  CreateWallet();
  WorldDown();
  EXPECT_NE(Checks(), "ok");
  ASSERT_EQ(Page().Call("Mine").get<std::string>().find("Could not find compatible miner binaries"), 0u);
  ASSERT_TRUE(Page().WaitForEvent("state", [](const json& s) { return s["checksRetry"].is_object(); }));
  ASSERT_EQ(Page().Call("StopMining"), true);
  const json stopped = Page().Call("GetState");
  EXPECT_EQ(stopped["phase"], "idle");
  EXPECT_EQ(stopped["checksRetry"], nullptr);
  EXPECT_TRUE(Eventually([&] { return DebugLog().find("The checks are not run again") != std::string::npos; }));
}

TEST_F(IntegrationTest, FirstMainnetStartChoosesAPoolAndKeepsIt) {
  Begin();
  const json chosen = Page().Call("GetPool");
  ASSERT_TRUE(chosen.is_number_integer());
  EXPECT_TRUE(std::set<int>({3, 5, 4, 2}).contains(chosen.get<int>())) << chosen;
  EXPECT_EQ(TheBackend().StoredSettings().Get(setting::kPool), chosen.get<int>());
  EXPECT_EQ(Page().Call("GetPool"), chosen);

  json pools = Page().Call("GetPools");
  std::vector<int> ids;
  for (const auto& p : pools) ids.push_back(p["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 4, 2}));
  // The world's P2Pool node asks 0.5 % and takes a 0.005 donation share.
  EXPECT_EQ(pools[3]["name"], "P2Pool (1.00% fee)");
  // The same in parts, for a page that words the fee in its own language.
  EXPECT_EQ(pools[3]["poolName"], "P2Pool");
  EXPECT_EQ(pools[3]["fee"], 1.0);
  const std::string chosenName = [&] {
    for (const auto& p : pools) {
      if (p["id"] == chosen) return p["name"].get<std::string>();
    }
    return std::string();
  }();
  EXPECT_TRUE(chosenName.starts_with(Page().Call("GetPoolName").get<std::string>() + " ("));

  // The next start of the program finds the same pool.
  StopBackend();
  StartBackend();
  EXPECT_EQ(Page().Call("GetPool"), chosen);

  // Choosing the current pool again does nothing at all.
  const auto rebuilds = [&] {
    const std::string log = DebugLog();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("Calling WalletInitialized", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::size_t before = rebuilds();
  Page().Call("SetPool", {chosen});
  EXPECT_EQ(rebuilds(), before);
  const int other = chosen == 3 ? 5 : 3;
  Page().Call("SetPool", {other});
  EXPECT_EQ(rebuilds(), before + 1);
  EXPECT_EQ(Page().Call("GetPool"), other);
  EXPECT_EQ(Page().Call("GetPoolName"), other == 3 ? "hashalot.net" : "zergpool.com");
}

// On the test network without a stored pool, the pool is the network's
// single one, and nothing is stored.
TEST_F(IntegrationTest, TestnetWithoutAStoredPoolAnswersItsOnlyPoolAndStoresNothing) {
  Begin(WorldSetup().WithoutPool());
  Page().Call("SetTestnet", {true});
  EXPECT_EQ(Page().Call("GetTestnet"), true);
  EXPECT_EQ(Page().Call("GetPool"), 1);
  EXPECT_EQ(TheBackend().StoredSettings().Get(setting::kPool), 0);
  EXPECT_EQ(Page().Call("GetPoolName"), "Relaypool");
  json pools = Page().Call("GetPools");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]["id"], 1);
  EXPECT_TRUE(pools[0]["name"].get<std::string>().starts_with("Relaypool (")) << pools;
  EXPECT_EQ(TheBackend().StoredSettings().Get(setting::kPool), 0);
}

// The settings chain as the page runs it across a network switch and back:
// the wallet and the pool are made anew for the network now active, so the
// miners get that network's stratum and address, and the pool the menu
// shows is always one it lists.
TEST_F(IntegrationTest, NetworkSwitchMakesWalletAndPoolAnew) {
  Begin();
  CreateWallet();
  Page().Call("SetPool", {3});
  const std::string mainnetAddress = Page().Call("Address");
  EXPECT_EQ(Page().Call("GetArgs")["StratumUsername"], mainnetAddress);
  const std::string log = DebugLog();

  auto listed = [&] {
    std::vector<int> ids;
    for (const auto& p : Page().Call("GetPools")) ids.push_back(p["id"]);
    return ids;
  };
  struct Network {
    bool testnet;
    const char* pool;
    const char* stratum;
  };
  for (const Network& n : {Network{true, "Relaypool", "testnet_relaypool_stratum"},
                           Network{false, "hashalot.net", "hashalot_stratum"}}) {
    SCOPED_TRACE(n.pool);
    Page().Call("SetTestnet", {n.testnet});
    EXPECT_EQ(Page().Call("GetTestnet"), n.testnet);
    const std::string address = Page().Call("Address");
    EXPECT_EQ(address == mainnetAddress, !n.testnet);
    EXPECT_EQ(Page().Call("GetPoolName"), n.pool);
    json args = Page().Call("GetArgs");
    EXPECT_EQ(args["StratumUsername"], address);
    EXPECT_EQ(args["StratumUrl"], World().Endpoints()[n.stratum]);
    const int chosen = Page().Call("GetPool");
    const auto ids = listed();
    EXPECT_NE(std::find(ids.begin(), ids.end(), chosen), ids.end()) << "the pool menu shows the chosen pool";
  }
  EXPECT_NE(DebugLog().find("Wallet initialized: 1", log.size()), std::string::npos) << "the wallet is rebuilt";
  EXPECT_EQ(TheBackend().StoredSettings().Get(setting::kPool), 3) << "the mainnet choice is kept across the switch";
}

TEST_F(IntegrationTest, SweepEmptiesTheWalletAndAWrongPasswordChangesNothing) {
  Begin(WorldSetup().Faucet(3, 100000000, 50000000));
  CreateWallet();
  const Destination to = OtherWallet();
  EXPECT_EQ(Page().Call("SendSweep", {kPassword, to.address, 0}), json::array({"send_failed"}))
      << "nothing prepared yet";

  EXPECT_EQ(Page().Call("PrepareSweep", {to.address}), "");
  auto prepared = Page().WaitForEvent("createTransactionResult");
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)["NumberOfTransactions"], 1);
  EXPECT_EQ((*prepared)["Destination"], to.address);
  // One input of each of the three outputs: 488 bytes, fee 100 x 489.
  EXPECT_EQ((*prepared)["FormattedFee"], "0.00048900 TSL");
  EXPECT_EQ((*prepared)["FormattedAmount"], "2.99951100 TSL");
  const std::string amount = (*prepared)["FormattedAmount"];
  ASSERT_TRUE(amount.ends_with(" TSL")) << amount;
  const double coins = std::stod(amount);
  EXPECT_LT(coins, 3.0) << "less the fee";
  EXPECT_GT(coins, 2.99);

  EXPECT_EQ(SendSweep("wrong password", *prepared), json::array({"sign_failed"}));
  EXPECT_TRUE(Ledger()["accepted"].empty());
  EXPECT_EQ(Balance()["confirmed"], 300000000);

  // The same prepared sweep goes out with the right password.
  Page().ClearEvents();
  json ids = SendSweep(kPassword, *prepared);
  ASSERT_EQ(ids.size(), 1u) << ids;
  // Nothing mines, and still the page learns the new balance at once.
  EXPECT_TRUE(Page().WaitForEvent("balance", [](const json& p) { return p == "0.00000000"; }));
  EXPECT_TRUE(Page().WaitForEvent("balanceImmature", [](const json& p) { return p == "0.50000000"; }));
  ASSERT_EQ(ids[0].get<std::string>().size(), 64u) << ids;
  json ledger = Ledger();
  ASSERT_EQ(ledger["accepted"].size(), 1u);
  EXPECT_EQ(ledger["accepted"][0]["txid"], ids[0]);
  EXPECT_EQ(Balance(), (json{{"confirmed", 0}, {"maturing", 50000000}}));
  const json received = ledger["scripts"][to.script]["unspent"];
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Fixed("%.8f TSL", received[0]["satoshis"].get<double>() / 1e8), amount);

  EXPECT_EQ(SendSweep(kPassword, *prepared), json::array({"send_failed"})) << "the sweep is gone once sent";
}

// A relay that fails half-way: what went out stays out, the retry sends
// only the rest, and the page is shown every id of the sweep, in order.
TEST_F(IntegrationTest, SweepSentInPartsSendsEachTransactionOnce) {
  // More outputs than one transaction may spend.
  Begin(WorldSetup().Faucet(700, 1000000, 0));
  CreateWallet();
  EXPECT_EQ(Page().Call("PrepareSweep", {OtherWallet().address}), "");
  auto prepared = Page().WaitForEvent("createTransactionResult");
  ASSERT_TRUE(prepared);
  const int count = (*prepared)["NumberOfTransactions"];
  ASSERT_GE(count, 2);

  Post("/control/wallet_backend/relays", {{"accept", 1}});
  EXPECT_EQ(SendSweep(kPassword, *prepared), json::array({"send_failed"}));
  ASSERT_EQ(Ledger()["accepted"].size(), 1u);

  Post("/control/wallet_backend/relays", {{"accept", -1}});
  json ids = SendSweep(kPassword, *prepared);
  json ledger = Ledger();
  ASSERT_EQ(ledger["accepted"].size(), static_cast<std::size_t>(count));
  json sent = json::array();
  for (const auto& tx : ledger["accepted"]) sent.push_back(tx["txid"]);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), static_cast<std::size_t>(count));
  EXPECT_EQ(ids, sent) << "every transaction of the sweep, the one sent before the failure first";
  // The only refusal is the failed relay itself: nothing was offered twice.
  ASSERT_EQ(ledger["refused"].size(), 1u);
  EXPECT_EQ(ledger["refused"][0]["reason"], "relay unavailable");
  EXPECT_EQ(Balance()["confirmed"], 0);
}

}  // namespace
}  // namespace backend::testing

namespace backend::testing {
namespace {

// A relay reply without a transaction id confirms nothing: the page hears
// "send_failed" and the prepared sweep stays for a retry.
TEST_F(IntegrationTest, RelayReplyWithoutAnIdIsNotASend) {
  Begin(WorldSetup().Faucet(2, 100000000, 0));
  CreateWallet();
  EXPECT_EQ(Page().Call("PrepareSweep", {OtherWallet().address}), "");
  auto prepared = Page().WaitForEvent("createTransactionResult");
  ASSERT_TRUE(prepared);

  Post("/control/wallet_backend/mode", {{"mode", "fixed"}, {"body", "{}"}});
  EXPECT_EQ(SendSweep(kPassword, *prepared), json::array({"send_failed"}));

  Post("/control/wallet_backend/mode", {{"mode", "normal"}});
  json ids = SendSweep(kPassword, *prepared);
  ASSERT_EQ(ids.size(), 1u) << ids;
  EXPECT_EQ(ids[0].get<std::string>().size(), 64u);
  EXPECT_EQ(Balance()["confirmed"], 0);
}

// ---- pause while the computer is in use ---------------------------------------

// The user's idle time as a test sets it: milliseconds, or -1 when the system
// cannot tell.
struct IdleClock {
  std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(-1);
  Backend::IdleSource Source() const {
    return [ms = ms]() -> std::optional<std::chrono::milliseconds> {
      long long v = ms->load();
      if (v < 0) return std::nullopt;
      return std::chrono::milliseconds(v);
    };
  }
};

TEST_F(IntegrationTest, MiningPausesWhileTheComputerIsInUseAndResumesOnceLeftAlone) {
  IdleClock idle;
  Begin(WorldSetup().IdleFrom(idle.Source()));
  CreateWallet();
  EXPECT_EQ(Page().Call("GetIdlePause")["supported"], false) << "no way to tell: not offered";
  idle.ms->store(3600 * 1000);
  EXPECT_EQ(Page().Call("GetIdlePause")["supported"], true);
  ASSERT_EQ(Page().Call("SetIdlePause", {true, 2}), "");
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  ASSERT_TRUE(Eventually([] { return LiveMiners().size() == 2; }));

  const auto paused = [this] { return Page().Call("GetState")["rig"]["pausedForUse"] == true; };
  idle.ms->store(0);  // a key pressed
  ASSERT_TRUE(Eventually([] { return LiveMiners().empty(); }));
  // The rig's state, which the page reads, follows at its next pass.
  EXPECT_TRUE(Eventually(paused));
  EXPECT_NE(DebugLog().find("Pausing mining: the computer is in use"), std::string::npos);
  EXPECT_EQ(Page().Call("GetState")["phase"], "mining") << "a pause is no stop";

  // Left alone, but a second short of the chosen two minutes: still paused
  // after several of the loop's passes.
  idle.ms->store(119 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(LiveMiners().empty());
  idle.ms->store(120 * 1000);
  ASSERT_TRUE(Eventually([] { return LiveMiners().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return !paused(); }));
  EXPECT_NE(DebugLog().find("Resuming mining: the computer has been idle long enough"), std::string::npos);

  // Once the system cannot tell any more, or the setting is off, input
  // pauses nothing.
  idle.ms->store(0);
  ASSERT_TRUE(Eventually([] { return LiveMiners().empty(); }));
  idle.ms->store(-1);
  ASSERT_TRUE(Eventually([] { return LiveMiners().size() == 2; }));
  ASSERT_EQ(Page().Call("SetIdlePause", {false, 2}), "");
  idle.ms->store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(LiveMiners().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return !paused(); }));
}

// ---- desktop notifications ---------------------------------------------------

// Waits until `count` notifications arrived, then a while longer for any
// that should not; all of them.
std::vector<std::pair<std::string, std::string>> SettledNotifications(
    const std::function<std::vector<std::pair<std::string, std::string>>()>& read, std::size_t count) {
  EXPECT_TRUE(Eventually([&] { return read().size() >= count; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return read();
}

using Notes = std::vector<std::pair<std::string, std::string>>;

TEST_F(IntegrationTest, AMinerGivenUpIsNotifiedOnceInThePagesLanguage) {
  Begin(WorldSetup().Env("FAKE_CCMINER_EXIT_AT_START", "1"));
  CreateWallet();
  Page().Call("SetLanguage", {"de"});
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  ASSERT_TRUE(Page().WaitForEvent("minerRapidFail"));
  EXPECT_EQ(SettledNotifications([this] { return Notifications(); }, 1),
            (Notes{{"Miner aufgegeben",
                    "ccminer wurde endgültig gestoppt. Die Prüfungen laufen erneut, um den Grund zu nennen."}}));
  // Only the page's own lookup of its language is logged, not each notification's.
  EXPECT_EQ(DebugLog().find("Returning chosen locale"), std::string::npos);
}

TEST_F(IntegrationTest, ATrippedGuardIsNotifiedOnceInThePagesLanguage) {
  Begin(WorldSetup().Env("HRM_FAKE_NVIDIA_SMI_TEMP", "90").Waits([](Timing& t) {
    t.rigInterval = 100ms;
    t.nvidiaSmiInterval = 100ms;
  }));
  CreateWallet();
  Page().Call("SetLanguage", {"fr"});
  ASSERT_EQ(Page().Call("SetTemperatureGuard", {true, 80, 70}), "");
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  const Notes tripped{{"Protection thermique",
                       "NVIDIA Corporation GA104 [GeForce RTX 3070] est à 90 °C : ses mineurs sont arrêtés jusqu’à ce qu’il redescende "
                       "à 70 °C."}};
  EXPECT_EQ(SettledNotifications([this] { return Notifications(); }, 1), tripped);
}

// A limit no adapter reaches, left in the store by hand or by another
// version, is no limit: the guard holds at its default one.
TEST_F(IntegrationTest, AStoredGuardLimitOutsideItsRangeGuardsAtTheDefault) {
  Begin(WorldSetup().Env("HRM_FAKE_NVIDIA_SMI_TEMP", "90").Waits([](Timing& t) {
    t.rigInterval = 100ms;
    t.nvidiaSmiInterval = 100ms;
  }));
  CreateWallet();
  StopBackend();
  {
    std::ofstream out(util::DataPath("settings.db"), std::ios::binary | std::ios::app);
    out << kvstore::EncodeRecord({"set", "tempGuard", "1"}) << kvstore::EncodeRecord({"set", "tempGuardLimit", "1000"})
        << kvstore::EncodeRecord({"set", "tempGuardResume", "70"});
  }
  StartBackend();
  EXPECT_EQ(Page().Call("GetTemperatureGuard"), (json{{"enabled", true}, {"limit", 80}, {"resume", 70}}));
  ASSERT_EQ(Checks(), "ok");
  ASSERT_EQ(Page().Call("StartMining"), true);
  EXPECT_EQ(SettledNotifications([this] { return Notifications(); }, 1),
            (Notes{{"Temperature guard", "NVIDIA Corporation GA104 [GeForce RTX 3070] is at 90 °C: its miners are "
                                         "stopped until it cools to 70 °C."}}));
}

TEST_F(IntegrationTest, AnUpdateIsNotifiedOncePerReleaseInTheSystemsLanguage) {
  Begin(WorldSetup().Env("LC_ALL", "es_ES.UTF-8").Waits([](Timing& t) { t.updateInterval = 50ms; }));
  // The feed is read once a run, as the program's start reads it.
  const auto feedArrives = [] { util::LoadReleaseFeed(util::Endpoint(util::endpoint::kReleaseFeed)); };
  const auto checks = [this] { return Page().Payloads("updateAvailable").size(); };
  feedArrives();
  ASSERT_TRUE(Eventually([&] { return checks() >= 2; }));
  EXPECT_TRUE(Notifications().empty()) << "the running release is no update";

  Post("/control/releases/publish", {{"tag_name", "9.0"}});
  feedArrives();
  ASSERT_TRUE(Eventually([&] { return !Notifications().empty(); }));
  const std::size_t seen = checks();
  ASSERT_TRUE(Eventually([&] { return checks() >= seen + 5; }));
  EXPECT_EQ(Notifications(),
            (Notes{{"Actualización disponible", "Hay un Tessle Hearth Miner más reciente listo para descargar."}}));
  // The tests after this one see the running release as the newest again.
  Post("/control/releases/reset");
  feedArrives();
}

}  // namespace
}  // namespace backend::testing
