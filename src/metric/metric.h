#pragma once
// The evaluation interface every metric implements, the weight and column views of the
// metric kernels, and the standard forms the built-in metrics share.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "data/meta_info.h"
#include "simd/buffers.h"

namespace tervane::metric {

using data::GroupInfo;
using data::MetaInfo;

using Weights = std::optional<std::span<const float>>;

// A metric object never changes after construction and may be evaluated from any thread.
// Evaluation never throws: inconsistent lengths give a quiet NaN. Only validate_info
// reports errors (TervaneError).
class Metric {
 public:
  virtual ~Metric() = default;

  virtual std::string_view name() const = 0;
  virtual bool maximize() const = 0;
  // Weights, when given, hold one value per label cell.
  virtual double eval(std::span<const float> preds, std::span<const float> labels,
                      Weights weights) const = 0;
  // eval with query groups; only the ranking metrics read them.
  virtual double eval_grouped(std::span<const float> preds, std::span<const float> labels,
                              Weights weights, const GroupInfo* groups) const = 0;
  virtual double eval_info(std::span<const float> preds, const MetaInfo& info) const = 0;
  virtual bool supports_label_matrix() const = 0;
  virtual void validate_info(const MetaInfo& info) const = 0;
  // Prediction values per row the metric expects; nullopt accepts any width.
  virtual std::optional<std::uint64_t> prediction_width(const MetaInfo& info) const = 0;
};

// Weights of a cell array: cell i weighs weights[i / repeat], or 1 without weights.
using simd::CellWeights;

// Column `column` of a row-major matrix with n_columns columns (a plain array is column
// 0 of 1); row r is values[column + r * n_columns].
struct ColumnView {
  std::span<const float> values;
  std::uint64_t column = 0;
  std::uint64_t n_columns = 1;

  std::uint64_t size() const;
  float operator[](std::uint64_t row) const { return values[column + row * n_columns]; }
};

// ---- standard forms -----------------------------------------------------------------

// Label columns: n_targets when labels are present, else 1.
std::uint64_t label_columns(const MetaInfo& info);

// Accepts a dataset without rows or with a non-empty label array; otherwise throws
// InvalidData "labels": "missing; metric `{name}` needs labels".
void validate_labels_present(const MetaInfo& info, std::string_view name);

// eval_info of a metric without a cell kernel: the layout is checked (NaN when broken);
// a single label column goes to eval_grouped with the row weights and groups, a label
// matrix with per-cell weights and no groups.
double eval_info_by_rows(const Metric& metric, std::span<const float> preds,
                         const MetaInfo& info);

// Convenience base: eval_grouped ignores the groups, validate_info and prediction_width
// take the standard forms.
class StandardMetric : public Metric {
 public:
  double eval_grouped(std::span<const float> preds, std::span<const float> labels,
                      Weights weights, const GroupInfo* groups) const override {
    return eval(preds, labels, weights);
  }
  void validate_info(const MetaInfo& info) const override {
    validate_labels_present(info, name());
  }
  std::optional<std::uint64_t> prediction_width(const MetaInfo& info) const override {
    return label_columns(info);
  }
};

// An element-wise metric: one kernel over predictions, labels and cell weights gives
// eval, eval_grouped and eval_info (row weights repeated over the label columns).
class CellMetric : public StandardMetric {
 public:
  virtual double eval_cells(std::span<const float> preds, std::span<const float> labels,
                            const CellWeights& weights) const = 0;

  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override {
    return eval_cells(preds, labels, CellWeights{weights, 1});
  }
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override;
  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return true; }
};

}  // namespace tervane::metric
