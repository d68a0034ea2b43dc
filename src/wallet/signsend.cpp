#include "wallet/signsend.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "bitcoin/sighash.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "util/http.h"
#include "wallet/address.h"
#include "wallet/sigops.h"

namespace wallet {
namespace {

using Amount = unsigned __int128;  // sums of 64-bit amounts cannot overflow it

// Sums over positions with point updates, and the position of the k-th
// element when it holds counts.
template <typename T>
class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : tree_(n + 1, T{}) {}
  void Add(std::size_t i, T delta) {
    for (++i; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  // Sum over [0, i).
  T Prefix(std::size_t i) const {
    T sum{};
    for (; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  T Range(std::size_t from, std::size_t to) const { return Prefix(to) - Prefix(from); }
  // The smallest i with Prefix(i + 1) >= k, for k >= 1 (counts only).
  std::size_t FindKth(T k) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] < k) {
        pos += step;
        k -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<T> tree_;
};

// Ids come from outside: mix every byte so that no pattern in them makes
// the table's chains long.
struct OutPointHash {
  std::size_t operator()(const bitcoin::OutPoint& o) const {
    std::uint64_t h = o.index;
    for (std::size_t i = 0; i < o.hash.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, o.hash.data() + i, sizeof word);
      h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h);
  }
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
};

std::string describe(const Utxo& u) {
  return "{" + u.TxID + " " + std::to_string(u.Vout) + " " + std::to_string(u.Amount) + "}";
}

// Every placeholder input serialises to the same length, so the size of a
// candidate transaction with m inputs is a formula, not a serialisation.
constexpr std::size_t kInputSize = 32 + 4 + 1 + kPlaceholderScriptSize + 4;  // 148

struct Candidate {
  const Utxo* utxo;
  bitcoin::OutPoint outpoint;
  std::size_t group;  // entries of the backend's list with the same outpoint
};

}  // namespace

util::Result<std::vector<bitcoin::Transaction>> BuildSweep(const std::vector<Utxo>& utxos, const std::string& address,
                                                           bitcoin::ByteView walletScript) {
  // Each transaction takes every output not yet spent by an earlier one and
  // gives the tail back when it is too large. Spent outputs only ever form a
  // prefix of the list (apart from repeated entries of one outpoint), so the
  // sums over what is left are kept in Fenwick trees rather than rebuilt.
  std::vector<Candidate> candidates;
  candidates.reserve(utxos.size());
  std::unordered_map<bitcoin::OutPoint, std::size_t, OutPointHash> groupOf;
  groupOf.reserve(utxos.size());
  std::vector<Amount> groupTotal;
  std::vector<std::vector<std::size_t>> groupMembers;
  for (const auto& u : utxos) {
    auto hash = bitcoin::FromDisplayHex(u.TxID);
    if (!hash) {
      logging::Warnf("Skipping unspent output with an invalid transaction id: %v", describe(u));
      continue;
    }
    bitcoin::OutPoint outpoint{*hash, u.Vout};
    auto [it, added] = groupOf.try_emplace(outpoint, groupTotal.size());
    if (added) {
      groupTotal.push_back(0);
      groupMembers.emplace_back();
    }
    groupTotal[it->second] += u.Amount;
    groupMembers[it->second].push_back(candidates.size());
    candidates.push_back(Candidate{&u, outpoint, it->second});
  }

  const std::size_t total = candidates.size();
  Fenwick<std::size_t> live(total);
  Fenwick<Amount> own(total);      // each entry's own amount
  Fenwick<Amount> removal(total);  // what removing the entry takes off the input sum
  for (std::size_t i = 0; i < total; ++i) {
    live.Add(i, 1);
    own.Add(i, candidates[i].utxo->Amount);
    removal.Add(i, groupTotal[candidates[i].group]);
  }
  std::vector<bool> spent(total, false);

  std::vector<bitcoin::Transaction> result;
  std::optional<bitcoin::Script> destination;
  std::size_t start = 0;  // everything before it is spent by the result
  for (;;) {
    // Each transaction passes over the whole list and names what earlier
    // ones took; only worth the walk when someone reads debug lines.
    if (!result.empty() && logging::LogLevel() >= 3) {
      for (std::size_t i = 0; i < total; ++i)
        if (spent[i]) logging::Debugf("UTXO Already Included: %v", describe(*candidates[i].utxo));
    }
    const std::size_t n = live.Range(start, total);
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
    logging::Debugf("Transaction raw serialize size is %d\n", sizeWith(n));
    logging::Debugf("Transaction serialize size stripped is %d\n", sizeWith(n));

    const Amount ownTotal = own.Range(start, total);
    const Amount removalTotal = removal.Range(start, total);
    // What removing every input after the m-th takes off the input sum.
    auto removedAfter = [&](std::size_t m) -> Amount {
      if (m == 0) return removalTotal;
      std::size_t pos = live.FindKth(live.Prefix(start) + m);
      return removalTotal - removal.Range(start, pos + 1);
    };

    std::size_t keep = n;
    bool removedSome = false;
    Amount removed = 0;
    if (sizeWith(n) > kMaxTransactionSize) {
      // Inputs come off the end one at a time until the transaction fits and
      // what was taken off is worth moving on. Both tests only get easier as
      // inputs go, so the stopping point is the largest count passing both.
      removedSome = true;
      std::size_t lo = 0, hi = n - 1;  // largest m that fits, searched in [0, n - 1]
      if (sizeWith(0) > kMaxTransactionSize) return util::Fail(kInsufficientFunds);
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo + 1) / 2;
        if (sizeWith(mid) <= kMaxTransactionSize) lo = mid;
        else hi = mid - 1;
      }
      std::size_t fits = lo;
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
      removed = removedAfter(keep);
    }

    bitcoin::Transaction tx;  // version 2, lock time 0
    tx.inputs.reserve(keep);
    std::vector<std::size_t> kept;
    kept.reserve(keep);
    std::size_t pos = start;
    for (; kept.size() < keep; ++pos) {
      if (spent[pos]) continue;
      kept.push_back(pos);
      bitcoin::TxIn in;
      in.prevout = candidates[pos].outpoint;
      in.scriptSig.assign(kPlaceholderScriptSize, 0);
      tx.inputs.push_back(std::move(in));
    }
    tx.outputs.push_back(bitcoin::TxOut{0, *destination});

    const std::size_t stripped = bitcoin::SerializedSize(tx, false);
    const std::size_t weight = 3 * stripped + bitcoin::SerializedSize(tx, true);
    logging::Debugf("Transaction weight is %d\n", weight);
    auto cost = GetSigOpCost(tx, walletScript, false, true, true);
    if (!cost) return util::Fail(kCouldNotCalculateFee);
    logging::Debugf("Transaction sigop cost is %d\n", *cost);
    const double charged =
        static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(weight), kVirtualBytesPerSigOp * *cost));
    const double vsize = (charged + 3) / 4;
    logging::Debugf("Transaction vSize is %.4f\n", vsize);
    const auto vsizeInt = static_cast<std::uint64_t>(vsize + 0.5);
    logging::Debugf("Transaction vSizeInt is %d\n", vsizeInt);
    const std::uint64_t fee = kFeePerVirtualByte * vsizeInt;
    logging::Debugf("Setting fee to %d\n", fee);
    for (auto& in : tx.inputs) in.scriptSig.clear();

    // Repeated entries of one outpoint take their whole group off when
    // removed, so the sum may even fall below the fee.
    const Amount inputSum = ownTotal - std::min(removed, ownTotal);
    if (inputSum < static_cast<Amount>(fee) + kMinOutputValue) return util::Fail(kInsufficientFunds);
    const Amount value = inputSum - fee;
    // No real balance comes near this; a backend that claims one is broken.
    if (value > static_cast<Amount>(std::numeric_limits<std::int64_t>::max())) return util::Fail(kBackendFailure);
    tx.outputs[0].value = static_cast<std::int64_t>(value);

    for (std::size_t i : kept) {
      for (std::size_t j : groupMembers[candidates[i].group]) {
        if (spent[j]) continue;
        spent[j] = true;
        live.Add(j, static_cast<std::size_t>(0) - 1);
        own.Add(j, Amount{0} - candidates[j].utxo->Amount);
        removal.Add(j, Amount{0} - groupTotal[candidates[j].group]);
      }
    }
    result.push_back(std::move(tx));
    if (!removedSome) return result;
    start = pos;
  }
}

util::Result<std::vector<bitcoin::Transaction>> PrepareSweep(const Wallet& wallet, const std::string& address) {
  auto utxos = wallet.Utxos();
  if (!utxos) return util::Fail(kBackendFailure);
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
