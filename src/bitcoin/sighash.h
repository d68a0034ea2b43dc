#pragma once

// The signature hash that predates segregated witness (the "legacy" one).

#include <cstdint>

#include "bitcoin/hash.h"
#include "bitcoin/transaction.h"

namespace bitcoin {

inline constexpr std::int32_t SIGHASH_ALL = 1;
inline constexpr std::int32_t SIGHASH_NONE = 2;
inline constexpr std::int32_t SIGHASH_SINGLE = 3;
inline constexpr std::int32_t SIGHASH_ANYONECANPAY = 0x80;

// Double SHA-256 of the transaction as modified for input `inputIndex` (the
// script code, with its OP_CODESEPARATORs removed, in that input; the other
// inputs' scripts empty; outputs and sequences as the hash type says), with
// the 32-bit hash type appended. As consensus has it, an input index out of
// range, or SIGHASH_SINGLE without a matching output, yields the value 1.
Uint256 LegacySignatureHash(const Transaction& tx, std::size_t inputIndex, ByteView scriptCode,
                            std::int32_t hashType);

}  // namespace bitcoin
