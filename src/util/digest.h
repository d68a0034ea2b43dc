#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a file's content, read as a stream.
Result<Sha256Digest> ShaSum(const std::string& path);

// Lower-case hexadecimal text of a digest.
std::string HexDigest(const Sha256Digest& digest);

// The digest named by exactly 64 hexadecimal digits of either case;
// anything else is nullopt.
std::optional<Sha256Digest> ParseHexDigest(std::string_view text);

}  // namespace util
