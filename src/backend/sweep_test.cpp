// The sweep in the program itself, tessle-hrm, driven through its page
// bridge as the Send screen drives it, against a wallet backend that answers
// late, repeats itself or breaks off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "bitcoin/base58.h"
#include "bitcoin/hash.h"
#include "bitcoin/keys.h"
#include "util/coins.h"
#include "shell/testing/page_client.h"
#include "world.h"

namespace backend::testing {
namespace {

const char* const kPassword = "correct horse battery";

struct Destination {
  std::string address;
  std::string script;  // as the wallet backend indexes it
};
// A pay-to-public-key-hash address on the main network, one per seed.
Destination Someone(std::uint8_t seed) {
  bitcoin::Bytes hash(20);
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(seed + i);
  return {bitcoin::Base58CheckEncode(71, hash), "76a914" + bitcoin::HexEncode(hash) + "88ac"};
}

class SweepProgramTest : public ::testing::Test {
 protected:
  void Start(int outputs, std::uint64_t amount) {
    world::Options options;
    options.seed = DefaultSeed();
    options.seed["wallet_backend"]["faucet"] = {{"count", outputs}, {"amount", amount}, {"maturing", 0}};
    world_ = std::make_unique<world::World>(options);
    world_->Server().set_keep_alive_timeout(1);
    world_->Start();
    fs::create_directories(DataDir());
    world_->WriteEndpointsFile(DataDir().string());
    program_ = std::make_unique<Program>(root_.Path(), std::map<std::string, std::string>{});
    page_ = shell::testing::PageClient::FromPageUrl(program_->PageUrl());
    ASSERT_TRUE(page_ && page_->Connected()) << program_->Stderr();
    ASSERT_EQ(page_->Call("WalletInitialized"), 0);
    ASSERT_EQ(page_->Call("InitWallet", {kPassword}), true);
    ASSERT_EQ(page_->Call("WalletInitialized"), 1);
  }
  // Ends the program and starts it again on the same data folder; with
  // `forgetSettings` the settings store goes too, as on an install older
  // than the settings it now keeps.
  void Restart(bool forgetSettings) {
    page_.reset();
    program_->Signal(SIGTERM);
    program_->Wait();
    program_.reset();
    if (forgetSettings) fs::remove(DataDir() / "settings.db");
    program_ = std::make_unique<Program>(root_.Path(), std::map<std::string, std::string>{});
    page_ = shell::testing::PageClient::FromPageUrl(program_->PageUrl());
    ASSERT_TRUE(page_ && page_->Connected()) << program_->Stderr();
  }
  // The key file with one bit of its public key flipped: the first flip, from
  // `from` on, whose key is (or is not) a point of the curve.
  static std::string Flipped(const std::string& good, bool onTheCurve, int from = 0) {
    for (int bit = from; bit < 33 * 8; ++bit) {
      std::string candidate = good;
      candidate[bit / 8] = static_cast<char>(candidate[bit / 8] ^ (1 << (bit % 8)));
      const auto* pub = reinterpret_cast<const std::uint8_t*>(candidate.data());
      if (bitcoin::PublicKey::Parse(bitcoin::ByteView(pub, 33)).has_value() == onTheCurve) return candidate;
    }
    return "";
  }
  void TearDown() override {
    page_.reset();
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait();
    }
    program_.reset();
    if (world_) world_->Stop();
  }

  fs::path DataDir() const { return root_.Path() / "appdata" / "tessle-hrm"; }

  // The wallet's output script, as the wallet backend indexes it.
  std::string WalletScript() {
    auto decoded = bitcoin::Base58CheckDecode(page_->Call("Address").get<std::string>());
    EXPECT_TRUE(decoded);
    return decoded ? "76a914" + bitcoin::HexEncode(decoded->payload) + "88ac" : "";
  }
  // Credits the wallet with `count` outputs of `amount` each.
  void Credit(std::uint64_t count, std::uint64_t amount) {
    Post("/control/wallet_backend/seed", {{"script", WalletScript()}, {"count", count}, {"amount", amount}});
  }

  json Get(const std::string& path) {
    httplib::Client client(world_->Host(), world_->Port());
    auto res = client.Get(path);
    EXPECT_TRUE(res) << path;
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  void Post(const std::string& path, const json& body) {
    httplib::Client client(world_->Host(), world_->Port());
    auto res = client.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << (res ? ": " + res->body : "");
  }
  std::size_t UtxoRequests() {
    std::size_t n = 0;
    for (const auto& r : Get("/control/wallet_backend/requests"))
      if (r["path"].get<std::string>().starts_with("/wallet/utxos/")) ++n;
    return n;
  }
  // The preparation the page saw for `address`.
  std::optional<json> Prepared(const std::string& address) {
    return page_->WaitForEvent("createTransactionResult",
                               [&](const json& p) { return p["Destination"] == address; });
  }
  json Send(const json& prepared) {
    return page_->Call("SendSweep", {kPassword, prepared["Destination"], prepared["Sequence"]});
  }

  TempFolder root_{"hrm-sweep"};
  std::unique_ptr<world::World> world_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<shell::testing::PageClient> page_;
};

// The user pastes A, leaves the field, corrects it to B and sends. A's
// preparation is answered late, after B's: it must not become the sweep, and
// a send goes only where the user confirmed.
TEST_F(SweepProgramTest, SlowEarlierPreparationNeverReplacesALaterOne) {
  Start(3, 100000000);
  const Destination a = Someone(0x10), b = Someone(0x40);
  Post("/control/wallet_backend/faults", {{"utxoDelays", {3, 0}}});

  const int first = page_->Post("PrepareSweep", {a.address});
  // A's request has reached the backend before B is prepared.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (UtxoRequests() < 1 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(UtxoRequests(), 1u);
  EXPECT_EQ(page_->Call("PrepareSweep", {b.address}), "");
  auto prepared = Prepared(b.address);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(page_->Result(first, std::chrono::seconds(60)), "sweep_superseded");
  for (const auto& p : page_->Payloads("createTransactionResult"))
    EXPECT_EQ(p["Destination"], b.address) << "the late preparation is not announced";

  // A page that still believes in A is refused; so is B with an older sequence.
  EXPECT_EQ(page_->Call("SendSweep", {kPassword, a.address, (*prepared)["Sequence"]}),
            json::array({"sweep_changed"}));
  EXPECT_EQ(page_->Call("SendSweep", {kPassword, b.address, (*prepared)["Sequence"].get<int>() - 1}),
            json::array({"sweep_changed"}));
  EXPECT_TRUE(Get("/control/wallet_backend/ledger")["accepted"].empty());

  json ids = Send(*prepared);
  ASSERT_EQ(ids.size(), 1u) << ids;
  json ledger = Get("/control/wallet_backend/ledger");
  EXPECT_FALSE(ledger["scripts"].contains(a.script)) << "nothing went to A";
  const json received = ledger["scripts"][b.script]["unspent"];
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["satoshis"], 300000000 - 48900);
  EXPECT_EQ((*prepared)["FormattedAmount"], "2.99951100 TSL");
  EXPECT_EQ((*prepared)["FormattedFee"], "0.00048900 TSL");
}

// A backend that lists every output twice, once with its id in upper case:
// each is spent once, and the amount shown is the balance less the fee.
TEST_F(SweepProgramTest, RepeatedOutputsAreSpentOnce) {
  Start(2, 100000000);
  const Destination to = Someone(0x70);
  Post("/control/wallet_backend/faults", {{"repeat", true}});
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  // Two inputs: 340 bytes, fee 100 x 341.
  EXPECT_EQ((*prepared)["FormattedAmount"], "1.99965900 TSL");
  json ids = Send(*prepared);
  ASSERT_EQ(ids.size(), 1u) << ids;
  json ledger = Get("/control/wallet_backend/ledger");
  EXPECT_TRUE(ledger["refused"].empty()) << ledger["refused"];
  EXPECT_EQ(ledger["scripts"][to.script]["unspent"][0]["satoshis"], 199965900);

  const std::string log = ReadFile(DataDir() / "debug.log");
  std::size_t repeats = 0;
  for (auto at = log.find("listed more than once"); at != std::string::npos;
       at = log.find("listed more than once", at + 1))
    ++repeats;
  EXPECT_EQ(repeats, 2u);
}

// A miner paid for months by a pool: 50,000 outputs. The list is a 5 MB
// reply, the sweep 166 transactions, and preparing it adds a few kilobytes
// to the log, not hundreds of megabytes.
TEST_F(SweepProgramTest, LargeSweepIsPreparedWithABoundedLog) {
  Start(50000, 1000000);
  const Destination to = Someone(0x50);
  const auto before = fs::file_size(DataDir() / "debug.log");
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}, std::chrono::minutes(5)), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)["NumberOfTransactions"], 166);
  const auto grown = fs::file_size(DataDir() / "debug.log") - before;
  EXPECT_LT(grown, 100000u);
}

// Hundreds of thousands of outputs, a list of 40 MB: read as it arrives, it
// is swept like any other.
TEST_F(SweepProgramTest, FourHundredThousandOutputsArePrepared) {
  Start(400000, 1000000);
  const Destination to = Someone(0x51);
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}, std::chrono::minutes(5)), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  // 1,320 transactions of 303 inputs, then one of 40.
  EXPECT_EQ((*prepared)["NumberOfTransactions"], 1321);
  EXPECT_EQ((*prepared)["FormattedAmount"],
            util::FormatCoins(400000ull * 1000000 - 1320ull * 4489100 - 100 * (40 * 148 + 45)) + " TSL");
}

// One output more than a sweep gathers: the user hears that the wallet has
// too many outputs, not that the server could not be reached, and the log
// says what the limit is.
TEST_F(SweepProgramTest, MoreOutputsThanASweepGathersAreNamedSo) {
  Start(1000001, 1000000);
  const Destination to = Someone(0x52);
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}, std::chrono::minutes(5)), "too_many_outputs");
  EXPECT_TRUE(page_->Payloads("createTransactionResult").empty());
  EXPECT_NE(ReadFile(DataDir() / "debug.log").find("the wallet has more than 1000000 unspent outputs"), std::string::npos);
  EXPECT_EQ(page_->Call("SendSweep", {kPassword, to.address, 1}), json::array({"send_failed"}));
}

// A reply cut off half-way is a backend failure, and nothing is pending.
TEST_F(SweepProgramTest, BrokenReplyIsABackendFailure) {
  Start(2, 100000000);
  const Destination to = Someone(0x20);
  Post("/control/wallet_backend/faults", {{"corrupt", 1}});
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "backend_failure");
  EXPECT_EQ(page_->Call("SendSweep", {kPassword, to.address, 1}), json::array({"send_failed"}));
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "");
}

// A wallet made before the program recorded its key: a key file whose
// public key was changed into another valid point (its parity byte flipped)
// shows an address that the private key cannot spend from. Nothing is
// signed, the user hears why, and the wrong key is not recorded.
TEST_F(SweepProgramTest, PublicKeyThatIsNotTheKeysSignsNothing) {
  Start(2, 100000000);
  Restart(true);
  const fs::path keyFile = DataDir() / "keyfile.hex";
  std::string key = ReadFile(keyFile);
  ASSERT_EQ(key.size(), 105u);
  key[0] = static_cast<char>(key[0] ^ 0x01);  // 02 <-> 03: the same X, the other Y
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << key;
  ASSERT_EQ(page_->Call("WalletInitialized"), 1);

  const Destination to = Someone(0x30);
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Send(*prepared), json::array({"key_mismatch"}));
  json ledger = Get("/control/wallet_backend/ledger");
  EXPECT_TRUE(ledger["accepted"].empty());
  EXPECT_TRUE(ledger["refused"].empty());
  EXPECT_EQ(page_->Call("WalletInitialized"), 1) << "no record was made of the wrong key";
}

// A wallet made before the program recorded its key gets the record at its
// first send, once the password has proven the key; from then on a flipped
// bit of the public key that still lands on the curve is the damaged key it is.
TEST_F(SweepProgramTest, AWalletWithoutARecordOfItsKeyGetsOneAtItsFirstSend) {
  Start(2, 100000000);
  Restart(true);
  const fs::path keyFile = DataDir() / "keyfile.hex";
  const std::string good = ReadFile(keyFile);
  ASSERT_EQ(page_->Call("WalletInitialized"), 1);
  const Destination to = Someone(0x38);
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(Send(*prepared).size(), 1u);

  const std::string damaged = Flipped(good, true, 8);
  ASSERT_FALSE(damaged.empty());
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_EQ(page_->Call("WalletInitialized"), 0);
  EXPECT_EQ(page_->Call("KeyFileDamaged"), true);
  EXPECT_EQ(page_->Call("StartMining"), false);
  // The record outlives a restart.
  Restart(false);
  EXPECT_EQ(page_->Call("WalletInitialized"), 0);
  EXPECT_EQ(page_->Call("KeyFileDamaged"), true);
}

// One flipped bit in the stored public key, whether it leaves the curve or
// lands on another point of it (the parity byte, or a bit of X): no wallet,
// so no address for the pools; the welcome screen hears that the file is
// damaged, and the new wallet keeps the old file aside.
struct DamagedKeyCase {
  const char* what;
  bool onTheCurve;
  int from;  // the first bit tried
};
class DamagedPublicKey : public SweepProgramTest, public ::testing::WithParamInterface<DamagedKeyCase> {};

TEST_P(DamagedPublicKey, IsNoWallet) {
  const DamagedKeyCase c = GetParam();
  Start(1, 100000000);
  const fs::path keyFile = DataDir() / "keyfile.hex";
  const std::string good = ReadFile(keyFile);
  EXPECT_EQ(page_->Call("KeyFileDamaged"), false);
  const std::string damaged = Flipped(good, c.onTheCurve, c.from);
  ASSERT_FALSE(damaged.empty());
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_EQ(page_->Call("WalletInitialized"), 0);
  EXPECT_EQ(page_->Call("KeyFileDamaged"), true);
  EXPECT_EQ(page_->Call("StartMining"), false);

  ASSERT_EQ(page_->Call("InitWallet", {"new password"}), true);
  EXPECT_EQ(page_->Call("WalletInitialized"), 1);
  EXPECT_EQ(page_->Call("KeyFileDamaged"), false);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(DataDir()))
    if (e.path().filename().string().starts_with("keyfile.hex.bak-")) kept.push_back(ReadFile(e.path()));
  EXPECT_NE(std::find(kept.begin(), kept.end(), damaged), kept.end());
}
INSTANTIATE_TEST_SUITE_P(Flips, DamagedPublicKey,
                         ::testing::Values(DamagedKeyCase{"OffTheCurve", false, 8}, DamagedKeyCase{"Parity", true, 0},
                                           DamagedKeyCase{"XOnTheCurve", true, 8}),
                         [](const auto& info) { return std::string(info.param.what); });

// A stranger's few hundred outputs of a few hundred units each, or a last
// transaction that cannot pay its fee: what cannot pay for itself stays in
// the wallet, the rest is swept, and the confirmation says what stays.
TEST_F(SweepProgramTest, WhatCannotPayForItselfStaysAndTheRestIsSwept) {
  struct Case {
    std::uint64_t coins, coinAmount, dust, dustAmount;
    std::uint64_t arrives;  // at the destination, in all
    int transactions;
    const char* leftOut;
    int leftOutCount;
  };
  // One input costs 14,800 in fee; a transaction of n inputs to a
  // pay-to-public-key-hash address 100 x (148 n + 45 or 47).
  const Case cases[] = {
      {5, 100000000, 304, 546, 500000000 - 78500, 1, "0.00165984 TSL", 304},
      {1, 1000000000, 303, 300, 1000000000 - 19300, 1, "0.00090900 TSL", 303},
      // 303 coins, then 197 coins and 106 small outputs, then 60 small ones
      // worth 900,000 that cannot pay their fee of 892,500 and 50,000 more.
      {500, 100000000, 166, 15000, 500 * 100000000ull + 106 * 15000ull - 2 * 4489100, 2, "0.00900000 TSL",
       60},
  };
  Start(0, 0);
  std::uint8_t seed = 0x80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftOut);
    Post("/control/wallet_backend/reset", json::object());
    Credit(c.coins, c.coinAmount);
    Credit(c.dust, c.dustAmount);
    const Destination to = Someone(seed++);
    ASSERT_EQ(page_->Call("PrepareSweep", {to.address}), "");
    auto prepared = Prepared(to.address);
    ASSERT_TRUE(prepared);
    EXPECT_EQ((*prepared)["NumberOfTransactions"], c.transactions);
    EXPECT_EQ((*prepared)["LeftOutAmount"], c.leftOut);
    EXPECT_EQ((*prepared)["LeftOutCount"], c.leftOutCount);
    json ids = Send(*prepared);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.transactions)) << ids;

    json ledger = Get("/control/wallet_backend/ledger");
    EXPECT_TRUE(ledger["refused"].empty()) << ledger["refused"];
    std::uint64_t arrived = 0;
    for (const auto& o : ledger["scripts"][to.script]["unspent"]) arrived += o["satoshis"].get<std::uint64_t>();
    EXPECT_EQ(arrived, c.arrives);
    EXPECT_EQ(util::FormatCoins(arrived) + " TSL", (*prepared)["FormattedAmount"]);
    EXPECT_EQ(ledger["scripts"][WalletScript()]["unspent"].size(), static_cast<std::size_t>(c.leftOutCount));
  }
}

// Entries the signature does not vouch for: an amount missing, null, given
// twice, two amounts for one outpoint, more than the money supply. The list
// is refused, the user hears that the server is at fault, and no earlier
// preparation stays sendable.
TEST_F(SweepProgramTest, AmountsNotToBeTrustedRefuseTheSweep) {
  Start(0, 0);
  const std::string id(64, 'a');
  auto entry = [&](const std::string& members) { return "{\"txid\":\"" + id + "\"," + members + "}"; };
  struct Case {
    std::string extra;
    const char* why;  // in the log
  };
  const Case cases[] = {
      {entry(R"("vout":0)"), R"("satoshis" is missing)"},
      {entry(R"("vout":0,"satoshis":null)"), R"("satoshis" is null)"},
      {entry(R"("vout":0,"satoshis":1000000,"satoshis":900000000)"), R"("satoshis" is given more than once)"},
      {entry(R"("vout":0,"satoshis":1000000)") + "," + entry(R"("vout":0,"satoshis":900000000)"),
       "one output with two amounts, 1000000 and 900000000"},
      {entry(R"("vout":0,"satoshis":9223372036854775807)"), "more than any wallet can hold"},
      {entry(R"("vout":0,"satoshis":2000000000000000)") + "," + entry(R"("vout":1,"satoshis":2000000000000000)"),
       "worth more than any wallet can hold"},
  };
  const Destination to = Someone(0x60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Post("/control/wallet_backend/reset", json::object());
    Credit(1, 100000000);
    ASSERT_EQ(page_->Call("PrepareSweep", {to.address}), "");
    auto earlier = Prepared(to.address);
    ASSERT_TRUE(earlier);
    Post("/control/wallet_backend/faults", {{"extra", c.extra}});
    EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "backend_invalid");
    EXPECT_NE(ReadFile(DataDir() / "debug.log").find(c.why), std::string::npos);
    EXPECT_EQ(Send(*earlier), json::array({"send_failed"}));
    EXPECT_TRUE(Get("/control/wallet_backend/ledger")["accepted"].empty());
  }
  // The same outpoint twice with the same amount is one input.
  Post("/control/wallet_backend/reset", json::object());
  Post("/control/wallet_backend/faults",
       {{"extra", entry(R"("vout":0,"satoshis":1000000)") + "," + entry(R"("vout":0,"satoshis":1000000)")}});
  const Destination other = Someone(0x61);
  ASSERT_EQ(page_->Call("PrepareSweep", {other.address}), "");
  auto once = Prepared(other.address);
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)["FormattedAmount"], "0.00980700 TSL");
}

}  // namespace
}  // namespace backend::testing

namespace backend::testing {
namespace {

// Page 1 sends a sweep whose relay the backend holds back; page 2, open
// meanwhile, hears that a send is in progress, is refused a preparation
// (it would show the coins that are leaving) and a second send, and hears
// when the send has ended.
TEST_F(SweepProgramTest, WhileASendRunsEveryPageHearsItAndNoneSendsAgain) {
  Start(3, 100000000);
  const Destination to = Someone(0x50);
  EXPECT_EQ(page_->Call("PrepareSweep", {to.address}), "");
  auto prepared = Prepared(to.address);
  ASSERT_TRUE(prepared);
  auto second = shell::testing::PageClient::FromPageUrl(program_->PageUrl(), "second-page");
  ASSERT_TRUE(second && second->Connected());
  EXPECT_EQ(second->Call("SendInProgress"), false);

  Post("/control/wallet_backend/mode", {{"mode", "hang"}, {"seconds", 600}});
  const int send = page_->Post("SendSweep", {kPassword, to.address, (*prepared)["Sequence"]});
  ASSERT_TRUE(second->WaitForEvent("sendInProgress", [](const json& p) { return p == true; }));
  EXPECT_EQ(second->Call("SendInProgress"), true);
  EXPECT_EQ(second->Call("PrepareSweep", {to.address}), "send_in_progress");
  EXPECT_EQ(second->Call("SendSweep", {kPassword, to.address, (*prepared)["Sequence"]}),
            json::array({"send_in_progress"}));
  EXPECT_TRUE(second->Payloads("createTransactionResult").empty()) << "no amount shown while it leaves";

  Post("/control/wallet_backend/mode", {{"mode", "normal"}});
  json ids = page_->Result(send, std::chrono::seconds(120));
  ASSERT_EQ(ids.size(), 1u) << ids;
  EXPECT_EQ(ids[0].get<std::string>().size(), 64u);
  ASSERT_TRUE(second->WaitForEvent("sendInProgress", [](const json& p) { return p == false; }));
  EXPECT_EQ(second->Call("SendInProgress"), false);
  EXPECT_EQ(Get("/control/wallet_backend/ledger")["accepted"].size(), 1u);
}

}  // namespace
}  // namespace backend::testing
