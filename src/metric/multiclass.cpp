/*
 * Validates and scores multiclass predictions laid out as one row of num_class scores per label.
 * validate_info and fits both rely on is_class, so any label used as an index is a whole number
 * inside its row. fits also requires labels × num_class to equal the prediction count and one
 * weight per row, and each eval returns NaN when it fails. MError picks each row's class with
 * predicted_class, or with the four-lane predicted_class_lanes for wide rows, which returns the
 * same class.
 */
#include "metric/multiclass.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "error.h"
#include "simd/metric_kernels.h"
#include "text/number_text.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails every comparison and +inf fails the upper bound. A label of 2.5 with num_class 3
// passes the range but leaves a fraction of 0.5, so it is refused.
bool is_class(float label, std::uint64_t num_class) {
  return label >= 0.0f && static_cast<double>(label) < static_cast<double>(num_class) &&
         label - std::trunc(label) == 0.0f;
}

bool all_finite(std::span<const float> scores) {
  for (float s : scores) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

}  // namespace

void MulticlassMetric::validate_info(const MetaInfo& info) const {
  validate_labels_present(info, name());
  if (!info.labels) return;
  for (float y : *info.labels) {
    if (is_class(y, num_class_)) continue;
    throw TervaneError::invalid_data(
        "labels", fmt::format("metric `{}` reads labels as class indices in 0..{}, got {}",
                              name(), num_class_, text::format_f32(y)));
  }
}

bool MulticlassMetric::fits(std::span<const float> preds, std::span<const float> labels,
                            const Weights& weights) const {
  std::uint64_t cells = 0;
  // The product is checked for overflow so a huge num_class cannot wrap into a matching count; 4
  // labels of 3 classes need exactly 12 scores.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(labels.size()), num_class_, &cells) ||
      cells != preds.size()) {
    return false;
  }
  if (weights && weights->size() != labels.size()) return false;
  for (float y : labels) {
    if (!is_class(y, num_class_)) return false;
  }
  return true;
}

double MLogLoss::eval(std::span<const float> preds, std::span<const float> labels,
                      Weights weights) const {
  if (!fits(preds, labels, weights)) return kNaN;
  const simd::eval::Sums s =
      simd::eval::multiclass_log_loss_rows({preds, labels, {weights}, {}}, num_class_);
  // All-zero weights give 0 instead of dividing by zero.
  return s.weights > 0.0 ? s.terms / s.weights : 0.0;
}

double MError::eval(std::span<const float> preds, std::span<const float> labels,
                    Weights weights) const {
  if (!fits(preds, labels, weights)) return kNaN;
  const std::size_t k = static_cast<std::size_t>(num_class_);
  // The lane scan is used only with at least kMinBlockCells rows and rows of 8 or more scores;
  // either path yields the same class.
  const bool lanes = labels.size() >= simd::kMinBlockCells && k >= 8 && k <= 0xFFFFFFFFu;
  double wrong = 0.0, total = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::span<const float> row = preds.subspan(r * k, k);
    const std::uint64_t c = lanes ? predicted_class_lanes(row) : predicted_class(row);
    const double w = weights ? static_cast<double>((*weights)[r]) : 1.0;
    // Weighted rows count toward both sums, so the result is the weighted share of misses, and no
    // weight gives 0.
    if (c != simd::class_index(labels[r])) wrong += w;
    total += w;
  }
  return total > 0.0 ? wrong / total : 0.0;
}

std::uint64_t predicted_class(std::span<const float> scores) {
  std::uint64_t best = 0;
  for (std::uint64_t j = 1; j < scores.size(); ++j) {
    if (scores[j] > scores[best]) best = j;
  }
  return best;
}

std::uint64_t predicted_class_lanes(std::span<const float> scores) {
  const std::size_t k = scores.size();
  // Rows under 8 scores, or holding a NaN or infinite score, take the plain scan. 8 scores also
  // guarantee the four seeds below exist.
  if (k < 8 || !all_finite(scores)) return predicted_class(scores);
  // Per-lane maxima with their first index; the lanes meet by value, then lower index.
  float best[4] = {scores[0], scores[1], scores[2], scores[3]};
  std::uint64_t at[4] = {0, 1, 2, 3};
  std::size_t j = 4;
  for (; j + 4 <= k; j += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      if (scores[j + l] > best[l]) {
        best[l] = scores[j + l];
        at[l] = j + l;
      }
    }
  }
  std::size_t lane = 0;
  for (std::size_t l = 1; l < 4; ++l) {
    // If lanes 1 and 2 both hold 5 at indices 1 and 2, the equal values fall to the lower index 1,
    // as the left-to-right scan would choose.
    if (best[l] > best[lane] || (best[l] == best[lane] && at[l] < at[lane])) lane = l;
  }
  std::uint64_t choice = at[lane];
  // Tail indices lie above every lane index, so a strict > keeps the earlier class on ties. For
  // example, k = 10 leaves j = 8 and scans 8 and 9 against the merged choice.
  for (; j < k; ++j) {
    if (scores[j] > scores[choice]) choice = j;
  }
  return choice;
}

}  // namespace tervane::metric
