/*
 * Computes the accelerated failure time loss: density, distribution function and density
 * derivatives in standardised z for three distributions, the interval negative log-likelihood,
 * label bound checks, and per-row gradient and hessian. aft_gradient checks input lengths, picks
 * the distribution as a template parameter and passes rows to aft_all, which runs aft_rows
 * serially or across tasks; aft_rows calls aft_cell per row. Rows with equal bounds are exact
 * times, the rest censored intervals, and each cell is clamped before weighting. AftLoss passes
 * either the info's bounds or its labels as both bounds.
 */
#include "objective/survival/aft.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::objective {
namespace aft {
namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

double Normal::pdf(double z) { return std::exp(-z * z / 2.0) / kSqrt2Pi; }
double Normal::cdf(double z) { return (1.0 + std::erf(z / kSqrt2)) / 2.0; }
double Normal::grad_pdf(double z) { return -z * pdf(z); }
double Normal::hess_pdf(double z) { return (z * z - 1.0) * pdf(z); }

// The w * w test catches z large enough that (1 + w)^2 would overflow; returning 0 there avoids
// inf / inf. E.g. z = 400 gives w near 5e173, whose square overflows.
double Logistic::pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w) || std::isinf(w * w)) return 0.0;
  return w / ((1.0 + w) * (1.0 + w));
}

double Logistic::cdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w)) return 1.0;
  return w / (1.0 + w);
}

double Logistic::grad_pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w) || std::isinf(w * w)) return 0.0;
  return pdf(z) * (1.0 - w) / (1.0 + w);
}

double Logistic::hess_pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w) || std::isinf(w * w)) return 0.0;
  return pdf(z) * (w * w - 4.0 * w + 1.0) / ((1.0 + w) * (1.0 + w));
}

double Extreme::pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w)) return 0.0;
  return w * std::exp(-w);
}

double Extreme::cdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w)) return 1.0;
  return 1.0 - std::exp(-w);
}

double Extreme::grad_pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w)) return 0.0;
  return (1.0 - w) * pdf(z);
}

double Extreme::hess_pdf(double z) {
  const double w = std::exp(z);
  if (std::isinf(w * w)) return 0.0;
  return pdf(z) * (w * w - 3.0 * w + 1.0);
}

namespace {

template <class D>
double nloglik(double sigma, double m, double lo, double up) {
  double likelihood;
  // Equal bounds read as an exact time: z is taken on log t, and dividing by sigma * t turns the
  // standardised density into a density in t.
  if (lo == up) {
    const double z = (std::log(lo) - m) / sigma;
    likelihood = D::pdf(z) / (sigma * lo);  // the density of the time itself
  } else {
    // An infinite upper bound counts as F = 1 and a lower bound at or below 0 as F = 0, so
    // censored rows never take the log of infinity or of zero.
    const double f_up = std::isinf(up) ? 1.0 : D::cdf((std::log(up) - m) / sigma);
    const double f_lo = lo <= 0.0 ? 0.0 : D::cdf((std::log(lo) - m) / sigma);
    likelihood = f_up - f_lo;
  }
  return -std::log(likelihood > 1e-12 ? likelihood : 1e-12);  // NaN takes the floor
}

}  // namespace

// Bounds and margin are widened to float64 before the likelihood.
double interval_nloglik(AftDistribution distribution, float sigma, float margin, float lower,
                        float upper) {
  const double s = sigma;
  const double m = margin;
  switch (distribution) {
    case AftDistribution::Normal:
      return nloglik<Normal>(s, m, lower, upper);
    case AftDistribution::Logistic:
      return nloglik<Logistic>(s, m, lower, upper);
    case AftDistribution::Extreme:
      return nloglik<Extreme>(s, m, lower, upper);
  }
  // Reached only for a value outside the three enumerators.
  panic("AFT distribution out of range");
}

void check_bounds(std::span<const float> lower, std::span<const float> upper) {
  // Only rows present in both lists are checked.
  const std::size_t n = std::min(lower.size(), upper.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float lo = lower[i];
    const float up = upper[i];
    // !isfinite also skips a NaN upper bound.
    if (!std::isfinite(up)) continue;  // right-censored
    if (up < 0.0f) {
      throw TervaneError::invalid_data(
          "label_bounds", fmt::format("upper bound {} in row {} is negative; survival times "
                                      "cannot be below 0",
                                      text::format_f32(up), i));
    }
    if (lo > up) {
      throw TervaneError::invalid_data(
          "label_bounds", fmt::format("lower bound {} exceeds upper bound {} in row {}",
                                      text::format_f32(lo), text::format_f32(up), i));
    }
  }
}

void check_exact_times(std::span<const float> labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0.0f) {
      throw TervaneError::invalid_data(
          "label_bounds", fmt::format("label {} in row {} is negative; survival times cannot "
                                      "be below 0",
                                      text::format_f32(labels[i]), i));
    }
  }
}

}  // namespace aft

namespace {

// Right: infinite upper bound; Left: lower bound at or below 0, which wins over Right; Interval:
// both bounds usable; Uncensored: equal bounds.
enum class Censoring { Uncensored, Right, Left, Interval };

constexpr std::size_t kAftParallelCells = 8192;
constexpr std::size_t kAftTaskRows = 4096;

// Replacements for a gradient or hessian that is not finite where its denominator has
// vanished: the limits far out in the tails.
double limit_grad(AftDistribution dist, bool flag, Censoring type, double sigma) {
  const bool left = type == Censoring::Left;
  const bool right = type == Censoring::Right;
  switch (dist) {
    case AftDistribution::Normal:
      // flag is true when z > 0. E.g. a Normal interval row with flag gives -15 and a
      // left-censored one 0; Logistic without flag and not right-censored gives 1 / sigma, 0.5 for
      // sigma = 2.
      return flag ? (left ? 0.0 : -15.0) : (right ? 0.0 : 15.0);
    case AftDistribution::Logistic:
      return flag ? (left ? 0.0 : -1.0 / sigma) : (right ? 0.0 : 1.0 / sigma);
    case AftDistribution::Extreme:
      return flag ? (left ? 0.0 : -15.0) : (right ? 0.0 : 1.0 / sigma);
  }
  return 0.0;
}

double limit_hess(AftDistribution dist, bool flag, Censoring type, double sigma) {
  const bool left = type == Censoring::Left;
  const bool right = type == Censoring::Right;
  switch (dist) {
    case AftDistribution::Normal:
      // Normal uses 1 / sigma^2 unless the row is right-censored with no flag or left-censored
      // with flag, which get 1e-16; e.g. sigma = 0.5 gives 4.
      return (right && !flag) || (left && flag) ? 1e-16 : 1.0 / (sigma * sigma);
    case AftDistribution::Logistic:
      return 1e-16;
    case AftDistribution::Extreme:
      return flag && !left ? 15.0 : 1e-16;
  }
  return 1e-16;
}

// Returns the weighted derivatives of one row's negative log-likelihood with respect to the
// margin: f'/(sigma f) for an exact time, (f_up - f_lo)/(sigma (F_up - F_lo)) for an interval. d
// and dd are the denominators the limit tests read.
template <class D, AftDistribution kDist>
GradPair aft_cell(double sigma, float margin, float lower, float upper, float weight) {
  const double m = margin;
  double grad;
  double hess;
  double d;
  double dd;
  bool flag;
  Censoring type;
  if (lower == upper) {
    const double z = (std::log(static_cast<double>(lower)) - m) / sigma;
    const double f = D::pdf(z);
    const double fp = D::grad_pdf(z);
    d = sigma * f;
    grad = fp / d;
    dd = f * ((sigma * sigma) * f);
    hess = -(f * D::hess_pdf(z) - fp * fp) / dd;
    flag = z > 0.0;
    type = Censoring::Uncensored;
  } else {
    const double up = upper;
    const double lo = lower;
    double cdf_up = 1.0, pdf_up = 0.0, grad_up = 0.0;
    bool flag_up = false;
    type = Censoring::Right;
    // A finite upper bound makes the row interval-censored; otherwise it stays right-censored with
    // F = 1 and zero density at the top.
    if (!std::isinf(up)) {
      const double z = (std::log(up) - m) / sigma;
      cdf_up = D::cdf(z);
      pdf_up = D::pdf(z);
      grad_up = D::grad_pdf(z);
      flag_up = z > 0.0;
      type = Censoring::Interval;
    }
    double cdf_lo = 0.0, pdf_lo = 0.0, grad_lo = 0.0;
    bool flag_lo = false;
    // The lower side then contributes F = 0 and zero density, so no log of a non-positive bound is
    // taken.
    if (lo <= 0.0) {
      type = Censoring::Left;  // wins over right-censoring
    } else {
      const double z = (std::log(lo) - m) / sigma;
      cdf_lo = D::cdf(z);
      pdf_lo = D::pdf(z);
      grad_lo = D::grad_pdf(z);
      flag_lo = z > 0.0;
    }
    const double mass = cdf_up - cdf_lo;
    const double g = pdf_up - pdf_lo;
    d = sigma * mass;
    dd = d * d;
    grad = g / d;
    hess = -((grad_up - grad_lo) * mass - g * g) / dd;
    // The upper end's sign of z decides when it is positive, else the lower end's.
    flag = flag_up ? true : flag_lo;
  }
  // Limits replace only a non-finite value whose denominator has nearly vanished; a finite value
  // is kept however small d is.
  if (d < 1e-12 && !std::isfinite(grad)) grad = limit_grad(kDist, flag, type, sigma);
  if (dd < 1e-12 && !std::isfinite(hess)) hess = limit_hess(kDist, flag, type, sigma);
  // NaN passes both clamps.
  if (grad < -15.0) grad = -15.0;
  // Clamping precedes weighting, so a stored cell can exceed 15 in magnitude: a raw gradient of 20
  // with weight 2 stores 30.
  if (grad > 15.0) grad = 15.0;
  if (hess < 1e-16) hess = 1e-16;
  if (hess > 15.0) hess = 15.0;
  return GradPair{weight * static_cast<float>(grad), weight * static_cast<float>(hess)};
}

template <class D, AftDistribution kDist>
void aft_rows(double sigma, std::span<const float> preds, std::span<const float> lower,
              std::span<const float> upper, const Weights& weights, std::span<GradPair> out,
              std::size_t begin, std::size_t end) {
  // Without weights each row gets weight 1.
  if (weights) {
    const float* w = weights->data();
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = aft_cell<D, kDist>(sigma, preds[i], lower[i], upper[i], w[i]);
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = aft_cell<D, kDist>(sigma, preds[i], lower[i], upper[i], 1.0f);
    }
  }
}

template <class D, AftDistribution kDist>
void aft_all(double sigma, std::span<const float> preds, std::span<const float> lower,
             std::span<const float> upper, const Weights& weights, std::span<GradPair> out) {
  const std::size_t n = out.size();
  // Small outputs, or a single thread, run in one serial pass; otherwise each task owns a disjoint
  // row range of out, so writes need no locking.
  if (n < kAftParallelCells || parallel::current_num_threads() < 2) {
    aft_rows<D, kDist>(sigma, preds, lower, upper, weights, out, 0, n);
    return;
  }
  parallel::parallel_for(0, n, kAftTaskRows, [&](std::size_t begin, std::size_t end) {
    aft_rows<D, kDist>(sigma, preds, lower, upper, weights, out, begin, end);
  });
}

}  // namespace

void aft_gradient(AftDistribution distribution, float sigma, std::span<const float> preds,
                  std::span<const float> lower, std::span<const float> upper, Weights weights,
                  std::span<GradPair> out) {
  const std::size_t n = out.size();
  // Inputs may be longer than out; only the first out.size() rows are used.
  TERVANE_CHECK(preds.size() >= n && lower.size() >= n && upper.size() >= n &&
                    (!weights || weights->size() >= n),
                "AFT gradient inputs shorter than the output");
  const double s = sigma;
  switch (distribution) {
    case AftDistribution::Normal:
      return aft_all<aft::Normal, AftDistribution::Normal>(s, preds, lower, upper, weights, out);
    case AftDistribution::Logistic:
      return aft_all<aft::Logistic, AftDistribution::Logistic>(s, preds, lower, upper, weights,
                                                                out);
    case AftDistribution::Extreme:
      return aft_all<aft::Extreme, AftDistribution::Extreme>(s, preds, lower, upper, weights,
                                                              out);
  }
  panic("AFT distribution out of range");
}

// ---- AftLoss ----------------------------------------------------------------------------

void AftLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                       Weights weights, std::span<GradPair> out) const {
  // With the labels as both bounds, every row with a non-NaN label takes the exact-time branch.
  aft_gradient(distribution_, sigma_, preds, labels, labels, weights, out);
}

void AftLoss::gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                            std::span<GradPair> out) const {
  if (info.label_bounds) {
    aft_gradient(distribution_, sigma_, preds, info.label_bounds->lower,
                 info.label_bounds->upper, info.weights, out);
  } else {
    gradient(preds, info_labels(info), info.weights, out);
  }
}

void AftLoss::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

void AftLoss::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

std::vector<float> AftLoss::base_margins_info(const data::MetaInfo& /*info*/) const {
  return {std::log(0.5f)};
}

void AftLoss::validate_base_score(double base_score) const {
  // The negated test refuses 0, negatives and NaN.
  if (!(base_score > 0.0)) refuse_base_score();
}

void AftLoss::validate_info(const data::MetaInfo& info) const {
  // Bounds are mandatory here even though gradient_info can run from labels alone.
  if (!info.label_bounds) {
    throw TervaneError::invalid_data(
        "label_bounds",
        "missing; survival:aft needs `label_lower_bound` and `label_upper_bound` "
        "(DMatrix::with_label_bounds)");
  }
  aft::check_bounds(info.label_bounds->lower, info.label_bounds->upper);
}

metric::EvalMetric AftLoss::default_metric() const {
  return metric::EvalMetric::aft(static_cast<double>(sigma_), distribution_);
}

}  // namespace tervane::objective
