#pragma once

// The Keccak-f[1600] permutation written once over an abstract 64-bit lane
// type, so the portable path (one message per lane) and the vector path
// (several messages per lane) share one definition. Private to tesshash.

#include <array>
#include <cstdint>

namespace tesshash::detail {

// Rotation offsets, lane order x + 5y, derived from the (x, y) -> (y, 2x + 3y)
// walk rather than typed in.
constexpr std::array<int, 25> kRho = [] {
  std::array<int, 25> rho{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return rho;
}();

// Destination of lane x + 5y under pi: lane y + 5((2x + 3y) mod 5).
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> pi{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) pi[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return pi;
}();

// Round constants from the degree-8 LFSR.
constexpr std::array<std::uint64_t, 24> kRoundConstants = [] {
  std::array<std::uint64_t, 24> rc{};
  std::uint8_t r = 1;
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      if (r & 1) c |= std::uint64_t{1} << ((1 << j) - 1);
      r = static_cast<std::uint8_t>((r << 1) ^ ((r & 0x80) ? 0x71 : 0));
    }
    rc[round] = c;
  }
  return rc;
}();

static_assert(kRho[1] == 1 && kRho[2] == 62 && kRho[24] == 14);
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ULL);

// Ops provides: type V; Xor(a, b); AndNot(a, b) = ~a & b; Rotl(v, n) for 0 < n < 64;
// XorConstant(v, c).
template <typename Ops>
inline __attribute__((always_inline)) void KeccakF1600(typename Ops::V a[25]) {
  using V = typename Ops::V;
  for (int round = 0; round < 24; ++round) {
    V c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      c[x] = Ops::Xor(Ops::Xor(Ops::Xor(a[x], a[x + 5]), Ops::Xor(a[x + 10], a[x + 15])), a[x + 20]);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = Ops::Xor(c[(x + 4) % 5], Ops::Rotl(c[(x + 1) % 5], 1));
    b[0] = Ops::Xor(a[0], d[0]);
#pragma GCC unroll 24
    for (int i = 1; i < 25; ++i) b[kPi[i]] = Ops::Rotl(Ops::Xor(a[i], d[i % 5]), kRho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
        a[y + x] = Ops::Xor(b[y + x], Ops::AndNot(b[y + (x + 1) % 5], b[y + (x + 2) % 5]));
    }
    a[0] = Ops::XorConstant(a[0], kRoundConstants[round]);
  }
}

}  // namespace tesshash::detail
