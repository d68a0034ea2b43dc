/*
 * Turns address text into an output script in stages. DecodeSquashed settles the case, splits off
 * the human-readable part, maps the remaining characters to 5-bit values and verifies the checksum
 * over both parts. SegWitAddressDecode then takes the first value as the version, regroups the
 * others into bytes with ByteSquasher, checks the sizes and builds the script. Each stage returns
 * its error text at once, so the order of the checks decides which message a caller sees.
 */
#include "util/bech32/bech32.h"

#include <array>
#include <cstdio>

namespace bech32 {
namespace {

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Inverts kCharset at compile time. 255 marks bytes outside the set, and letters are entered in
// both cases.
constexpr std::array<std::uint8_t, 256> makeReverse() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 255;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kCharset[i]);
    table[c] = static_cast<std::uint8_t>(i);
    if (c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kReverse = makeReverse();

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Length of the UTF-8 sequence starting at s[i]; 0 when it is not valid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xe2 is 1110 0010, so three bytes. A sequence
  // running past the end is rejected before its later bytes are read.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

}  // namespace

// Computes the checksum remainder as a 30-bit state. Each step shifts out the top five bits,
// brings in one 5-bit value and folds in a generator constant for each bit set among those shifted
// out. Values must be below 32.
std::uint32_t PolyMod(const Values& values) {
  static constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

// Puts the high three bits of each character first, then a zero, then the low five bits. For 'b'
// (0x62) these are 3 and 2.
Values HRPExpand(std::string_view hrp) {
  Values out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

bool VerifyChecksum(std::string_view hrp, const Values& values) {
  Values all = HRPExpand(hrp);
  all.insert(all.end(), values.begin(), values.end());
  return PolyMod(all) == 1;
}

util::Result<Values> StringToSquashedBytes(std::string_view text) {
  Values out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint8_t v = c < 0x80 ? kReverse[c] : 255;
    if (v == 255) {
      // The whole character is cut out, so the message never shows part of a multi-byte sequence.
      std::size_t n = utf8Length(text, i);
      // A byte that starts no valid UTF-8 sequence is shown as U+FFFD.
      std::string shown = n == 0 ? std::string("\xef\xbf\xbd") : std::string(text.substr(i, n));
      return util::Fail("contains invalid character " + shown);
    }
    out.push_back(v);
    ++i;
  }
  return out;
}

util::Result<Squashed> DecodeSquashed(std::string_view text) {
  std::string lower = asciiLower(text);
  // Text that differs from its lower-case form has a capital, and text that differs from its
  // upper-case form has a small letter. Only both together are an error.
  if (lower != text && asciiUpper(text) != text) return util::Fail("mixed case address");
  // The character set has no '1', so the last one must be the separator, while the human-readable
  // part may contain others.
  std::size_t sep = lower.rfind('1');
  // A "1" in first place leaves no human-readable part: no separator either.
  if (sep == std::string::npos || sep == 0) return util::Fail("1 separator not present in address");
  Squashed out;
  out.hrp = lower.substr(0, sep);
  auto values = StringToSquashedBytes(std::string_view(lower).substr(sep + 1));
  if (!values) return std::unexpected(values.error());
  // Fewer than six values cannot even hold the checksum.
  if (values->size() < 6) return util::Fail("checksum too short");
  // Uses the lower-case part, so an all-capitals address has the same checksum as its lower-case
  // form.
  if (!VerifyChecksum(out.hrp, *values)) return util::Fail("Checksum invalid");
  values->resize(values->size() - 6);
  out.data = std::move(*values);
  return out;
}

// Collects bits in acc and emits a group whenever outBits are available; bits counts those not yet
// emitted. From 5 to 8 bits, {31, 28} gives acc 1020 with 10 bits: 1020 >> 2 is 255, and the two
// bits left are zero.
util::Result<Values> ByteSquasher(const Values& values, unsigned inBits, unsigned outBits) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const std::uint32_t mask = (1u << outBits) - 1;
  Values out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint8_t v = values[i];
    if (inBits < 8 && (v >> inBits) != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "byte %zu (%x) high bits set", i, static_cast<unsigned>(v));
      return util::Fail(text);
    }
    // Bits already emitted stay in acc and finally shift out at the top; the mask keeps them out
    // of later groups.
    acc = (acc << inBits) + v;
    bits += inBits;
    while (bits >= outBits) {
      bits -= outBits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & mask));
    }
  }
  // Packing 0xff emits 31 and leaves three bits, which are shifted up by two to give 28.
  if (inBits == 8 && outBits == 5) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (outBits - bits)) & mask));
  } else if (bits >= inBits || ((acc << (outBits - bits)) & mask) != 0) {
    // Reached when a whole input group is left unused or a leftover bit is set.
    return util::Fail("invalid padding from " + std::to_string(inBits) + " to " + std::to_string(outBits) + " bits");
  }
  return out;
}

util::Result<Values> Bytes5to8(const Values& values) { return ByteSquasher(values, 5, 8); }

util::Result<Values> SegWitAddressDecode(std::string_view address) {
  auto squashed = DecodeSquashed(address);
  if (!squashed) return std::unexpected(squashed.error());
  if (squashed->data.empty()) return util::Fail("empty data section");
  // The version is a 5-bit value of its own and stays out of the regrouping, so it can be as high
  // as 31 here.
  const unsigned version = squashed->data[0];
  auto program = Bytes5to8(Values(squashed->data.begin() + 1, squashed->data.end()));
  if (!program) return std::unexpected(program.error());
  if (program->size() < 2 || program->size() > 40)
    return util::Fail("Data length " + std::to_string(program->size()) + " out of bounds");
  if (version > 16) return util::Fail("Invalid witness program version " + std::to_string(version));
  if (version == 0 && program->size() != 20 && program->size() != 32)
    return util::Fail("expect 20 or 32 byte v0 witprog, got " + std::to_string(program->size()));
  Values script;
  script.reserve(program->size() + 2);
  // Version 0 is opcode 0x00, while 1 to 16 become 0x51 to 0x60.
  script.push_back(static_cast<std::uint8_t>(version == 0 ? 0x00 : 0x50 + version));
  // At most 40 after the check above, so one byte is enough to state the length.
  script.push_back(static_cast<std::uint8_t>(program->size()));
  script.insert(script.end(), program->begin(), program->end());
  return script;
}

}  // namespace bech32
