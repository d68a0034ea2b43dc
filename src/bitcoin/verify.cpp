/*
 * Checks one input in stages: the shape of the spent script, the two pushes of the unlocking
 * script, the key against the script's hash, and last the signature. Each stage relies on the
 * bounds that the earlier ones established, so their order matters.
 */
#include "bitcoin/verify.h"

#include <algorithm>

#include "bitcoin/sighash.h"

namespace bitcoin {

base::Status VerifyPayToPubKeyHashInput(const Transaction& tx, std::size_t inputIndex, ByteView prevScript) {
  if (inputIndex >= tx.inputs.size()) return base::Fail("no such input");
  if (prevScript.size() != 25 || prevScript[0] != OP_DUP || prevScript[1] != OP_HASH160 || prevScript[2] != 20 ||
      prevScript[23] != OP_EQUALVERIFY || prevScript[24] != OP_CHECKSIG)
    return base::Fail("spent script is not pay-to-public-key-hash");
  ByteView scriptSig = tx.inputs[inputIndex].scriptSig;
  std::size_t pos = 0;
  auto sigPush = NextOp(scriptSig, pos);
  auto keyPush = NextOp(scriptSig, pos);
  // Opcodes up to OP_PUSHDATA4 push bytes; a third operation leaves pos short of the end. The
  // signature push must not be empty, because its last byte is split off below.
  if (!sigPush || !keyPush || pos != scriptSig.size() || sigPush->opcode > OP_PUSHDATA4 ||
      keyPush->opcode > OP_PUSHDATA4 || sigPush->data.empty())
    return base::Fail("unlocking script is not a signature and a public key");
  auto key = PublicKey::Parse(keyPush->data);
  if (!key) return base::Fail("unlocking script holds no valid public key");
  Uint160 keyHash = Hash160(keyPush->data);
  if (!std::equal(keyHash.begin(), keyHash.end(), prevScript.begin() + 3))
    return base::Fail("public key does not match the spent script");
  ByteView der = sigPush->data.first(sigPush->data.size() - 1);
  std::int32_t hashType = sigPush->data.back();
  Uint256 hash = LegacySignatureHash(tx, inputIndex, prevScript, hashType);
  if (!key->Verify(hash, der)) return base::Fail("signature does not verify");
  return base::Ok();
}

}  // namespace bitcoin
