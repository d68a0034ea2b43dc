#pragma once

// The Keccak-f[1600] permutation written once over an abstract 64-bit lane
// type, so the portable path (one message per lane) and the vector path
// (several messages per lane) share one definition. Private to tesshash.

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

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

// Source lane of each destination lane under pi (the inverse of kPi).
constexpr std::array<int, 25> kPiSource = [] {
  std::array<int, 25> source{};
  for (int i = 0; i < 25; ++i) source[kPi[i]] = i;
  return source;
}();

template <int N, typename F>
inline __attribute__((always_inline)) void unrolled(F&& f) {
  [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
    (f(std::integral_constant<int, I>{}), ...);
  }(std::make_integer_sequence<int, N>{});
}

// One round from state `a` into state `e`, spelled out at compile time so
// that every rotation count is a constant and no lane is copied.
template <typename Ops, typename V>
inline __attribute__((always_inline)) void keccakRound(const V (&a)[25], V (&e)[25],
                                                       std::uint64_t roundConstant) {
  V c[5], d[5];
  unrolled<5>([&](auto x) __attribute__((always_inline)) {
    c[x] = Ops::Xor(Ops::Xor(Ops::Xor(a[x], a[x + 5]), Ops::Xor(a[x + 10], a[x + 15])), a[x + 20]);
  });
  unrolled<5>([&](auto x) __attribute__((always_inline)) {
    d[x] = Ops::Xor(c[(x + 4) % 5], Ops::template Rotl<1>(c[(x + 1) % 5]));
  });
  unrolled<5>([&](auto y) __attribute__((always_inline)) {
    V b[5];
    unrolled<5>([&](auto x) __attribute__((always_inline)) {
      constexpr int source = kPiSource[x + 5 * y];
      b[x] = Ops::template Rotl<kRho[source]>(Ops::Xor(a[source], d[source % 5]));
    });
    unrolled<5>([&](auto x) __attribute__((always_inline)) {
      e[x + 5 * y] = Ops::Xor(b[x], Ops::AndNot(b[(x + 1) % 5], b[(x + 2) % 5]));
    });
  });
  e[0] = Ops::XorConstant(e[0], roundConstant);
}

// Ops provides: type V; Xor(a, b); AndNot(a, b) = ~a & b; Rotl<n>(v) for
// 0 <= n < 64; XorConstant(v, c).
template <typename Ops>
inline __attribute__((always_inline)) void KeccakF1600(typename Ops::V state[25]) {
  using V = typename Ops::V;
  V a[25], e[25];
  unrolled<25>([&](auto i) __attribute__((always_inline)) { a[i] = state[i]; });
  for (int round = 0; round < 24; round += 2) {
    keccakRound<Ops>(a, e, kRoundConstants[round]);
    keccakRound<Ops>(e, a, kRoundConstants[round + 1]);
  }
  unrolled<25>([&](auto i) __attribute__((always_inline)) { state[i] = a[i]; });
}

}  // namespace tesshash::detail
