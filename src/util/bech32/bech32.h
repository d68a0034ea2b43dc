#pragma once

// Decoding of bech32 strings and segwit addresses with the checksum constant
// 1. The 90-character limit and the character range of the human-readable
// part are deliberately not enforced: the caller's prefix test decides which
// addresses belong to the network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace bech32 {

using Values = std::vector<std::uint8_t>;

// The output script of a segwit address: version opcode, program length, program.
util::Result<Values> SegWitAddressDecode(std::string_view address);

struct Squashed {
  std::string hrp;  // lower case
  Values data;      // 5-bit values without the six checksum values
};
// Splits at the last "1", checks case and checksum.
util::Result<Squashed> DecodeSquashed(std::string_view text);

// Characters to 5-bit values; a character outside the set is an error.
util::Result<Values> StringToSquashedBytes(std::string_view text);

// `values` include the checksum.
bool VerifyChecksum(std::string_view hrp, const Values& values);

std::uint32_t PolyMod(const Values& values);
Values HRPExpand(std::string_view hrp);

// Regroups values of inBits bits into values of outBits bits. Only the 8-to-5
// direction pads the last group with zero bits; any other direction fails on
// leftover bits that are too many or not zero.
util::Result<Values> ByteSquasher(const Values& values, unsigned inBits, unsigned outBits);
util::Result<Values> Bytes5to8(const Values& values);

}  // namespace bech32
