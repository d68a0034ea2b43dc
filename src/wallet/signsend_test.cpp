/*
 * Checks the spending path from a list of unspent outputs to a relayed transaction. The sweep
 * tests compare exact fees, splits, log lines and errors, and run the builder against a slow
 * reference that serialises the transaction after each removal. The signing tests create a key
 * file in a temporary directory and verify each signed input. The relay tests post to a local HTTP
 * server, and the last test runs the whole path against a simulated backend. The active network,
 * the log settings, APPDATA and the loaded endpoints are process-wide, so the fixtures set what
 * they depend on before each test.
 */
#include "wallet/signsend.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "bitcoin/sighash.h"
#include "bitcoin/verify.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "util/endpoints.h"
#include "wallet/address.h"
#include "wallet/sigops.h"
#include "world.h"

namespace wallet {
namespace {

namespace fs = std::filesystem;
using bitcoin::Transaction;

const std::string kP2PKH = "VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzR";
const std::string kP2SH = "3GZt1ikXqwmz9z7AiG54wEUr9PdE8h5wmy";
const std::string kWitness = "tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56f3l22";
// The script that locks the outputs being swept. The builder uses it only to count signature
// operations, and as a pay-to-public-key-hash script it brings in no witness operations.
const std::vector<std::uint8_t> kWalletScript = *bitcoin::PayToPubKeyHash(std::vector<std::uint8_t>(20, 0x33));

// Gives a valid id of exactly 64 digits: the format pads with zeros, and the buffer has one byte
// more for the terminator. Adding 1 keeps txid(0) from being all zeros.
std::string txid(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n + 1);
  return buf;
}

// Places three outputs on each transaction id, so every outpoint in the list is distinct while ids
// still repeat. Entry 7, for example, gets txid(2) and output index 1.
std::vector<Utxo> utxosOf(const std::vector<std::uint64_t>& amounts) {
  std::vector<Utxo> out;
  for (std::size_t i = 0; i < amounts.size(); ++i)
    out.push_back(Utxo{txid(static_cast<unsigned>(i / 3)), static_cast<std::uint32_t>(i % 3), amounts[i]});
  return out;
}

// Looks each input up by id text and index. An input that matches no entry adds nothing, and an
// outpoint listed twice would be counted twice, so the list passed in should hold each outpoint
// once.
std::int64_t inputTotal(const std::vector<Utxo>& utxos, const Transaction& tx) {
  std::int64_t sum = 0;
  for (const auto& in : tx.inputs)
    for (const auto& u : utxos)
      if (bitcoin::ToDisplayHex(in.prevout.hash) == u.TxID && in.prevout.index == u.Vout)
        sum += static_cast<std::int64_t>(u.Amount);
  return sum;
}

// The sweep as the rule states it, re-serialising after every step: the
// reference the fast builder must match exactly. Outputs worth no more than
// the fee of their input are never taken, and a transaction that cannot pay
// its fee and the least output is left out with its outputs.
util::Result<std::vector<Transaction>> referenceSweep(const std::vector<Utxo>& utxos, const std::string& address) {
  std::vector<Transaction> result;
  std::vector<Transaction> leftOut;
  for (;;) {
    Transaction tx;
    std::vector<std::uint64_t> amounts;  // of tx's inputs
    // Signed and wider than the amounts, so that subtracting the fee further down can go below
    // zero and still compare correctly with the least output.
    __int128 sum = 0;
    // Each round scans the whole list again from the start. That keeps the backend's order and
    // picks up whatever earlier rounds gave back.
    for (const auto& u : utxos) {
      auto hash = bitcoin::FromDisplayHex(u.TxID);
      if (!hash) continue;
      // An outpoint is spent once: by an earlier transaction, or by an
      // earlier entry of the list.
      bool spent = u.Amount <= 14800;
      // Outputs of a transaction that was left out count as taken too. Without them the next round
      // would collect the same inputs again and the loop would not end.
      for (const auto* list : {&result, &leftOut})
        for (const auto& t : *list)
          for (const auto& in : t.inputs) spent = spent || (in.prevout.hash == *hash && in.prevout.index == u.Vout);
      for (const auto& in : tx.inputs) spent = spent || (in.prevout.hash == *hash && in.prevout.index == u.Vout);
      if (spent) continue;
      bitcoin::TxIn in;
      in.prevout = {*hash, u.Vout};
      tx.inputs.push_back(in);
      amounts.push_back(u.Amount);
      sum += u.Amount;
    }
    if (tx.inputs.empty()) {
      if (!result.empty()) return result;
      // Nothing but outputs too small to spend: the address is still checked.
      bool dust = leftOut.empty() && std::any_of(utxos.begin(), utxos.end(), [](const Utxo& u) {
        return bitcoin::FromDisplayHex(u.TxID) && u.Amount <= 14800;
      });
      // The address is checked here only when at least one entry with a valid id was too small to
      // spend. An empty list, or one with nothing but unusable ids, gives insufficient_funds
      // whatever the address is.
      if (dust && !DestinationScript(address)) return util::Fail("invalid_address");
      return util::Fail("insufficient_funds");
    }
    // The address is decoded only once there is an input to spend, which fixes which of the two
    // errors wins when both apply.
    auto script = DestinationScript(address);
    if (!script) return std::unexpected(script.error());
    if (!script) return std::unexpected(script.error());
    tx.outputs.push_back({0, *script});
    // Zero bytes stand in for the signature and key pushes so that the serialised size is that of
    // the signed transaction. They must stay until the size has been measured for the fee.
    for (auto& in : tx.inputs) in.scriptSig.assign(107, 0);
    bool removedAny = false;
    if (bitcoin::Serialize(tx).size() > 45000) {
      removedAny = true;
      __int128 removed = 0;
      // Once a transaction is too large, both conditions must be met before removal stops. With
      // P2PKH as destination 304 inputs take 45,038 bytes and 303 take 44,890, but if the inputs
      // removed so far are worth under 100,000, more must go even though the size already fits.
      while (bitcoin::Serialize(tx).size() > 45000 || removed < 100000) {
        if (tx.inputs.empty()) return util::Fail("insufficient_funds");
        tx.inputs.pop_back();
        sum -= amounts.back();
        removed += amounts.back();
        amounts.pop_back();
      }
    }
    std::size_t size = bitcoin::Serialize(tx).size();
    // No witness data, and the sigop cost (4 at most) never outweighs the size.
    double vsize = (4.0 * size + 3) / 4;
    // For 192 bytes the virtual size is 192.75, adding 0.5 gives 193.25, and the cast cuts it to
    // 193, so the fee is 19,300. For a whole number of bytes the result is always the size plus
    // one.
    std::uint64_t fee = 100 * static_cast<std::uint64_t>(vsize + 0.5);
    // The builder returns its transactions with empty unlocking scripts, so the placeholders go
    // before the two results are compared byte by byte.
    for (auto& in : tx.inputs) in.scriptSig.clear();
    if (sum - static_cast<__int128>(fee) < 50000) {
      leftOut.push_back(tx);
    } else {
      tx.outputs[0].value = static_cast<std::int64_t>(sum - fee);
      result.push_back(tx);
    }
    // No input was given back, so this round took everything that remained. If it could not pay
    // its way, the transactions built earlier still stand, and the sweep fails only when there are
    // none.
    if (!removedAny) {
      if (result.empty()) return util::Fail("insufficient_funds");
      return result;
    }
  }
}

class SweepTest : public ::testing::Test {
 protected:
  // The network is global state and one test below switches to testnet, so each test starts by
  // selecting the main network again.
  void SetUp() override { networks::SetNetwork(false); }
};

TEST_F(SweepTest, FeesOfOneInputByDestination) {
  struct Case {
    std::string address;
    std::int64_t fee;
  };
  // The destination scripts are 25, 23 and 22 bytes long, which makes the one-input transactions
  // 192, 190 and 189 bytes. Each is charged its size plus one at 100 per byte.
  for (const auto& c : {Case{kP2PKH, 19300}, Case{kP2SH, 19100}, Case{kWitness, 19000}}) {
    auto utxos = utxosOf({1000000});
    auto sweep = BuildSweep(utxos, c.address, kWalletScript);
    ASSERT_TRUE(sweep) << sweep.error().text;
    ASSERT_EQ(sweep->transactions.size(), 1u);
    EXPECT_EQ(1000000 - sweep->transactions[0].outputs[0].value, c.fee) << c.address;
  }
}

TEST_F(SweepTest, SmallestAcceptedOutput) {
  // The fee is 19,300, so 69,300 leaves exactly the least output of 50,000. One unit less, tried
  // below, leaves 49,999 and the only transaction is dropped.
  auto ok = BuildSweep(utxosOf({69300}), kP2PKH, kWalletScript);
  ASSERT_TRUE(ok);
  const Transaction& tx = ok->transactions[0];
  EXPECT_EQ(tx.version, 2);
  EXPECT_EQ(tx.lockTime, 0u);
  ASSERT_EQ(tx.outputs.size(), 1u);
  EXPECT_EQ(tx.outputs[0].value, 50000);
  EXPECT_EQ(bitcoin::HexEncode(tx.outputs[0].scriptPubKey), "76a91452f22665a60c12d289185d950ee8813609166f6b88ac");
  ASSERT_EQ(tx.inputs.size(), 1u);
  EXPECT_EQ(tx.inputs[0].sequence, 0xFFFFFFFFu);
  EXPECT_TRUE(tx.inputs[0].scriptSig.empty());
  // Comparing in display form also checks the byte order: the hash is held reversed from the way
  // an id is written.
  EXPECT_EQ(bitcoin::ToDisplayHex(tx.inputs[0].prevout.hash), txid(0));

  auto refused = BuildSweep(utxosOf({69299}), kP2PKH, kWalletScript);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "insufficient_funds");
}

TEST_F(SweepTest, LargeSweepSplitsAtTheSizeLimit) {
  auto utxos = utxosOf(std::vector<std::uint64_t>(400, 1000000));
  auto sweep = BuildSweep(utxos, kP2PKH, kWalletScript);
  ASSERT_TRUE(sweep) << sweep.error().text;
  ASSERT_EQ(sweep->transactions.size(), 2u);
  EXPECT_EQ(sweep->transactions[0].inputs.size(), 303u);
  EXPECT_EQ(sweep->transactions[1].inputs.size(), 97u);
  // 303 inputs: 44,890 bytes, fee 100 x 44,891.
  EXPECT_EQ(sweep->transactions[0].outputs[0].value, 303000000 - 4489100);
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (const auto& tx : sweep->transactions) {
    EXPECT_EQ(tx.outputs.size(), 1u);
    // The unlocking scripts are still empty here, so the 107 bytes that signing may add to each
    // input are counted on top before comparing with the limit.
    EXPECT_LE(bitcoin::SerializedSize(tx) + tx.inputs.size() * 107, 45000u);
    for (const auto& in : tx.inputs) {
      EXPECT_EQ(in.sequence, 0xFFFFFFFFu);
      EXPECT_TRUE(seen.insert({bitcoin::ToDisplayHex(in.prevout.hash), in.prevout.index}).second);
    }
  }
  EXPECT_EQ(seen.size(), 400u);
  // The second transaction begins with the very entry where the first stopped, so the list is cut
  // in two without reordering.
  EXPECT_EQ(bitcoin::ToDisplayHex(sweep->transactions[1].inputs[0].prevout.hash), utxos[303].TxID);
  EXPECT_EQ(sweep->transactions[1].inputs[0].prevout.index, utxos[303].Vout);
}

// The debug lines a sweep of `utxos` writes.
std::vector<std::string> sweepLog(const std::vector<Utxo>& utxos, util::Result<Sweep>& sweep) {
  // The process id in the name keeps test processes running at the same time from writing to each
  // other's log.
  fs::path logPath = fs::temp_directory_path() / ("sweep_log_" + std::to_string(::getpid()));
  // The level must be raised before the sweep and the file closed before it is read back. The
  // level then goes to 0, so later tests do not log at this detail.
  logging::SetLogLevel(3);
  logging::SetLogFile(::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600));
  sweep = BuildSweep(utxos, kP2PKH, kWalletScript);
  logging::CloseLogFile();
  logging::SetLogLevel(0);
  std::ifstream in(logPath);
  std::vector<std::string> lines;
  // Several of the builder's messages end in a newline of their own, so blank lines may appear
  // between entries and are dropped here.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  fs::remove(logPath);
  return lines;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Later transactions say how many outputs earlier ones took, not which: the
// log of a preparation stays small however many outputs there are.
TEST_F(SweepTest, LogStaysBoundedAsTheSweepGrows) {
  // Starts as an error, so the check after the call passes only if the sweep itself succeeded.
  util::Result<Sweep> sweep = util::Fail("");
  auto lines = sweepLog(utxosOf(std::vector<std::uint64_t>(400, 1000000)), sweep);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->transactions.size(), 2u);
  EXPECT_EQ(countContaining(lines, "UTXO Already Included"), 0u);
  EXPECT_EQ(countContaining(lines, "Transaction 2 leaves out 303 unspent outputs already included"), 1u);
  // The size is logged before any input is removed: 43 fixed bytes, 3 for the input count and 148
  // for each of 400 inputs give 59,246. The second transaction has 97 inputs and a one-byte count,
  // 14,400 in all.
  EXPECT_EQ(countContaining(lines, "Transaction raw serialize size is 59246"), 1u);
  EXPECT_EQ(countContaining(lines, "Transaction raw serialize size is 14400"), 1u);
  EXPECT_EQ(countContaining(lines, "Setting fee to"), 2u);

  auto many = sweepLog(utxosOf(std::vector<std::uint64_t>(20000, 1000000)), sweep);
  ASSERT_TRUE(sweep);
  const std::size_t count = sweep->transactions.size();
  // 66 transactions of 303 inputs take 19,998 outputs, and the remaining two go into the 67th.
  ASSERT_EQ(count, 67u);
  std::size_t bytes = 0;
  for (const auto& l : many) bytes += l.size() + 1;
  // Five transactions in detail, one line for the other 62.
  EXPECT_EQ(countContaining(many, "Setting fee to"), 5u);
  // The first transaction has no predecessor, so only numbers 2 to 5 write this line.
  EXPECT_EQ(countContaining(many, "leaves out"), 4u);
  EXPECT_EQ(countContaining(many, "Transactions 6 to 67: "), 1u);
  EXPECT_LT(bytes, 4000u);
}

// A backend that names an output twice, or once in upper and once in lower
// case, must not get one transaction spending it twice: such a transaction
// is never accepted, and the amount shown would be almost twice the balance.
TEST_F(SweepTest, EachOutpointIsSpentOnce) {
  const std::string id(64, 'c');
  std::vector<Utxo> utxos = {Utxo{id, 1, 1000000}, Utxo{id, 2, 2000000}};
  // The repeats carry the same amount as the first entry. With a different amount the builder
  // would refuse the whole list instead of skipping them.
  std::vector<Utxo> listed = {utxos[0], utxos[0], utxos[1], Utxo{std::string(64, 'C'), 1, 1000000}};
  util::Result<Sweep> sweep = util::Fail("");
  auto lines = sweepLog(listed, sweep);
  ASSERT_TRUE(sweep) << sweep.error().text;
  ASSERT_EQ(sweep->transactions.size(), 1u);
  const Transaction& tx = sweep->transactions[0];
  ASSERT_EQ(tx.inputs.size(), 2u);
  EXPECT_EQ(bitcoin::ToDisplayHex(tx.inputs[0].prevout.hash), utxos[0].TxID);
  EXPECT_EQ(bitcoin::ToDisplayHex(tx.inputs[1].prevout.hash), utxos[1].TxID);
  EXPECT_EQ(tx.inputs[1].prevout.index, utxos[1].Vout);
  // Two inputs: 340 bytes, fee 100 x 341.
  EXPECT_EQ(tx.outputs[0].value, 3000000 - 34100);
  EXPECT_EQ(sweep->fee, 34100u);
  EXPECT_EQ(countContaining(lines, "Skipping unspent output listed more than once"), 2u);

  // A flood of repeats is named only in part.
  std::vector<Utxo> flood(5000, utxos[0]);
  auto floodLines = sweepLog(flood, sweep);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->transactions[0].inputs.size(), 1u);
  // The first 10 of the 4,999 repeats are named one by one, and a single line then gives the
  // total.
  EXPECT_EQ(countContaining(floodLines, "Skipping unspent output listed more than once"), 10u);
  EXPECT_EQ(countContaining(floodLines, "Skipped 4999 repeated entries of unspent outputs"), 1u);
}

TEST_F(SweepTest, RemovesUntilEnoughMovesOn) {
  // The two small outputs at the end fit once removed but move only 60,000
  // on; one more input goes with them.
  std::vector<std::uint64_t> amounts(303, 1000000);
  amounts.push_back(30000);
  amounts.push_back(30000);
  auto utxos = utxosOf(amounts);
  auto sweep = BuildSweep(utxos, kP2PKH, kWalletScript);
  ASSERT_TRUE(sweep) << sweep.error().text;
  ASSERT_EQ(sweep->transactions.size(), 2u);
  // All 305 inputs take 45,186 bytes. Dropping two fits the limit but moves on 60,000, below the
  // required 100,000, so one output of 1,000,000 follows and 302 remain.
  EXPECT_EQ(sweep->transactions[0].inputs.size(), 302u);
  EXPECT_EQ(sweep->transactions[1].inputs.size(), 3u);
  EXPECT_EQ(inputTotal(utxos, sweep->transactions[1]), 1060000);
}

TEST_F(SweepTest, UnsplittableSweepFails) {
  // Each amount of 200 is under the 14,800 that spending it costs, so all 400 are left out before
  // any transaction is sized, and the error comes from having nothing to send.
  auto sweep = BuildSweep(utxosOf(std::vector<std::uint64_t>(400, 200)), kP2PKH, kWalletScript);
  ASSERT_FALSE(sweep);
  EXPECT_EQ(sweep.error().text, "insufficient_funds");
}

TEST_F(SweepTest, OrderOfChecks) {
  struct Case {
    std::vector<Utxo> utxos;
    std::string address;
    std::string error;
  };
  // One id that is not hexadecimal, one of 62 digits and one of 66. Their large amounts show that
  // the id alone excludes them.
  std::vector<Utxo> badIds = {Utxo{"xyz", 0, 5000000}, Utxo{txid(1).substr(2), 0, 5000000},
                              Utxo{txid(1) + "00", 0, 5000000}};
  const Case cases[] = {
      {{}, "not an address", "insufficient_funds"},
      {badIds, "not an address", "insufficient_funds"},
      {utxosOf({5000000}), "not an address", "invalid_address"},
      {utxosOf({5000000}), "X8WMyPPDunaSxdemkTdCsErSGgAsafYX6r", "invalid_address"},
      {utxosOf({10}), "not an address", "invalid_address"},
      {utxosOf({10}), kP2PKH, "insufficient_funds"},
  };
  // With no usable entry the address is not looked at, so a bad one still gives
  // insufficient_funds. As soon as one entry has a valid id, even one too small to spend, the bad
  // address is reported first.
  for (const auto& c : cases) {
    auto sweep = BuildSweep(c.utxos, c.address, kWalletScript);
    ASSERT_FALSE(sweep) << c.address;
    EXPECT_EQ(sweep.error().text, c.error) << c.address;
  }
  // Outputs with unusable ids are left out; the others are swept.
  auto mixed = badIds;
  mixed.push_back(utxosOf({1000000})[0]);
  auto sweep = BuildSweep(mixed, kP2PKH, kWalletScript);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->transactions[0].inputs.size(), 1u);
  EXPECT_EQ(sweep->transactions[0].outputs[0].value, 1000000 - 19300);
}

TEST_F(SweepTest, BackendFailureComesFirst) {
  networks::SetNetwork(true);  // no wallet backend on testnet
  Wallet w("addr", kWalletScript, nullptr);
  // The list is fetched before the address is checked, so a good and a bad address fail with the
  // same backend error.
  for (const std::string& address : std::vector<std::string>{"not an address", kP2PKH}) {
    auto sweep = PrepareSweep(w, address);
    ASSERT_FALSE(sweep);
    EXPECT_EQ(sweep.error().text, "backend_failure");
  }
}

TEST_F(SweepTest, MatchesTheStepByStepRule) {
  // The fixed seed produces the same lists on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(7);
  std::vector<std::vector<Utxo>> lists;
  // The counts lie around the points where a sweep splits: 303 inputs are the most that fit in one
  // transaction, and 606 fill two.
  for (std::size_t count : {1u, 2u, 302u, 303u, 304u, 305u, 606u, 700u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<std::uint64_t> amounts;
      for (std::size_t i = 0; i < count; ++i) {
        if (kind == 0) amounts.push_back(1000000);
        if (kind == 1) amounts.push_back(rng() % 60000);  // dust: often unsplittable or short
        if (kind == 2) amounts.push_back(rng() % 3 == 0 ? 150000 : rng() % 2000);
      }
      lists.push_back(utxosOf(amounts));
    }
  }
  // Repeated entries of one outpoint, and an entry with an unusable id.
  auto repeated = utxosOf(std::vector<std::uint64_t>(650, 400000));
  // Whole entries are copied, amount included, so they count as repeats and not as a
  // contradiction. With the unusable id this leaves 647 outputs, enough for three transactions.
  repeated[500] = repeated[2];
  repeated[640] = repeated[320];
  repeated[100].TxID = "not hex";
  lists.push_back(repeated);

  for (const auto& address : {kP2PKH, kWitness}) {
    for (const auto& utxos : lists) {
      auto fast = BuildSweep(utxos, address, kWalletScript);
      auto slow = referenceSweep(utxos, address);
      // Both builders must agree on whether the sweep succeeds before either result is used; a
      // failure must also carry the same error text.
      ASSERT_EQ(fast.has_value(), slow.has_value()) << utxos.size() << (fast ? "" : fast.error().text);
      if (!fast) {
        EXPECT_EQ(fast.error().text, slow.error().text);
        continue;
      }
      ASSERT_EQ(fast->transactions.size(), slow->size());
      for (std::size_t i = 0; i < fast->transactions.size(); ++i) EXPECT_EQ(bitcoin::Serialize(fast->transactions[i]), bitcoin::Serialize((*slow)[i]));
    }
  }
}

TEST(SigOps, CountsAndCosts) {
  Transaction tx;
  tx.inputs.resize(2);
  tx.inputs[0].scriptSig.assign(107, 0);
  tx.outputs.push_back({1, *bitcoin::PayToPubKeyHash(std::vector<std::uint8_t>(20, 1))});
  tx.outputs.push_back({1, {bitcoin::OP_CHECKMULTISIG}});
  // The key-hash output counts 1 and the bare multisig opcode counts 20, while the zero bytes in
  // the input count nothing. Each of these 21 operations costs 4, hence the 84 below.
  EXPECT_EQ(CountSigOps(tx), 21u);
  EXPECT_EQ(*CountP2SHSigOps(tx, false), 0u);
  EXPECT_EQ(*GetSigOpCost(tx, kWalletScript, false, true, true), 84);

  // Witness operations against the spent script.
  auto v0key = *bitcoin::WitnessProgramScript(0, std::vector<std::uint8_t>(20, 2));
  // Each of the two inputs spends a version-0 key hash, which adds one witness operation at a cost
  // of 1. Clearing the last flag or setting the first one drops these two again.
  EXPECT_EQ(*GetSigOpCost(tx, v0key, false, true, true), 84 + 2);
  EXPECT_EQ(*GetSigOpCost(tx, v0key, false, true, false), 84);
  EXPECT_EQ(*GetSigOpCost(tx, v0key, true, true, true), 84);
  auto v0script = *bitcoin::WitnessProgramScript(0, std::vector<std::uint8_t>(32, 3));
  Transaction wit = tx;
  wit.inputs[0].witness = {{1}, {bitcoin::OP_CHECKSIG, bitcoin::OP_CHECKSIGVERIFY}};
  // The last witness item is the script, and its two opcodes give the 2. The second input has no
  // witness and adds nothing.
  EXPECT_EQ(*GetSigOpCost(wit, v0script, false, true, true), 84 + 2);
  // Pay-to-script-hash wrapping a version-0 key hash.
  Transaction wrapped = tx;
  // A wrapped witness program is recognised by an unlocking script that is a single push of the
  // program, so the placeholder bytes must be cleared first.
  for (auto& in : wrapped.inputs) {
    in.scriptSig.clear();
    bitcoin::AppendPush(in.scriptSig, v0key);
  }
  auto p2sh = *bitcoin::PayToScriptHash(std::vector<std::uint8_t>(20, 4));
  EXPECT_EQ(*GetSigOpCost(wrapped, p2sh, false, true, true), 84 + 2);
}

class SigningTest : public ::testing::Test {
 protected:
  // APPDATA is redirected before the key file is created, and the wallet is built last because its
  // address and script are read from the keyfile module.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("signsend_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tessle-hrm");
    ::setenv("APPDATA", root_.c_str(), 1);
    networks::SetNetwork(false);
    ASSERT_TRUE(keyfile::CreateKeyFile("pw"));
    wallet_ = std::make_unique<Wallet>(keyfile::GetAddress(), *keyfile::GetScript(), nullptr);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::unique_ptr<Wallet> wallet_;
};

TEST_F(SigningTest, EveryInputVerifiesAgainstTheWalletScript) {
  // At 303 inputs the transaction is full, so 310 outputs give one of 303 and one of 7. The
  // signatures are thus checked on both sides of a one-byte input count.
  auto sweep = BuildSweep(utxosOf(std::vector<std::uint64_t>(310, 500000)), kWitness, wallet_->Script);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->transactions.size(), 2u);
  auto key = keyfile::LoadPrivateKey("pw");
  ASSERT_TRUE(key);
  const auto pub = key->GetPublicKey().Serialized();
  for (auto& tx : sweep->transactions) {
    ASSERT_TRUE(SignMyInputs(*wallet_, tx, *key));
    // Verification runs on the transaction as parsed back from its bytes, so it covers what would
    // be relayed and not just the object in memory.
    auto parsed = bitcoin::ParseTransaction(bitcoin::Serialize(tx));
    ASSERT_TRUE(parsed);
    for (std::size_t i = 0; i < parsed->inputs.size(); ++i) {
      EXPECT_TRUE(bitcoin::VerifyPayToPubKeyHashInput(*parsed, i, wallet_->Script)) << i;
      // A push of signature and hash type, then a push of the 33-byte key.
      const auto& s = parsed->inputs[i].scriptSig;
      std::size_t pos = 0;
      auto sig = bitcoin::NextOp(s, pos);
      auto keyPush = bitcoin::NextOp(s, pos);
      ASSERT_TRUE(sig && keyPush);
      // Each read advances the position, so reaching the end proves that the script holds nothing
      // beyond the two pushes.
      EXPECT_EQ(pos, s.size());
      EXPECT_EQ(sig->data.back(), 0x01);
      // The last byte is the hash type and not part of the DER encoding, so it is cut off before
      // the check.
      EXPECT_TRUE(bitcoin::IsLowSDerSignature(sig->data.first(sig->data.size() - 1)));
      EXPECT_EQ(std::vector<std::uint8_t>(keyPush->data.begin(), keyPush->data.end()), pub);
    }
  }
  // Signing is deterministic: the password form gives the same bytes.
  Transaction again = sweep->transactions[1];
  // The copy already carries the signatures made with the unlocked key. Clearing them makes the
  // comparison depend on what the password form writes.
  for (auto& in : again.inputs) in.scriptSig.clear();
  ASSERT_TRUE(SignMyInputs(*wallet_, again, "pw"));
  EXPECT_EQ(bitcoin::Serialize(again), bitcoin::Serialize(sweep->transactions[1]));
}

TEST_F(SigningTest, WrongPasswordChangesNothing) {
  auto sweep = BuildSweep(utxosOf({1000000, 2000000}), kP2PKH, wallet_->Script);
  ASSERT_TRUE(sweep);
  Transaction tx = sweep->transactions[0];
  // The password differs only in case. Loading the key fails before any input is touched, so the
  // transaction must still serialise to the same bytes.
  auto status = SignMyInputs(*wallet_, tx, "PW");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Decryption failed for " + keyfile::keyFile() + " ");
  EXPECT_EQ(bitcoin::Serialize(tx), bitcoin::Serialize(sweep->transactions[0]));
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("send_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tessle-hrm");
    ::setenv("APPDATA", root_.c_str(), 1);
    // The handler runs on a server thread and shares reply_, body_ and contentType_ with the test
    // without a lock. Tests must set reply_ before calling Send and read the other two after it
    // returns.
    server_.Post("/backend/tx", [this](const httplib::Request& req, httplib::Response& res) {
      body_ = req.body;
      contentType_ = req.get_header_value("Content-Type");
      res.set_content(reply_, "application/json");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    // Binding comes before the thread starts, so the port is known here. The backend address is
    // published only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pointBackendAt("http://127.0.0.1:" + std::to_string(port_) + "/backend/");
  }
  void TearDown() override {
    server_.stop();
    // The thread has to be joined after the stop and before the fixture is destroyed, since
    // destroying a joinable std::thread ends the process.
    thread_.join();
    fs::remove_all(root_);
    util::ReloadEndpointsForTest();
  }
  void pointBackendAt(const std::string& url) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the endpoints are reloaded on the next line.
    std::ofstream(root_ / "tessle-hrm" / "endpoints.json") << nlohmann::json{{"wallet_backend", url}}.dump();
    util::ReloadEndpointsForTest();
    networks::SetNetwork(false);
  }

  fs::path root_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string reply_ = R"({"txid": "abc123"})";
  std::string body_, contentType_;
};

// The two-byte unlocking script is not a real signature. Sending only serialises the transaction,
// so this is enough to compare the posted bytes.
Transaction signedSample() {
  Transaction tx;
  bitcoin::TxIn in;
  in.prevout.hash.fill(0xab);
  in.scriptSig = {0x01, 0x02};
  tx.inputs.push_back(in);
  tx.outputs.push_back({50000, *bitcoin::PayToPubKeyHash(std::vector<std::uint8_t>(20, 0xcd))});
  return tx;
}

TEST_F(SendTest, PostsTheRawTransactionAndReturnsItsId) {
  Transaction tx = signedSample();
  auto id = Send(tx);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(*id, "abc123");
  const std::string hex = bitcoin::HexEncode(bitcoin::Serialize(tx));
  // The posted body ends with a newline after the JSON text, and the comparison is on exact bytes.
  const std::string expected = nlohmann::json{{"rawtx", hex}}.dump() + "\n";
  EXPECT_EQ(body_, expected);
  EXPECT_EQ(contentType_, "application/json");
  // Version 2 in little-endian order, followed directly by an input count of 1: the serialisation
  // has no witness marker.
  EXPECT_EQ(hex.substr(0, 10), "0200000001");
}

TEST_F(SendTest, Replies) {
  struct Case {
    std::string reply;
    bool ok;
    std::string id;
  };
  // A million nested arrays would exhaust the stack of code that recurses once per level. Such a
  // reply must come back as an ordinary error, both at the top level and inside the txid member.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // An object without a txid counts as success with an empty id, even if it has an error member,
  // so callers cannot read an empty id as acceptance.
  for (const auto& c : {Case{"{}", true, ""}, Case{R"({"error": "rejected"})", true, ""},
                        Case{R"({"txid": 5})", false, ""}, Case{"not json", false, ""}, Case{deep, false, ""},
                        Case{R"({"txid": )" + deep + "}", false, ""}}) {
    reply_ = c.reply;
    auto id = Send(signedSample());
    EXPECT_EQ(id.has_value(), c.ok) << c.reply.substr(0, 20);
    if (id) {
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST_F(SendTest, UnreachableBackendFails) {
  pointBackendAt("http://127.0.0.1:1/backend/");
  EXPECT_FALSE(Send(signedSample()));
  // Testnet has no wallet backend, so this second call fails while looking up the URL instead of
  // on the connection.
  networks::SetNetwork(true);
  EXPECT_FALSE(Send(signedSample()));
}

// The whole path against the simulated backend, which checks every
// signature: prepare from its list, unlock the key once, sign, relay.
TEST(SweepEndToEnd, EverySweepTransactionIsAcceptedByTheBackend) {
  fs::path root = fs::temp_directory_path() / ("sweep_world_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "tessle-hrm");
  ::setenv("APPDATA", root.c_str(), 1);
  world::World w;
  // The server must be started before its address is written to the endpoints file, and the file
  // must be there before the reload.
  w.Start();
  w.WriteEndpointsFile((root / "tessle-hrm").string());
  util::ReloadEndpointsForTest();
  networks::SetNetwork(false);
  ASSERT_TRUE(keyfile::CreateKeyFile("pw"));
  Wallet wallet(keyfile::GetAddress(), *keyfile::GetScript(), nullptr);

  httplib::Client control(w.Host(), w.Port());
  // 320 outputs of 250,000 split into 303 and 17 inputs. The fees are 4,488,900 and 255,900, so
  // 75,255,200 of the 80,000,000 should arrive.
  nlohmann::json seed = {{"script", bitcoin::HexEncode(wallet.Script)}, {"count", 320}, {"amount", 250000}};
  auto seeded = control.Post("/control/wallet_backend/seed", seed.dump(), "application/json");
  ASSERT_TRUE(seeded && seeded->status == 200);

  auto sweep = PrepareSweep(wallet, kP2SH);
  ASSERT_TRUE(sweep) << sweep.error().text;
  ASSERT_EQ(sweep->transactions.size(), 2u);
  auto key = keyfile::LoadPrivateKey("pw");
  ASSERT_TRUE(key);
  std::int64_t sent = 0;
  for (auto& tx : sweep->transactions) {
    ASSERT_TRUE(SignMyInputs(wallet, tx, *key));
    auto id = Send(tx);
    ASSERT_TRUE(id) << id.error().text;
    // The unlocking scripts are part of a legacy transaction's id, so the id can only be computed
    // after signing.
    EXPECT_EQ(*id, bitcoin::ToDisplayHex(bitcoin::TxId(tx)));
    sent += tx.outputs[0].value;
  }
  auto ledger = nlohmann::json::parse(control.Get("/control/wallet_backend/ledger")->body);
  EXPECT_TRUE(ledger["scripts"][bitcoin::HexEncode(wallet.Script)]["unspent"].empty());
  EXPECT_EQ(ledger["accepted"].size(), 2u);
  auto destination = bitcoin::HexEncode(*DestinationScript(kP2SH));
  std::int64_t received = 0;
  for (const auto& o : ledger["scripts"][destination]["unspent"]) received += o["satoshis"].get<std::int64_t>();
  // The ledger's total for the destination must equal the sum of the outputs sent, which shows
  // that both transactions were credited in full.
  EXPECT_EQ(received, sent);
  // Nothing is left to sweep.
  auto again = PrepareSweep(wallet, kP2SH);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "insufficient_funds");

  w.Stop();
  util::ReloadEndpointsForTest();
  fs::remove_all(root);
}

}  // namespace
}  // namespace wallet
