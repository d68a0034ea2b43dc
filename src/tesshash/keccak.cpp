/*
 * Hashes small batches of short messages with SHA3-256, choosing between a scalar and an AVX2
 * implementation. The scalar path absorbs one padded block into a zero state, runs the shared
 * permutation with ScalarOps and reads the digest from the first four lanes. The caller names the
 * path, so it should first be one that KeccakPathAvailable accepts.
 */
#include "tesshash/keccak.h"

#include <bit>
#include <cstring>

#include "tesshash/keccak_rounds.h"

namespace tesshash {

namespace detail {
// Defined in keccak_avx2.cpp, which alone is compiled for AVX2.
void Sha3ShortBatchAvx2(int partCount, const std::uint8_t* const* parts, std::uint8_t* const* out,
                        int lanes);
}  // namespace detail

namespace {

struct ScalarOps {
  using V = std::uint64_t;
  static V Xor(V a, V b) { return a ^ b; }
  static V AndNot(V a, V b) { return ~a & b; }
  template <int N>
  static V Rotl(V v) { return std::rotl(v, N); }
  static V XorConstant(V v, std::uint64_t c) { return v ^ c; }
};

// Built by shifts, so the result does not depend on the host's byte order or on alignment: bytes
// 01 02 followed by zeros give 0x0201.
std::uint64_t loadLittleEndian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void storeLittleEndian(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void sha3ShortPortable(int partCount, const std::uint8_t* const* parts, std::uint8_t* out) {
  std::uint64_t state[25] = {};
  for (int k = 0; k < partCount; ++k)
    for (int w = 0; w < 4; ++w) state[4 * k + w] = loadLittleEndian(parts[k] + 8 * w);
  // SHA-3 padding inside the 136-byte rate: domain bits 01 then pad10*1.
  state[4 * partCount] ^= 0x06;
  // Lane 16 holds bytes 128 to 135, and the shift puts 0x80 in byte 135, the last of the rate.
  // With four parts the 0x06 falls in this lane too, so both must be XORed in, giving
  // 0x8000000000000006.
  state[16] ^= std::uint64_t{0x80} << 56;
  detail::KeccakF1600<ScalarOps>(state);
  for (int w = 0; w < 4; ++w) storeLittleEndian(out + 8 * w, state[w]);
}

bool cpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool KeccakPathAvailable(KeccakPath path) {
  switch (path) {
    case KeccakPath::kPortable: return true;
    case KeccakPath::kAvx2: {
      // The static runs the processor query once, even when several threads ask first.
      static const bool available = cpuHasAvx2();
      return available;
    }
  }
  return false;
}

KeccakPath BestKeccakPath() {
  return KeccakPathAvailable(KeccakPath::kAvx2) ? KeccakPath::kAvx2 : KeccakPath::kPortable;
}

void Sha3ShortBatch(KeccakPath path, int partCount, const std::uint8_t* const* parts,
                    std::uint8_t* const* out, int lanes) {
  // A single message gains nothing from the vector path.
  if (path == KeccakPath::kAvx2 && lanes > 1) {
    detail::Sha3ShortBatchAvx2(partCount, parts, out, lanes);
    return;
  }
  for (int i = 0; i < lanes; ++i) sha3ShortPortable(partCount, parts + i * partCount, out[i]);
}

}  // namespace tesshash
