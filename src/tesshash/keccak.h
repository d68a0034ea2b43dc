#pragma once

// SHA3-256 for the short messages of the data-file graph: every message is
// one to four 32-byte parts (at most 128 bytes), so it fits one block of the
// sponge and costs exactly one Keccak-f[1600] permutation. Several messages
// are hashed at once where the processor has the vector units for it.

#include <cstdint>

namespace tesshash {

enum class KeccakPath {
  kPortable,  // plain 64-bit code, one message at a time
  kAvx2,      // four messages per permutation in 256-bit registers
};

// The fastest path this processor can run.
KeccakPath BestKeccakPath();
bool KeccakPathAvailable(KeccakPath path);

// Hashes `lanes` messages (1 to 4). Message i is the concatenation of the
// 32-byte parts parts[i * partCount] ... parts[i * partCount + partCount - 1];
// partCount is 1 to 4. Its 32-byte digest goes to out[i]. An output may not
// overlap any part.
void Sha3ShortBatch(KeccakPath path, int partCount, const std::uint8_t* const* parts,
                    std::uint8_t* const* out, int lanes);

}  // namespace tesshash
