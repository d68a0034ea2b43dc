#include "platform/test_support.h"
#include "pools/pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "util/endpoints.h"
#include "util/result.h"
#include "util/util.h"
#include "world.h"
#include "world_testing.h"

namespace pools {
namespace {

namespace fs = std::filesystem;

const std::string kAddress = "TsLq8XBrMC3NVpE9Qfoz6AuhiPDdygH5Lw";

// Answers every echo at once, as the world's host on loopback would.
class LoopbackPinger : public platform::Pinger {
 public:
  // Reports every echo as received after 50 microseconds without sending anything, so choosing a
  // node does not depend on the real network.
  util::Result<platform::PingStats> Ping(const std::string&, const platform::PingOptions& options) override {
    return platform::PingStats{options.count, options.count, std::chrono::microseconds(50)};
  }
};

// The program's endpoints point at a world of fake pools; the active network
// is testnet unless a test switches.
class PoolsWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = platform::testing::MakeTempDir("hrm-pools-");
    ASSERT_FALSE(home_.empty());
    // Set before the world starts and the network is chosen, so that whatever looks up APPDATA
    // from then on gets the temporary folder and not the user's own.
    platform::testing::SetEnv("APPDATA", platform::PathToUtf8(home_));
    world::testing::StartForProgram(world_);
    networks::SetNetwork(true);
    // Made last because it needs the host and port of the started world.
    control_ = std::make_unique<httplib::Client>(world_.Host(), world_.Port());
  }
  void TearDown() override {
    world_.Stop();
    fs::remove_all(home_);
  }

  // Sets the value for one address inside an otherwise normal reply. The address goes into the
  // query unescaped, so it must not contain characters such as "&" or a space.
  void setPayout(const std::string& pool, const std::string& address, const std::string& json) {
    auto res = control_->Post(("/control/pools/" + pool + "/payout?address=" + address).c_str(), json,
                              "application/json");
    // A failing ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(res && res->status == 200) << pool;
  }
  void removePayout(const std::string& pool, const std::string& address) {
    auto res = control_->Delete(("/control/pools/" + pool + "/payout?address=" + address).c_str());
    ASSERT_TRUE(res && res->status == 200) << pool;
  }
  // Replaces the pool's whole reply with body, valid JSON or not, until clearReply is called.
  // Payouts set in the meantime do not show.
  void setReply(const std::string& pool, const std::string& body) {
    auto res = control_->Post(("/control/pools/" + pool + "/reply").c_str(), body, "application/json");
    ASSERT_TRUE(res && res->status == 200) << pool;
  }
  void clearReply(const std::string& pool) {
    auto res = control_->Delete(("/control/pools/" + pool + "/reply").c_str());
    ASSERT_TRUE(res && res->status == 200) << pool;
  }
  // Counts add up over a test, so callers compare with an earlier count or keep a running total.
  // -1 marks a failed query and matches no real count.
  int requests(const std::string& pool) {
    auto res = control_->Get(("/control/pools/" + pool + "/requests").c_str());
    if (!res || res->status != 200) return -1;
    return nlohmann::json::parse(res->body)["count"].get<int>();
  }

  fs::path home_;
  world::World world_;
  std::unique_ptr<httplib::Client> control_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The function holds a pointer to this object, so the clock must outlive the pool and must not
  // be moved. The tests declare it before the pool, which destroys it after.
  P2Pool::Clock fn() {
    return [this] { return now; };
  }
  void advance(std::chrono::seconds s) { now += s; }
};

TEST(ConvertPayout, TruncatesTowardZero) {
  // 0.123456789 is 12,345,678.9 units and loses the fraction. 0.1 + 0.7 is a little less than 0.8
  // in binary, so its product falls just short of 80,000,000 and is taken as that whole number.
  // NaN fails the "greater than 0" test and gives 0.
  const std::pair<double, std::uint64_t> cases[] = {
      {0.123456789, 12'345'678},
      {0.999999999, 99'999'999},
      {1.75, 175'000'000},
      {0, 0},
      {21'000'000, 2'100'000'000'000'000},
      {-0.5, 0},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
      // Decimals without an exact binary form keep their last unit.
      {0.29, 29'000'000},
      {4.35, 435'000'000},
      {19.99, 1'999'000'000},
      {0.1 + 0.7, 80'000'000},
      {0.00000001 + 0.00000002, 3},
  };
  for (const auto& [coins, units] : cases) EXPECT_EQ(ConvertPayout(coins), units) << coins;
}

// Every amount a pool writes with eight decimals is taken exactly as written.
TEST(ConvertPayout, EightDecimalsAreExact) {
  int wrong = 0;
  // About half a million amounts below 20 coins. The step shares no factor with 10, so the last
  // decimals run through all digits.
  for (std::uint64_t units = 0; units < 2'000'000'000; units += 3989) {
    char text[32];
    // The padding to eight digits matters: 3989 units must read "0.00003989", and without it would
    // read "0.3989".
    std::snprintf(text, sizeof text, "%llu.%08llu", static_cast<unsigned long long>(units / 100'000'000),
                  static_cast<unsigned long long>(units % 100'000'000));
    // Every miss is counted but only the first five are printed, since a broken conversion could
    // miss many thousands.
    if (ConvertPayout(std::strtod(text, nullptr)) != units && ++wrong <= 5) ADD_FAILURE() << text;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(PoolsWorld, Catalogue) {
  struct Row {
    int id;
    std::string name;
    double fee;
    std::string stratum;
    std::string password;
  };
  const std::string node = "stratum+tcp://127.0.0.1:" + std::to_string(world_.Port());
  const std::vector<Row> mainnet = {
      {3, "hashalot.net", 2.0, "stratum+tcp://127.0.0.1:3950", "x"},
      {5, "zergpool.com", 0.5, "stratum+tcp://127.0.0.1:4534", "c=TSL,mc=TSL"},
      {4, "tsl.suprnova.cc", 1.0, "stratum+tcp://127.0.0.1:1776", "x"},
      // The world's node charges 0.5 % and asks a donation of 0.005 of the rewards.
      {2, "P2Pool", 1.0, node, "x"},
  };
  // The flag picks the mainnet list only. The P2Pool in it still takes its node from the active
  // network, which is testnet here.
  auto pools = GetPools(kAddress, false);
  // Fatal, because the loop indexes both lists with the same number.
  ASSERT_EQ(pools.size(), mainnet.size());
  for (std::size_t i = 0; i < pools.size(); ++i) {
    EXPECT_EQ(pools[i]->GetID(), mainnet[i].id);
    EXPECT_EQ(pools[i]->GetName(), mainnet[i].name);
    // P2Pool's fee is computed from two decimals, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(pools[i]->GetFee(), mainnet[i].fee) << mainnet[i].name;
    EXPECT_EQ(pools[i]->GetStratumUrl(), mainnet[i].stratum);
    EXPECT_EQ(pools[i]->GetPassword(), mainnet[i].password);
    EXPECT_EQ(pools[i]->GetUsername(), kAddress);
  }
  auto testnet = GetPools(kAddress, true);
  ASSERT_EQ(testnet.size(), 1u);
  EXPECT_EQ(testnet[0]->GetID(), 1);
  EXPECT_EQ(testnet[0]->GetName(), "Relaypool");
  EXPECT_DOUBLE_EQ(testnet[0]->GetFee(), 1.0);
  EXPECT_EQ(testnet[0]->GetStratumUrl(), node);
  EXPECT_EQ(testnet[0]->GetPassword(), "x");
}

TEST_F(PoolsWorld, GetPoolFallsBackToTheFirstOfTheList) {
  // Identifier 2 is unknown on testnet and 1 on mainnet, so a setting stored under one network
  // falls back to the other's first pool: Relaypool (1) or Hashalot (3). 7 and 0 exist in neither
  // list.
  const std::tuple<int, bool, int> cases[] = {
      {2, true, 1}, {1, true, 1}, {1, false, 3}, {7, false, 3}, {0, false, 3},
      {3, false, 3}, {5, false, 5}, {4, false, 4}, {2, false, 2},
  };
  for (const auto& [id, testnet, expected] : cases) {
    EXPECT_EQ(GetPool(id, kAddress, testnet)->GetID(), expected) << id << (testnet ? " testnet" : " mainnet");
  }
}

TEST_F(PoolsWorld, PayoutPages) {
  const std::string base = world_.BaseUrl();
  // The empty page is what makes OpenBrowserPayoutInfo open nothing.
  EXPECT_EQ(GetPool(1, kAddress, true)->PayoutPage(kAddress), "");
  EXPECT_EQ(GetPool(2, kAddress, false)->PayoutPage("anything"), base + "/");
  EXPECT_EQ(GetPool(3, kAddress, false)->PayoutPage(kAddress), base + "/hashalot/web/tsl/miners/" + kAddress);
  EXPECT_EQ(GetPool(4, kAddress, false)->PayoutPage(kAddress),
            base + "/suprnova/index.php?page=anondashboard&user=" + kAddress);
  EXPECT_EQ(GetPool(5, kAddress, false)->PayoutPage(kAddress), base + "/zergpool/?address=" + kAddress);
}

TEST_F(PoolsWorld, PayoutReplies) {
  struct Case {
    const char* label;
    const char* pool;     // world name
    int id;               // catalogue identifier
    const char* payout;   // JSON put under the payout member; nullptr: member missing
    const char* reply;    // verbatim reply instead; nullptr: the normal one
    std::optional<std::uint64_t> expected;  // nullopt: the pool could not be asked
  };
  const Case cases[] = {
      {"hashalot number", "hashalot", 3, "0.123456789", nullptr, 12'345'678},
      {"hashalot integer", "hashalot", 3, "3", nullptr, 300'000'000},
      {"hashalot missing", "hashalot", 3, nullptr, nullptr, 0},
      {"hashalot string", "hashalot", 3, "\"0.5\"", nullptr, 0},
      {"hashalot bool", "hashalot", 3, "true", nullptr, 0},
      {"hashalot not json", "hashalot", 3, "1", "<html>502</html>", std::nullopt},
      {"hashalot decimal", "hashalot", 3, "0.29", nullptr, 29'000'000},
      {"suprnova sum", "suprnova", 4, R"({"confirmed": 1.5, "unconfirmed": 0.25})", nullptr, 175'000'000},
      {"suprnova decimal sum", "suprnova", 4, R"({"confirmed": 0.1, "unconfirmed": 0.7})", nullptr, 80'000'000},
      {"suprnova data missing", "suprnova", 4, nullptr, nullptr, 0},
      {"suprnova unconfirmed string", "suprnova", 4, R"({"confirmed": 1.5, "unconfirmed": "0.25"})", nullptr, 0},
      {"suprnova confirmed missing", "suprnova", 4, R"({"unconfirmed": 0.25})", nullptr, 0},
      {"suprnova data not object", "suprnova", 4, "[1.5, 0.25]", nullptr, 0},
      {"suprnova balance not object", "suprnova", 4, "1", R"({"getuserbalance": 7})", 0},
      {"zergpool unpaid", "zergpool", 5, "2.5", nullptr, 250'000'000},
      {"zergpool without unpaid", "zergpool", 5, nullptr, nullptr, 0},
      {"zergpool unpaid null", "zergpool", 5, "null", nullptr, 0},
      {"zergpool reply array", "zergpool", 5, "1", "[]", 0},
      {"relaypool member", "relaypool", 1, "0.5", nullptr, 50'000'000},
      {"relaypool missing", "relaypool", 1, nullptr, nullptr, 0},
      {"relaypool object", "relaypool", 1, R"({"amount": 1})", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (c.payout) setPayout(c.pool, kAddress, c.payout);
    else removePayout(c.pool, kAddress);
    if (c.reply) setReply(c.pool, c.reply);
    else clearReply(c.pool);
    auto pool = GetPool(c.id, kAddress, c.id == 1);
    ASSERT_EQ(pool->GetID(), c.id);
    int before = requests(c.pool);
    EXPECT_EQ(pool->GetPendingPayout(), c.expected) << c.label;
    EXPECT_EQ(requests(c.pool), before + 1) << c.label << ": one request per call";
  }
}

TEST_F(PoolsWorld, P2PoolThroughTheProxyNodeOfMainnet) {
  LoopbackPinger pinger;
  networks::SelectClosestNode(pinger);
  networks::SetNetwork(false);
  setPayout("p2pool", kAddress, "0.75");
  // A second miner in the same reply: picking the wrong member would give 9 coins, and adding them
  // up 9.75.
  setPayout("p2pool", "TsLsomebodyElse", "9");
  auto pool = GetPool(2, kAddress, false);
  EXPECT_EQ(pool->GetStratumUrl(), "stratum+tcp://127.0.0.1:" + std::to_string(world_.Port()));
  EXPECT_EQ(pool->PayoutPage(kAddress), "http://127.0.0.1:" + std::to_string(world_.Port()) + "/");
  EXPECT_EQ(pool->GetPendingPayout(), 75'000'000u);
  EXPECT_EQ(requests("p2pool"), 1);
}

TEST_F(PoolsWorld, P2PoolPayoutIsCachedFor120Seconds) {
  ManualClock clock;
  clock.now += std::chrono::hours(1);
  auto pool = NewP2Pool(kAddress, clock.fn());
  setPayout("p2pool", kAddress, "0.5");
  EXPECT_EQ(pool->GetPendingPayout(), 50'000'000u);
  EXPECT_EQ(requests("p2pool"), 1);

  setPayout("p2pool", kAddress, "0.6");
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(pool->GetPendingPayout(), 50'000'000u);
  clock.advance(std::chrono::seconds(60));  // exactly 120 s: still cached
  EXPECT_EQ(pool->GetPendingPayout(), 50'000'000u);
  EXPECT_EQ(requests("p2pool"), 1);

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pool->GetPendingPayout(), 60'000'000u);
  EXPECT_EQ(requests("p2pool"), 2);

  // A failed fetch is cached too, and logged; it says nothing is known,
  // which is not "nothing owed".
  std::FILE* log = std::tmpfile();
  logging::SetLogLevel(3);
  logging::SetLogFile(fileno(log));
  setReply("p2pool", "Bad Gateway");
  clock.advance(std::chrono::seconds(121));
  EXPECT_EQ(pool->GetPendingPayout(), std::nullopt);
  clearReply("p2pool");
  clock.advance(std::chrono::seconds(100));
  EXPECT_EQ(pool->GetPendingPayout(), std::nullopt);
  EXPECT_EQ(requests("p2pool"), 3);
  logging::SetLogFile(-1);
  std::rewind(log);
  std::string logged(4096, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find("[WARN] Unable to fetch p2pool payouts: "), std::string::npos) << logged;

  // A missing member is cached as 0 as well.
  removePayout("p2pool", kAddress);
  clock.advance(std::chrono::seconds(21));
  EXPECT_EQ(pool->GetPendingPayout(), 0u);
  EXPECT_EQ(requests("p2pool"), 4);
}

TEST_F(PoolsWorld, P2PoolFeeIsAskedAtMostEvery30Minutes) {
  ManualClock clock;
  clock.now += std::chrono::hours(1);
  auto pool = NewP2Pool(kAddress, clock.fn());
  // The statistics have their own reply and counter, apart from the payouts under "p2pool". This
  // reply gives 1.5 + 0.01 * 100 = 2.5.
  setReply("p2pool_stats", R"({"fee": 1.5, "donation_proportion": 0.01})");
  EXPECT_DOUBLE_EQ(pool->GetFee(), 2.5);
  EXPECT_EQ(requests("p2pool_stats"), 1);

  setReply("p2pool_stats", R"({"fee": 0, "donation_proportion": 0.005})");
  // Exactly at the limit the old fee still holds; one second later the new reply gives 0 + 0.5.
  clock.advance(std::chrono::seconds(1800));
  EXPECT_DOUBLE_EQ(pool->GetFee(), 2.5);  // kept between requests
  EXPECT_EQ(requests("p2pool_stats"), 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(pool->GetFee(), 0.5);
  EXPECT_EQ(requests("p2pool_stats"), 2);
}

TEST_F(PoolsWorld, P2PoolFeeFailureFallsBackAndAsksAgain) {
  ManualClock clock;
  auto pool = NewP2Pool(kAddress, clock.fn());
  // Four of the replies carry a usable 1.5 or 0.01 beside the fault, so a fee built from half an
  // answer would show as 1.5 or 2.5 instead of the fallback 2.0.
  const char* failures[] = {
      "not json",
      R"({"fee": 1.5})",
      R"({"fee": "1.5", "donation_proportion": 0.01})",
      R"({"fee": 1.5, "donation_proportion": null})",
      R"([1.5, 0.01])",
  };
  int expectedRequests = 0;
  for (const char* reply : failures) {
    setReply("p2pool_stats", reply);
    EXPECT_DOUBLE_EQ(pool->GetFee(), 2.0) << reply;
    EXPECT_DOUBLE_EQ(pool->GetFee(), 2.0) << reply;
    expectedRequests += 2;  // every call asks again
    EXPECT_EQ(requests("p2pool_stats"), expectedRequests) << reply;
  }
  // A fee of 1.0 differs from the fallback, so it must come from the node. The second call adds no
  // request: success is kept, although the clock has not moved since the failures.
  setReply("p2pool_stats", R"({"fee": 1, "donation_proportion": 0})");
  EXPECT_DOUBLE_EQ(pool->GetFee(), 1.0);
  EXPECT_DOUBLE_EQ(pool->GetFee(), 1.0);
  EXPECT_EQ(requests("p2pool_stats"), expectedRequests + 1);
}

}  // namespace
}  // namespace pools
