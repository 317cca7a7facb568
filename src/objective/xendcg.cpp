/*
 * Computes per-query gradients and hessians for the listwise cross-entropy ranking loss.
 * query_gradients zeroes the output, cuts the rows into query slices and hands each slice, with a
 * per-task Scratch, to query_cells. That function turns the query's scores into a softmax, draws
 * noisy targets from a stream keyed by seed, round and query index, and writes each row's weighted
 * pair into the slice.
 */
#include "objective/xendcg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "objective/rank_order.h"
#include "objective/query.h"
#include "panic.h"
#include "rng.h"

namespace tervane::objective {
namespace {

// "xendcg" in ASCII: the tag of the targets' random streams.
constexpr std::uint64_t kStreamTag = 0x78656E646367ULL;

// Reused from query to query by one task.
struct Scratch {
  std::vector<double> prob;        // exponentials, then probabilities
  std::vector<double> complement;  // 1 - p
  std::vector<double> ratio;       // targets, then the ratios of the expansion
};

struct Context {
  std::uint64_t seed;
  std::uint64_t round;
  std::span<const float> preds;
  std::span<const float> labels;
  Weights weights;
};

void query_cells(const Context& ctx, Scratch& s, const QuerySlice& q) {
  const std::size_t m = q.out.size();
  // Cells were zeroed by query_gradients beforehand, so returning leaves them at zero.
  if (m < 2) return;  // a single row keeps (0, 0)
  TERVANE_CHECK(q.first + m <= ctx.preds.size() && q.first + m <= ctx.labels.size() &&
                    (!ctx.weights || q.first + m <= ctx.weights->size()),
                "query past the end of the predictions, labels or weights");
  const float* score = ctx.preds.data() + q.first;
  const float* label = ctx.labels.data() + q.first;

  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < m; ++r) {
    // Comparisons with NaN are false, so a NaN score never becomes the maximum.
    if (score[r] > top) top = score[r];  // NaN skipped
  }
  std::vector<double>& e = s.prob;
  std::vector<double>& c = s.complement;
  std::vector<double>& t = s.ratio;
  e.resize(m);
  c.resize(m);
  t.resize(m);
  double sum = 0.0;
  for (std::size_t r = 0; r < m; ++r) {
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow. For
    // example, scores [2, 0] give e = [1, 0.135] and sum 1.135.
    e[r] = std::exp(static_cast<double>(score[r]) - static_cast<double>(top));
    sum += e[r];
  }
  // A single dominant row gets its complement from the other rows' mass, not 1 - p.
  std::size_t at_top = m, n_top = 0;
  for (std::size_t r = 0; r < m; ++r) {
    if (score[r] != top) continue;
    if (n_top++ == 0) at_top = r;
  }
  for (std::size_t r = 0; r < m; ++r) c[r] = (sum - e[r]) / sum;
  // When one row alone holds the maximum, sum - e[top] would cancel. Summing the other rows
  // instead gives 0.135 / 1.135 = 0.119 for the example.
  if (n_top == 1) {
    double rest = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
      if (r != at_top) rest += e[r];
    }
    c[at_top] = rest / sum;
  }
  for (std::size_t r = 0; r < m; ++r) e[r] = e[r] / sum;

  // The draws depend only on seed, round and query index, not on which task runs the query.
  SplitMix64 stream{hash_keys({ctx.seed, kStreamTag, ctx.round, q.index})};
  double total = 0.0;
  for (std::size_t r = 0; r < m; ++r) {
    // The top 24 bits of the draw, scaled by 2^-24, give u in [0, 1).
    const float u = static_cast<float>(stream.next() >> 40) * 0x1p-24f;
    t[r] = std::exp2(static_cast<double>(label[r])) - static_cast<double>(u);
    total += t[r];
  }
  if (total < 1e-15) total = 1e-15;  // a NaN sum stays NaN
  const double inv_total = 1.0 / total;
  for (std::size_t r = 0; r < m; ++r) t[r] = t[r] * inv_total;

  bool first_order = false;
  // The expansion below divides by c, so one complement under 2^-23 switches the whole query to
  // the plain first-order gradient e - t.
  for (std::size_t r = 0; r < m; ++r) first_order |= c[r] < 0x1p-23;
  GradPair* out = q.out.data();
  if (first_order) {
    for (std::size_t r = 0; r < m; ++r) {
      out[r] = GradPair{static_cast<float>(e[r] - t[r]), static_cast<float>(e[r] * c[r])};
    }
  } else {
    // Three terms of the expansion of the cross entropy's gradient in 1 / (1 - p).
    double a_sum = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
      const double a = e[r] - t[r];
      out[r].grad = static_cast<float>(a);
      t[r] = a / c[r];
      a_sum += t[r];
    }
    double b_sum = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
      const double b = e[r] * (a_sum - t[r]);
      out[r].grad += static_cast<float>(b);
      t[r] = b / c[r];
      b_sum += t[r];
    }
    for (std::size_t r = 0; r < m; ++r) {
      out[r].grad += static_cast<float>(e[r] * (b_sum - t[r]));
      out[r].hess = static_cast<float>(e[r] * c[r]);
    }
  }
  // The row weight scales the gradient and the hessian alike.
  if (ctx.weights) {
    const float* w = ctx.weights->data() + q.first;
    for (std::size_t r = 0; r < m; ++r) out[r] = GradPair{out[r].grad * w[r], out[r].hess * w[r]};
  }
}

}  // namespace

void Xendcg::query_gradients(std::span<const float> preds, std::span<const float> labels,
                             Weights weights, const data::GroupInfo* groups,
                             std::span<GradPair> out, std::uint64_t round) const {
  // Rows of single-row queries are never written by query_cells and keep this zero.
  std::fill(out.begin(), out.end(), GradPair{0.0f, 0.0f});
  const std::vector<data::GroupRange> ranges = group_ranges(preds.size(), groups);
  const std::vector<QuerySlice> queries = query_slices(ranges, out);
  // Held by reference in the lambda below, which for_each_query runs before this frame returns.
  const Context ctx{seed_, round, preds, labels, weights};
  for_each_query(queries, out.size(), [] { return Scratch{}; },
                 [&](Scratch& s, const QuerySlice& q) { query_cells(ctx, s, q); });
}

void Xendcg::gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                              std::span<GradPair> out, std::uint64_t round) const {
  // Passing the round redraws the targets' noise each boosting round.
  query_gradients(preds, info_labels(info), info.weights, info.groups, out, round);
}

std::vector<float> Xendcg::base_margins_info(const data::MetaInfo& info) const {
  return newton_base_margin(*this, info);
}

void Xendcg::validate_info(const data::MetaInfo& info) const {
  validate_ranking_info(info, RankLabels::WholeGrade);
}

metric::EvalMetric Xendcg::default_metric() const {
  return metric::EvalMetric::ranking(metric::MetricTag::Ndcg, std::nullopt);
}

}  // namespace tervane::objective
