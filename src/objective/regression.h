/*
 * Declares three single-output regression losses on the Loss interface: each names itself, reports
 * one output per row, and supplies a per-row gradient, a base-margin estimate from the data and a
 * default evaluation metric.
 */
#pragma once
// Squared error, squared log error and pseudo-Huber: single-output losses whose cells
// come from one element formula each.
#include "objective/loss.h"

namespace tervane::objective {

// Only this loss of the three reports a constant hessian, and it carries a scale_pos_weight that
// the constructor stores as given.
class SquaredError final : public Loss {
 public:
  explicit SquaredError(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  std::string name() const override { return "reg:squarederror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  bool const_hess() const override { return true; }
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

// Holds no parameters; it alone of the three overrides validate_info, so it can refuse data before
// training, and it offers no pointwise_loss.
class SquaredLogError final : public Loss {
 public:
  std::string name() const override { return "reg:squaredlogerror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;
};

class PseudoHuberLoss final : public Loss {
 public:
  explicit PseudoHuberLoss(double slope) : slope_(slope), slope_f32_(static_cast<float>(slope)) {}

  std::string name() const override { return "reg:pseudohubererror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  // The slope is kept twice: as given in float64, and narrowed once in the constructor to float32
  // for float32 arithmetic.
  double slope_;
  float slope_f32_;
};

}  // namespace tervane::objective
