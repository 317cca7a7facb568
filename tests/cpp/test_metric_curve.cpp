// auc and aucpr: worked areas, ties, weights, label matrices, count mismatches, and the
// same value with the parallel sort.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/curve.h"
#include "metric/eval_metric.h"
#include "parallel/thread_pool.h"

namespace tervane::metric {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Takes vectors by value so tests can pass braced lists; an absent w means no weights.
double eval(const Metric& m, std::vector<float> p, std::vector<float> y,
            std::optional<std::vector<float>> w = std::nullopt) {
  Weights weights;
  if (w) weights = std::span<const float>(*w);
  return m.eval(p, y, weights);
}

// auc is the share of positive-negative pairs ranked correctly, ties counting half: positives at
// 0.35 and 0.8 beat three of the four pairs with negatives at 0.1 and 0.4, giving 0.75. With all
// labels one class, or all scores tied, auc is 0.5.
TEST(CurveMetrics, WorkedAreas) {
  struct Case {
    MetricTag tag;
    std::vector<float> p, y;
    std::optional<std::vector<float>> w;
    double expected;
  };
  // aucpr sums trapezoids between successive (recall, precision) points per score group, starting
  // at recall 0 with the first point's precision. For positives ranked last the points are (0,0),
  // (0,0), (1/2,1/3), (1,1/2), giving 1/12 + 5/24 = 7/24. With no positives, all positives, or
  // zero total weight, aucpr is 0.
  const std::vector<Case> cases = {
      {MetricTag::Auc, {0.1f, 0.4f, 0.35f, 0.8f}, {0, 0, 1, 1}, std::nullopt, 0.75},
      {MetricTag::Auc, {0.1f, 0.4f, 0.35f, 0.8f}, {1, 1, 1, 1}, std::nullopt, 0.5},
      {MetricTag::Auc, {0.1f, 0.4f, 0.35f, 0.8f}, {0, 0, 0, 0}, std::nullopt, 0.5},
      {MetricTag::Auc, {0.3f, 0.3f, 0.3f, 0.3f}, {0, 1, 1, 0}, std::nullopt, 0.5},
      // auc ignores weights of the right count.
      {MetricTag::Auc, {0.1f, 0.4f, 0.35f, 0.8f}, {0, 0, 1, 1}, std::vector<float>{9, 0, 1, 2},
       0.75},
      // A label of exactly 0.5 is negative; -0 and +0 tie.
      {MetricTag::Auc, {-0.0f, 0.0f, 1.0f}, {1, 0.5f, 1}, std::nullopt, 0.75},
      {MetricTag::AucPr, {0.9f, 0.8f, 0.3f, 0.1f}, {1, 1, 0, 0}, std::nullopt, 1.0},
      {MetricTag::AucPr, {0.9f, 0.8f, 0.3f, 0.1f}, {0, 0, 1, 1}, std::nullopt, 7.0 / 24.0},
      {MetricTag::AucPr, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}, std::nullopt, 0.25},
      {MetricTag::AucPr, {0.9f, 0.8f}, {1, 1}, std::nullopt, 0.0},
      {MetricTag::AucPr, {0.9f, 0.8f}, {0, 0}, std::nullopt, 0.0},
      {MetricTag::AucPr, {0.9f, 0.8f}, {1, 0}, std::vector<float>{0, 0}, 0.0},
      // Weight 3 on the negative at the top: precision 0 first, then 1/4 at recall 1.
      {MetricTag::AucPr, {0.9f, 0.8f}, {0, 1}, std::vector<float>{3, 1}, 0.125},
      // NaN predictions: a positive NaN ranks first, each NaN a group of its own.
      {MetricTag::AucPr, {kNaN, 0.5f, 0.1f}, {1, 0, 1}, std::nullopt, 0.5 + 0.5 * (2.0 / 3 + 0.5) / 2},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Metric> m = EvalMetric::plain(c.tag).build(1);
    // Each tag is built fresh with one output, and the failing metric's name is shown.
    EXPECT_NEAR(eval(*m, c.p, c.y, c.w), c.expected, 1e-12) << m->name();
  }
}

// A wrong weight count, more predictions than labels, and an empty label span all give NaN rather
// than throwing.
TEST(CurveMetrics, CountMismatchesGiveNaN) {
  for (MetricTag tag : {MetricTag::Auc, MetricTag::AucPr}) {
    const std::unique_ptr<Metric> m = EvalMetric::plain(tag).build(1);
    EXPECT_TRUE(std::isnan(eval(*m, {0.1f, 0.2f}, {1, 0}, std::vector<float>{1})));
    EXPECT_TRUE(std::isnan(eval(*m, {0.1f, 0.2f, 0.3f}, {1, 0})));
    EXPECT_TRUE(std::isnan(m->eval_grouped(std::vector<float>{0.1f}, std::vector<float>{}, std::nullopt, nullptr)));
    EXPECT_TRUE(m->maximize());
    EXPECT_TRUE(m->supports_label_matrix());
  }
}

TEST(CurveMetrics, LabelMatrixAveragesTheColumns) {
  // Column 0 is ranked perfectly, column 1 backwards.
  const std::vector<float> preds = {0.9f, 0.1f, 0.8f, 0.2f, 0.1f, 0.9f};
  const std::vector<float> labels = {1, 0, 1, 0, 0, 1};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_targets = 2;
  info.n_rows = 3;
  const std::unique_ptr<Metric> auc = EvalMetric::plain(MetricTag::Auc).build(2);
  // Cells are row-major, so column c is cells c, c+2 and c+4; each column is scored on its own and
  // the two results are averaged.
  const double col0 = eval(*auc, {0.9f, 0.8f, 0.1f}, {1, 1, 0});
  const double col1 = eval(*auc, {0.1f, 0.2f, 0.9f}, {0, 0, 1});
  EXPECT_DOUBLE_EQ(auc->eval_info(preds, info), (col0 + col1) / 2);
  const std::vector<float> weights = {1, 2, 3};
  // The three row weights apply unexpanded to each column.
  info.weights = std::span<const float>(weights);
  const std::unique_ptr<Metric> pr = EvalMetric::plain(MetricTag::AucPr).build(2);
  EXPECT_NEAR(pr->eval_info(preds, info),
              (eval(*pr, {0.9f, 0.8f, 0.1f}, {1, 1, 0}, weights) +
               eval(*pr, {0.1f, 0.2f, 0.9f}, {0, 0, 1}, weights)) / 2,
              1e-15);
  // Two weights for three rows gives NaN.
  const std::vector<float> bad_weights = {1, 2};
  info.weights = std::span<const float>(bad_weights);
  EXPECT_TRUE(std::isnan(auc->eval_info(preds, info)));
  info.weights.reset();
  // Five predictions for six label cells gives NaN.
  const std::vector<float> short_preds(preds.begin(), preds.end() - 1);
  EXPECT_TRUE(std::isnan(auc->eval_info(short_preds, info)));
}

TEST(CurveMetrics, ValidateInfo) {
  data::MetaInfo info;
  info.n_rows = 3;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: missing; metric `aucpr` needs labels",
                       EvalMetric::plain(MetricTag::AucPr).build(1)->validate_info(info));
}

// 70000 rows with only 501 distinct scores force many ties; EXPECT_EQ demands bitwise equality, so
// tie grouping and summation order must not depend on the thread count.
TEST(CurveMetrics, SameValueWithTheParallelSort) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> bucket(0, 500);  // many ties
  std::bernoulli_distribution label(0.3);
  std::vector<float> p(70000), y(70000), w(70000);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<float>(bucket(gen)) / 500.0f;
    y[i] = label(gen) ? 1.0f : 0.0f;
    w[i] = static_cast<float>(bucket(gen) % 3 + 1);
  }
  for (MetricTag tag : {MetricTag::Auc, MetricTag::AucPr}) {
    const std::unique_ptr<Metric> m = EvalMetric::plain(tag).build(1);
    const double serial = m->eval(p, y, std::span<const float>(w));
    const double parallel = parallel::ThreadPool::build(8)->install(
        [&] { return m->eval(p, y, std::span<const float>(w)); });
    EXPECT_EQ(serial, parallel);
  }
}

}  // namespace
}  // namespace tervane::metric
