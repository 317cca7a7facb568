// The score order and query ranges, and the ranking metrics ndcg, map and pre: worked
// queries, cutoffs, query weights, label checks, and the same value on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "objective/rank_order.h"
#include "metric/ranking.h"
#include "parallel/thread_pool.h"

namespace tervane::metric {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Order = std::vector<std::uint64_t>;
using objective::argsort_desc;
using objective::argsort_desc_into;
using objective::group_ranges;

TEST(RankOrder, ArgsortDesc) {
  // NaN sorts ahead of every number, and equal scores keep ascending row order: scores 1, NaN, 3,
  // 3 give rows 1, 2, 3, 0.
  EXPECT_EQ(argsort_desc(std::vector<float>{1, kNaN, 3, 3}), (Order{1, 2, 3, 0}));
  // The sign of NaN matters: -NaN sorts last, below -inf; 0 and -0 compare equal and keep row
  // order.
  EXPECT_EQ(argsort_desc(std::vector<float>{-kNaN, -kInf, 0.0f, -0.0f, kInf}),
            (Order{4, 2, 3, 1, 0}));
  EXPECT_EQ(argsort_desc(std::vector<float>{}), Order{});
  // Long inputs: the same stable order serially and on a pool.
  std::mt19937 gen(1);
  // Only 100 distinct values over 100000 rows, so ties are frequent and stability is really
  // tested.
  std::uniform_int_distribution<int> v(0, 99);
  std::vector<float> scores(100000);
  for (float& s : scores) s = static_cast<float>(v(gen));
  const Order serial = argsort_desc(scores);
  for (std::size_t i = 1; i < serial.size(); ++i) {
    const float a = scores[serial[i - 1]], b = scores[serial[i]];
    // Scores descend, and among equal scores row indices ascend.
    ASSERT_TRUE(a > b || (a == b && serial[i - 1] < serial[i]));
  }
  // The 8-thread pool must produce the identical order, not just another valid one.
  EXPECT_EQ(parallel::ThreadPool::build(8)->install([&] { return argsort_desc(scores); }), serial);
  std::vector<std::uint64_t> order, keys;
  // The form that fills caller-owned buffers gives the same order as argsort_desc.
  argsort_desc_into(std::vector<float>{1, kNaN, 3, 3}, order, keys);
  EXPECT_EQ(order, (Order{1, 2, 3, 0}));
}

TEST(RankOrder, GroupRanges) {
  struct Case {
    std::uint64_t n;
    std::optional<std::vector<std::uint64_t>> ptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  // A valid pointer yields one range per non-empty group, so the empty group from 2 to 2 is
  // dropped. Pointers that end before n, start after 0, decrease, are empty or absent all collapse
  // into a single range over all rows; n = 0 yields no ranges.
  const std::vector<Case> cases = {
      {5, std::vector<std::uint64_t>{0, 2, 2, 5}, {{0, 2}, {2, 5}}},
      {5, std::vector<std::uint64_t>{0, 3}, {{0, 5}}},
      {5, std::vector<std::uint64_t>{1, 5}, {{0, 5}}},
      {5, std::vector<std::uint64_t>{0, 4, 2, 5}, {{0, 5}}},
      {5, std::vector<std::uint64_t>{}, {{0, 5}}},
      {5, std::nullopt, {{0, 5}}},
      {0, std::nullopt, {}},
      {0, std::vector<std::uint64_t>{0}, {}},
  };
  for (const Case& c : cases) {
    data::GroupInfo groups;
    if (c.ptr) groups.group_ptr = *c.ptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const data::GroupRange& r : group_ranges(c.n, c.ptr ? &groups : nullptr)) {
      got.emplace_back(r.first, r.end);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// An empty cutoff means no cutoff, and the name then carries no @ suffix.
std::unique_ptr<Metric> ranking(MetricTag tag, std::optional<std::uint64_t> cutoff = {}) {
  return EvalMetric::ranking(tag, cutoff).build(1);
}

double eval(const Metric& m, std::vector<float> p, std::vector<float> y,
            std::vector<std::uint64_t> ptr = {}, std::optional<std::vector<float>> w = {}) {
  data::GroupInfo groups{ptr};
  Weights weights;
  if (w) weights = std::span<const float>(*w);
  // An empty ptr passes no groups, so all rows form a single query.
  return m.eval_grouped(p, y, weights, ptr.empty() ? nullptr : &groups);
}

TEST(RankingMetrics, WorkedQueries) {
  struct Case {
    MetricTag tag;
    std::optional<std::uint64_t> cutoff;
    std::vector<float> p, y;
    std::vector<std::uint64_t> ptr;
    std::optional<std::vector<float>> w;
    double expected;
  };
  // d1 and d2 are the discounts 1/log2(rank + 1) at ranks 2 and 3.
  const double d1 = 1.0 / std::log2(3.0), d2 = 0.5;
  // Reversed ndcg: rows in score order carry gains 0, 1, 3, so DCG 0 + 1*d1 + 3*d2 over the ideal
  // 3 + 1*d1. Query weights are read from each query's first row, so {2, 2, 1, 1} weigh the
  // queries 2 and 1. For pre@2, the first query's top two are 1 and 0 (0.5) and the second's
  // single row is 0.
  const std::vector<Case> cases = {
      // ndcg: order (row 1, row 0, row 2); gains 3, 1, 0 against the ideal 3, 1, 0 ...
      {MetricTag::Ndcg, {}, {0.5f, 0.9f, 0.1f}, {1, 2, 0}, {}, {}, 1.0},
      // ... and reversed.
      {MetricTag::Ndcg, {}, {0.1f, 0.5f, 0.9f}, {2, 1, 0}, {}, {},
       (0 + 1 * d1 + 3 * d2) / (3 + 1 * d1)},
      {MetricTag::Ndcg, std::uint64_t{1}, {0.9f, 0.5f}, {2, 1}, {}, {}, 1.0},
      // All labels 0: 0, counted with its weight.
      {MetricTag::Ndcg, {}, {0.9f, 0.5f, 0.1f, 0.2f}, {1, 0, 0, 0}, {0, 2, 4}, {}, 0.5},
      // map with cutoff 2 of (relevant, not, relevant): (1/1) / 2.
      {MetricTag::Map, std::uint64_t{2}, {0.9f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, 0.5},
      {MetricTag::Map, {}, {0.9f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, (1.0 + 2.0 / 3) / 2},
      {MetricTag::Map, {}, {0.9f, 0.5f}, {0, 0}, {}, {}, 0.0},
      // Two queries weighted 2 and 1 with average precisions 1 and 0.5.
      {MetricTag::Map, {}, {0.9f, 0.1f, 0.9f, 0.1f}, {1, 0, 0, 1}, {0, 2, 4},
       std::vector<float>{2, 2, 1, 1}, (2 * 1.0 + 1 * 0.5) / 3},
      // A query whose first row weighs 0 is left out, whatever its other rows weigh.
      {MetricTag::Map, {}, {0.9f, 0.1f, 0.9f, 0.1f}, {1, 0, 0, 1}, {0, 2, 4},
       std::vector<float>{2, 2, 0, 5}, 1.0},
      {MetricTag::Map, {}, {0.9f, 0.1f}, {1, 0}, {}, std::vector<float>{0, 0}, 0.0},
      // pre without a cutoff reads 32 rows: 2 of 3.
      {MetricTag::Pre, {}, {0.3f, 0.2f, 0.1f}, {1, 0, 1}, {}, {}, 2.0 / 3},
      {MetricTag::Pre, std::uint64_t{1}, {0.3f, 0.2f, 0.1f}, {1, 0, 1}, {}, {}, 1.0},
      {MetricTag::Pre, std::uint64_t{2}, {0.3f, 0.2f, 0.1f, 0.5f}, {1, 0, 1, 0}, {0, 3, 4},
       std::vector<float>{2, 2, 2, 1}, (2 * 0.5 + 0.0) / 3},
      {MetricTag::Pre, {}, {0.3f}, {1.0000005f}, {}, {}, 1.0},
      {MetricTag::Pre, {}, {}, {}, {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Metric> m = ranking(c.tag, c.cutoff);
    // Absolute tolerance 1e-12 for every case.
    EXPECT_NEAR(eval(*m, c.p, c.y, c.ptr, c.w), c.expected, 1e-12) << m->name();
  }
}

TEST(RankingMetrics, InconsistentInputsGiveNaN) {
  for (MetricTag tag : {MetricTag::Ndcg, MetricTag::Map, MetricTag::Pre}) {
    const std::unique_ptr<Metric> m = ranking(tag);
    // More predictions than labels, and one weight for two rows, give NaN for each ranking metric.
    EXPECT_TRUE(std::isnan(eval(*m, {0.1f, 0.2f}, {1})));
    EXPECT_TRUE(std::isnan(eval(*m, {0.1f, 0.2f}, {1, 0}, {}, std::vector<float>{1})));
  }
  const std::unique_ptr<Metric> pre = ranking(MetricTag::Pre);
  // pre accepts only 0/1 labels; 0.5, 2 and NaN each make the value NaN.
  for (float y : {0.5f, 2.0f, kNaN}) EXPECT_TRUE(std::isnan(eval(*pre, {0.1f, 0.2f}, {1, y})));
}

TEST(RankingMetrics, NamesAndInfo) {
  EXPECT_EQ(ranking(MetricTag::Ndcg, 3)->name(), "ndcg@3");
  EXPECT_EQ(ranking(MetricTag::Map)->name(), "map");
  EXPECT_EQ(ranking(MetricTag::Pre, 10)->name(), "pre@10");
  const std::unique_ptr<Metric> m = ranking(MetricTag::Map, 5);
  EXPECT_TRUE(m->maximize());
  EXPECT_FALSE(m->supports_label_matrix());
  data::MetaInfo info;
  info.n_rows = 2;
  // The missing-labels message names the metric with its cutoff.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: missing; metric `map@5` needs labels",
                       m->validate_info(info));
  // eval_info uses the dataset's groups and weights; a broken layout gives NaN.
  const std::vector<float> preds = {0.9f, 0.1f, 0.9f, 0.1f}, labels = {1, 0, 0, 1};
  const std::vector<float> weights = {2, 2, 1, 1};
  const data::GroupInfo groups{{0, 2, 4}};
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  info.groups = &groups;
  info.n_rows = 4;
  // Query weights 2 and 1 come from each group's first row; average precisions 1 and 0.5 give 2.5
  // / 3.
  EXPECT_NEAR(ranking(MetricTag::Map)->eval_info(preds, info), 2.5 / 3, 1e-12);
  info.n_rows = 3;
  // n_rows 3 against 4 predictions.
  EXPECT_TRUE(std::isnan(ranking(MetricTag::Map)->eval_info(preds, info)));
}

TEST(RankingMetrics, SameValueOnAnyThreadCount) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> score(0.0f, 1.0f);
  std::uniform_int_distribution<int> grade(0, 3);
  std::vector<float> p(5000), y(5000), ybin(5000), w(5000);
  data::GroupInfo groups;
  // group_ptr 0, 500, ..., 5000: ten queries of 500 rows each.
  for (std::size_t q = 0; q <= 10; ++q) groups.group_ptr.push_back(q * 500);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = score(gen);
    y[i] = static_cast<float>(grade(gen));
    ybin[i] = y[i] > 1 ? 1.0f : 0.0f;
    // Query q weighs q % 3, so queries 0, 3, 6 and 9 weigh 0 and are left out.
    w[i] = static_cast<float>(i / 500 % 3);  // some queries weigh 0
  }
  const auto pool = parallel::ThreadPool::build(8);
  for (MetricTag tag : {MetricTag::Ndcg, MetricTag::Map, MetricTag::Pre}) {
    const std::unique_ptr<Metric> m = ranking(tag, 20);
    // pre gets the 0/1 labels, since any other label makes it NaN.
    const std::vector<float>& labels = tag == MetricTag::Pre ? ybin : y;
    auto run = [&] { return m->eval_grouped(p, labels, std::span<const float>(w), &groups); };
    const double serial = run();
    // Guards against both runs agreeing only on a trivial 0.
    EXPECT_GT(serial, 0.0);
    // Exact equality: the 8-thread pool must produce the same bits as the serial run.
    EXPECT_EQ(serial, pool->install(run)) << m->name();
  }
}

}  // namespace
}  // namespace tervane::metric
