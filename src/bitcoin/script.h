#pragma once

// Scripts: the standard output forms, pushes, parsing and the legacy
// signature-operation count.

#include <cstdint>
#include <optional>

#include "bitcoin/hash.h"
#include "base/result.h"

namespace bitcoin {

using Script = Bytes;

enum Opcode : std::uint8_t {
  OP_0 = 0x00,
  OP_PUSHDATA1 = 0x4c,
  OP_PUSHDATA2 = 0x4d,
  OP_PUSHDATA4 = 0x4e,
  OP_1NEGATE = 0x4f,
  OP_1 = 0x51,
  OP_16 = 0x60,
  OP_DUP = 0x76,
  OP_EQUAL = 0x87,
  OP_EQUALVERIFY = 0x88,
  OP_HASH160 = 0xa9,
  OP_CODESEPARATOR = 0xab,
  OP_CHECKSIG = 0xac,
  OP_CHECKSIGVERIFY = 0xad,
  OP_CHECKMULTISIG = 0xae,
  OP_CHECKMULTISIGVERIFY = 0xaf,
};

// Appends a push of `data` in its shortest form (direct push, PUSHDATA1/2/4).
// Pushes of one small number are not turned into OP_1..OP_16.
void AppendPush(Script& script, ByteView data);

// OP_DUP OP_HASH160 <20> OP_EQUALVERIFY OP_CHECKSIG
base::Result<Script> PayToPubKeyHash(ByteView hash);
// OP_HASH160 <20> OP_EQUAL
base::Result<Script> PayToScriptHash(ByteView hash);
// Version opcode (OP_0, OP_1..OP_16), then a push of the 2..40-byte program.
base::Result<Script> WitnessProgramScript(int version, ByteView program);

// One parsed operation; `data` points into the script for pushes.
struct ScriptOp {
  std::uint8_t opcode = 0;
  ByteView data;
};

// Reads the operation at `pos` and advances past it. Nothing at the end of
// the script or for a push that runs past it.
std::optional<ScriptOp> NextOp(ByteView script, std::size_t& pos);

bool IsPayToScriptHash(ByteView script);
bool IsPushOnly(ByteView script);

struct WitnessProgram {
  int version = 0;
  ByteView program;
};
// A script of one version opcode and one direct push of 2..40 bytes.
std::optional<WitnessProgram> AsWitnessProgram(ByteView script);

// Signature operations of a script as consensus counts them. Legacy counting
// (accurate = false) charges 20 for every multisig; accurate counting charges
// the key count pushed by a preceding OP_1..OP_16. Counting stops at the
// first operation that cannot be parsed.
unsigned SigOpCount(ByteView script, bool accurate);

}  // namespace bitcoin
