/*
 * Writes transactions as wire bytes, reads them back, and hashes the form without witness data to
 * get the id. Serialize builds the output with small append helpers, and SerializedSize adds up
 * the same fields without writing them, so a change of layout has to be made in both.
 * ParseTransaction moves one Reader from front to back through the input. A failed read stops the
 * parse at once, and the caller gets an error text instead of a partly filled transaction.
 */
#include "bitcoin/transaction.h"

#include <algorithm>

namespace bitcoin {
namespace {

// Low byte first: 0x1234 with width 2 becomes 34 12. Bits above the width are dropped.
void appendLe(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendBytes(Bytes& out, ByteView data) {
  AppendCompactSize(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

std::size_t bytesLength(std::size_t n) { return CompactSizeLength(n) + n; }

// Reads the wire form; every read checks that the bytes are there.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  // A failed read leaves both v and the position as they were. The position stays within the data,
  // so the subtraction cannot wrap around.
  bool Le(std::uint64_t& v, int width) {
    if (data_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += width;
    return true;
  }
  // Only the shortest encoding is accepted, and no count beyond what a
  // message could hold.
  bool CompactSize(std::uint64_t& n) {
    // The first byte is the value itself or announces the width. For example fd fd 00 reads as
    // 253, while fd 05 00 is refused because 5 fits in one byte.
    std::uint64_t first = 0;
    if (!Le(first, 1)) return false;
    if (first < 0xfd) {
      n = first;
    } else if (first == 0xfd) {
      if (!Le(n, 2) || n < 0xfd) return false;
    } else if (first == 0xfe) {
      if (!Le(n, 4) || n < 0x10000) return false;
    } else {
      if (!Le(n, 8) || n < 0x100000000ULL) return false;
    }
    return n <= 0x02000000;
  }
  bool Var(Bytes& out) {
    std::uint64_t n = 0;
    // The length is held against the bytes left before anything is copied, so a huge claimed
    // length in a short input allocates nothing.
    if (!CompactSize(n) || data_.size() - pos_ < n) return false;
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool Hash(Uint256& h) {
    if (data_.size() - pos_ < h.size()) return false;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), h.size(), h.begin());
    pos_ += h.size();
    return true;
  }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

bool readInputs(Reader& r, std::vector<TxIn>& inputs) {
  std::uint64_t n = 0;
  if (!r.CompactSize(n)) return false;
  inputs.clear();
  // The list grows as inputs are read and is not reserved from n, so a large count with few bytes
  // behind it ends at the first read that fails.
  for (std::uint64_t i = 0; i < n; ++i) {
    TxIn in;
    std::uint64_t index = 0, sequence = 0;
    if (!r.Hash(in.prevout.hash) || !r.Le(index, 4) || !r.Var(in.scriptSig) || !r.Le(sequence, 4)) return false;
    in.prevout.index = static_cast<std::uint32_t>(index);
    in.sequence = static_cast<std::uint32_t>(sequence);
    inputs.push_back(std::move(in));
  }
  return true;
}

bool readOutputs(Reader& r, std::vector<TxOut>& outputs) {
  std::uint64_t n = 0;
  if (!r.CompactSize(n)) return false;
  outputs.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    TxOut out;
    std::uint64_t value = 0;
    if (!r.Le(value, 8) || !r.Var(out.scriptPubKey)) return false;
    // The bit pattern is kept: eight ff bytes become -1. The amount's range is not checked here.
    out.value = static_cast<std::int64_t>(value);
    outputs.push_back(std::move(out));
  }
  return true;
}

}  // namespace

// Looks at the number of items, not their content: a stack holding one empty item counts as
// witness data.
bool Transaction::HasWitness() const {
  for (const auto& in : inputs)
    if (!in.witness.empty()) return true;
  return false;
}

void AppendCompactSize(Bytes& out, std::uint64_t n) {
  if (n < 0xfd) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    appendLe(out, n, 2);
  } else if (n <= 0xffffffffULL) {
    out.push_back(0xfe);
    appendLe(out, n, 4);
  } else {
    out.push_back(0xff);
    appendLe(out, n, 8);
  }
}

// The limits must match those in AppendCompactSize: 252 takes 1 byte, 253 takes 3 and 65536 takes
// 5.
std::size_t CompactSizeLength(std::uint64_t n) {
  if (n < 0xfd) return 1;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffffULL) return 5;
  return 9;
}

Bytes Serialize(const Transaction& tx, bool withWitness) {
  bool witness = withWitness && tx.HasWitness();
  Bytes out;
  out.reserve(SerializedSize(tx, withWitness));
  appendLe(out, static_cast<std::uint32_t>(tx.version), 4);
  if (witness) {
    out.push_back(0x00);  // marker
    out.push_back(0x01);  // flag
  }
  AppendCompactSize(out, tx.inputs.size());
  for (const auto& in : tx.inputs) {
    out.insert(out.end(), in.prevout.hash.begin(), in.prevout.hash.end());
    appendLe(out, in.prevout.index, 4);
    appendBytes(out, in.scriptSig);
    appendLe(out, in.sequence, 4);
  }
  AppendCompactSize(out, tx.outputs.size());
  for (const auto& o : tx.outputs) {
    appendLe(out, static_cast<std::uint64_t>(o.value), 8);
    appendBytes(out, o.scriptPubKey);
  }
  // The stacks follow input order with no count of their own, so an input without witness data
  // still writes a zero item count to keep the later stacks aligned.
  if (witness) {
    for (const auto& in : tx.inputs) {
      AppendCompactSize(out, in.witness.size());
      for (const auto& item : in.witness) appendBytes(out, item);
    }
  }
  appendLe(out, tx.lockTime, 4);
  return out;
}

std::size_t SerializedSize(const Transaction& tx, bool withWitness) {
  bool witness = withWitness && tx.HasWitness();
  // Version and lock time, plus marker and flag in the witness form. One input with an empty
  // script and one output with a 25-byte script, without witness, give 8 + 1 + 41 + 1 + 34 = 85.
  std::size_t n = 4 + 4 + (witness ? 2 : 0);
  n += CompactSizeLength(tx.inputs.size());
  for (const auto& in : tx.inputs) n += 32 + 4 + bytesLength(in.scriptSig.size()) + 4;
  n += CompactSizeLength(tx.outputs.size());
  for (const auto& o : tx.outputs) n += 8 + bytesLength(o.scriptPubKey.size());
  if (witness) {
    for (const auto& in : tx.inputs) {
      n += CompactSizeLength(in.witness.size());
      for (const auto& item : in.witness) n += bytesLength(item.size());
    }
  }
  return n;
}

base::Result<Transaction> ParseTransaction(ByteView raw) {
  Reader r(raw);
  Transaction tx;
  std::uint64_t version = 0, lockTime = 0;
  if (!r.Le(version, 4)) return base::Fail("transaction is truncated");
  tx.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(version));
  if (!readInputs(r, tx.inputs)) return base::Fail("transaction inputs are malformed");
  std::uint64_t flags = 0;
  if (tx.inputs.empty()) {
    // An empty input list here is the witness marker; the flag byte follows.
    if (!r.Le(flags, 1)) return base::Fail("transaction is truncated");
    // With a flag byte of 0, the two zero bytes were an empty input list and an empty output list,
    // and only the lock time remains. Otherwise the real lists start here.
    if (flags != 0) {
      if (!readInputs(r, tx.inputs)) return base::Fail("transaction inputs are malformed");
      if (!readOutputs(r, tx.outputs)) return base::Fail("transaction outputs are malformed");
    }
  } else {
    if (!readOutputs(r, tx.outputs)) return base::Fail("transaction outputs are malformed");
  }
  // Bit 0 announces the witness stacks. It is cleared once handled, so whatever remains is an
  // unknown bit: a flag of 3 has its stacks read and then fails below.
  if (flags & 1) {
    flags ^= 1;
    for (auto& in : tx.inputs) {
      std::uint64_t items = 0;
      if (!r.CompactSize(items)) return base::Fail("transaction witness is malformed");
      for (std::uint64_t i = 0; i < items; ++i) {
        Bytes item;
        if (!r.Var(item)) return base::Fail("transaction witness is malformed");
        in.witness.push_back(std::move(item));
      }
    }
    // Serialize uses the classic form when all stacks are empty, so accepting this would give one
    // transaction two encodings.
    if (!tx.HasWitness()) return base::Fail("superfluous witness record");
  }
  if (flags != 0) return base::Fail("unknown transaction optional data");
  if (!r.Le(lockTime, 4)) return base::Fail("transaction is truncated");
  tx.lockTime = static_cast<std::uint32_t>(lockTime);
  if (!r.AtEnd()) return base::Fail("trailing bytes after the transaction");
  return tx;
}

// Witness data stays out of the id, but the unlocking scripts are part of it, so signing a classic
// input changes the id.
Uint256 TxId(const Transaction& tx) { return DoubleSha256(Serialize(tx, false)); }

}  // namespace bitcoin
