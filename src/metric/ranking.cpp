/*
 * Evaluates ranking metrics query by query. eval_grouped checks the counts and labels_ok, then
 * splits the rows with objective::group_ranges. It asks query_value for each range, serially or
 * through parallel_map, and folds the values in query order with each query's first-row weight, so
 * the result does not depend on the thread count. Each subclass ranks a query by descending
 * prediction via argsort_desc and computes its own value. Precision also overrides labels_ok,
 * value_weighted and finish.
 */
#include "metric/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "objective/rank_order.h"
#include "parallel/parallel.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kParallelRows = 4096;

std::uint64_t top_count(std::optional<std::uint64_t> cutoff, std::uint64_t m) {
  return cutoff ? std::min(*cutoff, m) : m;
}

bool skipped(const Weights& weights, std::uint64_t first) {
  return weights && (*weights)[first] == 0.0f;
}

// The order of the query's scores, as row offsets within the query.
std::vector<std::uint64_t> query_order(std::span<const float> preds, std::uint64_t first,
                                       std::uint64_t end) {
  return objective::argsort_desc(preds.subspan(first, end - first));
}

// sum over the first `count` labels of (2^y - 1) / log2(j + 2), from j = 0.
template <class LabelAt>
double dcg(std::uint64_t count, LabelAt label_at) {
  double sum = 0.0;
  for (std::uint64_t j = 0; j < count; ++j) {
    // Labels [2, 0, 1] give 3/1 + 0 + 1/log2(4) = 3.5. Their ideal order [2, 1, 0] gives 3 +
    // 1/log2(3) ≈ 3.631, so ndcg ≈ 0.964.
    sum += (std::exp2(label_at(j)) - 1.0) * (1.0 / std::log2(static_cast<double>(j) + 2.0));
  }
  return sum;
}

// float64 total order, larger first.
bool total_greater(double a, double b) {
  auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    // Flipping all but the sign bit of negatives makes integer order follow float order. -0 sorts
    // below +0 and positive NaNs above +inf, giving std::sort a strict weak order even with NaN
    // labels.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) > key(b);
}

}  // namespace

double RankingMetric::eval_grouped(std::span<const float> preds, std::span<const float> labels,
                                   Weights weights, const GroupInfo* groups) const {
  if (preds.size() != labels.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  if (!labels_ok(labels)) return kNaN;
  const std::vector<data::GroupRange> ranges = objective::group_ranges(labels.size(), groups);
  std::uint64_t rows = 0;
  for (const data::GroupRange& r : ranges) rows += r.end - r.first;
  auto value = [&](std::size_t q) {
    return query_value(preds, labels, weights, ranges[q].first, ranges[q].end);
  };
  std::vector<std::optional<double>> values;
  // The pool is used only with at least two queries, 4096 rows in all and two threads.
  if (ranges.size() > 1 && rows >= kParallelRows && parallel::current_num_threads() >= 2) {
    values = parallel::parallel_map(ranges.size(), value);
  } else {
    values.reserve(ranges.size());
    for (std::size_t q = 0; q < ranges.size(); ++q) values.push_back(value(q));
  }
  double sum = 0.0, weight_sum = 0.0;
  for (std::size_t q = 0; q < ranges.size(); ++q) {
    // A left-out query adds neither value nor weight.
    if (!values[q]) continue;
    const double w = weights ? static_cast<double>((*weights)[ranges[q].first]) : 1.0;
    // For pre the value already holds the query weight, so the fold adds it unchanged but still
    // counts w in weight_sum.
    sum += value_weighted() ? *values[q] : *values[q] * w;
    weight_sum += w;
  }
  // With no counted weight the result is 0 and finish is not applied.
  return weight_sum > 0.0 ? finish(sum / weight_sum) : 0.0;
}

std::optional<double> Ndcg::query_value(std::span<const float> preds,
                                        std::span<const float> labels, const Weights& weights,
                                        std::uint64_t first, std::uint64_t end) const {
  if (skipped(weights, first)) return std::nullopt;
  const std::uint64_t m = end - first;
  const std::uint64_t count = top_count(cutoff_, m);
  const std::vector<std::uint64_t> order = query_order(preds, first, end);
  const double actual = dcg(count, [&](std::uint64_t j) {
    return static_cast<double>(labels[first + order[j]]);
  });
  std::vector<double> ideal(labels.begin() + first, labels.begin() + end);
  std::sort(ideal.begin(), ideal.end(), total_greater);  // equal keys are equal bits
  const double best = dcg(count, [&](std::uint64_t j) { return ideal[j]; });
  // A query with no positive ideal gain scores 0 but still counts in the fold.
  return best > 0.0 ? actual / best : 0.0;
}

std::optional<double> MeanAveragePrecision::query_value(std::span<const float> preds,
                                                        std::span<const float> labels,
                                                        const Weights& weights,
                                                        std::uint64_t first,
                                                        std::uint64_t end) const {
  if (skipped(weights, first)) return std::nullopt;
  const std::uint64_t m = end - first;
  std::uint64_t relevant = 0;
  for (std::uint64_t r = first; r < end; ++r) relevant += labels[r] > 0.0f ? 1 : 0;
  // A query without relevant rows scores 0 instead of being left out, so its weight still counts.
  if (relevant == 0) return 0.0;
  const std::uint64_t count = top_count(cutoff_, m);
  const std::vector<std::uint64_t> order = query_order(preds, first, end);
  double sum = 0.0;
  std::uint64_t hits = 0;
  for (std::uint64_t j = 0; j < count; ++j) {
    if (!(labels[first + order[j]] > 0.0f)) continue;
    ++hits;
    // Labels [1, 0, 1] in ranked order give 1/1 + 2/3, which over 2 relevant rows is 0.833. With
    // @2 only the first hit counts, still over 2 rows, giving 0.5.
    sum += static_cast<double>(hits) / static_cast<double>(j + 1);
  }
  return sum / static_cast<double>(relevant);
}

bool Precision::labels_ok(std::span<const float> labels) const {
  for (float y : labels) {
    // A label only needs to lie within 1e-6 of 0 or 1, and query_value adds it as it is.
    if (!(std::fabs(y) < 1e-6f || std::fabs(y - 1.0f) < 1e-6f)) return false;
  }
  return true;
}

std::optional<double> Precision::query_value(std::span<const float> preds,
                                             std::span<const float> labels,
                                             const Weights& weights, std::uint64_t first,
                                             std::uint64_t end) const {
  if (skipped(weights, first)) return std::nullopt;
  const float q = weights ? (*weights)[first] : 1.0f;
  const std::uint64_t count = std::min(end - first, k_);
  const std::vector<std::uint64_t> order = query_order(preds, first, end);
  double sum = 0.0;
  for (std::uint64_t j = 0; j < count; ++j) sum += q * labels[first + order[j]];
  // With weight 2 and two relevant rows in a top 3, the value is 4/3, and the fold divides by the
  // weight 2 to give 2/3.
  return sum / static_cast<double>(count);
}

}  // namespace tervane::metric
