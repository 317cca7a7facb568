/*
 * Computes loss sums for element-wise metrics over float32 predictions and labels, returning the
 * sum of weighted terms and the sum of weights. Each scalar routine evaluates the formula cell by
 * cell in float64. Each *_cells routine feeds four-cell blocks through run_blocks, widening to
 * F64x4 lanes and keeping one partial sum per lane. Blocks the fallback rejects, and the tail, go
 * through the matching scalar routine. The lane totals are added to the scalar sums at the end, so
 * the order of additions differs from one scalar pass.
 */
#include "simd/metric_kernels.h"

#include <cmath>
#include <limits>

#include "simd/f64_lanes.h"

namespace tervane::simd::eval {
namespace {

using lanes::F64x4;
using lanes::I64x4;
using lanes::abs4;
using lanes::exp4;
using lanes::fma4;
using lanes::lane_total;
using lanes::ln4;
using lanes::load4;
using lanes::select;
using lanes::splat;

// Log-loss clamps use this float32 value; the widened double keeps float64 comparisons in the
// blocks equal to float32 comparisons.
constexpr float kLogLossEpsF32 = 1e-16f;
constexpr double kLogLossEps = static_cast<double>(kLogLossEpsF32);  // 1.0000000168623835e-16
// Floor for the mean in the Poisson, gamma and Tweedie terms, which keeps log and division finite.
constexpr double kMinMean = 1e-8;
// Floor for a multiclass probability before its logarithm.
constexpr double kMinProb = 1e-15;
// Bound in finite_block: |p| <= max is false for infinities and for NaN.
constexpr float kMaxF32 = std::numeric_limits<float>::max();

#define TERVANE_LANE inline __attribute__((always_inline))

// Without weights every lane weighs 1. With repeat 1, the four weights are contiguous from i and
// load as one block. Otherwise each lane is fetched through w.at.
TERVANE_LANE F64x4 weights4(const CellWeights& w, std::uint64_t i) {
  if (!w.weights) return splat(1.0);
  if (w.repeat == 1) return load4(w.weights->data() + i);
  return F64x4{w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3)};
}

// All four predictions finite as float32.
TERVANE_LANE bool finite_block(const float* p) {
  for (int i = 0; i < 4; ++i) {
    // The negated comparison catches NaN, for which <= is false.
    if (!(std::fabs(p[i]) <= kMaxF32)) return false;
  }
  return true;
}

// Runs block(i) -> (terms, weights) for the blocks of four from cell 0 and scalar(start,
// end) for the tail and for the blocks `fallback(i)` rejects.
template <class Block, class Fallback, class Scalar>
Sums run_blocks(std::uint64_t n, Block&& block, Fallback&& fallback, Scalar&& scalar) {
  // Inputs shorter than kMinBlockCells are summed entirely by the scalar routine, in cell order.
  if (n < kMinBlockCells) return scalar(0, n);
  F64x4 lane_terms = splat(0.0);
  F64x4 lane_weights = splat(0.0);
  Sums side;
  // Whole blocks only: for n = 10 the blocks cover cells 0 to 7 and the scalar tail covers 8 and
  // 9.
  const std::uint64_t whole = n - n % 4;
  for (std::uint64_t i = 0; i < whole; i += 4) {
    // A rejected block goes to the scalar routine and accumulates in side, apart from the lanes.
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
  // The four lanes are reduced once, here, after all blocks have run.
  return {side.terms + lane_total(lane_terms), side.weights + lane_total(lane_weights)};
}

// Fallback for kernels whose blocks need no scalar detour.
bool never(std::uint64_t) { return false; }

// ---- scalar terms -------------------------------------------------------------------------

double log_loss_term(float p, float y) {
  // Predictions at or below 1e-16f, negatives included, clamp to kLogLossEps; a NaN fails the
  // comparison and stays NaN.
  const double c = p <= kLogLossEpsF32 ? kLogLossEps : static_cast<double>(p);
  const double yd = y;
  // A zero label skips the product, so a non-finite logarithm cannot give 0·inf = NaN; likewise
  // rest == 0 below. For p = 0.25 and y = 1 the term is −ln 0.25 ≈ 1.386 and b is 0.
  const double a = yd == 0 ? 0.0 : -yd * std::log(c);
  double d = 1.0 - static_cast<double>(p);
  // p >= 1 leaves d at or below zero, so it clamps to kLogLossEps.
  if (d < kLogLossEps) d = kLogLossEps;
  const double rest = 1.0 - yd;
  const double b = rest == 0 ? 0.0 : -rest * std::log(d);
  return a + b;
}

double positive_term(Positive form, float p, float y) {
  const double mu = std::fmax(static_cast<double>(p), kMinMean);  // NaN counts as 1e-8
  // Poisson term mu − y·ln mu; for mu = 2 and y = 1 it is 2 − 0.693 ≈ 1.307. Otherwise the gamma
  // term ln mu + y/mu.
  if (form == Positive::Poisson) return mu - y * std::log(mu);
  return std::log(mu) + y / mu;
}

template <class Term>
Sums scalar_sum(const CellBuffers& c, std::uint64_t start, std::uint64_t end, Term&& term) {
  Sums s;
  // Unweighted, the weight sum is the cell count end − start; an empty range gives zero sums.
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

// fmax maps NaN to kMinProb, which is why multiclass_log_loss tests isnan first.
double class_prob(double p) { return std::fmin(std::fmax(p, kMinProb), 1.0); }

// Adds the weighted lane terms; without weights the weight sum counts cells.
void add_block(F64x4 terms, F64x4 w, bool weighted, F64x4& lane_terms, F64x4& lane_weights) {
  // Weighted lanes add term·w and w; unweighted ones add the term and count one per cell.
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

Sums distance_sum(Distance form, const CellBuffers& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, [form](float p, float y) {
    const double d = static_cast<double>(p) - static_cast<double>(y);
    return form == Distance::Squared ? d * d : std::fabs(d);
  });
}

Sums positive_nloglik(Positive form, const CellBuffers& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, [form](float p, float y) { return positive_term(form, p, y); });
}

Sums tweedie_nloglik(double rho, const CellBuffers& c, std::uint64_t start, std::uint64_t end) {
  // For rho = 1.5, mu = 1 and y = 1, a = 0.5 and b = −0.5, so the term is 1/0.5 − 1/(−0.5) = 4.
  // rho of 1 or 2 makes a divisor zero.
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return scalar_sum(c, start, end, [a, b](float p, float y) {
    const double mu = std::fmax(static_cast<double>(p), kMinMean);
    return std::pow(mu, a) / a - y * std::pow(mu, b) / b;
  });
}

Sums log_loss(const CellBuffers& c, std::uint64_t start, std::uint64_t end) {
  return scalar_sum(c, start, end, log_loss_term);
}

Sums classification_error_sum(const CellBuffers& c, std::uint64_t start, std::uint64_t end) {
  Sums s;
  if (!c.weights.weights) {
    std::uint64_t wrong = 0;
    // Label and prediction are each thresholded at > 0.5, so NaN counts as the negative side; the
    // cell counts when the sides differ.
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

Sums multiclass_log_loss(const CellBuffers& c, std::uint64_t num_class, std::uint64_t start,
                         std::uint64_t end) {
  const bool weighted = c.weights.weights.has_value();
  Sums s;
  for (std::uint64_t r = start; r < end; ++r) {
    // Predictions are row-major: row r's class entries start at r·num_class.
    const double p = c.preds[r * num_class + class_index(c.labels[r])];
    // max first, then min: a NaN probability stays NaN.
    const double clamped = std::isnan(p) ? p : class_prob(p);
    const double term = -std::log(clamped);
    const double w = c.weights.at(r);
    s.terms += weighted ? term * w : term;
    s.weights += w;
  }
  return s;
}

// ---- whole inputs -------------------------------------------------------------------------------

Sums distance_cells(Distance form, const CellBuffers& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        // load4 widens the float32 values to float64 before subtracting.
        const F64x4 d = load4(&c.preds[i]) - load4(&c.labels[i]);
        const F64x4 w = weights4(c.weights, i);
        if (form == Distance::Absolute) {
          add_block(abs4(d), w, weighted, lt, lw);
          return;
        }
        // Unweighted, d·d is fused into the accumulator; weighted, d·d is rounded first and then
        // fused with w.
        lt = weighted ? fma4(d * d, w, lt) : fma4(d, d, lt);
        lw += weighted ? w : splat(1.0);
      },
      never, [&](std::uint64_t b, std::uint64_t e) { return distance_sum(form, c, b, e); });
}

Sums positive_cells(Positive form, const CellBuffers& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        F64x4 mu = load4(&c.preds[i]);
        // A NaN would pass this select unchanged, but the fallback sends any block with a
        // non-finite prediction to the scalar routine, where fmax maps NaN to 1e-8.
        mu = select(mu < splat(kMinMean), splat(kMinMean), mu);
        const F64x4 y = load4(&c.labels[i]);
        const F64x4 ln_mu = ln4(mu);
        const F64x4 terms = form == Positive::Poisson ? mu - y * ln_mu : ln_mu + y / mu;
        add_block(terms, weights4(c.weights, i), weighted, lt, lw);
      },
      [&](std::uint64_t i) { return !finite_block(&c.preds[i]); },
      [&](std::uint64_t b, std::uint64_t e) { return positive_nloglik(form, c, b, e); });
}

Sums tweedie_cells(double rho, const CellBuffers& c) {
  // A NaN rho fails every comparison and takes the scalar path too.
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
        // mu^a and mu^b are computed as exp(a·ln mu) and exp(b·ln mu) from the one lane logarithm.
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

Sums log_loss_cells(const CellBuffers& c) {
  const bool weighted = c.weights.weights.has_value();
  return run_blocks(
      c.preds.size(),
      [&](std::uint64_t i, F64x4& lt, F64x4& lw) {
        const F64x4 p = load4(&c.preds[i]);
        const F64x4 y = load4(&c.labels[i]);
        // The float32 comparison p <= 1e-16f equals p <= 1e-16f widened.
        const F64x4 lo = select(p <= splat(kLogLossEps), splat(kLogLossEps), p);
        F64x4 hi = 1.0 - p;
        hi = select(hi < splat(kLogLossEps), splat(kLogLossEps), hi);
        const F64x4 rest = 1.0 - y;
        // Both products are computed in every lane; the selects zero those the scalar formula
        // skips.
        const F64x4 a = select(y == splat(0.0), splat(0.0), -y * ln4(lo));
        const F64x4 b = select(rest == splat(0.0), splat(0.0), -rest * ln4(hi));
        add_block(a + b, weights4(c.weights, i), weighted, lt, lw);
      },
      [&](std::uint64_t i) { return !finite_block(&c.preds[i]); },
      [&](std::uint64_t s, std::uint64_t e) { return log_loss(c, s, e); });
}

Sums classification_error_cells(const CellBuffers& c) {
  const std::uint64_t n = c.preds.size();
  // Same threshold as the scalar routine: short inputs are handled entirely there.
  if (n < kMinBlockCells) return classification_error_sum(c, 0, n);
  const std::uint64_t whole = n - n % 4;
  Sums tail = classification_error_sum(c, whole, n);
  if (!c.weights.weights) {
    // Unweighted: an integer count of wrong cells.
    std::uint64_t wrong = 0;
    // An integer count is exact, so this sum equals the scalar routine over the same cells.
    for (std::uint64_t i = 0; i < whole; ++i) wrong += (c.labels[i] > 0.5f) != (c.preds[i] > 0.5f);
    return {static_cast<double>(wrong) + tail.terms, static_cast<double>(whole) + tail.weights};
  }
  F64x4 lt = splat(0.0);
  F64x4 lw = splat(0.0);
  for (std::uint64_t i = 0; i < whole; i += 4) {
    const F64x4 w = weights4(c.weights, i);
    // Widening keeps the order, so the comparisons with 0.5 are the float32 ones.
    const I64x4 wrong = (load4(&c.labels[i]) > splat(0.5)) ^ (load4(&c.preds[i]) > splat(0.5));
    lt += select(wrong, w, splat(0.0));
    lw += w;
  }
  return {tail.terms + lane_total(lt), tail.weights + lane_total(lw)};
}

Sums multiclass_log_loss_rows(const CellBuffers& c, std::uint64_t num_class) {
  const bool weighted = c.weights.weights.has_value();
  // Returns the float32 probability of row r's labelled class.
  auto picked = [&](std::uint64_t r) { return c.preds[r * num_class + class_index(c.labels[r])]; };
  return run_blocks(
      c.labels.size(),
      [&](std::uint64_t r, F64x4& lt, F64x4& lw) {
        F64x4 p{picked(r), picked(r + 1), picked(r + 2), picked(r + 3)};
        // Clamps to [kMinProb, 1]; a NaN passes both selects unchanged, as in the scalar routine's
        // isnan branch.
        p = select(p < splat(kMinProb), splat(kMinProb), p);
        p = select(p > splat(1.0), splat(1.0), p);
        add_block(-ln4(p), weights4(c.weights, r), weighted, lt, lw);
      },
      [&](std::uint64_t r) {
        // The four picked probabilities are not adjacent in memory, so they are copied into a
        // local array for finite_block.
        const float p[4] = {picked(r), picked(r + 1), picked(r + 2), picked(r + 3)};
        return !finite_block(p);
      },
      [&](std::uint64_t s, std::uint64_t e) { return multiclass_log_loss(c, num_class, s, e); });
}

#undef TERVANE_LANE

}  // namespace tervane::simd::eval
