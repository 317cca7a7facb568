/*
 * Checks that predictions, labels and weights agree in shape before handing them to the user
 * callback, and answers NaN without calling it when they do not. eval_info checks the dataset
 * layout first, then passes a multi-target label matrix with per-cell weights from cell_weights,
 * or else the row weights as they are.
 */
#include "metric/custom_metric.h"

#include <limits>
#include <vector>

#include "error.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double CustomMetric::eval(std::span<const float> preds, std::span<const float> labels,
                          Weights weights) const {
  // With 4 labels, 12 predictions pass (3 per label) and 10 fail; empty labels are refused first,
  // so the modulo never divides by zero.
  if (labels.empty() || labels.size() > preds.size() || preds.size() % labels.size() != 0) {
    return kNaN;
  }
  if (weights && weights->size() != labels.size()) return kNaN;
  return callback_(preds, labels, weights);
}

double CustomMetric::eval_info(std::span<const float> preds, const MetaInfo& info) const {
  try {
    info.check_layout();
  } catch (const TervaneError&) {
    return kNaN;
  }
  if (info.labels && info.n_targets > 1) {
    std::optional<std::vector<float>> cells;
    try {
      cells = info.cell_weights();
    } catch (const TervaneError&) {
      return kNaN;
    }
    Weights weights;
    if (cells) weights = std::span<const float>(*cells);
    return eval(preds, *info.labels, weights);
  }
  return eval(preds, info.labels.value_or(std::span<const float>{}), info.weights);
}

}  // namespace tervane::metric
