#pragma once

// Checking signed pay-to-public-key-hash inputs, as a node would for the
// transactions this program makes.

#include <cstddef>

#include "bitcoin/keys.h"
#include "bitcoin/transaction.h"
#include "base/result.h"

namespace bitcoin {

// Verifies input `inputIndex` of `tx` spending an output locked by the
// pay-to-public-key-hash script `prevScript`: its unlocking script must be
// exactly a push of a DER signature with its hash-type byte and a push of a
// public key whose HASH160 is the script's; the signature must verify
// against the legacy signature hash of that hash type.
base::Status VerifyPayToPubKeyHashInput(const Transaction& tx, std::size_t inputIndex, ByteView prevScript);

}  // namespace bitcoin
