#pragma once

// secp256k1 keys and ECDSA signatures (deterministic RFC 6979 nonces, low-S,
// DER encoded), on libsecp256k1.

#include <array>
#include <cstdint>

#include "bitcoin/hash.h"
#include "base/result.h"

namespace bitcoin {

inline constexpr std::size_t kPrivateKeySize = 32;
inline constexpr std::size_t kCompressedPublicKeySize = 33;

class PublicKey {
 public:
  // Compressed (33 bytes) or uncompressed (65 bytes) SEC form.
  static base::Result<PublicKey> Parse(ByteView sec);

  // The SEC form this key was parsed or derived in.
  const Bytes& Serialized() const { return sec_; }

  // True when `der` is a valid signature of `hash` by this key. DER is
  // parsed strictly; a high-S signature is accepted the way consensus
  // accepts it, by normalising first.
  bool Verify(const Uint256& hash, ByteView der) const;

 private:
  Bytes sec_;
};

// Holds the secret scalar; its memory is wiped when the key goes away.
class PrivateKey {
 public:
  // Fails unless the 32 bytes are a valid scalar (non-zero, below the order).
  static base::Result<PrivateKey> FromBytes(ByteView secret);
  // A fresh key from the operating system's secure random source.
  static base::Result<PrivateKey> Generate();

  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  ~PrivateKey();

  ByteView Secret() const { return ByteView(secret_.data(), secret_.size()); }

  // The compressed public key.
  PublicKey GetPublicKey() const;

  // DER signature of a 32-byte hash (without hash-type byte).
  base::Result<Bytes> Sign(const Uint256& hash) const;

 private:
  PrivateKey() = default;
  std::array<std::uint8_t, kPrivateKeySize> secret_{};
};

// True when `der` parses as a strict DER signature whose S is in the lower half.
bool IsLowSDerSignature(ByteView der);

}  // namespace bitcoin
