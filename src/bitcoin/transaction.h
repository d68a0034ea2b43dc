#pragma once

// Transactions and their wire serialisation (protocol version 0; the
// witness form with marker and flag only when an input carries witness data).

#include <cstdint>
#include <string>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/script.h"
#include "base/result.h"

namespace bitcoin {

struct OutPoint {
  Uint256 hash{};  // serialised byte order, not display order
  std::uint32_t index = 0;

  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

struct TxIn {
  OutPoint prevout;
  Script scriptSig;
  std::uint32_t sequence = 0xFFFFFFFF;
  std::vector<Bytes> witness;
};

struct TxOut {
  std::int64_t value = 0;
  Script scriptPubKey;
};

struct Transaction {
  std::int32_t version = 2;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  std::uint32_t lockTime = 0;

  bool HasWitness() const;
};

// Appends the CompactSize encoding of n.
void AppendCompactSize(Bytes& out, std::uint64_t n);
std::size_t CompactSizeLength(std::uint64_t n);

// The witness form when `withWitness` and some input has witness data,
// otherwise the classic form.
Bytes Serialize(const Transaction& tx, bool withWitness = true);
// The length Serialize would produce, computed without serialising.
std::size_t SerializedSize(const Transaction& tx, bool withWitness = true);

// Reads either form. Trailing bytes are an error.
base::Result<Transaction> ParseTransaction(ByteView raw);

// Double SHA-256 of the classic form.
Uint256 TxId(const Transaction& tx);

}  // namespace bitcoin
