#pragma once

// The wallet's one secp256k1 key, kept in "keyfile.hex" in the data folder:
// the compressed public key in the clear, then 24 random bytes (scrypt salt
// and secretbox nonce), then the private key sealed with NaCl secretbox under
// a key that scrypt derives from the password. 105 bytes in all.

#include <cstdint>
#include <string>
#include <vector>

#include "bitcoin/keys.h"
#include "util/result.h"

namespace keyfile {

inline constexpr std::size_t kKeyFileSize = 105;

// The key file's path inside the data folder.
std::string keyFile();

// Makes a new key under `password` and stores it. A key file that is already
// there is never lost: it is first kept beside it as "keyfile.hex.bak-<time>",
// and the new file replaces it only once it is complete on disk. Creations
// run one at a time, so each keeps the key made before it.
util::Status CreateKeyFile(const std::string& password);

// The 33-byte public key, or empty (logged) when the file cannot be read, has
// the wrong length or holds bytes that are no point of the curve.
std::vector<std::uint8_t> loadPublicKey();

bool KeyFileValid();
// A key file is there but holds no usable key (a wrong length, or a public
// key that is no point of the curve): the user is told before a new one
// replaces it.
bool KeyFileDamaged();

// Base58check pay-to-public-key-hash address on the active network. Without a
// usable key file it is the address of the empty public key.
std::string GetAddress();

// OP_DUP OP_HASH160 <HASH160 of the public key> OP_EQUALVERIFY OP_CHECKSIG
util::Result<std::vector<std::uint8_t>> GetScript();

// Opens the sealed private key with the password (one scrypt derivation).
// Errors: the read error, "Key length error for <path> " or "Decryption
// failed for <path> ". The key wipes itself when dropped: derive it once and
// sign everything that needs it.
util::Result<bitcoin::PrivateKey> LoadPrivateKey(const std::string& password);

}  // namespace keyfile
