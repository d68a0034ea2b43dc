#pragma once

// Digests of the Bitcoin protocol and the hexadecimal forms of byte strings.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bitcoin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A 256-bit hash in the byte order it is computed and serialised in. Ids of
// transactions are shown to people byte-reversed (see ToDisplayHex).
using Uint256 = std::array<std::uint8_t, 32>;
using Uint160 = std::array<std::uint8_t, 20>;

Uint256 Sha256(ByteView data);
Uint256 DoubleSha256(ByteView data);
Uint160 Ripemd160(ByteView data);
// RIPEMD-160 of SHA-256: the hash that addresses are built from.
Uint160 Hash160(ByteView data);

// Incremental double SHA-256, for hashing a serialisation without building it.
class DoubleSha256Writer {
 public:
  DoubleSha256Writer();
  ~DoubleSha256Writer();
  DoubleSha256Writer(const DoubleSha256Writer&) = delete;
  DoubleSha256Writer& operator=(const DoubleSha256Writer&) = delete;

  void Write(ByteView data);
  void WriteByte(std::uint8_t b) { Write(ByteView(&b, 1)); }
  Uint256 Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;  // opaque so that callers need no OpenSSL header
};

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(ByteView data);
// Either case; fails on odd length or any other character.
std::optional<Bytes> HexDecode(std::string_view hex);

// The usual display form of a transaction id: the bytes reversed, in hex.
std::string ToDisplayHex(const Uint256& hash);
// Exactly 64 hexadecimal digits in display order, else nothing.
std::optional<Uint256> FromDisplayHex(std::string_view hex);

}  // namespace bitcoin
