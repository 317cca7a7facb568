#pragma once
// Four float64 lanes for the baseline (SSE2) kernels: two 128-bit halves, each operation on
// a half one SSE2 instruction, lane by lane the same IEEE operations as scalar code. With
// the logarithm and exponential the metric kernels evaluate their terms with.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tervane::simd::lanes {

typedef double D2 __attribute__((vector_size(16)));
typedef std::int64_t I2 __attribute__((vector_size(16)));

#define TERVANE_F64_LANE inline __attribute__((always_inline))

struct F64x4 {
  D2 lo;
  D2 hi;

  F64x4() = default;
  F64x4(double a, double b, double c, double d) : lo{a, b}, hi{c, d} {}
  F64x4(D2 l, D2 h) : lo(l), hi(h) {}
  double operator[](int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
};

// Four int64 lanes: bit patterns of F64x4, and comparison masks (all ones where true).
struct I64x4 {
  I2 lo;
  I2 hi;
};

TERVANE_F64_LANE F64x4 splat(double v) { return F64x4{v, v, v, v}; }
TERVANE_F64_LANE I64x4 splat_i(std::int64_t v) { return I64x4{I2{v, v}, I2{v, v}}; }

TERVANE_F64_LANE F64x4 operator+(F64x4 a, F64x4 b) { return {a.lo + b.lo, a.hi + b.hi}; }
TERVANE_F64_LANE F64x4 operator-(F64x4 a, F64x4 b) { return {a.lo - b.lo, a.hi - b.hi}; }
TERVANE_F64_LANE F64x4 operator*(F64x4 a, F64x4 b) { return {a.lo * b.lo, a.hi * b.hi}; }
TERVANE_F64_LANE F64x4 operator/(F64x4 a, F64x4 b) { return {a.lo / b.lo, a.hi / b.hi}; }
TERVANE_F64_LANE F64x4 operator-(F64x4 a) { return {-a.lo, -a.hi}; }
TERVANE_F64_LANE F64x4& operator+=(F64x4& a, F64x4 b) { return a = a + b; }
TERVANE_F64_LANE F64x4 operator+(double a, F64x4 b) { return splat(a) + b; }
TERVANE_F64_LANE F64x4 operator+(F64x4 a, double b) { return a + splat(b); }
TERVANE_F64_LANE F64x4 operator-(double a, F64x4 b) { return splat(a) - b; }
TERVANE_F64_LANE F64x4 operator-(F64x4 a, double b) { return a - splat(b); }
TERVANE_F64_LANE F64x4 operator*(double a, F64x4 b) { return splat(a) * b; }
TERVANE_F64_LANE F64x4 operator*(F64x4 a, double b) { return a * splat(b); }
TERVANE_F64_LANE F64x4 operator/(F64x4 a, double b) { return a / splat(b); }

TERVANE_F64_LANE I64x4 operator<(F64x4 a, F64x4 b) { return {a.lo < b.lo, a.hi < b.hi}; }
TERVANE_F64_LANE I64x4 operator>(F64x4 a, F64x4 b) { return {a.lo > b.lo, a.hi > b.hi}; }
TERVANE_F64_LANE I64x4 operator<=(F64x4 a, F64x4 b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
TERVANE_F64_LANE I64x4 operator==(F64x4 a, F64x4 b) { return {a.lo == b.lo, a.hi == b.hi}; }

TERVANE_F64_LANE I64x4 operator+(I64x4 a, I64x4 b) { return {a.lo + b.lo, a.hi + b.hi}; }
TERVANE_F64_LANE I64x4 operator-(I64x4 a, I64x4 b) { return {a.lo - b.lo, a.hi - b.hi}; }
TERVANE_F64_LANE I64x4 operator&(I64x4 a, I64x4 b) { return {a.lo & b.lo, a.hi & b.hi}; }
TERVANE_F64_LANE I64x4 operator|(I64x4 a, I64x4 b) { return {a.lo | b.lo, a.hi | b.hi}; }
TERVANE_F64_LANE I64x4 operator^(I64x4 a, I64x4 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
TERVANE_F64_LANE I64x4 operator>>(I64x4 a, int n) { return {a.lo >> n, a.hi >> n}; }
TERVANE_F64_LANE I64x4 operator<<(I64x4 a, int n) { return {a.lo << n, a.hi << n}; }

// a where the mask is set, else b.
TERVANE_F64_LANE F64x4 select(I64x4 m, F64x4 a, F64x4 b) {
  return {m.lo ? a.lo : b.lo, m.hi ? a.hi : b.hi};
}

TERVANE_F64_LANE I64x4 bits_of(F64x4 v) {
  I64x4 out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}
TERVANE_F64_LANE F64x4 from_bits(I64x4 v) {
  F64x4 out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}
// Exact for the small integers the exponent fields hold.
TERVANE_F64_LANE F64x4 to_f64(I64x4 v) {
  return {__builtin_convertvector(v.lo, D2), __builtin_convertvector(v.hi, D2)};
}
TERVANE_F64_LANE I64x4 to_i64(F64x4 v) {
  return {__builtin_convertvector(v.lo, I2), __builtin_convertvector(v.hi, I2)};
}

// Four float32 values, widened.
TERVANE_F64_LANE F64x4 load4(const float* p) { return F64x4{p[0], p[1], p[2], p[3]}; }

// Lane-wise fused multiply-add, where a formula asks for one.
TERVANE_F64_LANE F64x4 fma4(F64x4 a, F64x4 b, F64x4 c) {
  return F64x4{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]),
               std::fma(a[2], b[2], c[2]), std::fma(a[3], b[3], c[3])};
}

TERVANE_F64_LANE F64x4 abs4(F64x4 v) { return select(v < splat(0.0), -v, v); }

// ((l0 + l1) + l2) + l3.
TERVANE_F64_LANE double lane_total(F64x4 v) { return v[0] + v[1] + v[2] + v[3]; }

// ln x for positive normal x: x = m 2^e with m in (sqrt2/2, sqrt2], then the odd series of
// atanh in s = (m - 1)/(m + 1) and ln 2 in two parts.
TERVANE_F64_LANE F64x4 ln4(F64x4 x) {
  constexpr double kLn2Hi = 0.693145751953125;
  constexpr double kLn2Lo = 1.4286068203094173e-6;
  constexpr double kSqrt2 = 1.4142135623730951;
  const I64x4 bits = bits_of(x);
  I64x4 e = ((bits >> 52) & splat_i(0x7ff)) - splat_i(1023);
  F64x4 m = from_bits((bits & splat_i(0x000fffffffffffffLL)) | splat_i(0x3ff0000000000000LL));
  const I64x4 big = m > splat(kSqrt2);  // -1 where true
  m = select(big, m * 0.5, m);
  e = e - big;
  const F64x4 ef = to_f64(e);
  const F64x4 s = (m - 1.0) / (m + 1.0);
  const F64x4 s2 = s * s;
  const F64x4 poly =
      1.0 + s2 * (1.0 / 3 +
                  s2 * (1.0 / 5 +
                        s2 * (1.0 / 7 +
                              s2 * (1.0 / 9 +
                                    s2 * (1.0 / 11 + s2 * (1.0 / 13 + s2 * (1.0 / 15)))))));
  return 2.0 * s * poly + ef * kLn2Hi + ef * kLn2Lo;
}

// exp x for |x| well inside the float64 range: x = k ln2 + r, Taylor series to r^12.
TERVANE_F64_LANE F64x4 exp4(F64x4 x) {
  constexpr double kLn2Hi = 0.693145751953125;
  constexpr double kLn2Lo = 1.4286068203094173e-6;
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kInvFact[13] = {1.0,           1.0,          1.0 / 2,       1.0 / 6,
                                   1.0 / 24,      1.0 / 120,    1.0 / 720,     1.0 / 5040,
                                   1.0 / 40320,   1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800,
                                   1.0 / 479001600};
  const F64x4 kf{std::nearbyint(x[0] * kLog2e), std::nearbyint(x[1] * kLog2e),
                 std::nearbyint(x[2] * kLog2e), std::nearbyint(x[3] * kLog2e)};
  const F64x4 r = x - kf * kLn2Hi - kf * kLn2Lo;
  F64x4 p = splat(kInvFact[12]);
  for (int i = 11; i >= 0; --i) p = p * r + kInvFact[i];
  return p * from_bits((to_i64(kf) + splat_i(1023)) << 52);
}

#undef TERVANE_F64_LANE

}  // namespace tervane::simd::lanes
