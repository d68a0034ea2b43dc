/*
 * Counts a transaction's signature operations and weighs them into one cost. GetSigOpCost scales
 * the legacy count by 4, then adds witness operations unscaled, input by input, judging them by
 * the same spent script. Nothing is kept between calls.
 */
#include "wallet/sigops.h"

namespace wallet {
namespace {

constexpr std::int64_t kWitnessScaleFactor = 4;

unsigned witnessSigOps(const bitcoin::WitnessProgram& program, const std::vector<bitcoin::Bytes>& witness) {
  if (program.version != 0) return 0;
  if (program.program.size() == 20) return 1;
  // The last witness item is the script itself here; the empty check must come first, as back() on
  // an empty vector is undefined.
  if (program.program.size() == 32 && !witness.empty()) return bitcoin::SigOpCount(witness.back(), true);
  return 0;
}

// Witness signature operations of one input against the script it spends,
// directly or wrapped in pay-to-script-hash.
unsigned countWitnessSigOps(const bitcoin::TxIn& in, bitcoin::ByteView spentScript) {
  if (auto program = bitcoin::AsWitnessProgram(spentScript)) return witnessSigOps(*program, in.witness);
  if (bitcoin::IsPayToScriptHash(spentScript) && bitcoin::IsPushOnly(in.scriptSig)) {
    // The wrapped script is the last thing pushed, so each push overwrites the one before.
    bitcoin::ByteView last;
    std::size_t pos = 0;
    while (auto op = bitcoin::NextOp(in.scriptSig, pos)) last = op->data;
    if (auto program = bitcoin::AsWitnessProgram(last)) return witnessSigOps(*program, in.witness);
  }
  return 0;
}

}  // namespace

unsigned CountSigOps(const bitcoin::Transaction& tx) {
  unsigned n = 0;
  for (const auto& in : tx.inputs) n += bitcoin::SigOpCount(in.scriptSig, false);
  for (const auto& out : tx.outputs) n += bitcoin::SigOpCount(out.scriptPubKey, false);
  return n;
}

util::Result<unsigned> CountP2SHSigOps(const bitcoin::Transaction&, bool) { return 0u; }

util::Result<std::int64_t> GetSigOpCost(const bitcoin::Transaction& tx, bitcoin::ByteView spentScript, bool coinbase,
                                        bool payToScriptHash, bool segwit) {
  // Example: 3 legacy operations cost 12, and two inputs spending 20-byte version 0 programs add 1
  // each with segwit set, giving 14.
  std::int64_t cost = static_cast<std::int64_t>(CountSigOps(tx)) * kWitnessScaleFactor;
  // A coinbase spends no earlier output, so spentScript does not apply to it.
  if (coinbase) return cost;
  if (payToScriptHash) {
    auto p2sh = CountP2SHSigOps(tx, coinbase);
    if (!p2sh) return std::unexpected(p2sh.error());
    cost += static_cast<std::int64_t>(*p2sh) * kWitnessScaleFactor;
  }
  if (segwit)
    for (const auto& in : tx.inputs) cost += countWitnessSigOps(in, spentScript);
  return cost;
}

}  // namespace wallet
