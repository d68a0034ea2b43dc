/*
 * Checks the digests, hex conversions and base58 forms against fixed expected values, then checks
 * that bad input is refused. The address tests read their rows from a shared JSON vector file and
 * run both directions, so an error made equally in encoding and decoding still shows. One test
 * follows the whole path from private key through public key and hash to address and script.
 */
#include "bitcoin/hash.h"

#include <gtest/gtest.h>

#include "bitcoin/base58.h"
#include "bitcoin/keys.h"
#include "bitcoin/script.h"
#include "bitcoin/test_vectors.h"

namespace bitcoin {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hash, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(DoubleSha256(text("hello"))),
            "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50");
  EXPECT_EQ(HexEncode(Ripemd160(text(""))), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(HexEncode(Ripemd160(text("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  // A million bytes span many 64-byte blocks, which the short inputs above do not exercise.
  EXPECT_EQ(HexEncode(Ripemd160(Bytes(1000000, 'a'))), "52783243c1697bdbe16d37f97f68f08325dc1528");
  // HASH160 of the empty string: the address an absent key file yields.
  EXPECT_EQ(HexEncode(Hash160({})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");

  // Splitting the message must not change the result: "hel" then "lo" hashes as "hello".
  DoubleSha256Writer w;
  w.Write(text("hel"));
  w.Write(text("lo"));
  EXPECT_EQ(w.Finish(), DoubleSha256(text("hello")));
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // Three digits fail on odd length, while "zz" has an even length and fails on its characters.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));

  std::string id = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
  auto hash = FromDisplayHex(id);
  ASSERT_TRUE(hash);
  // Display order is reversed, so the last pair of the id, 3b, is byte 0 and the first pair, 4a,
  // is byte 31.
  EXPECT_EQ((*hash)[0], 0x3b);
  EXPECT_EQ((*hash)[31], 0x4a);
  EXPECT_EQ(ToDisplayHex(*hash), id);
  // 63 digits, 66 digits, and 64 with one bad character: the first two fail on length, the last on
  // content.
  EXPECT_FALSE(FromDisplayHex(id.substr(1)));
  EXPECT_FALSE(FromDisplayHex(id + "00"));
  EXPECT_FALSE(FromDisplayHex("g" + id.substr(1)));
}

TEST(Base58Check, PublicVectors) {
  auto vectors = testing::LoadVectors("base58check.json");
  // Fatal checks come first, so a vector file that did not load stops the test instead of letting
  // the loop pass with no rows.
  ASSERT_TRUE(vectors.is_object());
  ASSERT_GE(vectors["addresses"].size(), 12u);
  for (const auto& row : vectors["addresses"]) {
    auto version = row[0].get<std::uint8_t>();
    auto payload = *HexDecode(row[1].get<std::string>());
    auto address = row[2].get<std::string>();
    EXPECT_EQ(Base58CheckEncode(version, payload), address);
    auto decoded = Base58CheckDecode(address);
    ASSERT_TRUE(decoded) << address;
    EXPECT_EQ(decoded->version, version);
    EXPECT_EQ(decoded->payload, payload);
    // Any changed character breaks the checksum.
    std::string damaged = address;
    // Picks 'b' when the character is already 'a', so the text really changes. Both are in the
    // alphabet, so decoding gets as far as the checksum.
    damaged[5] = damaged[5] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(Base58CheckDecode(damaged)) << damaged;
  }
}

TEST(Base58Check, KeyOfOneGivesKnownAddressAndScript) {
  auto vectors = testing::LoadVectors("base58check.json");
  const auto& one = vectors["private_key_one"];
  auto key = PrivateKey::FromBytes(*HexDecode(one["private_key"].get<std::string>()));
  ASSERT_TRUE(key);
  Bytes pub = key->GetPublicKey().Serialized();
  EXPECT_EQ(HexEncode(pub), one["compressed_public_key"]);
  Uint160 h = Hash160(pub);
  EXPECT_EQ(HexEncode(h), one["hash160"]);
  // The same hash under version bytes 71 and 74 must give different addresses.
  EXPECT_EQ(Base58CheckEncode(71, h), one["mainnet_address"]);
  EXPECT_EQ(Base58CheckEncode(74, h), one["testnet_address"]);
  EXPECT_EQ(HexEncode(*PayToPubKeyHash(h)), one["p2pkh_script"]);
}

TEST(Base58, EdgeCases) {
  EXPECT_EQ(Base58Encode({}), "");
  // Two zero bytes become "11", and the value 1 is the digit '2'.
  EXPECT_EQ(Base58Encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(Base58Decode("112"), (Bytes{0, 0, 1}));
  EXPECT_EQ(Base58Encode(text("hello world")), "StV1DL6CwTryKyV");
  // All four characters missing from the alphabet.
  EXPECT_FALSE(Base58Decode("0OIl"));
  EXPECT_FALSE(Base58Decode(" 1"));
  // Decodes to four zero bytes, one short of the minimum of five.
  EXPECT_FALSE(Base58CheckDecode("1111"));  // too short for a checksum
  // An empty payload is representable: version byte and checksum only.
  auto empty = Base58CheckDecode(Base58CheckEncode(7, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 7);
  EXPECT_TRUE(empty->payload.empty());
}

}  // namespace
}  // namespace bitcoin
