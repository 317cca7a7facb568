// QuantizedGradients::quantize: one reduction pass for the scales, one pass for the pairs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/histogram/quantized.h"

namespace tervane::tree::histogram {
namespace {

constexpr std::size_t kChunk = 8192;
// The SplitMix64 stream increment.
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
// "grad_qnt" and "hess_qnt" as big-endian words: the two offset streams.
constexpr std::uint64_t kGradStream = 0x677261645F716E74ULL;
constexpr std::uint64_t kHessStream = 0x686573735F716E74ULL;
constexpr float kTiniest = std::numeric_limits<float>::denorm_min();

// The SplitMix64 finalizer.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Scales {
  float g_max = 0.0f;
  float h_max = 0.0f;
  bool same_hess = true;
};

// A NaN hessian fails the == test against h0, so it clears same_hess.
Scales scan_chunk(std::span<const GradPair> grads, float h0, std::size_t lo, std::size_t hi) {
  Scales s;
  for (std::size_t i = lo; i < hi; ++i) {
    // Written so that NaN never wins a maximum.
    const float g = std::fabs(grads[i].grad);
    const float h = std::fabs(grads[i].hess);
    if (g > s.g_max) s.g_max = g;
    if (h > s.h_max) s.h_max = h;
    s.same_hess = s.same_hess && grads[i].hess == h0;
  }
  return s;
}

// Both the maximum and the AND ignore grouping, so any chunking gives the same scales.
Scales combine(Scales a, const Scales& b) {
  a.g_max = std::max(a.g_max, b.g_max);
  a.h_max = std::max(a.h_max, b.h_max);
  a.same_hess = a.same_hess && b.same_hess;
  return a;
}

// A zero or non-finite step gives 0, which quantizes every value to 0.
double inverse(float step) {
  return step > 0.0f && std::isfinite(step) ? 1.0 / static_cast<double>(step) : 0.0;
}

// x + u (or x - u below 0) truncated toward zero, saturated to i32, NaN to 0.
std::int32_t round_with(double x, double u) {
  // With u = 0.5, x = 2.3 gives trunc(2.8) = 2 and x = -2.6 gives trunc(-3.1) = -3. With a random
  // u, x = 2.3 rounds up to 3 only when u >= 0.7.
  const double t = std::trunc(x >= 0.0 ? x + u : x - u);
  // This comparison is false only for NaN.
  if (!(t == t)) return 0;
  if (t >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (t <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

// Uniform in [0, 1) from the (r + 1)-th output of the SplitMix64 stream seeded with seed.
double offset(std::uint64_t stream_seed, std::uint64_t r) {
  // The top 53 bits scaled by 2^-53 give a double in [0, 1).
  return static_cast<double>(mix(stream_seed + (r + 1) * kGoldenGamma) >> 11) * 0x1p-53;
}

}  // namespace

QuantizedGradients QuantizedGradients::quantize(std::span<const GradPair> grads,
                                                std::uint32_t n_bins, bool stochastic_rounding,
                                                std::uint64_t seed) {
  TERVANE_CHECK(n_bins >= 2 && n_bins <= 127, "num_grad_quant_bins must lie in 2 ... 127");
  const std::size_t n = grads.size();
  // With no rows, h0 is 0 and same_hess stays true.
  const float h0 = n > 0 ? grads[0].hess : 0.0f;
  const Scales s = parallel::parallel_reduce(
      0, n, kChunk, Scales{}, [&](std::size_t lo, std::size_t hi) { return scan_chunk(grads, h0, lo, hi); },
      combine);

  const auto half = static_cast<std::int32_t>(n_bins / 2);
  const auto b = static_cast<std::int32_t>(n_bins);
  // The largest |grad| maps to ±half; for example, n_bins 5 gives half 2 and codes -2 ... 2.
  // kTiniest keeps the step positive when the division underflows.
  const float step_g = s.g_max > 0.0f ? std::max(s.g_max / static_cast<float>(half), kTiniest) : 0.0f;
  float step_h = 0.0f;
  // When all hessians are equal, each row's h_q is 1, so a sum of h_q times h0 is the node's exact
  // hessian sum.
  if (s.same_hess) {
    step_h = h0;
  } else if (s.h_max > 0.0f) {
    step_h = std::max(s.h_max / static_cast<float>(b), kTiniest);
  }
  const double inv_g = inverse(step_g);
  const double inv_h = inverse(step_h);
  const std::uint64_t seed_g = mix(seed ^ kGradStream);
  const std::uint64_t seed_h = mix(seed ^ kHessStream);

  QuantizedGradients out;
  out.packed.assign(n, 0);
  parallel::parallel_for(0, n, kChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      // The offsets depend only on the seed and the row index, never on which thread or chunk
      // handles the row.
      const double u_g = stochastic_rounding ? offset(seed_g, r) : 0.5;
      const double u_h = stochastic_rounding ? offset(seed_h, r) : 0.5;
      const std::int32_t g_q =
          std::clamp(round_with(static_cast<double>(grads[r].grad) * inv_g, u_g), -half, half);
      const std::int32_t h_q =
          s.same_hess ? 1 : std::clamp(round_with(static_cast<double>(grads[r].hess) * inv_h, u_h), -b, b);
      // This matches pack<std::int32_t>: h_q is the low 16 bits read as signed, and |g_q| <= 63
      // keeps the product within range.
      out.packed[r] = g_q * 65536 + h_q;
    }
  });
  out.grad_step = static_cast<double>(step_g);
  out.hess_step = static_cast<double>(step_h);
  // |g_q| <= half <= b holds in both cases; |h_q| is 1 when all hessians are equal and at most b
  // otherwise.
  out.bound = s.same_hess ? static_cast<std::uint64_t>(std::max(half, 1)) : static_cast<std::uint64_t>(b);
  return out;
}

}  // namespace tervane::tree::histogram
