#include "wallet/signsend.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <cctype>

#include "util/coins.h"

#include "bitcoin/sighash.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "util/http.h"
#include "wallet/address.h"
#include "wallet/sigops.h"

namespace wallet {
namespace {

// Ids come from outside: mix every byte so that no pattern in them makes
// the table's runs long.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hashOf(const bitcoin::Uint256& hash, std::uint32_t index) {
  std::uint64_t h = index;
  for (std::size_t i = 0; i < hash.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, hash.data() + i, sizeof word);
    h = mix(h ^ word);
  }
  return h;
}

// Two valid ids name the same transaction when their digits agree but for case.
bool sameOutput(const Utxo& a, const Utxo& b) {
  if (a.Vout != b.Vout || a.TxID.size() != b.TxID.size()) return false;
  for (std::size_t i = 0; i < a.TxID.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a.TxID[i])) != std::tolower(static_cast<unsigned char>(b.TxID[i])))
      return false;
  }
  return true;
}

std::string describe(const Utxo& u) {
  return "{" + u.TxID + " " + std::to_string(u.Vout) + " " + std::to_string(u.Amount) + "}";
}

// Every placeholder input serialises to the same length, so the size of a
// candidate transaction with m inputs is a formula, not a serialisation.
constexpr std::size_t kInputSize = 32 + 4 + 1 + kPlaceholderScriptSize + 4;  // 148

// A sweep of many outputs has hundreds of transactions: the log names the
// details of the first few and sums up the rest, and names only the first few
// entries it leaves out, so a preparation adds a bounded amount to the log.
constexpr std::size_t kTransactionsLogged = 5;
constexpr std::size_t kEntriesLogged = 10;

// The backend's list as the sweep's inputs: one per outpoint (compared
// parsed, so an id in upper case is the same output as in lower case),
// entries with an unusable id left out. An outpoint listed with two amounts
// refuses the list: which one is true cannot be told, and the fee is what
// the inputs are worth less the output.
util::Result<std::vector<const Utxo*>> distinctOutputs(const std::vector<Utxo>& utxos) {
  std::vector<const Utxo*> candidates;
  candidates.reserve(utxos.size());
  // An open table of the outputs taken so far, by their place in the list:
  // a few bytes an output where a node-based set takes dozens.
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::size_t slots = 16;
  while (slots < 2 * utxos.size()) slots *= 2;
  std::vector<std::uint32_t> table(slots, kFree);
  std::size_t invalid = 0, repeated = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < utxos.size(); ++i) {
    const Utxo& u = utxos[i];
    auto hash = bitcoin::FromDisplayHex(u.TxID);
    if (!hash) {
      if (++invalid <= kEntriesLogged)
        logging::Warnf("Skipping unspent output with an invalid transaction id: %v", describe(u));
      continue;
    }
    std::size_t at = hashOf(*hash, u.Vout) & (slots - 1);
    while (table[at] != kFree && !sameOutput(utxos[table[at]], u)) at = (at + 1) & (slots - 1);
    if (table[at] != kFree) {
      const Utxo& first = utxos[table[at]];
      if (first.Amount != u.Amount) {
        logging::Errorf("The wallet backend lists one output with two amounts, %d and %d: %v", first.Amount, u.Amount,
                        describe(u));
        return util::Fail(kBackendInvalid);
      }
      if (++repeated <= kEntriesLogged)
        logging::Warnf("Skipping unspent output listed more than once: %v", describe(u));
      continue;
    }
    table[at] = static_cast<std::uint32_t>(i);
    auto sum = util::AddCoins(total, u.Amount);
    if (!sum) {
      logging::Errorf("The wallet backend lists outputs worth more than any wallet can hold (%d)", util::kMaxMoney);
      return util::Fail(kBackendInvalid);
    }
    total = *sum;
    candidates.push_back(&u);
  }
  if (invalid > kEntriesLogged) logging::Warnf("Skipped %d unspent outputs with an invalid transaction id", invalid);
  if (repeated > kEntriesLogged) logging::Warnf("Skipped %d repeated entries of unspent outputs", repeated);
  return candidates;
}

}  // namespace

util::Result<Sweep> BuildSweep(const std::vector<Utxo>& utxos, const std::string& address,
                               bitcoin::ByteView walletScript) {
  auto distinct = distinctOutputs(utxos);
  if (!distinct) return std::unexpected(distinct.error());
  Sweep sweep;
  // An output worth no more than the fee its input adds would only pay the
  // miners, and a few hundred of them, which anyone can send, would make
  // the last transaction unaffordable: they stay where they are.
  std::vector<const Utxo*> candidates;
  candidates.reserve(distinct->size());
  for (const Utxo* u : *distinct) {
    if (u->Amount > kDustLimit) {
      candidates.push_back(u);
      continue;
    }
    sweep.leftOut += u->Amount;
    sweep.leftOutCount++;
  }
  std::vector<const Utxo*>().swap(*distinct);
  if (sweep.leftOutCount > 0)
    logging::Infof("Leaving out %d unspent outputs worth %d in all: each is worth no more than the fee of spending it",
                   sweep.leftOutCount, sweep.leftOut);

  // Each transaction takes every output not yet spent by an earlier one and
  // gives the tail back when it is too large, so what is left is always a
  // suffix of the list: prefix sums give every total the removal needs. The
  // list is within the money range, so no sum overflows.
  const std::size_t total = candidates.size();
  std::vector<std::uint64_t> before(total + 1, 0);  // before[i]: sum of the first i amounts
  for (std::size_t i = 0; i < total; ++i) before[i + 1] = before[i] + candidates[i]->Amount;

  std::optional<bitcoin::Script> destination;
  // A wallet of nothing but such outputs has nothing to send, but the address
  // is still checked first, as for any wallet that holds something.
  if (total == 0 && sweep.leftOutCount > 0) {
    if (auto script = DestinationScript(address); !script) return std::unexpected(script.error());
  }
  std::size_t start = 0;  // everything before it is spent by the result or left out
  std::uint64_t unloggedFees = 0;
  std::size_t unloggedInputs = 0;
  for (;;) {
    const std::size_t number = sweep.transactions.size() + 1;
    const bool detailed = number <= kTransactionsLogged;
    if (detailed && start > 0)
      logging::Debugf("Transaction %d leaves out %d unspent outputs already included", number, start);
    const std::size_t n = total - start;
    if (n == 0) {
      logging::Warnf("Trying to sweep with zero UTXOs");
      return util::Fail(kInsufficientFunds);
    }
    if (!destination) {
      auto script = DestinationScript(address);
      if (!script) return std::unexpected(script.error());
      destination = std::move(*script);
    }

    const std::size_t fixed = 4 + 1 + 8 + bitcoin::CompactSizeLength(destination->size()) + destination->size() + 4;
    auto sizeWith = [&](std::size_t m) { return fixed + bitcoin::CompactSizeLength(m) + kInputSize * m; };
    if (detailed) {
      logging::Debugf("Transaction raw serialize size is %d\n", sizeWith(n));
      logging::Debugf("Transaction serialize size stripped is %d\n", sizeWith(n));
    }
    // What removing every input after the m-th takes off the input sum.
    auto removedAfter = [&](std::size_t m) { return before[total] - before[start + m]; };

    std::size_t keep = n;
    bool removedSome = false;
    if (sizeWith(n) > kMaxTransactionSize) {
      // Inputs come off the end one at a time until the transaction fits and
      // what was taken off is worth moving on. Both tests only get easier as
      // inputs go, so the stopping point is the largest count passing both.
      removedSome = true;
      if (sizeWith(0) > kMaxTransactionSize) return util::Fail(kInsufficientFunds);
      std::size_t lo = 0, hi = n - 1;  // largest m that fits, searched in [0, n - 1]
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo + 1) / 2;
        if (sizeWith(mid) <= kMaxTransactionSize) lo = mid;
        else hi = mid - 1;
      }
      const std::size_t fits = lo;
      // Even with every input removed too little would move on: the sweep
      // cannot be split.
      if (removedAfter(0) < kMinMovedOn) return util::Fail(kInsufficientFunds);
      lo = 0;
      hi = fits;
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo + 1) / 2;
        if (removedAfter(mid) >= kMinMovedOn) lo = mid;
        else hi = mid - 1;
      }
      keep = lo;
    }

    // The inputs' unlocking scripts stay empty: the placeholders that stand
    // for the signatures are counted by the size formula (they are zero bytes,
    // which count no signature operations), and a sweep of a million outputs
    // does not keep a hundred megabytes of them.
    bitcoin::Transaction tx;  // version 2, lock time 0
    tx.inputs.reserve(keep);
    for (std::size_t i = start; i < start + keep; ++i) {
      bitcoin::TxIn in;
      in.prevout = bitcoin::OutPoint{*bitcoin::FromDisplayHex(candidates[i]->TxID), candidates[i]->Vout};
      tx.inputs.push_back(std::move(in));
    }
    tx.outputs.push_back(bitcoin::TxOut{0, *destination});

    const std::size_t stripped = sizeWith(keep);
    const std::size_t weight = 3 * stripped + sizeWith(keep);
    auto cost = GetSigOpCost(tx, walletScript, false, true, true);
    if (!cost) return util::Fail(kCouldNotCalculateFee);
    const double charged =
        static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(weight), kVirtualBytesPerSigOp * *cost));
    const double vsize = (charged + 3) / 4;
    const auto vsizeInt = static_cast<std::uint64_t>(vsize + 0.5);
    const std::uint64_t fee = kFeePerVirtualByte * vsizeInt;
    if (detailed) {
      logging::Debugf("Transaction weight is %d\n", weight);
      logging::Debugf("Transaction sigop cost is %d\n", *cost);
      logging::Debugf("Transaction vSize is %.4f\n", vsize);
      logging::Debugf("Transaction vSizeInt is %d\n", vsizeInt);
      logging::Debugf("Setting fee to %d\n", fee);
    }

    const std::uint64_t inputSum = before[start + keep] - before[start];
    if (inputSum < fee + kMinOutputValue) {
      // Too little to pay its fee and the least output: these outputs wait
      // for a later sweep, when more has come in, and the rest goes now.
      logging::Infof("Leaving out %d unspent outputs worth %d: together they cannot pay the fee of %d and the "
                     "least output of %d",
                     keep, inputSum, fee, kMinOutputValue);
      sweep.leftOut += inputSum;
      sweep.leftOutCount += keep;
    } else {
      if (!detailed) {
        unloggedFees += fee;
        unloggedInputs += keep;
      }
      tx.outputs[0].value = static_cast<std::int64_t>(inputSum - fee);
      sweep.transactions.push_back(std::move(tx));
      sweep.fee += fee;
    }
    start += keep;
    if (!removedSome) break;
  }
  if (sweep.transactions.empty()) return util::Fail(kInsufficientFunds);
  if (sweep.transactions.size() > kTransactionsLogged) {
    logging::Debugf("Transactions %d to %d: %d inputs, fees %d in all", kTransactionsLogged + 1,
                    sweep.transactions.size(), unloggedInputs, unloggedFees);
  }
  return sweep;
}

util::Result<Sweep> PrepareSweep(const Wallet& wallet, const std::string& address) {
  auto utxos = wallet.Utxos();
  if (!utxos) return util::Fail(utxos.error().key);
  return BuildSweep(*utxos, address, wallet.Script);
}

util::Status SignMyInputs(const Wallet& wallet, bitcoin::Transaction& tx, const bitcoin::PrivateKey& key) {
  const bitcoin::Bytes pub = key.GetPublicKey().Serialized();
  std::vector<bitcoin::Script> scripts;
  scripts.reserve(tx.inputs.size());
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    bitcoin::Uint256 hash = bitcoin::LegacySignatureHash(tx, i, wallet.Script, bitcoin::SIGHASH_ALL);
    auto sig = key.Sign(hash);
    if (!sig) return std::unexpected(sig.error());
    sig->push_back(static_cast<std::uint8_t>(bitcoin::SIGHASH_ALL));
    bitcoin::Script script;
    bitcoin::AppendPush(script, *sig);
    bitcoin::AppendPush(script, pub);
    scripts.push_back(std::move(script));
  }
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) tx.inputs[i].scriptSig = std::move(scripts[i]);
  return util::Ok();
}

util::Status SignMyInputs(const Wallet& wallet, bitcoin::Transaction& tx, const std::string& password) {
  auto key = keyfile::LoadPrivateKey(password);
  if (!key) return std::unexpected(key.error());
  return SignMyInputs(wallet, tx, *key);
}

util::Result<std::string> Send(const bitcoin::Transaction& tx) {
  const std::string raw = bitcoin::HexEncode(bitcoin::Serialize(tx));
  auto url = BackendUrl("tx");
  if (!url) return std::unexpected(url.error());
  auto reply = util::PostJson(*url, nlohmann::json{{"rawtx", raw}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_null()) return std::string();
  if (!reply->is_object())
    return util::Fail("json: cannot decode " + DescribeJson(*reply) + " into a transaction reply");
  auto it = reply->find("txid");
  if (it == reply->end() || it->is_null()) return std::string();
  if (!it->is_string())
    return util::Fail("json: cannot decode " + DescribeJson(*it) + " into member \"txid\" of type string");
  return it->get<std::string>();
}

}  // namespace wallet
