#pragma once

// Signature-operation counting as consensus does it, for the fee estimate.

#include <cstdint>

#include "bitcoin/transaction.h"
#include "util/result.h"

namespace wallet {

// Legacy count: every input's unlocking script and every output's script.
unsigned CountSigOps(const bitcoin::Transaction& tx);

// Weighted cost of a transaction whose inputs all spend outputs locked by
// `spentScript`: legacy operations times 4, the pay-to-script-hash part
// (CountP2SHSigOps) times 4, and unless it is a coinbase the witness
// operations of every input when `segwit` is set.
util::Result<std::int64_t> GetSigOpCost(const bitcoin::Transaction& tx, bitcoin::ByteView spentScript, bool coinbase,
                                        bool payToScriptHash, bool segwit);

// This wallet never spends pay-to-script-hash outputs: always 0.
util::Result<unsigned> CountP2SHSigOps(const bitcoin::Transaction& tx, bool coinbase);

}  // namespace wallet
