// mlogloss and merror: worked values, the class-index checks (NaN from eval, the message
// from validate_info), weights, the argmax scan and its four-lane form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "metric/multiclass.h"

namespace tervane::metric {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds the plain metric for k classes and evaluates row-major probabilities, k per row, against
// class-index labels.
double eval(MetricTag tag, std::uint64_t k, std::vector<float> p, std::vector<float> y,
            std::optional<std::vector<float>> w = std::nullopt) {
  Weights weights;
  if (w) weights = std::span<const float>(*w);
  return EvalMetric::plain(tag).build(k)->eval(p, y, weights);
}

TEST(MulticlassMetrics, WorkedValues) {
  const std::vector<float> p = {0.7f, 0.2f, 0.1f, 0.1f, 0.1f, 0.8f};
  EXPECT_NEAR(eval(MetricTag::MLogLoss, 3, p, {0, 2}),
              (-std::log(double(0.7f)) - std::log(double(0.8f))) / 2, 1e-12);
  EXPECT_EQ(eval(MetricTag::MError, 3, p, {0, 2}), 0.0);
  // Row 0's argmax is class 0 but its label is 1, a miss of weight 3; row 1 picks class 2, a hit;
  // the error is 3 / (3 + 1).
  EXPECT_EQ(eval(MetricTag::MError, 3, p, {1, 2}, std::vector<float>{3, 1}), 0.75);
  // A probability of 0 for the true class is clamped to 1e-15; +inf to 1.
  EXPECT_NEAR(eval(MetricTag::MLogLoss, 2, {0.0f, 1.0f}, {0}), 34.538776394910684, 1e-9);
  // An infinite probability is clamped to 1 and contributes -ln 1 = 0, while NaN is not clamped
  // away and makes the mean NaN.
  EXPECT_EQ(eval(MetricTag::MLogLoss, 2, {kInf, 0.0f}, {0}), 0.0);
  EXPECT_TRUE(std::isnan(eval(MetricTag::MLogLoss, 2, {kNaN, 0.0f}, {0})));
  // No rows, or weights summing to 0.
  EXPECT_EQ(eval(MetricTag::MLogLoss, 2, {}, {}), 0.0);
  EXPECT_EQ(eval(MetricTag::MError, 2, {0.1f, 0.9f}, {0}, std::vector<float>{0}), 0.0);
}

TEST(MulticlassMetrics, LongInputsMatchTheRowByRowSum) {
  // The block path of mlogloss and the four-lane argmax of merror over 40 rows of 9 classes.
  std::mt19937 gen(2);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::uniform_int_distribution<int> cls(0, 8);
  const std::size_t rows = 40, k = 9;
  std::vector<float> p(rows * k), y(rows), w(rows);
  for (float& v : p) v = u(gen);
  for (std::size_t r = 0; r < rows; ++r) {
    y[r] = static_cast<float>(cls(gen));
    w[r] = u(gen);
  }
  p[5 * k + 3] = kInf;  // a row of the one-by-one scan
  double loss = 0.0, wrong = 0.0, total = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row(p.data() + r * k, k);
    // The reference clamps the true-class probability to [1e-15, 1] in double and picks classes
    // with predicted_class, so both metrics must reproduce it within tolerance.
    const double q = std::fmin(std::fmax(double(row[std::size_t(y[r])]), 1e-15), 1.0);
    loss += w[r] * -std::log(q);
    if (predicted_class(row) != std::uint64_t(y[r])) wrong += w[r];
    total += w[r];
  }
  EXPECT_NEAR(eval(MetricTag::MLogLoss, k, p, y, w), loss / total, 1e-12);
  EXPECT_NEAR(eval(MetricTag::MError, k, p, y, w), wrong / total, 1e-15);
}

TEST(MulticlassMetrics, ArgmaxScan) {
  struct Case {
    std::vector<float> scores;
    std::uint64_t expected;
  };
  // Equal scores in the first row go to class 0; a leading NaN leaves class 0 chosen, while a NaN
  // later in the row is passed over. Rows of 11 and 9 scores leave tails after groups of four, and
  // the scalar scan and the lane form must return the same class.
  const std::vector<Case> cases = {
      {{0.4f, 0.4f, 0.2f}, 0},
      {{kNaN, 0.9f, 0.1f}, 0},
      {{0.1f, kNaN, 0.9f}, 2},
      // Ties across lanes and in the tail go to the lowest class.
      {{0, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 1},
      {{0, 1, 0, 0, 7, 0, 0, 7, 0, 0, 7}, 4},
      {{0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 3}, 10},
      {{9, 1, 0, 0, 0, 0, 2, 0, 9}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predicted_class(c.scores), c.expected);
    EXPECT_EQ(predicted_class_lanes(c.scores), c.expected);
  }
}

TEST(MulticlassMetrics, BadLabelsAndCounts) {
  for (MetricTag tag : {MetricTag::MLogLoss, MetricTag::MError}) {
    // Each label fails as a class index for k = 3: fractional, negative, equal to k, NaN, or far
    // out of range; eval returns NaN instead of throwing.
    for (float y : {1.5f, -1.0f, 3.0f, kNaN, 1e30f}) {
      EXPECT_TRUE(std::isnan(eval(tag, 3, {0.2f, 0.3f, 0.5f, 0.2f, 0.3f, 0.5f}, {0, y})));
    }
    // 17 probabilities are not 6 rows of 3, and 4 weights do not match 6 rows.
    EXPECT_TRUE(std::isnan(eval(tag, 3, std::vector<float>(17, 0.1f), std::vector<float>(6, 0))));
    EXPECT_TRUE(std::isnan(eval(tag, 3, std::vector<float>(18, 0.1f), std::vector<float>(6, 0),
                                std::vector<float>(4, 1))));
  }
}

TEST(MulticlassMetrics, ValidateInfo) {
  struct Case {
    MetricTag tag;
    float label;
    const char* text;
  };
  const std::vector<Case> cases = {
      {MetricTag::MLogLoss, 3.0f, "metric `mlogloss` reads labels as class indices in 0..3, got 3"},
      {MetricTag::MError, 2.5f, "metric `merror` reads labels as class indices in 0..3, got 2.5"},
      {MetricTag::MError, -1.0f, "metric `merror` reads labels as class indices in 0..3, got -1"},
      {MetricTag::MLogLoss, kNaN, "metric `mlogloss` reads labels as class indices in 0..3, got NaN"},
      {MetricTag::MLogLoss, kInf, "metric `mlogloss` reads labels as class indices in 0..3, got inf"},
  };
  for (const Case& c : cases) {
    const std::vector<float> labels = {0, 2, c.label};
    data::MetaInfo info;
    info.labels = std::span<const float>(labels);
    info.n_rows = 3;
    // Where eval gives NaN, validate_info throws InvalidData with the offending label printed.
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, std::string("invalid labels: ") + c.text,
                         EvalMetric::plain(c.tag).build(3)->validate_info(info));
  }
  // Rows without labels are reported as missing labels.
  data::MetaInfo none;
  none.n_rows = 2;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: missing; metric `merror` needs labels",
                       EvalMetric::plain(MetricTag::MError).build(3)->validate_info(none));
  const std::unique_ptr<Metric> m = EvalMetric::plain(MetricTag::MLogLoss).build(4);
  // prediction_width is the class count passed to build.
  EXPECT_EQ(m->prediction_width(none), std::optional<std::uint64_t>(4));
  EXPECT_FALSE(m->maximize());
  EXPECT_FALSE(m->supports_label_matrix());
  // merror refuses to be built for a single class.
  EXPECT_THROW(EvalMetric::plain(MetricTag::MError).build(1), TervaneError);
}

}  // namespace
}  // namespace tervane::metric
