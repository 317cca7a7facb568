/*
 * Computes LambdaMART gradients query by query. gradient_grouped takes query ranges and first-row
 * weights, scales the weights to mean 1, splits the output into query slices and runs
 * query_lambdas on each, possibly in parallel with one Scratch per task. query_lambdas sorts a
 * query by descending score, builds the per-rank tables its measure needs, sums a logistic
 * gradient and hessian over the pairs, rescales by the query's total and writes each result back
 * to the row's own cell.
 */
#include "objective/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "objective/rank_order.h"
#include "objective/query.h"
#include "panic.h"

namespace tervane::objective {
namespace {

// Reused from query to query by one task.
struct Scratch {
  std::vector<std::uint64_t> order, keys;
  std::vector<float> score, label;       // by rank
  std::vector<double> gain, discount;    // by rank (NDCG)
  std::vector<double> hits, precision;   // running sums by rank (MAP)
  std::vector<float> grad, hess;         // by rank
  // Labels taken in row order; sorted descending they give the best label order, from which the
  // ideal DCG is built.
  std::vector<std::uint32_t> ideal;      // total-order keys of the labels (NDCG)
};

// What every query reads.
struct Context {
  // Only pairs whose upper rank is below k are visited.
  std::uint64_t k;
  LambdaKind kind;
  std::span<const float> preds;
  std::span<const float> labels;
  std::span<const float> query_weights;
  // Query count over the sum of query weights, 0 when that sum is 0.
  float normaliser;
};

// 2^(u mod 32) - 1 for the label truncated to an unsigned 32-bit integer.
double gain_of(float y) {
  std::uint32_t u = 0;
  // Labels below 1, including NaN and negatives, give u = 0 and gain 0; labels from 2^32 up
  // saturate. E.g. y = 3.7 gives u = 3 and gain 7; y = 33 gives shift 1 and gain 1.
  if (y >= 1.0f) u = y < 4294967296.0f ? static_cast<std::uint32_t>(y) : 0xFFFFFFFFu;
  return static_cast<double>((std::uint32_t{1} << (u & 31u)) - 1u);
}

float label_of_key(std::uint32_t key) {
  // Inverse of total_order_key: keys with the top bit set came from non-negative floats and drop
  // that bit; the rest are inverted back.
  const std::uint32_t bits = (key & 0x80000000u) ? key & 0x7FFFFFFFu : ~key;
  return std::bit_cast<float>(bits);
}

// The pair's |change of the measure| when the rows at ranks i < j swap places.
struct Delta {
  LambdaKind kind;
  const Scratch& s;
  double inv_ideal;  // NDCG
  double total;      // MAP: the label sum of the query

  double operator()(std::size_t i, std::size_t j, std::size_t hi, std::size_t lo) const {
    switch (kind) {
      case LambdaKind::Pairwise:
        return 1.0;
      case LambdaKind::Ndcg: {
        const double* d = s.discount.data();
        const double* g = s.gain.data();
        // Each discount times its own gain minus times the other rank's gain is the DCG change of
        // exchanging them, scaled by the inverse ideal DCG.
        return std::fabs(inv_ideal * ((d[hi] * g[hi] + d[lo] * g[lo]) -
                                      (d[hi] * g[lo] + d[lo] * g[hi])));
      }
      case LambdaKind::Map: {
        const double* a = s.hits.data();
        const double* b = s.precision.data();
        const double o = static_cast<double>(i), p = static_cast<double>(j);
        // b[j-1] - b[i] sums label/(rank+1) over the ranks strictly between i and j; j > i, so j -
        // 1 never underflows.
        const double between = b[j - 1] - b[i];
        const double v = s.label[i] < s.label[j]
                             ? (a[j] / (p + 1.0) - (a[i] + 1.0) / (o + 1.0) - between) / total
                             : (a[i] / (o + 1.0) - a[j] / (p + 1.0) + between) / total;
        return std::fabs(v);
      }
    }
    return 0.0;
  }
};

void query_lambdas(const Context& ctx, Scratch& s, const QuerySlice& q) {
  const std::size_t m = q.out.size();
  // A one-row query has no pairs; its cell keeps the zero written by gradient_grouped.
  if (m < 2) return;
  TERVANE_CHECK(q.first + m <= ctx.preds.size() && q.first + m <= ctx.labels.size(),
                "query past the end of the predictions or labels");
  const float* preds = ctx.preds.data() + q.first;
  const float* labels = ctx.labels.data() + q.first;
  // s.order maps rank to row within the query; score and label are then read in rank order.
  argsort_desc_into({preds, m}, s.order, s.keys);
  s.score.resize(m);
  s.label.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    s.score[t] = preds[s.order[t]];
    s.label[t] = labels[s.order[t]];
  }
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(ctx.k, m));

  Delta delta{ctx.kind, s, 0.0, 0.0};
  if (ctx.kind == LambdaKind::Ndcg) {
    s.discount.resize(m);
    s.gain.resize(m);
    s.ideal.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
      s.discount[t] = 1.0 / std::log2(static_cast<double>(t) + 2.0);
      s.gain[t] = gain_of(s.label[t]);
      s.ideal[t] = total_order_key(labels[t]);
    }
    std::sort(s.ideal.begin(), s.ideal.end(), std::greater<>());
    double ideal = 0.0;
    for (std::size_t t = 0; t < top; ++t) ideal += s.discount[t] * gain_of(label_of_key(s.ideal[t]));
    // A query whose top labels all have gain 0 gets inv_ideal 0, so all its NDCG deltas are 0.
    delta.inv_ideal = ideal == 0.0 ? 0.0 : 1.0 / ideal;
  } else if (ctx.kind == LambdaKind::Map) {
    s.hits.resize(m);
    s.precision.resize(m);
    double a = 0.0, b = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
      a += s.label[t];
      // Running label sum and label/rank sum, read by Delta for the MAP change of a swap.
      b += s.label[t] / static_cast<double>(t + 1);
      s.hits[t] = a;
      s.precision[t] = b;
    }
    delta.total = s.hits[m - 1];
  }

  s.grad.assign(m, 0.0f);
  s.hess.assign(m, 0.0f);
  // Scores all equal (a constant starting margin): no damping by the score gap.
  const bool damp = !(s.score[0] == s.score[m - 1]);
  double spread = 0.0;
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      if (s.label[i] == s.label[j]) continue;
      const bool j_higher = s.label[j] > s.label[i];  // unordered labels keep i as the higher
      const std::size_t hi = j_higher ? j : i;
      const std::size_t lo = j_higher ? i : j;
      double d = delta(i, j, hi, lo);
      const float gap = s.score[hi] - s.score[lo];
      // Dividing by |gap| + 0.01 weakens pairs far apart in score; the 0.01 keeps the divisor
      // positive when the two scores tie.
      if (damp) d /= static_cast<double>(std::fabs(gap)) + 0.01;
      const float neg = -gap;
      // rho is the sigmoid of the score gap; capping the exponent at 88.7 keeps expf finite in
      // float32. E.g. gap 0 gives rho 0.5: the higher row gets -0.5*d and the lower +0.5*d.
      const double rho = 1.0f / (1.0f + ::expf(neg < 88.7f ? neg : 88.7f));
      const double curvature = (1.0 - rho) * rho;
      const float g = static_cast<float>((rho - 1.0) * d);
      // The curvature is floored at 1e-16 so a pair already far apart still adds a positive
      // hessian.
      const float h = static_cast<float>(((curvature > 1e-16 ? curvature : 1e-16) * d) * 2.0);
      s.grad[hi] += g;
      s.hess[hi] += h;
      s.grad[lo] += -g;
      s.hess[lo] += h;
      // rho is at most 1 and d non-negative, so g is not positive and spread grows by 2|g| for
      // each pair.
      spread += -2.0 * static_cast<double>(g);
    }
  }
  // Normalise the query by log2(1 + L) / L, then weight it.
  float scale = 1.0f;
  bool rescale = false;
  if (spread > 0.0) {
    // f is below 1 for spread above 1 and above 1 for spread below 1; e.g. spread 3 gives
    // log2(4)/3 = 2/3.
    const double f = std::log2(1.0 + spread) / spread;
    if (f != 1.0) {
      scale = static_cast<float>(f);
      rescale = true;
    }
  }
  const float qw = ctx.query_weights[q.index];
  for (std::size_t t = 0; t < m; ++t) {
    float g = s.grad[t], h = s.hess[t];
    if (rescale) {
      g *= scale;
      h *= scale;
    }
    // Values are built by rank and written to the row's own cell through s.order.
    q.out[s.order[t]] = GradPair{(g * qw) * ctx.normaliser, (h * qw) * ctx.normaliser};
  }
}

}  // namespace

std::string LambdaMart::name() const {
  switch (kind_) {
    case LambdaKind::Pairwise: return "rank:pairwise";
    case LambdaKind::Ndcg: return "rank:ndcg";
    case LambdaKind::Map: return "rank:map";
  }
  return "rank:pairwise";
}

void LambdaMart::gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                                  Weights weights, const data::GroupInfo* groups,
                                  std::span<GradPair> out) const {
  // Zeroing first leaves one-row queries, which query_lambdas skips, with a zero gradient.
  std::fill(out.begin(), out.end(), GradPair{0.0f, 0.0f});
  const std::vector<data::GroupRange> ranges = group_ranges(preds.size(), groups);
  std::vector<float> query_weights(ranges.size(), 1.0f);
  double sum = 0.0;
  for (std::size_t q = 0; q < ranges.size(); ++q) {
    if (weights) {
      TERVANE_CHECK(ranges[q].first < weights->size(), "query past the end of the weights");
      // A query's weight is its first row's weight; validate_ranking_info requires it to be
      // constant across the query.
      query_weights[q] = (*weights)[ranges[q].first];
    }
    sum += query_weights[q];
  }
  const float normaliser =
      sum == 0.0 ? 0.0f : static_cast<float>(static_cast<double>(ranges.size()) / sum);
  const std::vector<QuerySlice> queries = query_slices(ranges, out);
  const Context ctx{k_, kind_, preds, labels, query_weights, normaliser};
  for_each_query(queries, out.size(), [] { return Scratch{}; },
                 [&](Scratch& s, const QuerySlice& q) { query_lambdas(ctx, s, q); });
}

void LambdaMart::gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                               std::span<GradPair> out) const {
  gradient_grouped(preds, info_labels(info), info.weights, info.groups, out);
}

std::vector<float> LambdaMart::base_margins_info(const data::MetaInfo& info) const {
  return newton_base_margin(*this, info);
}

void LambdaMart::validate_info(const data::MetaInfo& info) const {
  validate_ranking_info(info, kind_ == LambdaKind::Ndcg ? RankLabels::Grade
                                                        : RankLabels::NonNegative);
}

metric::EvalMetric LambdaMart::default_metric() const {
  const metric::MetricTag tag =
      kind_ == LambdaKind::Map ? metric::MetricTag::Map : metric::MetricTag::Ndcg;
  return metric::EvalMetric::ranking(tag, k_);
}

}  // namespace tervane::objective
