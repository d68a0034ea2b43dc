/*
 * Tests signing, verification, input checks and wiping of keys. Small fixed scalars make the keys
 * repeatable, and since nonces are deterministic, a signature can be compared byte for byte with a
 * published value. The rejection cases each spoil one thing, so a failure points to the check that
 * was lost.
 */
#include "bitcoin/keys.h"

#include <gtest/gtest.h>

namespace bitcoin {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The argument is the lowest byte of a big-endian scalar, so keyOf(7) is the number 7. It must not
// be zero: FromBytes would fail and its result is dereferenced unchecked.
PrivateKey keyOf(std::uint8_t last) {
  Bytes secret(32, 0);
  secret[31] = last;
  return std::move(*PrivateKey::FromBytes(secret));
}

TEST(Keys, DeterministicLowSSignatureOfKnownVector) {
  // Published RFC 6979 vector for secp256k1 with SHA-256: key 1, "Satoshi Nakamoto".
  PrivateKey key = keyOf(1);
  Uint256 hash = Sha256(text("Satoshi Nakamoto"));
  auto sig = key.Sign(hash);
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  EXPECT_TRUE(IsLowSDerSignature(*sig));
  EXPECT_TRUE(key.GetPublicKey().Verify(hash, *sig));
}

TEST(Keys, VerifyRejectsOtherHashKeyAndDamage) {
  PrivateKey key = keyOf(7);
  PublicKey pub = key.GetPublicKey();
  Uint256 hash = Sha256(text("sweep"));
  Bytes sig = *key.Sign(hash);
  EXPECT_TRUE(pub.Verify(hash, sig));
  Uint256 other = hash;
  // Flipping one bit of the hash is enough to make the signature invalid.
  other[0] ^= 1;
  EXPECT_FALSE(pub.Verify(other, sig));
  EXPECT_FALSE(keyOf(8).GetPublicKey().Verify(hash, sig));
  Bytes damaged = sig;
  // The first integer's content starts at byte 4, so byte 10 lies inside R; the lengths stay
  // intact and the value is wrong.
  damaged[10] ^= 0x01;
  EXPECT_FALSE(pub.Verify(hash, damaged));
  // One byte short, the DER lengths no longer fit, so parsing fails before any curve arithmetic.
  EXPECT_FALSE(pub.Verify(hash, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(IsLowSDerSignature(Bytes{0x30, 0x00}));
}

TEST(Keys, RejectsInvalidScalarsAndPoints) {
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(32, 0)));
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(32, 0xff)));  // above the group order
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(31, 1)));
  Bytes beyondField(33, 0xff);  // x not below the field prime
  // A valid prefix, so the refusal must come from the x coordinate.
  beyondField[0] = 0x02;
  EXPECT_FALSE(PublicKey::Parse(beyondField));
  Bytes badPrefix(33, 0x01);
  // 5 is not a prefix of any SEC form, though the length of 33 is right.
  badPrefix[0] = 0x05;
  EXPECT_FALSE(PublicKey::Parse(badPrefix));
  EXPECT_FALSE(PublicKey::Parse({}));

  auto fresh = PrivateKey::Generate();
  ASSERT_TRUE(fresh);
  Bytes pub = fresh->GetPublicKey().Serialized();
  ASSERT_EQ(pub.size(), 33u);
  // The prefix gives the parity of y, and a random key may have either.
  EXPECT_TRUE(pub[0] == 0x02 || pub[0] == 0x03);
  EXPECT_TRUE(PublicKey::Parse(pub));
}

TEST(Keys, MovedFromKeyIsWiped) {
  PrivateKey key = keyOf(5);
  PrivateKey moved = std::move(key);
  EXPECT_EQ(moved.Secret()[31], 5);
  // Reading the source after the move is intended: it shows that no second copy of the secret
  // remains there.
  for (auto b : key.Secret()) EXPECT_EQ(b, 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace bitcoin
