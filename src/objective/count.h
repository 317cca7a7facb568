#pragma once
// Log-link objectives for counts and positive responses: Poisson, gamma and Tweedie. The
// model predicts the log of the mean; the transforms exponentiate.
#include "objective/loss.h"

namespace tervane::objective {

// The exponential and logarithm transforms and the positive base-score check they share.
class LogLinkLoss : public Loss {
 public:
  std::uint64_t n_outputs() const override { return 1; }
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
};

class Poisson final : public LogLinkLoss {
 public:
  explicit Poisson(float max_delta_step) : max_delta_step_(max_delta_step) {}

  std::string name() const override { return "count:poisson"; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float max_delta_step_;
};

class Gamma final : public LogLinkLoss {
 public:
  explicit Gamma(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  std::string name() const override { return "reg:gamma"; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

class TweedieLoss final : public LogLinkLoss {
 public:
  explicit TweedieLoss(double power) : power_(power), power_f32_(static_cast<float>(power)) {}

  std::string name() const override { return "reg:tweedie"; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  // tweedie-nloglik at the float32 power's shortest decimal ("@1.3", not 1.2999999523...).
  metric::EvalMetric default_metric() const override;

 private:
  double power_;
  float power_f32_;
};

// The Poisson deviance of a margin (log mean) against a label, in float64.
double poisson_deviance(float margin, float label);

}  // namespace tervane::objective
