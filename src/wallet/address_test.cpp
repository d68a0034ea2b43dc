/*
 * Compares the output script made from an address, or the error text, with the expected one on
 * either network. SetNetwork changes the active network that DestinationScript looks up, so each
 * test chooses its own before the first call. Fixed tables cover ordinary addresses, while
 * segwit() builds unusual ones with a correct checksum, so that their refusal can be pinned on
 * DestinationScript and not on damaged input.
 */
#include "wallet/address.h"

#include <gtest/gtest.h>

#include "bitcoin/base58.h"
#include "networks/networks.h"
#include "util/bech32/bech32.h"

namespace wallet {
namespace {

// Folds both outcomes into one string, so a table needs a single expected column; "error:" can
// never be mistaken for hex.
std::string hexOf(const util::Result<std::vector<std::uint8_t>>& r) {
  return r ? bitcoin::HexEncode(*r) : "error:" + r.error().text;
}

TEST(DestinationScript, MainnetAddresses) {
  networks::SetNetwork(false);
  // The witness programs inside the accepted segwit rows. Their scripts are the version byte 00,
  // then a push of 20 bytes (14) or 32 bytes (20), then the program.
  const std::string p20 = "0102030405060708090a0b0c0d0e0f1011121314";
  const std::string p32 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  struct Case {
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzR", "76a91452f22665a60c12d289185d950ee8813609166f6b88ac"},
      {"3GZt1ikXqwmz9z7AiG54wEUr9PdE8h5wmy", "a914a3305f188cb610900f9e347fae886dc6507795ec87"},
      {"tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56f3l22", "0014" + p20},
      {"tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqmd38fn", "0020" + p32},
      // Testnet base58 (version 74) goes on to the segwit path and fails there.
      {"X8WMyPPDunaSxdemkTdCsErSGgAsafYX6r", "error:invalid_address"},
      {"2N62xhgbjvDjEiRCnUeHq7NxKbZg2TJ6e97", "error:invalid_address"},
      // Version matches, payload of 21 bytes.
      {bitcoin::Base58CheckEncode(71, std::vector<std::uint8_t>(21, 1)), "error:invalid_address"},
      {bitcoin::Base58CheckEncode(5, std::vector<std::uint8_t>(19, 1)), "error:invalid_address"},
      // Damaged checksum.
      {"VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzS", "error:invalid_address"},
      // The prefix is compared as typed.
      {"TSL1QQYPQXPQ9QCRSSZG2PVXQ6RS0ZQG3YYC56F3L22", "error:invalid_address"},
      {"tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56F3l22", "error:invalid_address"},
      // Another network's segwit address.
      {"ttsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5dmjkeq", "error:invalid_address"},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "error:invalid_address"},
      // A 25-byte version-0 program.
      {"tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqe36xg29", "error:invalid_address"},
      {"", "error:invalid_address"},
      {"tsl1", "error:invalid_address"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(DestinationScript(c.address)), c.expected) << c.address;
}

// A segwit address with a valid bech32 checksum.
std::string segwit(const std::string& hrp, unsigned version, const bech32::Values& program) {
  static constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // The version is a 5-bit value of its own and is not regrouped together with the program.
  bech32::Values data{static_cast<std::uint8_t>(version)};
  // Regroups bytes into 5-bit values: 20 bytes are 160 bits and fill 32 values exactly, while 32
  // bytes need 52 with the last one padded.
  bech32::Values five = *bech32::ByteSquasher(program, 8, 5);
  data.insert(data.end(), five.begin(), five.end());
  bech32::Values all = bech32::HRPExpand(hrp);
  all.insert(all.end(), data.begin(), data.end());
  // Six zeros hold the place of the checksum while it is computed.
  all.insert(all.end(), 6, 0);
  // The constant 1 is that of the original bech32 checksum, used here for every witness version.
  const std::uint32_t mod = bech32::PolyMod(all) ^ 1;
  // The 30-bit checksum is split from the top: i = 0 takes bits 25 to 29, i = 5 takes bits 0 to 4.
  for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out = hrp + "1";
  for (auto v : data) out += kCharset[v];
  return out;
}

// Outputs to a witness version without spending rules can be taken by
// anyone, and a human-readable part that merely begins with the network's
// belongs to no network: both are refused.
TEST(DestinationScript, OnlyVersionZeroOfThisNetworksExactPart) {
  networks::SetNetwork(false);
  const bech32::Values p20(20, 0x11), p32(32, 0x22), p2(2, 0x33), p40(40, 0x44);
  // Shows first that the helper builds addresses which are accepted, so the refusals below are not
  // its own mistakes. Twenty bytes of 0x11 print as forty times the digit 1.
  ASSERT_EQ(hexOf(DestinationScript(segwit("tsl", 0, p20))), "0014" + std::string(40, '1'));
  for (unsigned version : {1u, 2u, 16u}) {
    // Lengths of 2 and 40 bytes are the shortest and longest a witness program may have.
    for (const auto& program : {p2, p20, p32, p40}) {
      const std::string address = segwit("tsl", version, program);
      ASSERT_TRUE(bech32::SegWitAddressDecode(address)) << address << ": the decoder itself takes every version";
      EXPECT_EQ(hexOf(DestinationScript(address)), "error:invalid_address") << address;
    }
  }
  // The first three give addresses that begin with "tsl1" and pass the prefix test, since bech32
  // splits at the last "1"; only the exact comparison of the decoded part refuses them. "tslx"
  // already fails at the prefix.
  for (const std::string hrp : {"tsl1x", "tsl1", "tsl1tsl", "tslx"}) {
    const std::string address = segwit(hrp, 0, p20);
    ASSERT_TRUE(bech32::SegWitAddressDecode(address)) << address;
    EXPECT_EQ(hexOf(DestinationScript(address)), "error:invalid_address") << address;
  }
}

TEST(DestinationScript, TestnetAddresses) {
  // The same addresses as in the mainnet table with the roles exchanged: those refused there now
  // give scripts, and the mainnet ones are refused.
  networks::SetNetwork(true);
  EXPECT_EQ(hexOf(DestinationScript("X8WMyPPDunaSxdemkTdCsErSGgAsafYX6r")),
            "76a914e0d15057b159987f94cc7411d717f14579b2aa1088ac");
  EXPECT_EQ(hexOf(DestinationScript("2N62xhgbjvDjEiRCnUeHq7NxKbZg2TJ6e97")),
            "a9148c47e223d16edd8c47b46afc5baee261f53b261587");
  EXPECT_EQ(hexOf(DestinationScript("ttsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5dmjkeq")),
            "00140102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(hexOf(DestinationScript("VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzR")), "error:invalid_address");
  EXPECT_EQ(hexOf(DestinationScript("tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56f3l22")), "error:invalid_address");
}

}  // namespace
}  // namespace wallet
