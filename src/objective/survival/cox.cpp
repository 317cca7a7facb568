/*
 * Computes Cox proportional-hazards gradients. Rows are ordered by absolute label, each row's risk
 * set is the sum of exp(margin) over rows whose absolute label is at least its own, and a forward
 * pass accumulates event terms into gradient and hessian. A positive label marks an event, any
 * other a censored row, the absolute value being the time. abs_label_order sorts packed 64-bit
 * keys, with parallel merge passes for large inputs; risk_set_sums must receive labels, order and
 * values that agree with that order.
 */
#include "objective/survival/cox.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::objective {
namespace {

constexpr std::size_t kParallelSortFrom = 32768;
constexpr std::size_t kSortChunk = 2000;

// Clearing the sign bit gives |label| as bits; for non-negative floats the unsigned bit order is
// the numeric order.
std::uint32_t abs_key(float label) { return std::bit_cast<std::uint32_t>(label) & 0x7fffffffu; }

// Key in the high word, row in the low one: distinct values whose plain order is the
// stable order by key.
void sort_keyed(std::vector<std::uint64_t>& keyed) {
  const std::size_t n = keyed.size();
  if (n < kParallelSortFrom || parallel::current_num_threads() < 2) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  // Chunks of 2000 are sorted independently, then neighbouring runs of doubling width are merged,
  // alternating between keyed and spare. E.g. n = 40000 takes widths 2000 to 32000, five passes,
  // leaving the result in spare and so needing the final copy.
  parallel::parallel_for(0, n, kSortChunk, [&](std::size_t lo, std::size_t hi) {
    std::sort(keyed.begin() + lo, keyed.begin() + hi);
  });
  std::vector<std::uint64_t> spare(n);
  std::uint64_t* src = keyed.data();
  std::uint64_t* dst = spare.data();
  for (std::size_t width = kSortChunk; width < n; width *= 2) {
    const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
    parallel::parallel_for(0, pairs, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        const std::size_t lo = p * 2 * width;
        const std::size_t mid = std::min(lo + width, n);
        const std::size_t hi = std::min(lo + 2 * width, n);
        std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo);
      }
    });
    std::swap(src, dst);
  }
  if (src != keyed.data()) std::copy(src, src + n, keyed.data());
}

bool new_time(float earlier, float later) { return std::fabs(earlier) < std::fabs(later); }

}  // namespace

std::vector<std::uint64_t> abs_label_order(std::span<const float> labels) {
  const std::size_t n = labels.size();
  std::vector<std::uint64_t> order(n);
  // Indices past 32 bits cannot share a word with the key, so a stable index sort gives the same
  // order instead.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return abs_key(labels[a]) < abs_key(labels[b]);
    });
    return order;
  }
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = (static_cast<std::uint64_t>(abs_key(labels[i])) << 32) | i;
  }
  sort_keyed(order);
  for (std::uint64_t& v : order) v &= 0xffffffffu;
  return order;
}

std::vector<double> risk_set_sums(std::span<const float> labels,
                                  std::span<const std::uint64_t> order,
                                  std::span<const double> values) {
  const std::size_t n = order.size();
  TERVANE_CHECK(values.size() == n, "risk-set values do not match the order");
  std::vector<double> sums(n);
  double suffix = 0.0;
  std::size_t block_end = n;
  // Walks backwards building a suffix sum and, at the first position of each run of equal times,
  // gives the whole run that sum, so tied rows share one risk set. E.g. times 1,2,2,3 with values
  // a,b,c,d give a+b+c+d, b+c+d, b+c+d, d.
  for (std::size_t pos = n; pos-- > 0;) {
    suffix += values[pos];
    if (pos == 0 || new_time(labels[order[pos - 1]], labels[order[pos]])) {
      std::fill(sums.begin() + pos, sums.begin() + block_end, suffix);
      block_end = pos;
    }
  }
  return sums;
}

void Cox::gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                   std::span<GradPair> out) const {
  const std::size_t n = labels.size();
  TERVANE_CHECK(preds.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                "cox gradient inputs shorter than the labels");
  const std::vector<std::uint64_t> order = abs_label_order(labels);
  // One float64 exponential serves the risk sets and the rows, so a risk set always
  // holds its own rows' terms.
  std::vector<double> e(n);
  for (std::size_t pos = 0; pos < n; ++pos) e[pos] = std::exp(static_cast<double>(preds[order[pos]]));
  const std::vector<double> risk = risk_set_sums(labels, order, e);

  double s1 = 0.0;
  double s2 = 0.0;
  // s1 and s2 sum 1/A and 1/A^2 over events at positions up to and including this one, so a row
  // also counts events earlier in its own tie run.
  for (std::size_t pos = 0; pos < n; ++pos) {
    const std::size_t i = order[pos];
    const bool event = labels[i] > 0.0f;
    if (event) {
      const double a = risk[pos];
      s1 += 1.0 / a;
      s2 += 1.0 / (a * a);
    }
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    const double ei = e[pos];
    out[i] = GradPair{static_cast<float>(w * (ei * s1 - (event ? 1.0 : 0.0))),
                      static_cast<float>(w * (ei * s1 - ei * ei * s2))};
  }
}

void Cox::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

void Cox::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

std::vector<float> Cox::base_margins_info(const data::MetaInfo& info) const {
  try {
    // A broken layout gives NaN instead of an error.
    info.check_layout();
  } catch (const TervaneError&) {
    return {std::numeric_limits<float>::quiet_NaN()};
  }
  const std::size_t n = static_cast<std::size_t>(info.n_rows);
  const std::vector<float> zeros(n, 0.0f);
  std::vector<GradPair> cells(n, GradPair{0.0f, 0.0f});
  // Gradients at zero margins go to fit_stump, and the one value it returns for the single output
  // becomes the base margin.
  gradient(zeros, info_labels(info), info.weights, cells);
  const float m = fit_stump(cells, 1)[0];
  return {std::log(std::exp(m))};
}

void Cox::validate_base_score(double base_score) const {
  // The negated test refuses zero, negatives and NaN.
  if (!(base_score > 0.0)) refuse_base_score();
}

metric::EvalMetric Cox::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::CoxNLogLik);
}

}  // namespace tervane::objective
