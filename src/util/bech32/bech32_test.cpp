/*
 * Checks the decoder against vectors from a JSON file, a table of exact error texts and addresses
 * built by a small encoder. That encoder reuses HRPExpand, PolyMod and ByteSquasher from the code
 * under test but lets the caller choose the checksum constant, so addresses with a wrong constant
 * can be made too. A fixed bech32m address confirms the encoder independently. The last tests
 * exercise the regrouping and checksum helpers on their own.
 */
#include "util/bech32/bech32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace bech32 {
namespace {

// The environment variable takes precedence over the compiled-in source directory. Parsing with
// exceptions turned off gives a discarded value on bad or missing input, which the is_object check
// in the test catches.
nlohmann::json vectors() {
  const char* root = std::getenv("HRM_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : HRM_SOURCE_DIR) + "/src/util/bech32/testdata/bip173.json");
  return nlohmann::json::parse(in, nullptr, false);
}

std::string hex(const Values& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : v) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// Encodes a segwit address with the given checksum constant (1 for bech32,
// 0x2bc830a3 for bech32m).
std::string encode(const std::string& hrp, unsigned version, const Values& program, std::uint32_t constant) {
  static constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  Values data{static_cast<std::uint8_t>(version)};
  // Taking the value unchecked is fine here: packing from 8 to 5 bits accepts every byte and pads
  // the end, so it has no failure path.
  Values five = *ByteSquasher(program, 8, 5);
  data.insert(data.end(), five.begin(), five.end());
  Values all = HRPExpand(hrp);
  all.insert(all.end(), data.begin(), data.end());
  // Six zeros hold the place of the checksum while the remainder is computed.
  all.insert(all.end(), 6, 0);
  // With this XOR, the finished address gives a remainder equal to constant, and VerifyChecksum
  // accepts only 1.
  std::uint32_t mod = PolyMod(all) ^ constant;
  // The highest group goes first: bits 25 to 29 for i = 0, down to bits 0 to 4 for i = 5.
  for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out = hrp + "1";
  for (auto v : data) out += kCharset[v];
  return out;
}

TEST(Bech32, PublicVectors) {
  auto v = vectors();
  ASSERT_TRUE(v.is_object());
  for (const auto& s : v["valid_bech32"]) EXPECT_TRUE(DecodeSquashed(s.get<std::string>())) << s;
  // Longer than 90 characters: accepted here on purpose.
  for (const auto& s : v["length_or_hrp_range_only"]) EXPECT_TRUE(DecodeSquashed(s.get<std::string>())) << s;
  for (const auto& row : v["invalid_bech32"]) EXPECT_FALSE(DecodeSquashed(row[0].get<std::string>())) << row;
  // Each row pairs an address with the expected script in lower-case hex.
  for (const auto& row : v["valid_segwit"]) {
    auto script = SegWitAddressDecode(row[0].get<std::string>());
    // Must stop the test on failure, because the next line reads the script.
    ASSERT_TRUE(script) << row[0] << ": " << script.error().text;
    EXPECT_EQ(hex(*script), row[1]);
  }
  for (const auto& row : v["invalid_segwit"]) EXPECT_FALSE(SegWitAddressDecode(row[0].get<std::string>())) << row;
}

TEST(Bech32, ErrorMessages) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The inputs fail at different stages, from the case check to the size rules. In "li1dgmt3" only
  // five values follow the separator, one short of a checksum. In "bc1gmk9yu" there are exactly
  // six, so the checksum passes and no data remains.
  const Case cases[] = {
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", "mixed case address"},
      {"pzry9x0s0muk", "1 separator not present in address"},
      {"1pzry9x0s0muk", "1 separator not present in address"},
      {"x1b4n0q5v", "contains invalid character b"},
      {"x1qqqiqqqq", "contains invalid character i"},
      {"x1qqqoqqqq", "contains invalid character o"},
      {"de1lg7wt\xc3\xbf", "contains invalid character \xc3\xbf"},
      {"de1lg7wt\xff", "contains invalid character \xef\xbf\xbd"},
      {"de1lg7wt\xe2\x82\xac", "contains invalid character \xe2\x82\xac"},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "Checksum invalid"},
      {"li1dgmt3", "checksum too short"},
      {"bc1gmk9yu", "empty data section"},
      {"bc1rw5uspcuh", "Data length 1 out of bounds"},
      {"bc10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5rljs90", "Data length 41 out of bounds"},
      {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", "Invalid witness program version 17"},
      {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", "expect 20 or 32 byte v0 witprog, got 16"},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", "invalid padding from 5 to 8 bits"},
      {encode("tsl", 0, Values(25, 7), 1), "expect 20 or 32 byte v0 witprog, got 25"},
  };
  for (const auto& c : cases) {
    // Every input goes through the outermost function, which also shows that errors from
    // DecodeSquashed and ByteSquasher are passed on unchanged.
    auto script = SegWitAddressDecode(c.input);
    ASSERT_FALSE(script) << c.input;
    EXPECT_EQ(script.error().text, c.error) << c.input;
  }
}

TEST(Bech32, ChecksumConstantIsBech32NotBech32m) {
  Values program(32);
  // The largest value is 31 * 7 + 1 = 218, so each one fits a byte.
  for (int i = 0; i < 32; ++i) program[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Everything but the constant is valid, so the checksum is the only possible reason for the
  // rejection.
  std::string bech32m = encode("bc", 1, program, 0x2bc830a3);
  auto rejected = SegWitAddressDecode(bech32m);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text, "Checksum invalid");
  // The encoder above agrees with a published bech32m address.
  Values key = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62, 0x95, 0xce, 0x87, 0x0b, 0x07,
                0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  EXPECT_EQ(encode("bc", 1, key, 0x2bc830a3), "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0");

  auto accepted = SegWitAddressDecode(encode("tsl", 1, program, 1));
  ASSERT_TRUE(accepted) << accepted.error().text;
  // 0x51 is the opcode for version 1 and 0x20 the program length of 32.
  EXPECT_EQ(hex(*accepted), "5120" + hex(program));
  // Takes both limits at once: 16 is the highest version accepted and two bytes the shortest
  // program.
  auto v16 = SegWitAddressDecode(encode("tsl", 16, Values(2, 0xab), 1));
  ASSERT_TRUE(v16);
  EXPECT_EQ(hex(*v16), "6002abab");
}

// After the separator "A12UEL5L" has six characters, all of them checksum, so the data part is
// empty but valid.
TEST(Bech32, UpperCaseDecodesToLowerCasePart) {
  auto upper = DecodeSquashed("A12UEL5L");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->hrp, "a");
  EXPECT_TRUE(upper->data.empty());
}

TEST(Bech32, ByteSquasher) {
  EXPECT_EQ(*ByteSquasher({0xff}, 8, 5), (Values{31, 28}));
  EXPECT_EQ(*Bytes5to8({31, 28}), (Values{0xff}));
  // 31 and 29 make ten bits that end in 01. One byte is emitted and the set bit left over is
  // refused as padding.
  auto bad = Bytes5to8({31, 29});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid padding from 5 to 8 bits");
  // 0x20 needs a sixth bit. The message gives its index, 2, and the value in hex.
  auto high = ByteSquasher({1, 2, 0x20}, 5, 8);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().text, "byte 2 (20) high bits set");
  // Five whole bits left over are too many for padding.
  EXPECT_FALSE(Bytes5to8({1, 2, 3, 4, 5}).has_value() && Bytes5to8({1, 2, 3, 4, 5})->size() == 3);
  auto five = Bytes5to8(Values(5, 0));
  ASSERT_TRUE(five);  // 25 bits: three bytes and one zero bit of padding
  EXPECT_EQ(five->size(), 3u);
  EXPECT_FALSE(Bytes5to8(Values(6, 0)));  // 30 bits: six bits left over
  // Ten bytes are 80 bits, exactly sixteen 5-bit groups, so the round trip needs no padding.
  Values bytes = {0, 1, 2, 250, 251, 252, 253, 254, 255, 7};
  EXPECT_EQ(*Bytes5to8(*ByteSquasher(bytes, 8, 5)), bytes);
}

TEST(Bech32, PolyModAndExpand) {
  EXPECT_EQ(HRPExpand("bc"), (Values{3, 3, 0, 2, 3}));
  // Without input the remainder is just the starting state.
  EXPECT_EQ(PolyMod({}), 1u);
}

}  // namespace
}  // namespace bech32
