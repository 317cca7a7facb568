/*
 * Scores predictions by the area under the ROC curve and the area under the precision-recall
 * curve, one label column at a time. CurveMetric checks that the prediction, label and weight
 * counts agree, and views flat arrays as strided columns through ColumnView. It then hands each
 * column to the derived eval_column, and matrix labels average the per-column scores. Auc works
 * from average ranks, while AucPr sweeps rows in descending score and sums trapezoids.
 */
#include "metric/curve.h"

#include <limits>
#include <vector>

#include "objective/rank_order.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive(float label) { return label > 0.5f; }

}  // namespace

double CurveMetric::eval(std::span<const float> preds, std::span<const float> labels,
                         Weights weights) const {
  // Any count mismatch gives NaN rather than a score.
  if (preds.size() != labels.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  return eval_column(ColumnView{preds, 0, 1}, ColumnView{labels, 0, 1}, weights);
}

double CurveMetric::eval_info(std::span<const float> preds, const MetaInfo& info) const {
  const std::uint64_t columns = label_columns(info);
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  if (columns <= 1) {
    if (preds.size() != labels.size()) return kNaN;
    if (info.weights && info.weights->size() != preds.size()) return kNaN;
    return eval_column(ColumnView{preds, 0, 1}, ColumnView{labels, 0, 1}, info.weights);
  }
  double total = 0.0;
  for (std::uint64_t j = 0; j < columns; ++j) {
    // Column j of a row-major matrix: stride is the column count, offset is j.
    const ColumnView p{preds, j, columns};
    const ColumnView y{labels, j, columns};
    if (p.size() != y.size() || (info.weights && info.weights->size() != y.size())) {
      // NaN stays in total through the remaining additions, so the mean comes out NaN; continue
      // still scores the other columns.
      total = kNaN;
      continue;
    }
    total += eval_column(p, y, info.weights);
  }
  return total / static_cast<double>(columns);
}

double Auc::eval_column(const ColumnView& preds, const ColumnView& labels,
                        const Weights& /*weights*/) const {
  const std::uint64_t n = labels.size();
  std::vector<float> p(n);
  for (std::uint64_t r = 0; r < n; ++r) p[r] = preds[r];
  const std::vector<std::uint64_t> order = objective::argsort_total_asc(p);
  // Average 1-based rank of each run of equal scores (NaN equals nothing).
  std::vector<double> rank(n);
  // Runs of equal scores in ascending order share the mean of their 1-based ranks: scores 0.1,
  // 0.4, 0.4, 0.8 get ranks 1, 2.5, 2.5, 4.
  for (std::uint64_t i = 0; i < n;) {
    std::uint64_t j = i + 1;
    while (j < n && p[order[j]] == p[order[i]]) ++j;
    const double r = static_cast<double>(i + 1 + j) / 2.0;
    for (std::uint64_t t = i; t < j; ++t) rank[order[t]] = r;
    i = j;
  }
  double pos = 0.0, neg = 0.0, rank_sum = 0.0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (positive(labels[r])) {
      pos += 1.0;
      rank_sum += rank[r];
    } else {
      neg += 1.0;
    }
  }
  if (pos == 0.0 || neg == 0.0) return 0.5;
  // Rank-sum form: (sum of positive ranks - pos (pos + 1) / 2) / (pos neg). With positives at 0.4
  // and 0.8 in the example above: (6.5 - 3) / 4 = 0.875.
  return (rank_sum + (pos + 1.0) * pos * -0.5) / (neg * pos);
}

double AucPr::eval_column(const ColumnView& preds, const ColumnView& labels,
                          const Weights& weights) const {
  const std::uint64_t n = labels.size();
  auto weight = [&](std::uint64_t r) { return weights ? static_cast<double>((*weights)[r]) : 1.0; };
  double pos = 0.0, neg = 0.0;
  for (std::uint64_t r = 0; r < n; ++r) (positive(labels[r]) ? pos : neg) += weight(r);
  // The negated comparisons also treat NaN totals as empty.
  if (!(pos > 0.0) || !(neg > 0.0)) return 0.0;
  const std::vector<std::uint64_t> order =
      objective::argsort_desc_by(n, [&](std::uint64_t r) { return preds[r]; });
  double tp = 0.0, fp = 0.0, area = 0.0;
  for (std::uint64_t i = 0; i < n;) {
    const float head = preds[order[i]];
    const double tp_before = tp, fp_before = fp;
    std::uint64_t j = i;
    // Rows with the same score form one step. NaN scores never compare equal, so each NaN row is a
    // step of its own.
    do {
      const std::uint64_t r = order[j];
      (positive(labels[r]) ? tp : fp) += weight(r);
      ++j;
    } while (j < n && preds[order[j]] == head);
    i = j;
    if (!(tp + fp > 0.0)) continue;
    const double precision = tp / (tp + fp);
    // The first step has no earlier precision and uses its own, which gives a rectangle. For tp =
    // 1, fp = 1, pos = 2 that step adds 0.5 * 0.5 = 0.25.
    const double previous =
        tp_before + fp_before > 0.0 ? tp_before / (tp_before + fp_before) : precision;
    // Adds a trapezoid over the recall gained in this step, averaging the precisions before and
    // after it.
    area += (tp / pos - tp_before / pos) * (precision + previous) * 0.5;
  }
  return area;
}

}  // namespace tervane::metric
