/*
 * Scores each row's predicted distribution against its label, by CRPS or negative log-likelihood,
 * and reduces the scores to a weighted mean. Predictions hold k parameters per row, with k taken
 * from dist_width of the family. Rows are scored in parallel chunks into a per-row vector, which
 * is then summed serially.
 */
#include "metric/dist_metrics.h"

#include <limits>
#include <vector>

#include "parallel/parallel.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per pool task; a count-family CRPS row can walk thousands of blocks.
constexpr std::size_t kTaskRows = 256;

}  // namespace

double DistMetric::eval(std::span<const float> preds, std::span<const float> labels,
                        Weights weights) const {
  const std::size_t n = labels.size();
  const std::size_t k = objective::dist_width(family_);
  std::size_t cells = 0;
  // The overflow check stops n*k from wrapping to a size that matches by accident; n 3 with k 2
  // needs exactly 6 predictions.
  if (__builtin_mul_overflow(n, k, &cells) || preds.size() != cells) return kNaN;
  if (weights && weights->size() != n) return kNaN;

  std::vector<double> scores(n);
  parallel::parallel_for(0, n, kTaskRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (weights && (*weights)[i] == 0.0f) {
        scores[i] = 0.0;
        continue;
      }
      // The second parameter is read only when k is 2; other widths pass 0.
      const objective::Dist dist{family_, preds[k * i],
                                 k == 2 ? static_cast<double>(preds[k * i + 1]) : 0.0};
      const double y = labels[i];
      scores[i] = score_ == DistScore::Crps ? dist.crps(y) : -dist.log_prob(y);
    }
  });

  double total = 0.0;
  double weight = 0.0;
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const double w = (*weights)[i];
      if (w == 0.0) continue;
      total += w * scores[i];
      weight += w;
    }
  } else {
    for (double s : scores) total += s;
    weight = static_cast<double>(n);
  }
  // A weight sum of 0 gives 0, not NaN.
  return weight > 0.0 ? total / weight : 0.0;
}

}  // namespace tervane::metric
