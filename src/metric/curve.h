#pragma once
// The curve metrics: the area under the ROC curve and under the precision-recall curve.
// A row is positive when its label is above 0.5 (NaN labels are negative). Label
// matrices score each column against its prediction column and average the columns.
#include "metric/metric.h"

namespace tervane::metric {

// Scores one label column.
class CurveMetric : public StandardMetric {
 public:
  virtual double eval_column(const ColumnView& preds, const ColumnView& labels,
                             const Weights& weights) const = 0;

  bool maximize() const override { return true; }
  bool supports_label_matrix() const override { return true; }
  // NaN unless the counts agree; then the whole arrays as one column.
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  // Each label column against its prediction column, the row weights serving every
  // column; the unweighted mean of the column areas, NaN when any column does not fit.
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
};

// From average ranks of tied predictions; weights only have their count checked.
class Auc final : public CurveMetric {
 public:
  std::string_view name() const override { return "auc"; }
  // 0.5 when the column has no positive or no negative row.
  double eval_column(const ColumnView& preds, const ColumnView& labels,
                     const Weights& weights) const override;
};

class AucPr final : public CurveMetric {
 public:
  std::string_view name() const override { return "aucpr"; }
  // 0 when the positive or the negative weight is not above 0.
  double eval_column(const ColumnView& preds, const ColumnView& labels,
                     const Weights& weights) const override;
};

}  // namespace tervane::metric
