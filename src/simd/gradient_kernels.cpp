/*
 * Computes gradient and hessian pairs per cell for five losses, each a small struct with a scalar
 * formula, a four-cell range test on its exponent arguments, and a one-lane copy of its vector
 * formula. run() validates the buffers through raw(), then takes run_fma when AVX2 with FMA is
 * both requested and present, else run_baseline. Both send a block to the vector formula only when
 * every exponent argument in it is in range, and everything else to the scalar routine. The
 * *_gradient entry points run just the scalar routine over a subrange.
 */
#include "simd/gradient_kernels.h"

#include <cmath>

#include "panic.h"
#include "simd/lanes.h"
#include "simd/vexp.h"

namespace tervane::simd {
namespace {

// Unchecked raw pointers over n cells; raw() establishes that every array holds at least n entries
// before any kernel indexes them.
struct Raw {
  const float* m;
  const float* y;
  const float* w;  // null: every weight is 1
  GradPair* out;
  std::size_t n;
};

// Panics on weights shared by several cells or on buffers shorter than preds, so kernels can index
// up to n - 1 unchecked; absent weights become a null pointer.
Raw raw(const CellBuffers& c) {
  const std::size_t n = c.preds.size();
  const auto& w = c.weights.weights;
  TERVANE_CHECK(c.weights.repeat == 1, "gradient kernels take one weight per cell");
  TERVANE_CHECK(c.labels.size() >= n && c.out.size() >= n && (!w || w->size() >= n),
                "gradient buffers shorter than the predictions");
  return Raw{c.preds.data(), c.labels.data(), w ? w->data() : nullptr, c.out.data(), n};
}

inline float weight(const Raw& r, std::size_t i) { return r.w ? r.w[i] : 1.0f; }
inline bool small(float x) { return std::fabs(x) <= vexp::kMaxArg; }  // false for NaN
// The floor is taken like a vector maximum: the bound wins when p(1 - p) is NaN.
inline float floor_hess(float v) { return v > 1e-16f ? v : 1e-16f; }
inline float pos_scale(float y, float spw) { return y == 1.0f ? spw : 1.0f; }

// ---- per-kernel arithmetic: scalar routine, range test, vector path one lane at a time ----

struct SquaredError {
  float spw;

  void scalar(const Raw& r, std::size_t i) const {
    const float y = r.y[i];
    const float wp = weight(r, i) * pos_scale(y, spw);
    r.out[i] = GradPair{(r.m[i] - y) * wp, wp};
  }
  bool in_range(const Raw&, std::size_t) const { return true; }
  void lane(const Raw& r, std::size_t i) const { scalar(r, i); }
};

struct Logistic {
  float spw;

  // Example m = -100: a = 100 is clamped to 88.7 before expf, so e stays finite and p comes out
  // near zero.
  void scalar(const Raw& r, std::size_t i) const {
    const float m = r.m[i], y = r.y[i];
    const float f = weight(r, i) * pos_scale(y, spw);
    const float a = -m;
    const float e = ::expf(a < 88.7f ? a : 88.7f);  // NaN takes the bound
    const float p = 1.0f / (1.0f + e);
    r.out[i] = GradPair{(p - y) * f, floor_hess(p * (1.0f - p)) * f};
  }
  // Tests cells i to i + 3 together, the block the caller is about to run; callers only pass i
  // with i + 3 < n.
  bool in_range(const Raw& r, std::size_t i) const {
    return small(r.m[i]) && small(r.m[i + 1]) && small(r.m[i + 2]) && small(r.m[i + 3]);
  }
  void lane(const Raw& r, std::size_t i) const {
    const float m = r.m[i], y = r.y[i];
    const float f = weight(r, i) * pos_scale(y, spw);
    const float e = exp_approx(-std::fabs(m));
    // Dividing by 1 + exp(-|m|) keeps e at most 1 for either sign; m = 2 gives e ≈ 0.135 and p ≈
    // 0.881, while m = -2 gives p = 0.135 / 1.135 ≈ 0.119.
    const float p = (m >= 0.0f ? 1.0f : e) / (1.0f + e);
    r.out[i] = GradPair{(p - y) * f, floor_hess(p * (1.0f - p)) * f};
  }
};

struct Poisson {
  float mds;

  void scalar(const Raw& r, std::size_t i) const {
    const float m = r.m[i], w = weight(r, i);
    r.out[i] = GradPair{w * (::expf(m) - r.y[i]), w * ::expf(m + mds)};
  }
  // Both exponent arguments, m and m + mds, must be in range for each of the four cells.
  bool in_range(const Raw& r, std::size_t i) const {
    for (std::size_t k = i; k < i + 4; ++k) {
      if (!small(r.m[k]) || !small(r.m[k] + mds)) return false;
    }
    return true;
  }
  void lane(const Raw& r, std::size_t i) const {
    const float m = r.m[i], w = weight(r, i);
    r.out[i] = GradPair{w * (exp_approx(m) - r.y[i]), w * exp_approx(m + mds)};
  }
};

struct Gamma {
  float spw;

  void scalar(const Raw& r, std::size_t i) const {
    const float y = r.y[i];
    const float wp = pos_scale(y, spw) * weight(r, i);
    // The scalar routine divides by exp(m) while the lane path multiplies by exp(-m); the two are
    // equal only in exact arithmetic.
    const float t = y / ::expf(r.m[i]);
    r.out[i] = GradPair{wp * (1.0f - t), wp * t};
  }
  bool in_range(const Raw& r, std::size_t i) const {
    return small(r.m[i]) && small(r.m[i + 1]) && small(r.m[i + 2]) && small(r.m[i + 3]);
  }
  void lane(const Raw& r, std::size_t i) const {
    const float y = r.y[i];
    const float wp = pos_scale(y, spw) * weight(r, i);
    const float t = y * exp_approx(-r.m[i]);
    r.out[i] = GradPair{wp * (1.0f - t), wp * t};
  }
};

// With rho = 1.5, a1 = -0.5 and a2 = 0.5, so the gradient is w(exp(0.5m) - y exp(-0.5m)).
struct Tweedie {
  float a1;  // 1 - rho
  float a2;  // 2 - rho

  void scalar(const Raw& r, std::size_t i) const {
    const float m = r.m[i], y = r.y[i], w = weight(r, i);
    const float A = ::expf(a1 * m), B = ::expf(a2 * m);
    r.out[i] = GradPair{w * (B - y * A), w * (a2 * B - a1 * (y * A))};
  }
  // The scaled products are tested, because they, not m itself, are what the exponentials receive.
  bool in_range(const Raw& r, std::size_t i) const {
    for (std::size_t k = i; k < i + 4; ++k) {
      if (!small(a1 * r.m[k]) || !small(a2 * r.m[k])) return false;
    }
    return true;
  }
  void lane(const Raw& r, std::size_t i) const {
    const float m = r.m[i], y = r.y[i], w = weight(r, i);
    const float A = exp_approx(a1 * m), B = exp_approx(a2 * m);
    r.out[i] = GradPair{w * (B - y * A), w * (a2 * B - a1 * (y * A))};
  }
};

// The scalar routine for each cell of [start, end); the fallback for out-of-range blocks, tails
// and short inputs.
template <class K>
void scalar_range(const K& k, const Raw& r, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) k.scalar(r, i);
}

// Baseline instruction set: the vector path one lane at a time, with std::fma.
template <class K>
void run_baseline(const K& k, const Raw& r) {
  if (r.n < kMinBlockCells) return scalar_range(k, r, 0, r.n);
  std::size_t i = 0;
  // Example n = 18: blocks start at 0, 4, 8 and 12, the loop leaves i = 16, and cells 16 and 17 go
  // through the scalar routine below.
  for (; i + 4 <= r.n; i += 4) {
    if (k.in_range(r, i)) {
      for (std::size_t j = i; j < i + 4; ++j) k.lane(r, j);
    } else {
      // One out-of-range cell sends all four cells of its block to the scalar routine, not just
      // itself.
      scalar_range(k, r, i, i + 4);
    }
  }
  scalar_range(k, r, i, r.n);
}

#if defined(__x86_64__)
#define TV_AVX TERVANE_LANE_FN
using lanes::V4;
using lanes::V8;
using lanes::vector_exp;

// Clears the sign bit by and-not with -0.0f, whose only set bit is the sign.
template <class V>
TV_AVX typename V::T abs_v(typename V::T x) {
  return V::andnot(V::set1(-0.0f), x);
}
// Every |x| <= 80; NaN fails.
template <class V>
TV_AVX bool small_v(typename V::T x) {
  return V::mask(V::le(abs_v<V>(x), V::set1(vexp::kMaxArg))) == V::kFullMask;
}
// A bitwise blend, so mask lanes must be all ones or all zeros, as the comparisons give.
template <class V>
TV_AVX typename V::T select_v(typename V::T mask, typename V::T a, typename V::T b) {
  return V::or_(V::and_(mask, a), V::andnot(mask, b));
}
template <class V>
TV_AVX typename V::T weights_v(const Raw& r, std::size_t i) {
  return r.w ? V::load(r.w + i) : V::set1(1.0f);
}
// scale_pos_weight where the label is exactly 1, else 1.
template <class V>
TV_AVX typename V::T pos_scale_v(typename V::T y, float spw) {
  return select_v<V>(V::eq(y, V::set1(1.0f)), V::set1(spw), V::set1(1.0f));
}

// The vector path of one block of V lanes at cell i; false (nothing written) when an
// exponent argument is out of range.
template <class V>
TV_AVX bool block_v(const SquaredError& k, const Raw& r, std::size_t i) {
  using T = typename V::T;
  // Always succeeds: there is no exponent argument to range-check.
  const T y = V::load(r.y + i);
  const T wp = V::mul(weights_v<V>(r, i), pos_scale_v<V>(y, k.spw));
  V::store_cells(r.out + i, V::mul(V::sub(V::load(r.m + i), y), wp), wp);
  return true;
}

template <class V>
TV_AVX bool block_v(const Logistic& k, const Raw& r, std::size_t i) {
  using T = typename V::T;
  const T m = V::load(r.m + i);
  if (!small_v<V>(m)) return false;
  const T y = V::load(r.y + i);
  const T one = V::set1(1.0f);
  const T f = V::mul(weights_v<V>(r, i), pos_scale_v<V>(y, k.spw));
  const T e = vector_exp<V>(V::or_(abs_v<V>(m), V::set1(-0.0f)));  // exp(-|m|)
  // Same sign split as Logistic::lane: 1 / (1 + e) for m >= 0, e / (1 + e) otherwise.
  const T p = V::div(select_v<V>(V::ge(m, V::zero()), one, e), V::add(one, e));
  const T g = V::mul(V::sub(p, y), f);
  // V::max stands in for floor_hess, so the floor agrees between the vector and scalar routes.
  const T h = V::mul(V::max(V::mul(p, V::sub(one, p)), V::set1(1e-16f)), f);
  V::store_cells(r.out + i, g, h);
  return true;
}

template <class V>
TV_AVX bool block_v(const Poisson& k, const Raw& r, std::size_t i) {
  using T = typename V::T;
  const T m = V::load(r.m + i);
  const T mh = V::add(m, V::set1(k.mds));
  // The check comes before any store, so a failing block leaves out untouched for the fallback to
  // fill.
  if (!small_v<V>(m) || !small_v<V>(mh)) return false;
  const T w = weights_v<V>(r, i);
  const T g = V::mul(w, V::sub(vector_exp<V>(m), V::load(r.y + i)));
  V::store_cells(r.out + i, g, V::mul(w, vector_exp<V>(mh)));
  return true;
}

template <class V>
TV_AVX bool block_v(const Gamma& k, const Raw& r, std::size_t i) {
  using T = typename V::T;
  const T m = V::load(r.m + i);
  if (!small_v<V>(m)) return false;
  const T y = V::load(r.y + i);
  const T wp = V::mul(pos_scale_v<V>(y, k.spw), weights_v<V>(r, i));
  // Xor with -0.0f flips the sign bit, giving -m as the exponent.
  const T t = V::mul(y, vector_exp<V>(V::xor_(m, V::set1(-0.0f))));
  V::store_cells(r.out + i, V::mul(wp, V::sub(V::set1(1.0f), t)), V::mul(wp, t));
  return true;
}

template <class V>
TV_AVX bool block_v(const Tweedie& k, const Raw& r, std::size_t i) {
  using T = typename V::T;
  const T m = V::load(r.m + i);
  const T a1 = V::set1(k.a1), a2 = V::set1(k.a2);
  const T x1 = V::mul(a1, m), x2 = V::mul(a2, m);
  if (!small_v<V>(x1) || !small_v<V>(x2)) return false;
  const T w = weights_v<V>(r, i);
  const T A = vector_exp<V>(x1), B = vector_exp<V>(x2);
  const T yA = V::mul(V::load(r.y + i), A);
  const T g = V::mul(w, V::sub(B, yA));
  const T h = V::mul(w, V::sub(V::mul(a2, B), V::mul(a1, yA)));
  V::store_cells(r.out + i, g, h);
  return true;
}

// One four-lane block: its vector path, or the scalar routine for all four cells.
template <class K>
TV_AVX void block4(const K& k, const Raw& r, std::size_t i) {
  // A failed V4 attempt writes nothing, so the scalar routine fills all four cells.
  if (!block_v<V4>(k, r, i)) scalar_range(k, r, i, i + 4);
}

template <class K>
TERVANE_TARGET_AVX2_FMA void run_fma(const K& k, const Raw& buffers) {
  // A local copy whose address does not escape keeps the pointers in registers across the
  // vector stores (which may alias anything).
  const Raw r = buffers;
  if (r.n < kMinBlockCells) return scalar_range(k, r, 0, r.n);
  std::size_t i = 0;
  for (; i + 8 <= r.n; i += 8) {
    // A V8 block passes only if both halves would, so on failure each half is retried alone and an
    // in-range half still vectorises.
    if (block_v<V8>(k, r, i)) continue;
    block4(k, r, i);
    block4(k, r, i + 4);
  }
  // Example n = 21: V8 blocks at 0 and 8 leave i = 16, one V4 block covers cells 16 to 19, and
  // cell 20 is scalar.
  if (i + 4 <= r.n) {
    block4(k, r, i);
    i += 4;
  }
  scalar_range(k, r, i, r.n);
}
#undef TV_AVX
#endif

// Validates the buffers first, so both routes index freely; an Avx2Fma request on a CPU without it
// quietly takes the baseline route.
template <class K>
void run(const K& k, const CellBuffers& c, Isa isa) {
  const Raw r = raw(c);
#if defined(__x86_64__)
  if (isa == Isa::Avx2Fma && supports(Isa::Avx2Fma)) return run_fma(k, r);
#endif
  run_baseline(k, r);
}

// Maps the variance power to the two exponent factors; rho = 1.2 gives a1 = -0.2 and a2 = 0.8.
Tweedie tweedie_at(float rho) { return Tweedie{1.0f - rho, 2.0f - rho}; }

}  // namespace

void squared_error_cells(const CellBuffers& c, float scale_pos_weight, Isa isa) {
  run(SquaredError{scale_pos_weight}, c, isa);
}
void logistic_cells(const CellBuffers& c, float scale_pos_weight, Isa isa) {
  run(Logistic{scale_pos_weight}, c, isa);
}
void poisson_cells(const CellBuffers& c, float max_delta_step, Isa isa) {
  run(Poisson{max_delta_step}, c, isa);
}
void gamma_cells(const CellBuffers& c, float scale_pos_weight, Isa isa) {
  run(Gamma{scale_pos_weight}, c, isa);
}
void tweedie_cells(const CellBuffers& c, float rho, Isa isa) { run(tweedie_at(rho), c, isa); }

void squared_error_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                            std::size_t end) {
  const Raw r = raw(c);
  // Checked after raw(), whose n is preds.size(); an empty range writes nothing.
  TERVANE_CHECK(start <= end && end <= r.n, "cell range out of bounds");
  scalar_range(SquaredError{scale_pos_weight}, r, start, end);
}
void logistic_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                       std::size_t end) {
  const Raw r = raw(c);
  TERVANE_CHECK(start <= end && end <= r.n, "cell range out of bounds");
  scalar_range(Logistic{scale_pos_weight}, r, start, end);
}
void poisson_gradient(const CellBuffers& c, float max_delta_step, std::size_t start,
                      std::size_t end) {
  const Raw r = raw(c);
  TERVANE_CHECK(start <= end && end <= r.n, "cell range out of bounds");
  scalar_range(Poisson{max_delta_step}, r, start, end);
}
void gamma_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                    std::size_t end) {
  const Raw r = raw(c);
  TERVANE_CHECK(start <= end && end <= r.n, "cell range out of bounds");
  scalar_range(Gamma{scale_pos_weight}, r, start, end);
}
void tweedie_gradient(const CellBuffers& c, float rho, std::size_t start, std::size_t end) {
  const Raw r = raw(c);
  TERVANE_CHECK(start <= end && end <= r.n, "cell range out of bounds");
  scalar_range(tweedie_at(rho), r, start, end);
}

}  // namespace tervane::simd
