/*
 * Implements the shared pieces of the metric interface: the column count, the label presence
 * check, and the eval_info forms that check a dataset's layout and route it to eval_grouped or to
 * a cell kernel. TervaneError thrown by check_layout or cell_weights is caught and becomes NaN, so
 * evaluation does not throw. validate_labels_present throws for a dataset that has rows but no
 * labels.
 */
#include "metric/metric.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "error.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool layout_ok(const MetaInfo& info) {
  try {
    info.check_layout();
    return true;
  } catch (const TervaneError&) {
    return false;
  }
}

}  // namespace

std::uint64_t ColumnView::size() const {
  if (column >= values.size() || n_columns == 0) return 0;
  // Ceiling of the values from column onward over the column count: with 7 values and column 1 of
  // 3, (7 - 1 + 2) / 3 = 2, covering indexes 1 and 4.
  return (values.size() - column + n_columns - 1) / n_columns;
}

std::uint64_t label_columns(const MetaInfo& info) { return info.labels ? info.n_targets : 1; }

void validate_labels_present(const MetaInfo& info, std::string_view name) {
  // A dataset without rows passes even with no labels.
  if (info.n_rows == 0) return;
  if (info.labels && !info.labels->empty()) return;
  throw TervaneError::invalid_data("labels",
                                   fmt::format("missing; metric `{}` needs labels", name));
}

double eval_info_by_rows(const Metric& metric, std::span<const float> preds,
                         const MetaInfo& info) {
  if (!layout_ok(info)) return kNaN;
  if (!info.labels || info.n_targets < 2) {
    return metric.eval_grouped(preds, info.labels.value_or(std::span<const float>{}),
                               info.weights, info.groups);
  }
  std::optional<std::vector<float>> cells;
  try {
    cells = info.cell_weights();
  } catch (const TervaneError&) {
    return kNaN;
  }
  Weights weights;
  if (cells) weights = std::span<const float>(*cells);
  return metric.eval_grouped(preds, *info.labels, weights, nullptr);
}

double CellMetric::eval_info(std::span<const float> preds, const MetaInfo& info) const {
  if (!layout_ok(info)) return kNaN;
  const std::uint64_t columns = label_columns(info);
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  if (columns > 1) {
    std::uint64_t cells = 0;
    // A label matrix must hold exactly n_rows × columns cells; with one column, eval_cells checks
    // the lengths instead.
    if (__builtin_mul_overflow(info.n_rows, columns, &cells) || cells != labels.size()) {
      return kNaN;
    }
  }
  // CellWeights repeats each row weight over that row's columns.
  return eval_cells(preds, labels, CellWeights{info.weights, columns});
}

}  // namespace tervane::metric
