#pragma once
// The multiclass metrics: predictions are rows x num_class scores, labels one class
// index per row. Counts that do not fit, or any label that is not a whole number in
// [0, num_class), give NaN: a label never indexes outside its row.
#include <cstdint>

#include "metric/metric.h"

namespace tervane::metric {

class MulticlassMetric : public StandardMetric {
 public:
  explicit MulticlassMetric(std::uint64_t num_class) : num_class_(num_class) {}

  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override {
    return eval_info_by_rows(*this, preds, info);
  }
  // Labels present, then every label a class index; InvalidData on "labels".
  void validate_info(const MetaInfo& info) const override;
  std::optional<std::uint64_t> prediction_width(const MetaInfo&) const override {
    return num_class_;
  }
  std::uint64_t num_class() const { return num_class_; }

 protected:
  // The common count and label checks of eval.
  bool fits(std::span<const float> preds, std::span<const float> labels,
            const Weights& weights) const;

  std::uint64_t num_class_;
};

// Weighted mean of -ln(clamp(p[label], 1e-15, 1)) over the rows.
class MLogLoss final : public MulticlassMetric {
 public:
  using MulticlassMetric::MulticlassMetric;
  std::string_view name() const override { return "mlogloss"; }
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
};

// Weighted share of rows whose first highest-scoring class is not the label.
class MError final : public MulticlassMetric {
 public:
  using MulticlassMetric::MulticlassMetric;
  std::string_view name() const override { return "merror"; }
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
};

// The first class of highest score, scanning left to right with strict comparisons
// (ties keep the lower class; a NaN is never chosen after class 0). The four-lane form
// takes rows of at least 8 finite scores and picks the same class.
std::uint64_t predicted_class(std::span<const float> scores);
std::uint64_t predicted_class_lanes(std::span<const float> scores);

}  // namespace tervane::metric
