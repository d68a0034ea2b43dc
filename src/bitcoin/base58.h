#pragma once

// Base58 and base58check (one version byte, payload, first four bytes of the
// double SHA-256 of both as checksum).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitcoin/hash.h"

namespace bitcoin {

std::string Base58Encode(ByteView data);
// Fails on characters outside the alphabet (leading and trailing spaces too).
std::optional<Bytes> Base58Decode(std::string_view text);

std::string Base58CheckEncode(std::uint8_t version, ByteView payload);

struct Base58CheckData {
  std::uint8_t version = 0;
  Bytes payload;
};
// Fails on bad characters, fewer than five decoded bytes or a bad checksum.
std::optional<Base58CheckData> Base58CheckDecode(std::string_view text);

}  // namespace bitcoin
