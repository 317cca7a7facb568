/*
 * Scores survival predictions. CoxNLogLik orders rows with objective::abs_label_order, takes
 * per-position risk-set sums from objective::risk_set_sums, and averages the negative log partial
 * likelihood over the rows with positive labels. The interval metrics share interval_mean, which
 * reads the label bounds, or the labels as both bounds, and applies a per-row value: the AFT
 * negative log-likelihood or a 0/1 hit. IntervalMetric::eval wraps plain labels into a MetaInfo
 * for it, and validate_info refuses rows that have neither bounds nor labels.
 */
#include "metric/survival.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "objective/objective.h"
#include "objective/survival/aft.h"
#include "objective/survival/cox.h"
#include "parallel/parallel.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kParallelRows = 16384;
constexpr std::size_t kTaskRows = 4096;

struct Intervals {
  std::span<const float> lower;
  std::span<const float> upper;
};

// The bounds when present, else the labels (empty when absent) as both bounds.
Intervals intervals_of(const MetaInfo& info) {
  if (info.label_bounds) return {info.label_bounds->lower, info.label_bounds->upper};
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  return {labels, labels};
}

// Weighted mean of value(pred, lower, upper) over the rows: T / W, or T when W = 0. Row
// values run on the pool from 16384 rows; the sums are always taken in row order.
template <class RowValue>
double interval_mean(std::span<const float> preds, const MetaInfo& info, RowValue value) {
  const std::size_t n = preds.size();
  const Intervals b = intervals_of(info);
  if (b.lower.size() != n || b.upper.size() != n) return kNaN;
  if (info.weights && info.weights->size() != n) return kNaN;
  const auto row = [&](std::size_t i) { return value(preds[i], b.lower[i], b.upper[i]); };
  double total = 0.0;
  double weight = 0.0;
  const auto add = [&](std::size_t i, double v) {
    const double w = info.weights ? static_cast<double>((*info.weights)[i]) : 1.0;
    total += v * w;
    weight += w;
  };
  // Rows go to the pool only from 16384 rows and two threads, in tasks of 4096 rows.
  if (n < kParallelRows || parallel::current_num_threads() < 2) {
    for (std::size_t i = 0; i < n; ++i) add(i, row(i));
  } else {
    std::vector<double> values(n);
    parallel::parallel_for(0, n, kTaskRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) values[i] = row(i);
    });
    // The sums are taken serially in row order after the parallel pass, so the floating-point
    // result matches the serial path.
    for (std::size_t i = 0; i < n; ++i) add(i, values[i]);
  }
  // Values 1, 0, 1 with weights 1, 1, 2 give 3/4. All-zero weights return the unnormalised total.
  return weight != 0.0 ? total / weight : total;
}

}  // namespace

// ---- cox-nloglik --------------------------------------------------------------------------

double CoxNLogLik::eval(std::span<const float> preds, std::span<const float> labels,
                        Weights weights) const {
  const std::size_t n = labels.size();
  if (preds.size() != n || (weights && weights->size() != n) || n == 0) return kNaN;
  const std::vector<std::uint64_t> order = objective::abs_label_order(labels);
  std::vector<double> p(n);
  // Predictions are copied as doubles into sorted order so that risk_set_sums reads them by
  // position alongside order.
  for (std::size_t pos = 0; pos < n; ++pos) p[pos] = preds[order[pos]];
  const std::vector<double> risk = objective::risk_set_sums(labels, order, p);
  double total = 0.0;
  std::uint64_t events = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    const std::size_t i = order[pos];
    // Only positive labels are events; the other rows enter only through the risk sums.
    if (labels[i] > 0.0f) {
      ++events;
      total -= static_cast<double>(std::log(preds[i])) - std::log(risk[pos]);
    }
  }
  // With no events this is 0 / 0, which gives NaN.
  return total / static_cast<double>(events);
}

// ---- interval metrics ----------------------------------------------------------------------

double IntervalMetric::eval(std::span<const float> preds, std::span<const float> labels,
                            Weights weights) const {
  MetaInfo info;
  info.labels = labels;
  info.n_targets = 1;
  info.weights = weights;
  info.n_rows = labels.size();
  return eval_info(preds, info);
}

void IntervalMetric::validate_info(const MetaInfo& info) const {
  // Zero rows pass without labels, and so do present bounds or a non-empty label list.
  if (info.n_rows == 0 || info.label_bounds || (info.labels && !info.labels->empty())) return;
  throw TervaneError::invalid_data(
      "label_bounds", fmt::format("missing; metric `{}` needs label bounds or labels", name()));
}

double AftNLogLik::eval_info(std::span<const float> preds, const MetaInfo& info) const {
  return interval_mean(preds, info, [this](float m, float lo, float up) {
    return objective::aft::interval_nloglik(distribution_, sigma_, m, lo, up);
  });
}

void AftNLogLik::validate_info(const MetaInfo& info) const {
  IntervalMetric::validate_info(info);
  if (info.label_bounds) {
    objective::aft::check_bounds(info.label_bounds->lower, info.label_bounds->upper);
  } else if (info.labels) {
    objective::aft::check_exact_times(*info.labels);
  }
}

double IntervalRegressionAccuracy::eval_info(std::span<const float> preds,
                                             const MetaInfo& info) const {
  return interval_mean(preds, info, [](float m, float lo, float up) {
    const double t = std::exp(static_cast<double>(m));
    // The bounds are inclusive: m = 0 gives t = 1, which lies inside [0.5, 2]. With labels as both
    // bounds, only t equal to the label counts, and a NaN bound never counts.
    return static_cast<double>(lo) <= t && t <= static_cast<double>(up) ? 1.0 : 0.0;
  });
}

}  // namespace tervane::metric
