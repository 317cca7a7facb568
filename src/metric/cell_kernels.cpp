/*
 * Computes weighted sums of per-cell loss terms for regression and classification metrics. The
 * results come back as term and weight totals in Sums, and callers form the mean themselves. Each
 * loss has a scalar routine over a cell range and a whole-input routine. The whole-input routine
 * hands run_blocks a four-lane block kernel, a test that sends blocks with non-finite predictions
 * to the scalar routine, and the scalar routine again for the tail. The lanes widen float32 inputs
 * to float64 and use ln4 and exp4 instead of library logarithms, while the clamps in each kernel
 * mirror those of the scalar term. Unweighted inputs count each cell as weight 1.
 */
#include "metric/cell_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tervane::metric::kernels {
namespace {

constexpr float kLogLossEpsF32 = 1e-16f;
constexpr double kLogLossEps = static_cast<double>(kLogLossEpsF32);  // 1.0000000168623835e-16
// Lower bound on predicted means for the positive and power-form losses, keeping logarithms and
// divisions finite.
constexpr double kMinMean = 1e-8;
// The probability of the true class is clamped into [kMinProb, 1] before its logarithm is taken.
constexpr double kMinProb = 1e-15;
// kLn2Hi + kLn2Lo is ln 2, split so that ln4 and exp4 apply it as two separate products.
constexpr double kLn2Hi = 0.693145751953125;
constexpr double kLn2Lo = 1.4286068203094173e-6;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLog2e = 1.4426950408889634;
constexpr float kMaxF32 = std::numeric_limits<float>::max();

// Four float64 lanes as two 128-bit halves; the compiler maps each operation on a half
// to one SSE2 instruction.
typedef double D2 __attribute__((vector_size(16)));
typedef std::int64_t I2 __attribute__((vector_size(16)));

struct I64x4;

struct F64x4 {
  D2 lo;
  D2 hi;

  F64x4() = default;
  F64x4(double a, double b, double c, double d) : lo{a, b}, hi{c, d} {}
  F64x4(D2 l, D2 h) : lo(l), hi(h) {}
  // Lane i of four: lanes 0 and 1 come from lo, lanes 2 and 3 from hi.
  double operator[](int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
};

// Lane masks: all ones where a comparison holds.
struct I64x4 {
  I2 lo;
  I2 hi;
};

#define TERVANE_LANE inline __attribute__((always_inline))

TERVANE_LANE F64x4 operator+(F64x4 a, F64x4 b) { return {a.lo + b.lo, a.hi + b.hi}; }
TERVANE_LANE F64x4 operator-(F64x4 a, F64x4 b) { return {a.lo - b.lo, a.hi - b.hi}; }
TERVANE_LANE F64x4 operator*(F64x4 a, F64x4 b) { return {a.lo * b.lo, a.hi * b.hi}; }
TERVANE_LANE F64x4 operator/(F64x4 a, F64x4 b) { return {a.lo / b.lo, a.hi / b.hi}; }
TERVANE_LANE F64x4 operator-(F64x4 a) { return {-a.lo, -a.hi}; }
TERVANE_LANE F64x4& operator+=(F64x4& a, F64x4 b) { return a = a + b; }
// Vector comparisons yield -1 (all bits set) in each true lane and 0 otherwise, which is the mask
// form select expects.
TERVANE_LANE I64x4 operator<(F64x4 a, F64x4 b) { return {a.lo < b.lo, a.hi < b.hi}; }
TERVANE_LANE I64x4 operator>(F64x4 a, F64x4 b) { return {a.lo > b.lo, a.hi > b.hi}; }
TERVANE_LANE I64x4 operator<=(F64x4 a, F64x4 b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
TERVANE_LANE I64x4 operator==(F64x4 a, F64x4 b) { return {a.lo == b.lo, a.hi == b.hi}; }
TERVANE_LANE F64x4 operator+(double a, F64x4 b) { return F64x4{a, a, a, a} + b; }
TERVANE_LANE F64x4 operator-(double a, F64x4 b) { return F64x4{a, a, a, a} - b; }
TERVANE_LANE F64x4 operator*(double a, F64x4 b) { return F64x4{a, a, a, a} * b; }
TERVANE_LANE F64x4 operator/(F64x4 a, double b) { return a / F64x4{b, b, b, b}; }
TERVANE_LANE I64x4 operator^(I64x4 a, I64x4 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
// Picks a where the mask lane is set and b where it is zero.
TERVANE_LANE F64x4 select(I64x4 m, F64x4 a, F64x4 b) {
  return {m.lo ? a.lo : b.lo, m.hi ? a.hi : b.hi};
}

TERVANE_LANE F64x4 splat(double v) { return F64x4{v, v, v, v}; }

TERVANE_LANE F64x4 load4(const float* p) { return F64x4{p[0], p[1], p[2], p[3]}; }

// Without weights every lane weighs 1. With repeat 1 the four weights are read contiguously from
// index i; otherwise each weight goes through at().
TERVANE_LANE F64x4 weights4(const CellWeights& w, std::uint64_t i) {
  if (!w.weights) return splat(1.0);
  if (w.repeat == 1) return load4(w.weights->data() + i);
  return F64x4{w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3)};
}

// Lane-wise fused multiply-add, where the formulas ask for one.
TERVANE_LANE F64x4 fma4(F64x4 a, F64x4 b, F64x4 c) {
  return F64x4{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]),
               std::fma(a[2], b[2], c[2]), std::fma(a[3], b[3], c[3])};
}

TERVANE_LANE F64x4 abs4(F64x4 v) { return select(v < splat(0.0), -v, v); }

TERVANE_LANE double lane_total(F64x4 v) { return v[0] + v[1] + v[2] + v[3]; }

// ln x for positive normal x: x = m 2^e with m in (sqrt2/2, sqrt2], then the odd series of
// atanh in s = (m - 1)/(m + 1) and ln 2 in two parts.
TERVANE_LANE F64x4 ln4(F64x4 x) {
  I2 bits[2];
  std::memcpy(bits, &x, sizeof bits);
  D2 halves[2];
  for (int h = 0; h < 2; ++h) {
    // Takes the unbiased exponent, then forces the mantissa into [1, 2) by giving it the exponent
    // bits of 1.0.
    I2 e = ((bits[h] >> 52) & 0x7ff) - 1023;
    const I2 mbits = (bits[h] & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
    D2 m;
    std::memcpy(&m, &mbits, sizeof m);
    // Halving mantissas above sqrt2 and adding 1 to the exponent (big is -1) keeps |s| at most
    // about 0.1716. For x = 3, m = 1.5 becomes 0.75 with e = 2, and ln 0.75 + 2 ln 2 = 1.0986.
    const I2 big = m > kSqrt2;  // -1 where true
    m = big ? m * 0.5 : m;
    e -= big;
    const D2 ef = __builtin_convertvector(e, D2);
    const D2 s = (m - 1.0) / (m + 1.0);
    const D2 s2 = s * s;
    const D2 poly =
        1.0 + s2 * (1.0 / 3 +
                    s2 * (1.0 / 5 +
                          s2 * (1.0 / 7 +
                                s2 * (1.0 / 9 +
                                      s2 * (1.0 / 11 + s2 * (1.0 / 13 + s2 * (1.0 / 15)))))));
    // ln m = 2 atanh s = 2 s (1 + s^2/3 + s^4/5 + ...), carried here through the s^14/15 term.
    halves[h] = 2.0 * s * poly + ef * kLn2Hi + ef * kLn2Lo;
  }
  return {halves[0], halves[1]};
}

// exp x for |x| well inside the float64 range: x = k ln2 + r, Taylor series to r^12.
TERVANE_LANE F64x4 exp4(F64x4 x) {
  constexpr double kInvFact[13] = {1.0,           1.0,          1.0 / 2,       1.0 / 6,
                                   1.0 / 24,      1.0 / 120,    1.0 / 720,     1.0 / 5040,
                                   1.0 / 40320,   1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800,
                                   1.0 / 479001600};
  D2 halves[2] = {x.lo, x.hi};
  for (int h = 0; h < 2; ++h) {
    const D2 v = halves[h];
    // k is the nearest integer to x / ln 2, so |r| stays at most about ln2/2 = 0.347. For x = 1: k
    // = 1, r = 0.3069, the series gives 1.3591, and scaling by 2 gives 2.7183.
    const D2 kf = {std::nearbyint(v[0] * kLog2e), std::nearbyint(v[1] * kLog2e)};
    const D2 r = v - kf * kLn2Hi - kf * kLn2Lo;
    D2 p = {kInvFact[12], kInvFact[12]};
    for (int i = 11; i >= 0; --i) p = p * r + kInvFact[i];
    const I2 k = __builtin_convertvector(kf, I2);
    // Builds 2^k directly as exponent bits. This needs k + 1023 in 1..2046, which the tweedie
    // kernel's arguments, all below 89 in magnitude, keep.
    const I2 scale_bits = (k + 1023) << 52;
    D2 scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    halves[h] = p * scale;
  }
  return {halves[0], halves[1]};
}

// All four predictions finite as float32.
TERVANE_LANE bool finite_block(const float* p) {
  for (int i = 0; i < 4; ++i) {
    // Written as a negated <= so that NaN fails the test as well as infinities.
    if (!(std::fabs(p[i]) <= kMaxF32)) return false;
  }
  return true;
}

// Runs block(i) -> (terms, weights) for the blocks of four from cell 0 and scalar(start,
// end) for the tail and for the blocks `fallback(i)` rejects.
template <class Block, class Fallback, class Scalar>
Sums run_blocks(std::uint64_t n, Block&& block, Fallback&& fallback, Scalar&& scalar) {
  // Short inputs skip the lanes entirely.
  if (n < kMinBlockCells) return scalar(0, n);
  F64x4 lane_terms = splat(0.0);
  F64x4 lane_weights = splat(0.0);
  Sums side;
  // For n = 10, blocks start at 0 and 4, and the scalar tail covers cells 8 and 9.
  const std::uint64_t whole = n - n % 4;
  for (std::uint64_t i = 0; i < whole; i += 4) {
    // Rejected blocks are summed by the scalar routine into side, apart from the lane
    // accumulators, which are folded in only at the end.
    if (fallback(i)) {
      const Sums s = scalar(i, i + 4);
      side.terms += s.terms;
      side.weights += s.weights;
      continue;
    }
    block(i, lane_terms, lane_weights);
  }
  const Sums tail = scalar(whole, n);
  side.terms += tail.terms;
  side.weights += tail.weights;
  return {side.terms + lane_total(lane_terms), side.weights + lane_total(lane_weights)};
}

bool never(std::uint64_t) { return false; }

// ---- scalar terms -------------------------------------------------------------------------

double log_loss_term(float p, float y) {
  // Clamps p from below, and 1 - p from below, at the widened float32 epsilon. A zero y or a zero
  // 1 - y skips its logarithm, so 0 * inf never appears. For p = 0, y = 1: a = -ln(1e-16) ≈ 36.84
  // and b = 0.
  const double c = p <= kLogLossEpsF32 ? kLogLossEps : static_cast<double>(p);
  const double yd = y;
  const double a = yd == 0 ? 0.0 : -yd * std::log(c);
  double d = 1.0 - static_cast<double>(p);
  if (d < kLogLossEps) d = kLogLossEps;
  const double rest = 1.0 - yd;
  const double b = rest == 0 ? 0.0 : -rest * std::log(d);
  return a + b;
}

double positive_term(Positive form, float p, float y) {
  const double mu = std::fmax(static_cast<double>(p), kMinMean);  // NaN counts as 1e-8
  // Poisson gives mu - y ln mu; the other form gives ln mu + y / mu.
  if (form == Positive::Poisson) return mu - y * std::log(mu);
  return std::log(mu) + y / mu;
}

template <class Term>
Sums scalar_sum(const Cells& c, std::uint64_t start, std::uint64_t end, Term&& term) {
  Sums s;
  // Unweighted: the weight sum is the cell count.
  if (!c.weights.weights) {
    for (std::uint64_t i = start; i < end; ++i) s.terms += term(c.preds[i], c.labels[i]);
    s.weights = static_cast<double>(end - start);
    return s;
  }
  for (std::uint64_t i = start; i < end; ++i) {
    const double w = c.weights.at(i);
    s.terms += term(c.preds[i], c.labels[i]) * w;
    s.weights += w;
  }
  return s;
}

// Adds the weighted lane terms; without weights the weight sum counts cells.
void add_block(F64x4 terms, F64x4 w, bool weighted, F64x4& lane_terms, F64x4& lane_weights) {
  if (weighted) {
    lane_terms += terms * w;
    lane_weights += w;
  } else {
    lane_terms += terms;
    lane_weights += splat(1.0);
  }
}

}  // namespace

// ---- scalar routines --------------------------------------------------------------------------

Sums distance_sum(Distance form, const Cells& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, [form](float p, float y) {
    const double d = static_cast<double>(p) - static_cast<double>(y);
    return form == Distance::Squared ? d * d : std::fabs(d);
  });
}

Sums positive_nloglik(Positive form, const Cells& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, [form](float p, float y) { return positive_term(form, p, y); });
}

Sums tweedie_nloglik(double rho, const Cells& c, std::uint64_t start, std::uint64_t end) {
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return scalar_sum(c, start, end, [a, b](float p, float y) {
    // Term mu^(2-rho)/(2-rho) - y mu^(1-rho)/(1-rho), with the mean clamped as for the positive
    // losses.
    const double mu = std::fmax(static_cast<double>(p), kMinMean);
    return std::pow(mu, a) / a - y * std::pow(mu, b) / b;
  });
}

Sums log_loss(const Cells& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, log_loss_term);
}

Sums classification_error_sum(const Cells& c, std::uint64_t start, std::uint64_t end) {
  Sums s;
  if (!c.weights.weights) {
    std::uint64_t wrong = 0;
    // A cell is wrong when its label and prediction fall on different sides of 0.5. A NaN on
    // either side counts as not above 0.5.
    for (std::uint64_t i = start; i < end; ++i) wrong += (c.labels[i] > 0.5f) != (c.preds[i] > 0.5f);
    return {static_cast<double>(wrong), static_cast<double>(end - start)};
  }
  for (std::uint64_t i = start; i < end; ++i) {
    const double w = c.weights.at(i);
    if ((c.labels[i] > 0.5f) != (c.preds[i] > 0.5f)) s.terms += w;
    s.weights += w;
  }
  return s;
}

namespace {

// A label of 2.7 selects column 2 of its row.
std::uint64_t class_of(float label) {
  return label > 0 ? static_cast<std::uint64_t>(label) : 0;  // truncation; negatives give 0
}

double class_prob(double p) { return std::fmin(std::fmax(p, kMinProb), 1.0); }

}  // namespace

Sums multiclass_log_loss(std::span<const float> probs, std::span<const float> labels,
                         Weights weights, std::uint64_t num_class, std::uint64_t start,
                         std::uint64_t end) {
  Sums s;
  for (std::uint64_t r = start; r < end; ++r) {
    // Row r's probabilities occupy probs[r * num_class, (r + 1) * num_class).
    const double p = probs[r * num_class + class_of(labels[r])];
    // max first, then min: a NaN probability stays NaN.
    const double clamped = std::isnan(p) ? p : class_prob(p);
    const double term = -std::log(clamped);
    const double w = weights ? (*weights)[r] : 1.0;
    s.terms += weights ? term * w : term;
    s.weights += w;
  }
  return s;
}

// ---- whole inputs -------------------------------------------------------------------------------

Sums distance_cells(Distance form, const Cells& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        const F64x4 d = load4(&c.preds[i]) - load4(&c.labels[i]);
        const F64x4 w = weights4(c.weights, i);
        if (form == Distance::Absolute) {
          add_block(abs4(d), w, weighted, lt, lw);
          return;
        }
        // Squared distance is accumulated with fused multiply-add, as d * d * w + lt or d * d +
        // lt.
        lt = weighted ? fma4(d * d, w, lt) : fma4(d, d, lt);
        lw += weighted ? w : splat(1.0);
      },
      never, [&](std::uint64_t b, std::uint64_t e) { return distance_sum(form, c, b, e); });
}

Sums positive_cells(Positive form, const Cells& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        F64x4 mu = load4(&c.preds[i]);
        // Blocks with NaN or infinite predictions never reach this kernel, so after the clamp ln4
        // always sees a positive normal value no larger than the float32 maximum.
        mu = select(mu < splat(kMinMean), splat(kMinMean), mu);
        const F64x4 y = load4(&c.labels[i]);
        const F64x4 ln_mu = ln4(mu);
        const F64x4 terms = form == Positive::Poisson ? mu - y * ln_mu : ln_mu + y / mu;
        add_block(terms, weights4(c.weights, i), weighted, lt, lw);
      },
      [&](std::uint64_t i) { return !finite_block(&c.preds[i]); },
      [&](std::uint64_t b, std::uint64_t e) { return positive_nloglik(form, c, b, e); });
}

Sums tweedie_cells(double rho, const Cells& c) {
  // Only rho strictly between 1 and 2 takes the lanes. Then 2 - rho lies in (0, 1) and 1 - rho in
  // (-1, 0), and with ln mu in [-18.5, 88.8] every exp4 argument stays below 89 in magnitude. Any
  // other rho, NaN included, uses the scalar pow path for all cells.
  if (!(std::isfinite(rho) && rho > 1.0 && rho < 2.0)) {
    return tweedie_nloglik(rho, c, 0, c.preds.size());
  }
  const bool weighted = c.weights.weights.has_value();
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        F64x4 mu = load4(&c.preds[i]);
        mu = select(mu < splat(kMinMean), splat(kMinMean), mu);
        const F64x4 y = load4(&c.labels[i]);
        const F64x4 ln_mu = ln4(mu);
        const F64x4 terms = exp4(a * ln_mu) / a - y * exp4(b * ln_mu) / b;
        if (weighted) {
          const F64x4 w = weights4(c.weights, i);
          lt = fma4(terms, w, lt);
          lw += w;
        } else {
          lt += terms;
          lw += splat(1.0);
        }
      },
      [&](std::uint64_t i) { return !finite_block(&c.preds[i]); },
      [&](std::uint64_t s, std::uint64_t e) { return tweedie_nloglik(rho, c, s, e); });
}

Sums log_loss_cells(const Cells& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        const F64x4 p = load4(&c.preds[i]);
        const F64x4 y = load4(&c.labels[i]);
        // The float32 comparison p <= 1e-16f equals p <= 1e-16f widened.
        const F64x4 lo = select(p <= splat(kLogLossEps), splat(kLogLossEps), p);
        // Both logarithm arguments are at least 1e-16, so ln4 sees positive normal values;
        // non-finite predictions have already gone to the scalar path.
        F64x4 hi = 1.0 - p;
        hi = select(hi < splat(kLogLossEps), splat(kLogLossEps), hi);
        const F64x4 rest = 1.0 - y;
        // Selecting 0 where y or 1 - y is zero matches the scalar branch that skips the logarithm.
        const F64x4 a = select(y == splat(0.0), splat(0.0), -y * ln4(lo));
        const F64x4 b = select(rest == splat(0.0), splat(0.0), -rest * ln4(hi));
        add_block(a + b, weights4(c.weights, i), weighted, lt, lw);
      },
      [&](std::uint64_t i) { return !finite_block(&c.preds[i]); },
      [&](std::uint64_t s, std::uint64_t e) { return log_loss(c, s, e); });
}

Sums classification_error_cells(const Cells& c) {
  const std::uint64_t n = c.preds.size();
  // Short inputs go wholly to the scalar routine.
  if (n < kMinBlockCells) return classification_error_sum(c, 0, n);
  const std::uint64_t whole = n - n % 4;
  Sums tail = classification_error_sum(c, whole, n);
  if (!c.weights.weights) {
    // Unweighted: an integer count of wrong cells.
    std::uint64_t wrong = 0;
    // Counting in an integer keeps the unweighted error exact; only the block part of a weighted
    // input uses the lanes.
    for (std::uint64_t i = 0; i < whole; ++i) wrong += (c.labels[i] > 0.5f) != (c.preds[i] > 0.5f);
    return {static_cast<double>(wrong) + tail.terms, static_cast<double>(whole) + tail.weights};
  }
  F64x4 lt = splat(0.0);
  F64x4 lw = splat(0.0);
  for (std::uint64_t i = 0; i < whole; i += 4) {
    const F64x4 w = weights4(c.weights, i);
    // Widening keeps the order, so the comparisons with 0.5 are the float32 ones.
    const I64x4 wrong = (load4(&c.labels[i]) > splat(0.5)) ^ (load4(&c.preds[i]) > splat(0.5));
    // Adds each weight only in lanes where the XOR mask marks a mismatch.
    lt += select(wrong, w, splat(0.0));
    lw += w;
  }
  return {tail.terms + lane_total(lt), tail.weights + lane_total(lw)};
}

Sums multiclass_log_loss_rows(std::span<const float> probs, std::span<const float> labels,
                              Weights weights, std::uint64_t num_class) {
  const bool weighted = weights.has_value();
  auto picked = [&](std::uint64_t r) { return probs[r * num_class + class_of(labels[r])]; };
  return run_blocks(
      labels.size(),
      [&](std::uint64_t r, F64x4& lt, F64x4& lw) {
        F64x4 p{picked(r), picked(r + 1), picked(r + 2), picked(r + 3)};
        // Clamped into [1e-15, 1] as class_prob does. A NaN lane would pass both selects
        // unchanged, but any block with a non-finite picked probability goes to the scalar routine
        // instead.
        p = select(p < splat(kMinProb), splat(kMinProb), p);
        p = select(p > splat(1.0), splat(1.0), p);
        const F64x4 w = weighted ? F64x4{(*weights)[r], (*weights)[r + 1], (*weights)[r + 2],
                                         (*weights)[r + 3]}
                                 : splat(1.0);
        add_block(-ln4(p), w, weighted, lt, lw);
      },
      [&](std::uint64_t r) {
        // Gathers the picked probabilities into a float array so that finite_block can test them.
        const float p[4] = {picked(r), picked(r + 1), picked(r + 2), picked(r + 3)};
        return !finite_block(p);
      },
      [&](std::uint64_t s, std::uint64_t e) {
        return multiclass_log_loss(probs, labels, weights, num_class, s, e);
      });
}

}  // namespace tervane::metric::kernels
