#include "wallet/wallet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bitcoin/hash.h"
#include "bitcoin/keys.h"
#include "bitcoin/script.h"
#include "bitcoin/sighash.h"
#include "bitcoin/transaction.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "util/difficulty.h"
#include "util/endpoints.h"
#include "util/http.h"
#include "util/util.h"
#include "wallet/signsend.h"
#include "world.h"

namespace wallet {
namespace {

using nlohmann::json;

// 76 A9 14 <20 bytes> 88 AC
std::vector<std::uint8_t> p2pkhScript(std::uint8_t fill) {
  std::vector<std::uint8_t> s = {0x76, 0xA9, 0x14};
  // The cast wraps past 255: a fill of 0xEE gives 0xEE to 0xFF, then 0x00 and 0x01.
  for (int i = 0; i < 20; ++i) s.push_back(static_cast<std::uint8_t>(fill + i));
  s.push_back(0x88);
  s.push_back(0xAC);
  return s;
}

// A program data directory pointed at an in-process world, mainnet active,
// the log in a file the test can read.
class WalletTest : public ::testing::Test {
 protected:
  // The order matters: APPDATA must be set before the data directory is asked for, the world must
  // be running before its address is written to the endpoints file, and the reload comes after
  // that file exists.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("hrm-wallet-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    setenv("APPDATA", root_.c_str(), 1);
    world_ = std::make_unique<world::World>();
    world_->Start();
    std::filesystem::create_directories(util::DataDirectory());
    world_->WriteEndpointsFile(util::DataDirectory());
    util::ReloadEndpointsForTest();
    networks::SetNetwork(false);
    util::SetJsonTimeLimitForTest(std::chrono::seconds(20));
    logPath_ = root_ / "test.log";
    logging::SetLogLevel(3);
    logging::SetLogFile(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600));
  }
  // The log is closed before its folder goes, and the reload comes last, when this world's
  // endpoints file can no longer be read.
  void TearDown() override {
    logging::CloseLogFile();
    control("mode", json{{"mode", "normal"}});  // releases any hung request
    world_.reset();
    std::filesystem::remove_all(root_);
    util::ReloadEndpointsForTest();
  }

  // GET without a body, POST with one. A failure is recorded and yields null, because GoogleTest's
  // ASSERT macros cannot be used in a function that returns a value. These calls stay out of the
  // backend's request list, so tests can count the program's own.
  json control(const std::string& route, const json& body = nullptr) {
    httplib::Client c(world_->Host(), world_->Port());
    auto res = body.is_null() ? c.Get("/control/wallet_backend/" + route)
                              : c.Post("/control/wallet_backend/" + route, body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "control " << route << " failed";
      return nullptr;
    }
    return json::parse(res->body);
  }
  // Credits `count` spendable outputs of `amount` each to the script, and `maturing` as a sum not
  // yet spendable. The reply's "outputs" begins with the spendable ones, so tests match them by
  // index.
  json seed(const std::vector<std::uint8_t>& script, int count, std::uint64_t amount, std::uint64_t maturing = 0) {
    return control("seed", json{{"script", bitcoin::HexEncode(script)},
                                {"count", count},
                                {"amount", amount},
                                {"maturing", maturing}});
  }
  std::unique_ptr<Wallet> makeWallet(const std::vector<std::uint8_t>& script) {
    auto w = NewWallet("TestAddress", script);
    EXPECT_TRUE(w) << (w ? "" : w.error().text);
    return w ? std::move(*w) : nullptr;
  }
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  std::filesystem::path logPath_;
  std::unique_ptr<world::World> world_;
};

TEST_F(WalletTest, UpdateAsksForTheScriptsBalance) {
  auto script = p2pkhScript(0x10);
  seed(script, 2, 75'000'000, 2'500'000'000);
  auto w = makeWallet(script);
  ASSERT_TRUE(w);
  // Making a wallet asks the backend nothing: balances start at zero, and the single request
  // counted below is Update's.
  EXPECT_EQ(w->GetBalance(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  w->Update();
  EXPECT_EQ(w->GetBalance(), std::make_pair(std::uint64_t{150'000'000}, std::uint64_t{2'500'000'000}));

  json requests = control("requests");
  ASSERT_EQ(requests.size(), 1u);
  std::string path = requests[0]["path"];
  const std::string prefix = "/wallet/balance/";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  std::string hex = path.substr(prefix.size());
  EXPECT_EQ(hex.size(), 50u);
  EXPECT_EQ(hex, "76a914101112131415161718191a1b1c1d1e1f20212223" "88ac");
}

TEST_F(WalletTest, FailedUpdatesKeepTheLastBalances) {
  auto script = p2pkhScript(0x30);
  seed(script, 1, 150'000'000);
  auto w = makeWallet(script);
  ASSERT_TRUE(w);
  w->Update();
  ASSERT_EQ(w->Spendable(), 150'000'000u);

  // The last four are valid JSON that DecodeBalance turns down: a negative number, a fraction, a
  // string, and an array in place of an object.
  const json faults[] = {
      {{"mode", "garbage"}},
      {{"mode", "fixed"}, {"body", R"({"confirmed": -1, "maturing": 0})"}},
      {{"mode", "fixed"}, {"body", R"({"confirmed": 1.5, "maturing": 0})"}},
      {{"mode", "fixed"}, {"body", R"({"confirmed": "7", "maturing": 0})"}},
      {{"mode", "fixed"}, {"body", R"([])"}},
  };
  for (const auto& fault : faults) {
    control("mode", fault);
    w->Update();
    EXPECT_EQ(w->GetBalance(), std::make_pair(std::uint64_t{150'000'000}, std::uint64_t{0})) << fault.dump();
  }
  EXPECT_NE(logText().find("Error fetching balance from backend: "), std::string::npos);

  // Unknown members are ignored; the right shape is taken as it is.
  control("mode", json{{"mode", "fixed"}, {"body", R"({"confirmed": 5, "maturing": 6, "pending": -1})"}});
  w->Update();
  EXPECT_EQ(w->GetBalance(), std::make_pair(std::uint64_t{5}, std::uint64_t{6}));
}

TEST_F(WalletTest, UnresponsiveBackendFailsAtTheTimeLimit) {
  auto script = p2pkhScript(0x50);
  seed(script, 3, 1'000);
  auto w = makeWallet(script);
  ASSERT_TRUE(w);
  // The hung backend answers properly after 30 seconds; only a client that
  // keeps to its limit fails.
  control("mode", json{{"mode", "hang"}, {"seconds", 30}});
  // Applies to the program's JSON requests, not to control(), which has its own client. SetUp
  // restores 20 seconds for the next test.
  util::SetJsonTimeLimitForTest(std::chrono::milliseconds(300));
  w->Update();
  EXPECT_EQ(w->Spendable(), 0u);
  auto utxos = w->Utxos();
  EXPECT_FALSE(utxos);
  EXPECT_NE(logText().find("Error fetching UTXOs from HRM Backend: "), std::string::npos);
}

TEST_F(WalletTest, UtxosListsSpendableOutputsInOrder) {
  auto script = p2pkhScript(0x70);
  auto w = makeWallet(script);
  ASSERT_TRUE(w);
  auto none = w->Utxos();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());

  json made = seed(script, 3, 1'000'000, 99)["outputs"];
  seed(p2pkhScript(0x71), 1, 5);  // another wallet's coin
  auto utxos = w->Utxos();
  ASSERT_TRUE(utxos) << utxos.error().text;
  ASSERT_EQ(utxos->size(), 3u);  // the maturing output is not spendable yet
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*utxos)[i].TxID, made[i]["txid"]);
    EXPECT_EQ((*utxos)[i].Vout, made[i]["vout"]);
    EXPECT_EQ((*utxos)[i].Amount, 1'000'000u);
    EXPECT_EQ((*utxos)[i].TxID.size(), 64u);
  }
  // Index 1, because request 0 was the first Utxos call, made while the script had no coins.
  EXPECT_EQ(control("requests")[1]["path"], "/wallet/utxos/" + bitcoin::HexEncode(script));
}

TEST_F(WalletTest, DecodersRejectWrongTypesAndSigns) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case utxoCases[] = {
      {R"([])", true},
      {R"(null)", true},
      {R"( [ ] )", true},
      {R"([{"txid": "ab", "vout": 4294967295, "satoshis": 2100000000000000, "height": 3}])", true},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1, "more": {"satoshis": [1, "x", {"}": "]"}]}}])", true},
      {R"([{"txid": "ab", "vout": 4294967296, "satoshis": 1}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": -5}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 2.5}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1e3}])", false},
      {R"([{"txid": 12, "vout": 0, "satoshis": 1}])", false},
      {R"([{"txid": "ab", "vout": "0", "satoshis": 1}])", false},
      // Every member is needed, once: an amount taken as 0 goes to the miners.
      {R"([{"txid": "ab", "vout": 0}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": null}])", false},
      {R"([{"vout": 0, "satoshis": 1}])", false},
      {R"([{"txid": "ab", "satoshis": 1}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1, "satoshis": 900000000}])", false},
      {R"([{"txid": "ab", "txid": "cd", "vout": 0, "satoshis": 1}])", false},
      // Beyond the money supply.
      {R"([{"txid": "ab", "vout": 0, "satoshis": 2100000000000001}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 9223372036854775807}])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 18446744073709551616}])", false},
      {R"([7])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1}, 7])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1},])", false},
      {R"([{"txid": "ab", "vout": 0, "satoshis": 1})", false},
      {R"({"txid": "ab"})", false},
  };
  for (const auto& c : utxoCases) EXPECT_EQ(DecodeUtxos(c.body).has_value(), c.ok) << c.body;
  // The reasons name the entry and the member.
  auto missing = DecodeUtxos(R"([{"txid": "ab", "vout": 0, "satoshis": 5}, {"txid": "ab", "vout": 1}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "backend_invalid");
  EXPECT_EQ(missing.error().text, R"(entry 2 of the unspent outputs: "satoshis" is missing)");
  auto twice = DecodeUtxos(R"([{"txid": "ab", "vout": 0, "satoshis": 5, "satoshis": 6}])");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, R"(entry 1 of the unspent outputs: "satoshis" is given more than once)");
  // A list fed in pieces of every size reads the same.
  const std::string body =
      R"([{"txid": "a\"]}b", "vout": 7, "satoshis": 5} , {"vout": 1, "satoshis": 6, "txid": "cd"}])";
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    UtxoListReader reader;
    for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(std::string_view(body).substr(at, piece));
    auto list = reader.Finish();
    ASSERT_TRUE(list) << piece << ": " << list.error().text;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].TxID, "a\"]}b");
    EXPECT_EQ((*list)[0].Vout, 7u);
    EXPECT_EQ((*list)[1].Amount, 6u);
  }

  const Case balanceCases[] = {
      {R"({"confirmed": 150000000, "maturing": 0})", true},
      {R"({"confirmed": 1})", true},
      {R"({"confirmed": -1, "maturing": 0})", false},
      {R"({"confirmed": 18446744073709551616})", false},
      {R"({"confirmed": true})", false},
      {R"({"maturing": {}})", false},
      {R"("150000000")", false},
  };
  for (const auto& c : balanceCases) EXPECT_EQ(DecodeBalance(json::parse(c.body)).has_value(), c.ok) << c.body;

  // A hostile reply nested too deeply to be written out fails like any
  // other misfit, and its error text stays short.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  for (const std::string& body : {deep, "[" + deep + "]", R"([{"txid": )" + deep + "}]",
                                  R"([{"txid": "ab", "satoshis": )" + deep + "}]"}) {
    auto utxos = DecodeUtxos(body);
    ASSERT_FALSE(utxos) << body.substr(0, 20);
    EXPECT_LT(utxos.error().text.size(), 200u);
  }
  for (const std::string& body : {deep, R"({"confirmed": )" + deep + "}"}) {
    auto balance = DecodeBalance(json::parse(body));
    ASSERT_FALSE(balance) << body.substr(0, 20);
    EXPECT_LT(balance.error().text.size(), 200u);
  }
  auto negative = DecodeBalance(json::parse(R"({"confirmed": -1})"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text, R"(json: cannot decode number -1 into member "confirmed" of type uint64)");

  // More outputs than a sweep gathers: the list says so.
  {
    UtxoListReader reader;
    reader.Feed("[");
    const std::string one = R"({"txid":"ab","vout":0,"satoshis":1},)";
    bool going = true;
    for (std::size_t i = 0; i <= kMaxUtxos && going; ++i) going = reader.Feed(one);
    EXPECT_FALSE(going);
    auto tooMany = reader.Finish();
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().key, "too_many_outputs");
    EXPECT_EQ(tooMany.error().text,
              "the wallet has more than 1000000 unspent outputs, more than one sweep gathers");
  }

  auto b = DecodeBalance(json::parse(R"({"confirmed": 150000000, "maturing": 0})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Spendable, 150'000'000u);
  EXPECT_EQ(b->Maturing, 0u);
}

TEST_F(WalletTest, TestnetHasNoBackendAndMakesNoRequest) {
  networks::SetNetwork(true);
  auto w = makeWallet(p2pkhScript(0x90));
  ASSERT_TRUE(w);
  w->Update();
  EXPECT_EQ(w->GetBalance(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(w->Utxos());
  EXPECT_EQ(util::GetDifficulty(networks::Active()->HRMBackend), 0);
  EXPECT_TRUE(control("requests").empty());
  std::string log = logText();
  // Zero balances would also fit an Update that did nothing; the log line shows that it ran and
  // failed.
  EXPECT_NE(log.find("Error fetching balance from backend: "), std::string::npos) << log;
}

TEST_F(WalletTest, DifficultyComesFromInfo) {
  control("info", json{{"difficulty", 98765.25}, {"tipHeight", 7}, {"backendTipHeight", 6}});
  // An exact comparison works here: .25 is a power of two, so 98765.25 has an exact double.
  EXPECT_EQ(util::GetDifficulty(networks::Active()->HRMBackend), 98765.25);
  control("mode", json{{"mode", "garbage"}});
  EXPECT_EQ(util::GetDifficulty(networks::Active()->HRMBackend), 0);
}

TEST_F(WalletTest, WalletStoreIsOpenedAndShared) {
  auto first = makeWallet(p2pkhScript(1));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::exists(util::DataPath("wallet-testnet.db")));
  // The next wallet (after a network switch, say) opens the same file while
  // the old one may still be held by a loop.
  networks::SetNetwork(true);
  // `first` is still alive, so for an equal path openStore finds its handle in the map and shares
  // it instead of opening the file again.
  auto second = makeWallet(p2pkhScript(2));
  EXPECT_TRUE(second);
  EXPECT_EQ(second->Address, "TestAddress");
}

TEST_F(WalletTest, UnopenableStoreGivesNoWallet) {
  std::filesystem::create_directories(util::DataPath("wallet-testnet.db"));  // a folder in the file's place
  // Calls NewWallet directly, because makeWallet would record the expected failure as an error.
  // The log line checked below is written before the store is opened.
  auto w = NewWallet("TestAddress", p2pkhScript(3));
  EXPECT_FALSE(w);
  EXPECT_NE(logText().find("Initializing wallet TestAddress"), std::string::npos);
}

// The fake backend's relay: the signatures and spends it must refuse.
class RelayTest : public WalletTest {
 protected:
  // The base SetUp must run first, as seed talks to the running world. The fixed secret gives the
  // same key in each run, and the coins pay to that key's script, so signatures from spend() can
  // verify.
  void SetUp() override {
    WalletTest::SetUp();
    std::vector<std::uint8_t> secret(32, 0x11);
    auto key = bitcoin::PrivateKey::FromBytes(secret);
    ASSERT_TRUE(key);
    key_ = std::make_unique<bitcoin::PrivateKey>(std::move(*key));
    auto hash = bitcoin::Hash160(key_->GetPublicKey().Serialized());
    script_ = *bitcoin::PayToPubKeyHash(hash);
    outputs_ = seed(script_, 2, 1'000'000)["outputs"];
  }

  // Spends the chosen entries of outputs_ into one output of `value`; the rest is the fee, so {0,
  // 1} with 1,980,000 leaves 20,000 of 2,000,000. A repeated index gives a repeated input, and
  // amounts go unchecked so that tests can build bad spends.
  bitcoin::Transaction spend(std::vector<std::size_t> which, std::int64_t value) {
    bitcoin::Transaction tx;
    for (std::size_t i : which) {
      bitcoin::TxIn in;
      in.prevout.hash = *bitcoin::FromDisplayHex(outputs_[i]["txid"].get<std::string>());
      in.prevout.index = outputs_[i]["vout"];
      tx.inputs.push_back(in);
    }
    tx.outputs.push_back(bitcoin::TxOut{value, p2pkhScript(0xEE)});
    std::vector<bitcoin::Script> sigs;
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
      auto der = key_->Sign(bitcoin::LegacySignatureHash(tx, i, script_, bitcoin::SIGHASH_ALL));
      EXPECT_TRUE(der);
      // The hash type byte follows the DER signature and must agree with the SIGHASH_ALL used in
      // the hash.
      der->push_back(0x01);
      bitcoin::Script sig;
      bitcoin::AppendPush(sig, *der);
      bitcoin::AppendPush(sig, key_->GetPublicKey().Serialized());
      sigs.push_back(sig);
    }
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) tx.inputs[i].scriptSig = sigs[i];
    return tx;
  }

  // Needs a network with a backend, as SetUp leaves it, because the result of BackendUrl is
  // dereferenced directly.
  util::Result<json> relay(const bitcoin::Transaction& tx) {
    return util::PostJson(*BackendUrl("tx"), json{{"rawtx", bitcoin::HexEncode(bitcoin::Serialize(tx))}});
  }

  std::unique_ptr<bitcoin::PrivateKey> key_;
  bitcoin::Script script_;
  json outputs_;
};

TEST_F(RelayTest, SignedSpendIsAcceptedOnceAndMovesTheCoins) {
  auto tx = spend({0, 1}, 1'980'000);
  auto reply = relay(tx);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ((*reply)["txid"], bitcoin::ToDisplayHex(bitcoin::TxId(tx)));

  json requests = control("requests");
  EXPECT_EQ(requests[0]["path"], "/wallet/tx");
  EXPECT_EQ(requests[0]["contentType"], "application/json");
  json posted = {{"rawtx", bitcoin::HexEncode(bitcoin::Serialize(tx))}};
  EXPECT_EQ(requests[0]["body"], posted.dump() + "\n");

  json ledger = control("ledger");
  const json& mine = ledger["scripts"][bitcoin::HexEncode(script_)];
  EXPECT_TRUE(mine["unspent"].empty());
  EXPECT_EQ(mine["spent"].size(), 2u);
  EXPECT_EQ(ledger["scripts"][bitcoin::HexEncode(p2pkhScript(0xEE))]["unspent"][0]["satoshis"], 1980000);
  EXPECT_EQ(ledger["accepted"].size(), 1u);

  // The same coins again: refused, and the reply is no send reply at all.
  EXPECT_FALSE(relay(spend({0}, 900'000)));
  // The second spend is a different transaction, with one input and a new amount; it is refused
  // because output 0 is already spent.
  EXPECT_EQ(control("ledger")["refused"].size(), 1u);
}

TEST_F(RelayTest, BadSpendsAreRefused) {
  auto tampered = spend({0}, 900'000);
  tampered.outputs[0].value = 950'000;  // signed for another amount
  auto wrongKey = spend({0}, 900'000);
  // Byte 10 lies inside the signature's r value, after the push length and the DER headers, so the
  // signature keeps its form but no longer verifies. The public key is untouched.
  wrongKey.inputs[0].scriptSig[10] ^= 0x01;
  auto unknown = spend({0}, 900'000);
  unknown.inputs[0].prevout.index = 77;
  // Asks for 900,000, less than one coin holds, so the repeated input is the only reason to
  // refuse.
  auto duplicate = spend({0, 0}, 900'000);
  auto inflating = spend({0}, 1'000'001);

  for (const auto* tx : {&tampered, &wrongKey, &unknown, &duplicate, &inflating}) EXPECT_FALSE(relay(*tx));
  json ledger = control("ledger");
  EXPECT_EQ(ledger["refused"].size(), 5u);
  EXPECT_TRUE(ledger["accepted"].empty());
  EXPECT_EQ(ledger["scripts"][bitcoin::HexEncode(script_)]["unspent"].size(), 2u);
}

// The whole spending path against the backend's checks: the keyed wallet's
// sweep is signed, accepted once, and a replay is reported as a failure.
TEST_F(WalletTest, SweepIsSignedSentAndCannotBeReplayed) {
  ASSERT_TRUE(keyfile::CreateKeyFile("correct horse"));
  auto script = keyfile::GetScript();
  ASSERT_TRUE(script);
  auto made = NewWallet(keyfile::GetAddress(), *script);
  ASSERT_TRUE(made);
  Wallet& w = **made;
  seed(w.Script, 3, 1'000'000);

  // Sweeps to the wallet's own address, so the money returns and the new balance shows the fee.
  auto sweep = PrepareSweep(w, w.Address);
  ASSERT_TRUE(sweep) << sweep.error().text;
  ASSERT_EQ(sweep->transactions.size(), 1u);
  ASSERT_TRUE(SignMyInputs(w, sweep->transactions.front(), "correct horse"));
  auto txid = Send(sweep->transactions.front());
  ASSERT_TRUE(txid) << txid.error().text;
  EXPECT_EQ(txid->size(), 64u);

  json ledger = control("ledger");
  EXPECT_EQ(ledger["accepted"].size(), 1u);
  EXPECT_EQ(ledger["scripts"][bitcoin::HexEncode(w.Script)]["spent"].size(), 3u);
  w.Update();
  // The fee is 19,300 + 29,600 = 48,900, which leaves 2,951,100.
  EXPECT_EQ(w.Spendable(), 3'000'000u - 19'300u - 2 * 14'800u);  // the swept coins came back, less the fee

  EXPECT_FALSE(Send(sweep->transactions.front()));
}

}  // namespace
}  // namespace wallet
