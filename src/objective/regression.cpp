/*
 * Gradients, starting margins, pointwise losses and default metrics of the squared, squared-log
 * and pseudo-Huber regression objectives. Each gradient hands row chunks to single_output_cells
 * with a per-cell kernel: squared error calls a SIMD kernel, the other two wrap a scalar function
 * with elementwise_gradient. Starting margins come from newton_base_margin, except squared error
 * with a scale_pos_weight of 1, which takes the weighted label mean.
 */
#include "objective/regression.h"

#include <cmath>

#include "objective/elementwise.h"
#include "simd/gradient_kernels.h"

namespace tervane::objective {
namespace {

// |spw - 1| <= 1e-6 in float32: the objective's weights are plain and the label mean is
// the starting margin.
bool plain_weight(float scale_pos_weight) { return std::fabs(scale_pos_weight - 1.0f) <= 1e-6f; }

}  // namespace

// ---- SquaredError -----------------------------------------------------------------------

void SquaredError::gradient(std::span<const float> preds, std::span<const float> labels,
                            Weights weights, std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  single_output_cells(preds, labels, weights, out, [spw](const RowChunk& c) {
    simd::squared_error_cells({c.preds.first(c.rows), c.labels, {c.weights}, c.out}, spw);
  });
}

std::vector<float> SquaredError::base_margins_info(const data::MetaInfo& info) const {
  // With plain weights the constant minimising squared error is the weighted label mean, so no
  // Newton steps are needed.
  if (plain_weight(scale_pos_weight_)) {
    return {static_cast<float>(label_mean(info_labels(info), info.weights))};
  }
  return newton_base_margin(*this, info);
}

std::optional<PointwiseLoss> SquaredError::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float m, float y) {
    const double d = static_cast<double>(m) - static_cast<double>(y);
    const double loss = d * d * 0.5;
    // Only rows labelled exactly 1.0 are scaled by scale_pos_weight.
    return y == 1.0f ? loss * spw : loss;
  });
}

metric::EvalMetric SquaredError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::Rmse);
}

// ---- SquaredLogError --------------------------------------------------------------------

namespace {

GradPair squared_log_cell(float m, float y) {
  constexpr float kBound = -0.999999f;
  // Clamping above -1 keeps log1p(p) and 1/(p+1) finite; e.g. m = -2 becomes -0.999999.
  const float p = m > kBound ? m : kBound;  // NaN takes the bound
  const float d = std::log1p(p) - std::log1p(y);
  const float p1 = p + 1.0f;
  const double p1d = p1;
  // Hessian (1 - d)/(p+1)^2 is computed in double and floored at 1e-6 below, which keeps it
  // positive when d >= 1.
  const float h = static_cast<float>(static_cast<double>(1.0f - d) / (p1d * p1d));
  return GradPair{d / p1, h > 1e-6f ? h : 1e-6f};
}

}  // namespace

void SquaredLogError::gradient(std::span<const float> preds, std::span<const float> labels,
                               Weights weights, std::span<GradPair> out) const {
  single_output_cells(preds, labels, weights, out, elementwise_gradient(squared_log_cell));
}

std::vector<float> SquaredLogError::base_margins_info(const data::MetaInfo& info) const {
  return newton_base_margin(*this, info);
}

void SquaredLogError::validate_info(const data::MetaInfo& info) const {
  for (float y : info_labels(info)) {
    // Labels at or below -1 make log1p(y) infinite or NaN.
    if (y <= -1.0f) refuse_label_domain();
  }
}

metric::EvalMetric SquaredLogError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::Rmsle);
}

// ---- PseudoHuberLoss --------------------------------------------------------------------

void PseudoHuberLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                               Weights weights, std::span<GradPair> out) const {
  const float s2 = slope_f32_ * slope_f32_;
  single_output_cells(preds, labels, weights, out, elementwise_gradient([s2](float m, float y) {
                        const float d = m - y;
                        // With g = sqrt(d²/s² + 1) the gradient is d/g and the hessian
                        // s²/((s²+d²)g); e.g. slope 1 and d = 0 give gradient 0 and hessian 1.
                        const float g = std::sqrt(d * d / s2 + 1.0f);
                        return GradPair{d / g, s2 / ((s2 + d * d) * g)};
                      }));
}

std::vector<float> PseudoHuberLoss::base_margins_info(const data::MetaInfo& info) const {
  return newton_base_margin(*this, info);
}

std::optional<PointwiseLoss> PseudoHuberLoss::pointwise_loss() const {
  const double slope = slope_f32_;
  const double s2 = slope * slope;
  return PointwiseLoss([s2](float m, float y) {
    const double d = static_cast<double>(m) - static_cast<double>(y);
    const double e = d * d;
    // d²/(sqrt(d²/s²+1)+1) equals s²(sqrt(1+d²/s²) - 1) but avoids subtracting nearly equal
    // numbers when d is small.
    return e / (std::sqrt(e / s2 + 1.0) + 1.0);
  });
}

metric::EvalMetric PseudoHuberLoss::default_metric() const {
  // The metric takes the double slope while the gradient and loss use slope_f32_.
  return metric::EvalMetric::mphe(slope_);
}

}  // namespace tervane::objective
