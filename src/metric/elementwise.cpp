/*
 * Implements the element-wise metrics as cell kernels whose Sums (a term total and a weight total)
 * weighted_mean divides, taking a square root for the root metrics. Rmse, Mae, LogLoss, Error,
 * Poisson, Gamma and Tweedie call the simd eval kernels. Rmsle, Mape and the Pseudo-Huber error
 * compute float32 terms cell by cell through f32_terms.
 */
#include "metric/elementwise.h"

#include <cmath>
#include <limits>

#include "simd/metric_kernels.h"

namespace tervane::metric {
namespace {

namespace eval = simd::eval;
using eval::Sums;
using simd::CellBuffers;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Kernel>
double weighted_mean(std::span<const float> preds, std::span<const float> labels,
                     const CellWeights& weights, bool root, Kernel&& kernel) {
  // Predictions and labels must pair cell for cell, and weights.fits must accept the cell count;
  // any mismatch is NaN before the kernel runs.
  if (labels.size() != preds.size() || !weights.fits(preds.size())) return kNaN;
  const Sums s = kernel(CellBuffers{preds, labels, weights, {}});
  // The negated test also catches a NaN weight sum, which gives 0 like an empty input. Terms 8
  // over weights 2 give a mean of 4, and rmse returns 2.
  if (!(s.weights > 0)) return 0.0;
  const double mean = s.terms / s.weights;
  return root ? std::sqrt(mean) : mean;
}

// Cell by cell in order with a float32 term and float32 weighting.
template <class Term>
Sums f32_terms(const CellBuffers& c, Term&& term) {
  Sums s;
  const std::uint64_t n = c.preds.size();
  // Unweighted, each cell weighs 1, so the weight sum is the cell count.
  if (!c.weights.weights) {
    for (std::uint64_t i = 0; i < n; ++i) s.terms += term(c.preds[i], c.labels[i]);
    s.weights = static_cast<double>(n);
    return s;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // at(i) gives the cell's weight; the product is formed in float32 before it is added to the
    // double sum.
    const float w = c.weights.at(i);
    s.terms += w * term(c.preds[i], c.labels[i]);
    s.weights += w;
  }
  return s;
}

}  // namespace

double Rmse::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, true, [](const CellBuffers& c) {
    return eval::distance_cells(eval::Distance::Squared, c);
  });
}

double Mae::eval_cells(std::span<const float> preds, std::span<const float> labels,
                       const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, [](const CellBuffers& c) {
    return eval::distance_cells(eval::Distance::Absolute, c);
  });
}

double Rmsle::eval_cells(std::span<const float> preds, std::span<const float> labels,
                         const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, true, [](const CellBuffers& c) {
    return f32_terms(c, [](float p, float y) {
      // p 1 and y 0 give d = ln 2, about 0.693, so the term is about 0.480.
      const float d = std::log1p(p) - std::log1p(y);
      return d * d;
    });
  });
}

double Mape::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, [](const CellBuffers& c) {
    return f32_terms(c, [](float p, float y) { return std::fabs((y - p) / y); });
  });
}

double PseudoHuberError::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                    const CellWeights& weights) const {
  const float slope = slope_;
  const float slope2 = slope * slope;
  return weighted_mean(preds, labels, weights, false, [&](const CellBuffers& c) {
    return f32_terms(c, [&](float p, float y) {
      const float z = (y - p) / slope;
      // The term is slope² times (sqrt(1 + z²) - 1), with z the residual over the slope; slope 1
      // and residual 1 give about 0.414.
      return slope2 * (std::sqrt(1.0f + z * z) - 1.0f);
    });
  });
}

double LogLoss::eval_cells(std::span<const float> preds, std::span<const float> labels,
                           const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, eval::log_loss_cells);
}

double ErrorRate::eval_cells(std::span<const float> preds, std::span<const float> labels,
                             const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, eval::classification_error_cells);
}

double PoissonNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, [](const CellBuffers& c) {
    return eval::positive_cells(eval::Positive::Poisson, c);
  });
}

double GammaNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                const CellWeights& weights) const {
  return weighted_mean(preds, labels, weights, false, [](const CellBuffers& c) {
    return eval::positive_cells(eval::Positive::Gamma, c);
  });
}

double TweedieNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights& weights) const {
  // The kernel receives rho_ as a double; no other state of the metric reaches it.
  return weighted_mean(preds, labels, weights, false,
                       [this](const CellBuffers& c) { return eval::tweedie_cells(rho_, c); });
}

}  // namespace tervane::metric
