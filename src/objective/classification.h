/*
 * Declares the two-class losses. LogisticLoss switches its names, its transforms and its default
 * metric on a LogisticKind, and routes evaluation and margin-to-probability conversions through
 * pred_transform. Hinge is stateless and predicts hard 0/1 classes. sigmoid is shared with other
 * code.
 */
#pragma once
// Two-class objectives: the logistic loss behind binary:logistic, reg:logistic and
// binary:logitraw, and the hinge loss.
#include "objective/loss.h"

namespace tervane::objective {

// name() and default_metric read this kind. Raw also turns off the sigmoid, the logit and the
// base-score range check.
enum class LogisticKind : std::uint8_t {
  Binary = 0,  // binary:logistic
  Reg = 1,     // reg:logistic
  Raw = 2,     // binary:logitraw: predictions stay margins
};

class LogisticLoss final : public Loss {
 public:
  // scale_pos_weight is passed to the SIMD gradient kernel and multiplies the pointwise loss of
  // labels equal to 1. A value other than 1 moves the starting margin to the Newton path.
  LogisticLoss(float scale_pos_weight, LogisticKind kind)
      : scale_pos_weight_(scale_pos_weight), kind_(kind) {}

  std::string name() const override;
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // With Raw, pred_transform returns at once, so evaluation values and margins_to_probs also stay
  // raw margins.
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  void validate_info(const data::MetaInfo& info) const override;
  // The returned callback computes the scaled log loss in float64 for one margin and label.
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  // A value within 1e-6 of 1 counts as unweighted when the base margin is chosen.
  float scale_pos_weight_;
  LogisticKind kind_;
};

class Hinge final : public Loss {
 public:
  std::string name() const override { return "binary:hinge"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // 1 for a positive margin, else 0 (NaN gives 0).
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Evaluation sees the same 0/1 classes as prediction, which fits the Error default metric.
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  metric::EvalMetric default_metric() const override;
};

// 1 / (1 + exp(min(-m, 88.7))) in float32; a NaN margin takes the bound.
float sigmoid(float margin);

}  // namespace tervane::objective
