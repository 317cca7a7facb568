/*
 * Computes the weighted mean pinball or expectile loss over multi-level predictions. eval wraps
 * labels and weights into a one-column MetaInfo and passes it to eval_info. eval_info derives the
 * column count from labels / n_rows and requires labels × levels predictions and one weight per
 * row. It then adds one term per row, level and column.
 */
#include "metric/quantile.h"

#include <limits>

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pinball loss of d = label - prediction at level alpha.
float quantile_term(float alpha, float label, float pred) {
  const float d = label - pred;
  // With alpha 0.9 and label 10, a prediction of 8 gives d = 2 and a loss of 1.8; a prediction of
  // 12 gives d = -2 and a loss of 0.2.
  return d >= 0 ? alpha * d : (alpha - 1.0f) * d;
}

// Asymmetric square of d = prediction - label; a NaN d takes the alpha side.
float expectile_term(float alpha, float label, float pred) {
  const float d = pred - label;
  return d >= 0 ? d * (d * (1.0f - alpha)) : d * (d * alpha);
}

}  // namespace

double LevelError::eval(std::span<const float> preds, std::span<const float> labels,
                        Weights weights) const {
  MetaInfo info;
  info.labels = labels;
  info.n_targets = 1;
  info.weights = weights;
  info.n_rows = labels.size();
  return eval_info(preds, info);
}

double LevelError::eval_info(std::span<const float> preds, const MetaInfo& info) const {
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  const std::uint64_t n_labels = labels.size();
  const std::uint64_t rows = info.n_rows;
  if (n_labels == 0 || rows == 0 || n_labels % rows != 0) return kNaN;
  const std::uint64_t columns = n_labels / rows;
  const std::uint64_t levels = alphas_.size();
  std::uint64_t n_preds = 0;
  // 2 rows of 2 columns at 3 levels need 4 labels and 12 predictions. Row r starts at r × 6, and
  // level j, column t sits at j × 2 + t within it.
  if (__builtin_mul_overflow(n_labels, levels, &n_preds) || n_preds != preds.size()) return kNaN;
  if (info.weights && info.weights->size() != rows) return kNaN;

  auto term = loss_ == LevelLoss::Quantile ? quantile_term : expectile_term;
  double sum = 0.0;
  double weight_sum = 0.0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float w = info.weights ? (*info.weights)[r] : 1.0f;
    const float* row_preds = preds.data() + r * levels * columns;
    const float* row_labels = labels.data() + r * columns;
    for (std::uint64_t j = 0; j < levels; ++j) {
      for (std::uint64_t t = 0; t < columns; ++t) {
        const float u = term(alphas_[j], row_labels[t], row_preds[j * columns + t]);
        sum += info.weights ? u * w : u;
        // The weight is added once per term, so a row counts levels × columns times in the
        // denominator, matching its number of terms.
        weight_sum += w;
      }
    }
  }
  return weight_sum > 0 ? sum / weight_sum : 0.0;
}

std::optional<std::uint64_t> LevelError::prediction_width(const MetaInfo& info) const {
  return label_columns(info) * alphas_.size();
}

}  // namespace tervane::metric
