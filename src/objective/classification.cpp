/*
 * Implements the two-class objectives. The gradients of the logistic family run through a SIMD
 * kernel on each chunk that single_output_cells hands over, while the hinge gradient is a scalar
 * loop. The logistic starting margin is the logit of the weighted label mean, except when
 * scale_pos_weight differs from 1. In that case it comes from newton_base_margin, which calls back
 * into this loss. The logit helper clamps probabilities so that margins stay finite.
 */
#include "objective/classification.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "objective/elementwise.h"
#include "simd/gradient_kernels.h"

namespace tervane::objective {
namespace {

constexpr float kProbLow = 1e-6f;
constexpr float kProbHigh = 0.999999f;

// Probability to margin, the probability clamped to [1e-6, 0.999999] (NaN stays NaN).
float logit(float p) {
  // Clamping keeps the margin finite: a probability of 0 becomes 1e-6, giving a margin of about
  // -13.8.
  const float c = p < kProbLow ? kProbLow : (p > kProbHigh ? kProbHigh : p);
  return -std::log(1.0f / c - 1.0f);
}

}  // namespace

float sigmoid(float margin) {
  const float a = -margin;
  // Capping the exponent at 88.7 keeps exp finite in float32, so a very negative margin gives a
  // tiny positive probability.
  return 1.0f / (1.0f + std::exp(a < 88.7f ? a : 88.7f));
}

// ---- LogisticLoss -----------------------------------------------------------------------

std::string LogisticLoss::name() const {
  switch (kind_) {
    case LogisticKind::Binary: return "binary:logistic";
    case LogisticKind::Reg: return "reg:logistic";
    case LogisticKind::Raw: return "binary:logitraw";
  }
  // Reached only for a kind value outside the three enumerators.
  return "binary:logistic";
}

void LogisticLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                            Weights weights, std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  single_output_cells(preds, labels, weights, out, [spw](const RowChunk& c) {
    simd::logistic_cells({c.preds.first(c.rows), c.labels, {c.weights}, c.out}, spw);
  });
}

void LogisticLoss::pred_transform(std::span<float> values) const {
  if (kind_ == LogisticKind::Raw) return;
  for (float& v : values) v = sigmoid(v);
}

std::vector<float> LogisticLoss::base_margins_info(const data::MetaInfo& info) const {
  // With reweighted positives the label mean is no longer the loss minimiser, so a Newton estimate
  // is used instead.
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) {
    try {
      info.check_layout();
    } catch (const TervaneError&) {
      // A dataset whose layout fails the check gets a NaN estimate rather than an exception.
      return {std::numeric_limits<float>::quiet_NaN()};
    }
    const float m = newton_base_margin(*this, info)[0];
    // Passing the Newton margin through sigmoid and then logit applies the probability clamp. For
    // example, m = 20 comes back as about 13.8.
    return {kind_ == LogisticKind::Raw ? m : logit(sigmoid(m))};
  }
  const float b = static_cast<float>(label_mean(info_labels(info), info.weights));
  // Example: a weighted label mean of 0.25 gives logit(0.25) = -ln 3 ≈ -1.0986. binary:logitraw
  // keeps the mean itself as the margin.
  return {kind_ == LogisticKind::Raw ? b : logit(b)};
}

void LogisticLoss::probs_to_margins(std::span<float> values) const {
  if (kind_ == LogisticKind::Raw) return;
  for (float& v : values) v = logit(v);
}

void LogisticLoss::validate_base_score(double base_score) const {
  if (kind_ == LogisticKind::Raw) return;
  // The negated test also refuses a NaN base score.
  if (!(base_score > 0.0 && base_score < 1.0)) refuse_base_score();
}

void LogisticLoss::validate_info(const data::MetaInfo& info) const {
  for (float y : info_labels(info)) {
    // The negated test refuses NaN labels as well as labels outside [0, 1].
    if (!(y >= 0.0f && y <= 1.0f)) refuse_label_domain();
  }
}

std::optional<PointwiseLoss> LogisticLoss::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double m = margin;
    const double y = label;
    const double s = label == 1.0f ? spw : 1.0;
    // max(m, 0) + log(1 + exp(-|m|)) equals log(1 + e^m) without overflowing for large m. Only
    // labels exactly equal to 1 are scaled by scale_pos_weight.
    return s * (std::max(m, 0.0) + std::log(1.0 + std::exp(-std::fabs(m))) - m * y);
  });
}

metric::EvalMetric LogisticLoss::default_metric() const {
  return metric::EvalMetric::plain(kind_ == LogisticKind::Reg ? metric::MetricTag::Rmse
                                                              : metric::MetricTag::LogLoss);
}

// ---- Hinge ------------------------------------------------------------------------------

void Hinge::gradient(std::span<const float> preds, std::span<const float> labels,
                     Weights weights, std::span<GradPair> out) const {
  constexpr float kTiny = 0x1p-126f;  // the smallest normal float32, never weighted
  single_output_cells(preds, labels, weights, out, [](const RowChunk& c) {
    check_cells(c);
    for (std::size_t i = 0; i < c.rows; ++i) {
      // Labels 0 and 1 map to y = -1 and +1.
      const double y = 2.0 * static_cast<double>(c.labels[i]) - 1.0;
      const float w = c.weights ? (*c.weights)[i] : 1.0f;
      // Inside the margin (y·m < 1) the gradient is -y·w and the hessian is w. Otherwise the
      // gradient is 0 and the hessian keeps a tiny positive floor.
      if (y * static_cast<double>(c.preds[i]) < 1.0) {
        c.out[i] = GradPair{static_cast<float>(-(y * static_cast<double>(w))), w};
      } else {
        c.out[i] = GradPair{0.0f, kTiny};
      }
    }
  });
}

void Hinge::pred_transform(std::span<float> values) const {
  // A NaN margin fails the comparison and so maps to 0.
  for (float& v : values) v = v > 0.0f ? 1.0f : 0.0f;
}

std::vector<float> Hinge::base_margins_info(const data::MetaInfo& info) const {
  return newton_base_margin(*this, info);
}

metric::EvalMetric Hinge::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::Error);
}

}  // namespace tervane::objective
