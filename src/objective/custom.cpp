/*
 * Adapts caller-supplied callbacks to the Loss interface. The gradient callback is mandatory and
 * is called once with the whole batch. The transform and split-gradient callbacks are optional: a
 * missing transform leaves values as they are, and a missing split-gradient callback yields
 * nullopt. The starting margin is a fixed value repeated once per output.
 */
#include "objective/custom.h"

#include <fmt/format.h>

#include "error.h"
#include "panic.h"

namespace tervane::objective {

CustomLoss::CustomLoss(std::string name, metric::EvalMetric default_metric, GradientFn gradient,
                       std::uint64_t n_outputs, TransformFn transform,
                       SplitGradientFn split_gradient, float base_margin)
    : name_(std::move(name)),
      default_metric_(std::move(default_metric)),
      gradient_(std::move(gradient)),
      n_outputs_(n_outputs),
      transform_(std::move(transform)),
      split_gradient_(std::move(split_gradient)),
      base_margin_(base_margin) {
  // The constructor throws through the check when no gradient callback is given; the other
  // callbacks may be empty.
  TERVANE_CHECK(gradient_ != nullptr, "a custom loss needs a gradient callback");
}

void CustomLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                          Weights weights, std::span<GradPair> out) const {
  gradient_(preds, labels, weights, out);
}

void CustomLoss::pred_transform(std::span<float> values) const {
  // Without a transform, predictions and evaluation values stay raw margins.
  if (transform_) transform_(values);
}

std::vector<float> CustomLoss::base_margins_info(const data::MetaInfo& /*info*/) const {
  return std::vector<float>(static_cast<std::size_t>(n_outputs_), base_margin_);
}

void CustomLoss::validate_info(const data::MetaInfo& info) const {
  // Labels are accepted when absent, single-column or one column per output. For example, a
  // 2-column matrix for a 3-output loss throws.
  if (!info.labels || info.n_targets == 1 || info.n_targets == n_outputs_) return;
  throw TervaneError::invalid_data(
      "labels", fmt::format("a {}-column label matrix, but custom objective `{}` has {} outputs "
                            "(one label per row or per output expected)",
                            info.n_targets, name_, n_outputs_));
}

std::optional<ReducedGradient> CustomLoss::split_gradient(std::uint64_t round,
                                                          std::span<const GradPair> grads) const {
  // Without the callback, nullopt is returned.
  if (!split_gradient_) return std::nullopt;
  return split_gradient_(round, grads);
}

}  // namespace tervane::objective
