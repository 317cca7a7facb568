#pragma once
// Pinball (quantile) and asymmetric squared (expectile) errors of multi-level
// predictions: each row holds one block of label-column values per level, in level order.
#include <vector>

#include "metric/metric.h"

namespace tervane::metric {

enum class LevelLoss { Quantile, Expectile };

// One row weight per row, covering every level and column of the row. The column count
// comes from the label count and n_rows alone; the layout check is not run.
class LevelError : public StandardMetric {
 public:
  LevelError(LevelLoss loss, std::vector<float> alphas)
      : loss_(loss), alphas_(std::move(alphas)) {}

  std::string_view name() const override {
    return loss_ == LevelLoss::Quantile ? "quantile" : "expectile";
  }
  bool maximize() const override { return false; }
  // The labels as a single column with the weights as row weights.
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
  bool supports_label_matrix() const override { return true; }
  std::optional<std::uint64_t> prediction_width(const MetaInfo& info) const override;

 private:
  LevelLoss loss_;
  std::vector<float> alphas_;
};

class QuantileError final : public LevelError {
 public:
  explicit QuantileError(std::vector<float> alphas)
      : LevelError(LevelLoss::Quantile, std::move(alphas)) {}
};

class ExpectileError final : public LevelError {
 public:
  explicit ExpectileError(std::vector<float> alphas)
      : LevelError(LevelLoss::Expectile, std::move(alphas)) {}
};

}  // namespace tervane::metric
