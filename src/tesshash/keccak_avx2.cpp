// Four SHA3-256 messages per Keccak-f[1600] permutation: 64-bit lane j of
// message i sits in element i of the 256-bit register for lane j. This file
// alone is compiled for AVX2; it is entered only after the processor said it
// has AVX2, and it defines nothing that other files share.

#include <cstdint>

#include "tesshash/keccak_rounds.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace tesshash::detail {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static inline __attribute__((always_inline)) V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static inline __attribute__((always_inline)) V AndNot(V a, V b) {
    return _mm256_andnot_si256(a, b);
  }
  template <int N>
  static inline __attribute__((always_inline)) V Rotl(V v) {
    // Whole-byte rotations are one shuffle instead of two shifts and an or.
    if constexpr (N == 0) {
      return v;
    } else if constexpr (N == 1) {
      // An add doubles as the left shift and runs on more execution ports.
      return _mm256_or_si256(_mm256_add_epi64(v, v), _mm256_srli_epi64(v, 63));
    } else if constexpr (N == 8) {
      return _mm256_shuffle_epi8(v, _mm256_set_epi8(14, 13, 12, 11, 10, 9, 8, 15, 6, 5, 4, 3, 2, 1,
                                                    0, 7, 14, 13, 12, 11, 10, 9, 8, 15, 6, 5, 4, 3,
                                                    2, 1, 0, 7));
    } else if constexpr (N == 56) {
      return _mm256_shuffle_epi8(v, _mm256_set_epi8(8, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3,
                                                    2, 1, 8, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5,
                                                    4, 3, 2, 1));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
    }
  }
  static inline __attribute__((always_inline)) V XorConstant(V v, std::uint64_t c) {
    return _mm256_xor_si256(v, _mm256_set1_epi64x(static_cast<long long>(c)));
  }
};

// Rows r0..r3 (four 64-bit words each) become columns: out[w] holds word w of
// every row. Its own inverse.
inline __attribute__((always_inline)) void transpose(__m256i r0, __m256i r1, __m256i r2, __m256i r3,
                                                     __m256i out[4]) {
  const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);
  const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
  const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
  out[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  out[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  out[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  out[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

void Sha3ShortBatchAvx2(int partCount, const std::uint8_t* const* parts, std::uint8_t* const* out,
                        int lanes) {
  // Missing lanes repeat the first message; their digests are dropped.
  const std::uint8_t* const* lane[4];
  for (int i = 0; i < 4; ++i) lane[i] = parts + (i < lanes ? i : 0) * partCount;

  __m256i state[25];
  for (int j = 0; j < 25; ++j) state[j] = _mm256_setzero_si256();
  for (int k = 0; k < partCount; ++k)
    transpose(load(lane[0][k]), load(lane[1][k]), load(lane[2][k]), load(lane[3][k]),
              &state[4 * k]);
  state[4 * partCount] = _mm256_xor_si256(state[4 * partCount], _mm256_set1_epi64x(0x06));
  state[16] = _mm256_xor_si256(
      state[16], _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{0x80} << 56)));

  KeccakF1600<Avx2Ops>(state);

  __m256i digest[4];
  transpose(state[0], state[1], state[2], state[3], digest);
  for (int i = 0; i < lanes; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), digest[i]);
}

}  // namespace tesshash::detail

#else

namespace tesshash::detail {
// Never entered: the dispatcher only offers AVX2 where this file was built for it.
void Sha3ShortBatchAvx2(int, const std::uint8_t* const*, std::uint8_t* const*, int) {}
}  // namespace tesshash::detail

#endif
