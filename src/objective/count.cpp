/*
 * Implements the log-link objectives. LogLinkLoss supplies the exp/log transforms and the
 * base-score check. Each family's gradient calls a SIMD kernel per chunk through
 * single_output_cells, passing one family parameter. Starting margins come from log_label_mean,
 * except for gamma with scale_pos_weight ≠ 1, which uses newton_base_margin. The float64 pointwise
 * losses are built from poisson_deviance or closed-form Tweedie and gamma expressions.
 */
#include "objective/count.h"

#include <cmath>
#include <limits>

#include "objective/elementwise.h"
#include "simd/gradient_kernels.h"
#include "text/number_text.h"

namespace tervane::objective {

// ---- shared log-link slots --------------------------------------------------------------

void LogLinkLoss::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

void LogLinkLoss::probs_to_margins(std::span<float> values) const {
  // Values at or below zero would give -inf or NaN; validate_base_score refuses a non-positive
  // base score.
  for (float& v : values) v = std::log(v);
}

void LogLinkLoss::validate_base_score(double base_score) const {
  // The negated test also refuses a NaN base score.
  if (!(base_score > 0.0)) refuse_base_score();
}

double poisson_deviance(float margin, float label) {
  const double m = margin;
  const double y = label;
  const double e = std::exp(m);
  // The deviance is y(log y - m) - (y - e^m), which is 0 when m = log y. For example, m = 0 and y
  // = 1 give 0. A label of 0 drops the y·log y term and leaves e^m.
  if (y > 0.0) return (std::log(y) - m) * y - (y - e);
  return e;
}

// ---- Poisson ----------------------------------------------------------------------------

void Poisson::gradient(std::span<const float> preds, std::span<const float> labels,
                       Weights weights, std::span<GradPair> out) const {
  const float mds = max_delta_step_;
  single_output_cells(preds, labels, weights, out, [mds](const RowChunk& c) {
    // The Poisson kernel receives max_delta_step as its only parameter.
    simd::poisson_cells({c.preds.first(c.rows), c.labels, {c.weights}, c.out}, mds);
  });
}

std::vector<float> Poisson::base_margins_info(const data::MetaInfo& info) const {
  // The margin is the log of the label mean.
  return {log_label_mean(info)};
}

void Poisson::validate_info(const data::MetaInfo& info) const {
  for (float y : info_labels(info)) {
    if (y < 0.0f) refuse_label_domain();
  }
}

std::optional<PointwiseLoss> Poisson::pointwise_loss() const {
  return PointwiseLoss(poisson_deviance);
}

metric::EvalMetric Poisson::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::PoissonNLogLik);
}

// ---- Gamma ------------------------------------------------------------------------------

void Gamma::gradient(std::span<const float> preds, std::span<const float> labels,
                     Weights weights, std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  single_output_cells(preds, labels, weights, out, [spw](const RowChunk& c) {
    simd::gamma_cells({c.preds.first(c.rows), c.labels, {c.weights}, c.out}, spw);
  });
}

std::vector<float> Gamma::base_margins_info(const data::MetaInfo& info) const {
  // A NaN difference counts as plain.
  if (!(std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f)) return {log_label_mean(info)};
  std::vector<float> margins = newton_base_margin(*this, info);
  // The margins are passed through the float32 exponential and back, so each one is a value the
  // exponential transform reproduces.
  for (float& m : margins) m = std::log(std::exp(m));
  return margins;
}

void Gamma::validate_info(const data::MetaInfo& info) const {
  for (float y : info_labels(info)) {
    // Gamma labels must be strictly positive because the pointwise loss takes log y.
    if (y <= 0.0f) refuse_label_domain();
  }
}

std::optional<PointwiseLoss> Gamma::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double m = margin;
    const double y = label;
    // The loss is y·e^(-m) + m - log y - 1, zero at m = log y. For example, y = e and m = 1 give 1
    // + 1 - 1 - 1 = 0.
    const double loss = std::exp(-m) * y + m - std::log(y) - 1.0;
    // As with the logistic loss, only labels exactly 1 are scaled by scale_pos_weight.
    return loss * (label == 1.0f ? spw : 1.0);
  });
}

metric::EvalMetric Gamma::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::GammaNLogLik);
}

// ---- TweedieLoss ------------------------------------------------------------------------

void TweedieLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                           Weights weights, std::span<GradPair> out) const {
  const float rho = power_f32_;
  single_output_cells(preds, labels, weights, out, [rho](const RowChunk& c) {
    simd::tweedie_cells({c.preds.first(c.rows), c.labels, {c.weights}, c.out}, rho);
  });
}

std::vector<float> TweedieLoss::base_margins_info(const data::MetaInfo& info) const {
  return {log_label_mean(info)};
}

void TweedieLoss::validate_info(const data::MetaInfo& info) const {
  for (float y : info_labels(info)) {
    if (y < 0.0f) refuse_label_domain();
  }
}

std::optional<PointwiseLoss> TweedieLoss::pointwise_loss() const {
  const double rho = power_f32_;
  // At a power of 1 the general formula would divide by a·b = 0, so the Poisson deviance is used
  // instead.
  if (std::fabs(rho - 1.0) < 1e-9) return PointwiseLoss(poisson_deviance);
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return PointwiseLoss([a, b](float margin, float label) {
    const double m = margin;
    const double y = label;
    // The Tweedie expression with a = 2 - ρ and b = 1 - ρ, evaluated in float64.
    return std::pow(y, a) / (a * b) - std::exp(b * m) * y / b + std::exp(a * m) / a;
  });
}

metric::EvalMetric TweedieLoss::default_metric() const {
  // The float32 power is printed in its shortest decimal and parsed back, so a power of 1.3 yields
  // 1.3 rather than its widened float64 value.
  const std::optional<double> decimal = text::parse_f64(text::format_f32(power_f32_));
  double rho = power_;
  if (decimal && std::isfinite(*decimal)) {
    const float narrow = static_cast<float>(*decimal);
    // The parsed decimal replaces the stored double only when it is finite and its float32 value
    // lies in [1, 2); otherwise the double power is used.
    if (narrow >= 1.0f && narrow < 2.0f) rho = *decimal;
  }
  return metric::EvalMetric::tweedie(rho);
}

}  // namespace tervane::objective
