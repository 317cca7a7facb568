#pragma once
// A loss whose gradient comes from a callback supplied from outside the core (the Python
// module's custom objective), stored with its name, output count, default metric and
// starting margin.
#include <functional>

#include "objective/loss.h"

namespace tervane::objective {

class CustomLoss final : public Loss {
 public:
  // Fills every cell it is given.
  using GradientFn = std::function<void(std::span<const float> preds,
                                        std::span<const float> labels, Weights weights,
                                        std::span<GradPair> out)>;
  using TransformFn = std::function<void(std::span<float> values)>;
  using SplitGradientFn = std::function<std::optional<ReducedGradient>(
      std::uint64_t round, std::span<const GradPair> grads)>;

  CustomLoss(std::string name, metric::EvalMetric default_metric, GradientFn gradient,
             std::uint64_t n_outputs, TransformFn transform = nullptr,
             SplitGradientFn split_gradient = nullptr, float base_margin = 0.0f);

  std::string name() const override { return name_; }
  std::uint64_t n_outputs() const override { return n_outputs_; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  // n_outputs copies of the stored starting margin.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  // One label per row or one per output.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<ReducedGradient> split_gradient(std::uint64_t round,
                                                std::span<const GradPair> grads) const override;
  metric::EvalMetric default_metric() const override { return default_metric_; }

 private:
  std::string name_;
  metric::EvalMetric default_metric_;
  GradientFn gradient_;
  std::uint64_t n_outputs_;
  TransformFn transform_;
  SplitGradientFn split_gradient_;
  float base_margin_;
};

}  // namespace tervane::objective
