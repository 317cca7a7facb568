#pragma once
// The four-lane exponential of the count and logistic block kernels, valid for |x| <= 80:
// a Cody-Waite reduction by ln 2 in two parts and a degree-7 polynomial, every u + v * w
// a fused multiply-add. The scalar twin gives the same bits as the vector form.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd/isa.h"

namespace tervane::simd {

namespace vexp {
inline constexpr float kLog2e = 1.44269502f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = 2.12194442e-4f;
inline constexpr float kC3 = 0.16666667f;    // 1/6
inline constexpr float kC4 = 0.041666668f;   // 1/24
inline constexpr float kC5 = 0.008333334f;   // 1/120
inline constexpr float kC6 = 0.0013888889f;  // 1/720
inline constexpr float kC7 = 0.0001984127f;  // 1/5040
// Arguments of larger magnitude (or NaN) go to the library exponential.
inline constexpr float kMaxArg = 80.0f;
}  // namespace vexp

// One lane of the vector exponential.
inline float exp_approx(float x) {
  using namespace vexp;
  const float nf = std::nearbyint(x * kLog2e);  // ties to even in the default rounding mode
  const auto n = static_cast<std::int32_t>(nf);
  float r = std::fma(-nf, kLn2Hi, x);
  r = std::fma(nf, kLn2Lo, r);
  const float s = r * r;
  const float a = std::fma(s, std::fma(r, kC3, 0.5f), 1.0f + r);
  const float b = std::fma(s, std::fma(r, kC7, kC6), std::fma(r, kC5, kC4));
  const float p = std::fma(s * s, b, a);
  const std::uint32_t bits = static_cast<std::uint32_t>(n + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// exp_approx of four values on the given instruction set (for kernels' callers and tests).
void exp_approx4(const float x[4], float out[4], Isa isa);

}  // namespace tervane::simd
