#pragma once
// Metrics of the survival objectives: the Cox negative partial log-likelihood per event,
// the AFT interval negative log-likelihood and the interval-regression accuracy.
// cox-nloglik reads exp(margin) predictions; the AFT metrics read margins.
#include "metric/metric.h"

namespace tervane::objective {
enum class AftDistribution : std::uint8_t;  // defined in objective/objective.h
}

namespace tervane::metric {

class CoxNLogLik final : public StandardMetric {
 public:
  std::string_view name() const override { return "cox-nloglik"; }
  bool maximize() const override { return false; }
  // T / k over the k events (NaN without events or rows); the weights only have their
  // length checked.
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override {
    return eval_info_by_rows(*this, preds, info);
  }
  bool supports_label_matrix() const override { return false; }
};

// The interval metrics read the label bounds when present, else the labels as both bounds.
class IntervalMetric : public StandardMetric {
 public:
  // The labels and weights alone (no bounds).
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  bool supports_label_matrix() const override { return false; }
  // Accepts no rows, label bounds, or labels; else InvalidData on "label_bounds".
  void validate_info(const MetaInfo& info) const override;
};

class AftNLogLik final : public IntervalMetric {
 public:
  AftNLogLik(float sigma, objective::AftDistribution distribution)
      : sigma_(sigma), distribution_(distribution) {}

  std::string_view name() const override { return "aft-nloglik"; }
  bool maximize() const override { return false; }
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
  // Also refuses the rows the likelihood cannot read (see aft::check_bounds).
  void validate_info(const MetaInfo& info) const override;

 private:
  float sigma_;
  objective::AftDistribution distribution_;
};

// Share of rows whose predicted time exp(margin) lies inside the interval; maximised.
class IntervalRegressionAccuracy final : public IntervalMetric {
 public:
  std::string_view name() const override { return "interval-regression-accuracy"; }
  bool maximize() const override { return true; }
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
};

}  // namespace tervane::metric
