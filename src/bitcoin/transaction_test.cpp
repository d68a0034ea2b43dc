/*
 * Checks transaction serialisation, script building and parsing, the legacy signature hash and
 * input verification. Public vectors pin the hash to known results, while the other tests build on
 * sample(), an unsigned transaction with more inputs than outputs, and change copies of it or the
 * transaction itself. Expected sizes and bytes are mostly written out by hand, so they hold
 * independently of the code under test.
 */
#include "bitcoin/transaction.h"

#include <gtest/gtest.h>

#include "bitcoin/keys.h"
#include "bitcoin/sighash.h"
#include "bitcoin/test_vectors.h"
#include "bitcoin/verify.h"

namespace bitcoin {
namespace {

TEST(SigHash, PublicLegacyVectors) {
  auto vectors = testing::LoadVectors("sighash_legacy.json");
  // LoadVectors gives null when the file cannot be opened, and a discarded value when it does not
  // parse; neither is an array, so both stop the test here.
  ASSERT_TRUE(vectors.is_array());
  int checked = 0;
  for (const auto& row : vectors) {
    if (row.size() != 5) continue;  // the heading
    auto raw = *HexDecode(row[0].get<std::string>());
    auto tx = ParseTransaction(raw);
    ASSERT_TRUE(tx) << tx.error().text;
    // The parsed record serialises back to the same bytes.
    EXPECT_EQ(Serialize(*tx), raw);
    EXPECT_EQ(SerializedSize(*tx), raw.size());
    auto script = *HexDecode(row[1].get<std::string>());
    Uint256 hash = LegacySignatureHash(*tx, row[2].get<std::size_t>(), script, row[3].get<std::int32_t>());
    EXPECT_EQ(ToDisplayHex(hash), row[4].get<std::string>()) << row[0];
    ++checked;
  }
  // Without a minimum, a file whose rows were all skipped would pass with nothing checked.
  EXPECT_GE(checked, 12);
}

// Three inputs against two outputs are deliberate in effect: input 2 has no output of the same
// index, which the SIGHASH_SINGLE test needs.
Transaction sample() {
  Transaction tx;
  for (std::uint32_t i = 0; i < 3; ++i) {
    TxIn in;
    in.prevout.hash.fill(static_cast<std::uint8_t>(0x10 + i));
    in.prevout.index = i;
    tx.inputs.push_back(in);
  }
  tx.outputs.push_back(TxOut{50000, *PayToPubKeyHash(Bytes(20, 0x42))});
  tx.outputs.push_back(TxOut{1, *PayToScriptHash(Bytes(20, 0x43))});
  return tx;
}

TEST(SigHash, SingleWithoutMatchingOutputAndIndexOutOfRangeGiveOne) {
  Transaction tx = sample();
  Uint256 one{};
  one[0] = 1;
  EXPECT_EQ(LegacySignatureHash(tx, 2, {}, SIGHASH_SINGLE), one);
  EXPECT_EQ(LegacySignatureHash(tx, 3, {}, SIGHASH_ALL), one);
  // Input 1 does have a matching output, so a real hash is expected; this shows that the value 1
  // above comes from the missing output and not from the hash type.
  EXPECT_NE(LegacySignatureHash(tx, 1, {}, SIGHASH_SINGLE), one);
}

TEST(Transaction, ClassicAndWitnessForms) {
  Transaction tx = sample();
  Bytes classic = Serialize(tx);
  EXPECT_EQ(classic[0], 2);  // version 2, little-endian
  EXPECT_EQ(classic[4], 3);  // three inputs, no marker
  EXPECT_EQ(classic.size(), SerializedSize(tx));

  // Only the middle input gets a witness, and one of its items is empty. The full form grows by 10
  // bytes: marker and flag 2, a zero count for each of inputs 0 and 2, and 1 + 4 + 1 for input 1.
  tx.inputs[1].witness = {Bytes{1, 2, 3}, Bytes{}};
  Bytes full = Serialize(tx);
  EXPECT_EQ(full[4], 0x00);
  EXPECT_EQ(full[5], 0x01);
  EXPECT_EQ(full.size(), SerializedSize(tx));
  EXPECT_EQ(Serialize(tx, false), classic);
  EXPECT_EQ(SerializedSize(tx, false), classic.size());
  auto parsed = ParseTransaction(full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->inputs[1].witness, tx.inputs[1].witness);
  EXPECT_EQ(TxId(*parsed), DoubleSha256(classic));

  // One byte short leaves three bytes for the lock time, the last field read.
  EXPECT_FALSE(ParseTransaction(Bytes(classic.begin(), classic.end() - 1)));
  Bytes trailing = classic;
  trailing.push_back(0);
  EXPECT_FALSE(ParseTransaction(trailing));
}

TEST(Transaction, CompactSizeBoundaries) {
  // Values on both sides of each change in length: 0xfc takes 1 byte, 0xfd 3, 0x10000 5 and
  // 0x100000000 9.
  for (std::uint64_t n : {0ull, 0xfcull, 0xfdull, 0xffffull, 0x10000ull, 0xffffffffull, 0x100000000ull}) {
    Bytes out;
    AppendCompactSize(out, n);
    EXPECT_EQ(out.size(), CompactSizeLength(n)) << n;
  }
  Bytes big;
  AppendCompactSize(big, 0xfd);
  EXPECT_EQ(big, (Bytes{0xfd, 0xfd, 0x00}));
  // A 300-byte script needs a three-byte length; the computed size must agree.
  Transaction tx = sample();
  tx.inputs[0].scriptSig.assign(300, 0);
  EXPECT_EQ(SerializedSize(tx), Serialize(tx).size());
}

TEST(Script, BuildersAndSigOps) {
  Bytes hash(20, 0xaa);
  EXPECT_EQ(HexEncode(*PayToScriptHash(hash)), "a914" + HexEncode(hash) + "87");
  EXPECT_EQ(HexEncode(*WitnessProgramScript(0, hash)), "0014" + HexEncode(hash));
  EXPECT_EQ(HexEncode(*WitnessProgramScript(16, Bytes(2, 1))), "60020101");
  EXPECT_FALSE(PayToPubKeyHash(Bytes(21, 0)));
  EXPECT_FALSE(WitnessProgramScript(17, hash));
  EXPECT_FALSE(WitnessProgramScript(1, Bytes(41, 0)));

  Script big;
  AppendPush(big, Bytes(75, 1));
  EXPECT_EQ(big[0], 75);
  big.clear();
  AppendPush(big, Bytes(76, 1));
  EXPECT_EQ(big[0], OP_PUSHDATA1);
  big.clear();
  AppendPush(big, Bytes(256, 1));
  EXPECT_EQ(big[0], OP_PUSHDATA2);
  // Opcode, two length bytes and 256 data bytes make 259.
  EXPECT_EQ(big.size(), 259u);

  EXPECT_EQ(SigOpCount(*PayToPubKeyHash(hash), false), 1u);
  EXPECT_EQ(SigOpCount(Bytes(107, 0), false), 0u);
  Script multisig{OP_1 + 1, OP_CHECKMULTISIG, OP_CHECKSIGVERIFY};
  // OP_2 stands before the multisig: legacy counting gives 20 + 1 = 21, accurate counting 2 + 1 =
  // 3.
  EXPECT_EQ(SigOpCount(multisig, false), 21u);
  EXPECT_EQ(SigOpCount(multisig, true), 3u);
  // A push that runs past the end stops the count there.
  Script truncated{OP_CHECKSIG, 0x05, 0x01, OP_CHECKSIG};
  // The push claims five bytes where two remain, so the last OP_CHECKSIG is never reached.
  EXPECT_EQ(SigOpCount(truncated, false), 1u);

  auto program = AsWitnessProgram(*WitnessProgramScript(1, Bytes(32, 9)));
  ASSERT_TRUE(program);
  EXPECT_EQ(program->version, 1);
  EXPECT_EQ(program->program.size(), 32u);
  EXPECT_FALSE(AsWitnessProgram(*PayToPubKeyHash(hash)));
  EXPECT_TRUE(IsPayToScriptHash(*PayToScriptHash(hash)));
  EXPECT_TRUE(IsPushOnly(Bytes{OP_0, 0x01, 0x07, OP_16}));
  EXPECT_FALSE(IsPushOnly(Bytes{OP_DUP}));
}

TEST(Verify, SignedPayToPubKeyHashInputs) {
  PrivateKey key = std::move(*PrivateKey::FromBytes(Bytes(32, 0x11)));
  Bytes pub = key.GetPublicKey().Serialized();
  Script prev = *PayToPubKeyHash(Hash160(pub));
  Transaction tx = sample();
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    // Signing in turn works although earlier inputs already hold their scriptSig: the hash leaves
    // other inputs' scripts empty and puts prev in the signed one, so filling in scripts does not
    // disturb signatures.
    Bytes sig = *key.Sign(LegacySignatureHash(tx, i, prev, SIGHASH_ALL));
    sig.push_back(SIGHASH_ALL);
    Script s;
    AppendPush(s, sig);
    AppendPush(s, pub);
    tx.inputs[i].scriptSig = s;
  }
  for (std::size_t i = 0; i < tx.inputs.size(); ++i)
    EXPECT_TRUE(VerifyPayToPubKeyHashInput(tx, i, prev)) << i;

  // A changed output invalidates every signature.
  Transaction changed = tx;
  changed.outputs[0].value += 1;
  EXPECT_FALSE(VerifyPayToPubKeyHashInput(changed, 0, prev));
  // Another key's script.
  Script otherScript = *PayToPubKeyHash(Bytes(20, 0x01));
  EXPECT_FALSE(VerifyPayToPubKeyHashInput(tx, 0, otherScript));
  // Signatures swapped between inputs.
  Transaction swapped = tx;
  // The key still matches the spent script; only the hash differs, because the script code sits in
  // another input.
  std::swap(swapped.inputs[0].scriptSig, swapped.inputs[1].scriptSig);
  EXPECT_FALSE(VerifyPayToPubKeyHashInput(swapped, 0, prev));
  // Extra operations in the unlocking script.
  Transaction extra = tx;
  // Both pushes still parse, but the position after them is no longer the end of the script.
  extra.inputs[0].scriptSig.push_back(OP_0);
  EXPECT_FALSE(VerifyPayToPubKeyHashInput(extra, 0, prev));
  EXPECT_FALSE(VerifyPayToPubKeyHashInput(tx, 3, prev));
}

}  // namespace
}  // namespace bitcoin
