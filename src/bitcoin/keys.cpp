/*
 * Checks key bytes as they enter through Parse, FromBytes or Generate, and stores them as plain
 * bytes that later operations hand to libsecp256k1 again. The calls share one context, whose first
 * use also initialises libsodium. A private key can be moved but not copied, and a move wipes its
 * source.
 */
#include "bitcoin/keys.h"

#include <secp256k1.h>
#include <sodium.h>

#include <cstdlib>

namespace bitcoin {
namespace {

// One context for the process. libsecp256k1 allows concurrent use of a
// context for everything but randomisation, which happens once here.
const secp256k1_context* context() {
  // Initialisation of a local static runs once, even when several threads arrive together.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // sodium_init must come before the random draw below; it returns 1 when already initialised,
    // so only a negative result is a failure.
    if (c == nullptr || sodium_init() < 0) std::abort();
    unsigned char seed[32];
    randombytes_buf(seed, sizeof seed);
    // Blinds the computations on secret keys, so that their timing and power use follow the key
    // less closely.
    if (secp256k1_context_randomize(c, seed) != 1) std::abort();
    sodium_memzero(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

}  // namespace

base::Result<PublicKey> PublicKey::Parse(ByteView sec) {
  secp256k1_pubkey key;
  if (sec.size() != 33 && sec.size() != 65) return base::Fail("public key has a wrong length");
  if (secp256k1_ec_pubkey_parse(context(), &key, sec.data(), sec.size()) != 1)
    return base::Fail("public key is not a point of the curve");
  PublicKey out;
  // Keeps the encoding as given: a 65-byte key stays uncompressed, and so hashes of its serialised
  // form do not change.
  out.sec_.assign(sec.begin(), sec.end());
  return out;
}

bool PublicKey::Verify(const Uint256& hash, ByteView der) const {
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(context(), &key, sec_.data(), sec_.size()) != 1) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(context(), &sig, der.data(), der.size()) != 1) return false;
  // secp256k1_ecdsa_verify refuses a high S, so without this step such a signature would fail.
  secp256k1_ecdsa_signature_normalize(context(), &sig, &sig);
  return secp256k1_ecdsa_verify(context(), &sig, hash.data(), &key) == 1;
}

base::Result<PrivateKey> PrivateKey::FromBytes(ByteView secret) {
  if (secret.size() != kPrivateKeySize) return base::Fail("private key has a wrong length");
  if (secp256k1_ec_seckey_verify(context(), secret.data()) != 1) return base::Fail("private key is out of range");
  PrivateKey key;
  std::copy(secret.begin(), secret.end(), key.secret_.begin());
  return key;
}

base::Result<PrivateKey> PrivateKey::Generate() {
  context();  // initialises libsodium
  PrivateKey key;
  // A uniformly drawn value is out of range with probability about 2^-128.
  for (int tries = 0; tries < 16; ++tries) {
    randombytes_buf(key.secret_.data(), key.secret_.size());
    if (secp256k1_ec_seckey_verify(context(), key.secret_.data()) == 1) return key;
  }
  return base::Fail("could not draw a private key");
}

// Moving a std::array only copies it, so the source is wiped by hand. Zero is no valid scalar:
// afterwards Sign on the source fails and GetPublicKey aborts.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept : secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the secret.
  if (this != &other) {
    secret_ = other.secret_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

PrivateKey::~PrivateKey() { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey PrivateKey::GetPublicKey() const {
  secp256k1_pubkey key;
  // The scalar was checked on construction, so this cannot fail.
  if (secp256k1_ec_pubkey_create(context(), &key, secret_.data()) != 1) std::abort();
  Bytes sec(kCompressedPublicKeySize);
  std::size_t len = sec.size();
  secp256k1_ec_pubkey_serialize(context(), sec.data(), &len, &key, SECP256K1_EC_COMPRESSED);
  return *PublicKey::Parse(sec);
}

base::Result<Bytes> PrivateKey::Sign(const Uint256& hash) const {
  secp256k1_ecdsa_signature sig;
  // A null nonce function selects RFC 6979; the result is always low-S.
  if (secp256k1_ecdsa_sign(context(), &sig, hash.data(), secret_.data(), nullptr, nullptr) != 1)
    return base::Fail("signing failed");
  // 72 bytes is the most DER needs: 2 for the sequence header, then twice 2 header bytes and up to
  // 33 for a number with its leading zero. The serialiser sets len to the size used, and resize
  // cuts the rest.
  Bytes der(72);
  std::size_t len = der.size();
  if (secp256k1_ecdsa_signature_serialize_der(context(), der.data(), &len, &sig) != 1)
    return base::Fail("signing failed");
  der.resize(len);
  return der;
}

bool IsLowSDerSignature(ByteView der) {
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(context(), &sig, der.data(), der.size()) != 1) return false;
  // normalize returns 1 when it had to change a high S.
  return secp256k1_ecdsa_signature_normalize(context(), nullptr, &sig) == 0;
}

}  // namespace bitcoin
