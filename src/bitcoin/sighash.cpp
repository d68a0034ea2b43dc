#include "bitcoin/sighash.h"

namespace bitcoin {
namespace {

// Collects the serialisation and hashes it in one go: many small digest
// updates cost more than the copy.
class HashSink {
 public:
  explicit HashSink(std::size_t expected) { buf_.reserve(expected); }
  void Le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void CompactSize(std::uint64_t n) { AppendCompactSize(buf_, n); }
  void Raw(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  void Var(ByteView data) {
    CompactSize(data.size());
    Raw(data);
  }
  Uint256 Finish() { return DoubleSha256(buf_); }

 private:
  Bytes buf_;
};

// The script code goes into the hash without its OP_CODESEPARATORs. Parsing
// stops at a malformed push, and only the bytes up to that point are written
// although the length counts the whole script: nodes hash it that way.
void writeScriptCode(HashSink& sink, ByteView script) {
  std::size_t separators = 0;
  std::size_t pos = 0;
  while (auto op = NextOp(script, pos))
    if (op->opcode == OP_CODESEPARATOR) ++separators;
  sink.CompactSize(script.size() - separators);
  std::size_t begin = 0;
  pos = 0;
  while (auto op = NextOp(script, pos)) {
    if (op->opcode == OP_CODESEPARATOR) {
      sink.Raw(script.subspan(begin, pos - begin - 1));
      begin = pos;
    }
  }
  if (begin != script.size()) sink.Raw(script.subspan(begin, pos - begin));
}

}  // namespace

Uint256 LegacySignatureHash(const Transaction& tx, std::size_t inputIndex, ByteView scriptCode,
                            std::int32_t hashType) {
  Uint256 one{};
  one[0] = 1;
  const bool anyoneCanPay = (hashType & SIGHASH_ANYONECANPAY) != 0;
  const bool single = (hashType & 0x1f) == SIGHASH_SINGLE;
  const bool none = (hashType & 0x1f) == SIGHASH_NONE;
  if (inputIndex >= tx.inputs.size()) return one;
  if (single && inputIndex >= tx.outputs.size()) return one;

  HashSink sink(SerializedSize(tx, false) + scriptCode.size() + 4);
  sink.Le(static_cast<std::uint32_t>(tx.version), 4);
  const std::size_t inputCount = anyoneCanPay ? 1 : tx.inputs.size();
  sink.CompactSize(inputCount);
  for (std::size_t i = 0; i < inputCount; ++i) {
    const std::size_t n = anyoneCanPay ? inputIndex : i;
    const TxIn& in = tx.inputs[n];
    sink.Raw(in.prevout.hash);
    sink.Le(in.prevout.index, 4);
    if (n == inputIndex) writeScriptCode(sink, scriptCode);
    else sink.CompactSize(0);
    sink.Le(n != inputIndex && (single || none) ? 0 : in.sequence, 4);
  }
  const std::size_t outputCount = none ? 0 : single ? inputIndex + 1 : tx.outputs.size();
  sink.CompactSize(outputCount);
  for (std::size_t i = 0; i < outputCount; ++i) {
    if (single && i != inputIndex) {
      sink.Le(static_cast<std::uint64_t>(-1), 8);  // a blank output: value -1, no script
      sink.CompactSize(0);
    } else {
      sink.Le(static_cast<std::uint64_t>(tx.outputs[i].value), 8);
      sink.Var(tx.outputs[i].scriptPubKey);
    }
  }
  sink.Le(tx.lockTime, 4);
  sink.Le(static_cast<std::uint32_t>(hashType), 4);
  return sink.Finish();
}

}  // namespace bitcoin
