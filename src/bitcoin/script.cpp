/*
 * Builds and reads scripts as raw bytes. AppendPush writes the pushes for the script builders, and
 * NextOp reads one operation at a time, advancing the caller's position. IsPushOnly and SigOpCount
 * walk a script with NextOp, while the pattern checks look at fixed positions.
 */
#include "bitcoin/script.h"

namespace bitcoin {

// Picks the shortest length prefix: 20 bytes get the single byte 20, 80 bytes get OP_PUSHDATA1 and
// 80, and 300 bytes get OP_PUSHDATA2, 0x2c, 0x01. Empty data becomes a lone zero byte, which is
// OP_0.
void AppendPush(Script& script, ByteView data) {
  std::size_t n = data.size();
  if (n < OP_PUSHDATA1) {
    script.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xff) {
    script.push_back(OP_PUSHDATA1);
    script.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    script.push_back(OP_PUSHDATA2);
    script.push_back(static_cast<std::uint8_t>(n));
    script.push_back(static_cast<std::uint8_t>(n >> 8));
  } else {
    script.push_back(OP_PUSHDATA4);
    for (int i = 0; i < 4; ++i) script.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  script.insert(script.end(), data.begin(), data.end());
}

base::Result<Script> PayToPubKeyHash(ByteView hash) {
  if (hash.size() != 20) return base::Fail("pay-to-public-key-hash needs a 20-byte hash");
  Script s{OP_DUP, OP_HASH160};
  AppendPush(s, hash);
  s.push_back(OP_EQUALVERIFY);
  s.push_back(OP_CHECKSIG);
  return s;
}

base::Result<Script> PayToScriptHash(ByteView hash) {
  if (hash.size() != 20) return base::Fail("pay-to-script-hash needs a 20-byte hash");
  Script s{OP_HASH160};
  AppendPush(s, hash);
  s.push_back(OP_EQUAL);
  return s;
}

base::Result<Script> WitnessProgramScript(int version, ByteView program) {
  if (version < 0 || version > 16) return base::Fail("witness version out of range");
  if (program.size() < 2 || program.size() > 40) return base::Fail("witness program length out of range");
  // OP_0 does not adjoin OP_1 to OP_16, so version 0 is mapped apart; version 16 gives OP_1 + 15,
  // which is OP_16.
  Script s{static_cast<std::uint8_t>(version == 0 ? OP_0 : OP_1 + version - 1)};
  AppendPush(s, program);
  return s;
}

// Returns nothing both at the end and for a push cut short, so callers test pos beforehand to tell
// these apart.
std::optional<ScriptOp> NextOp(ByteView script, std::size_t& pos) {
  if (pos >= script.size()) return std::nullopt;
  ScriptOp op;
  op.opcode = script[pos++];
  if (op.opcode > OP_PUSHDATA4) return op;
  std::size_t len = 0;
  std::size_t remaining = script.size() - pos;
  if (op.opcode < OP_PUSHDATA1) {
    len = op.opcode;
  } else {
    std::size_t width = op.opcode == OP_PUSHDATA1 ? 1 : op.opcode == OP_PUSHDATA2 ? 2 : 4;
    if (remaining < width) return std::nullopt;
    for (std::size_t i = 0; i < width; ++i) len |= static_cast<std::size_t>(script[pos + i]) << (8 * i);
    pos += width;
    remaining -= width;
  }
  // Comparing with what remains, instead of adding len to pos, cannot overflow on a huge stated
  // length.
  if (remaining < len) return std::nullopt;
  op.data = script.subspan(pos, len);
  pos += len;
  return op;
}

bool IsPayToScriptHash(ByteView script) {
  return script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL;
}

bool IsPushOnly(ByteView script) {
  std::size_t pos = 0;
  while (pos < script.size()) {
    auto op = NextOp(script, pos);
    // A cut-short push makes the answer false, while an empty script counts as push-only.
    if (!op || op->opcode > OP_16) return false;
  }
  return true;
}

std::optional<WitnessProgram> AsWitnessProgram(ByteView script) {
  if (script.size() < 4 || script.size() > 42) return std::nullopt;
  if (script[0] != OP_0 && (script[0] < OP_1 || script[0] > OP_16)) return std::nullopt;
  // The length byte must cover the rest exactly: a 22-byte script needs 20 here.
  if (static_cast<std::size_t>(script[1]) + 2 != script.size()) return std::nullopt;
  return WitnessProgram{script[0] == OP_0 ? 0 : script[0] - OP_1 + 1, script.subspan(2)};
}

unsigned SigOpCount(ByteView script, bool accurate) {
  unsigned n = 0;
  // Lies outside OP_1 to OP_16, so a multisig opcode that opens the script counts 20.
  std::uint8_t last = 0xff;  // OP_INVALIDOPCODE
  std::size_t pos = 0;
  while (pos < script.size()) {
    auto op = NextOp(script, pos);
    // Stops at a malformed push but keeps the count so far.
    if (!op) break;
    if (op->opcode == OP_CHECKSIG || op->opcode == OP_CHECKSIGVERIFY) {
      n += 1;
    } else if (op->opcode == OP_CHECKMULTISIG || op->opcode == OP_CHECKMULTISIGVERIFY) {
      // The opcode just before gives the number of keys: OP_3 adds 3 in accurate mode.
      if (accurate && last >= OP_1 && last <= OP_16) n += last - OP_1 + 1;
      else n += 20;
    }
    last = op->opcode;
  }
  return n;
}

}  // namespace bitcoin
