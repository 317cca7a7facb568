// cox-nloglik, aft-nloglik and interval-regression-accuracy: worked values, mpmath
// likelihoods, the interval reduction, the data checks, and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "metric/survival.h"
#include "objective/objective.h"
#include "parallel/thread_pool.h"

#include "pool_testing.h"

namespace tervane::metric {
namespace {

using objective::AftDistribution;
constexpr float kInf = std::numeric_limits<float>::infinity();

using ::tervane::testing::pool_of;

// Builds a MetaInfo holding only interval bounds and optional weights; n_rows comes from lower,
// and weights are held as a span, so the vector must outlive the returned info.
MetaInfo bounds_info(const std::vector<float>& lower, const std::vector<float>& upper,
                     const std::vector<float>* weights = nullptr) {
  MetaInfo info;
  info.n_rows = lower.size();
  info.label_bounds = data::LabelBoundsView{lower, upper};
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// Label-only MetaInfo; the span refers to labels, which must outlive it.
MetaInfo labels_info(const std::vector<float>& labels) {
  MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_rows = labels.size();
  return info;
}

// ---- cox-nloglik ---------------------------------------------------------------------------

TEST(CoxNLogLik, WorkedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> preds, labels, weights;
    double expected;
  };
  // Positive labels are event times, negative ones censored times, and predictions are used as
  // hazards. "censored last": events at 1 (3 rows at risk, ln 3) and 2 (2 rows, ln 2), mean over 2
  // events. Tied events at 1 each see 3 rows; the event at 2 sees only itself. Hazards 2, 1, 1:
  // -ln(2/4), -ln(1/2), -ln 1, over 3 events.
  const Case cases[] = {
      {"censored last", {1, 1, 1}, {1, 2, -3}, {}, (std::log(3.0) + std::log(2.0)) / 2},
      {"tied events share R = 3", {1, 1, 1}, {1, 1, 2}, {}, 2 * std::log(3.0) / 3},
      {"hazard ratios", {2, 1, 1}, {1, 2, 3}, {}, (std::log(4.0 / 2) + std::log(2.0)) / 3},
      {"weights only length-checked", {1, 1, 1}, {1, 2, -3}, {5, 0, 1},
       (std::log(3.0) + std::log(2.0)) / 2},
      {"no events", {1, 1}, {-1, 0}, {}, nan},
      {"no rows", {}, {}, {}, nan},
      {"length mismatch", {1, 1, 1}, {1, 2, 3, 4}, {}, nan},
      {"weight count mismatch", {1, 1}, {1, 2}, {1}, nan},
  };
  const CoxNLogLik metric;
  for (const Case& c : cases) {
    Weights w;
    if (!c.weights.empty()) w = std::span<const float>(c.weights);
    const double got = metric.eval(c.preds, c.labels, w);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.what;
    } else {
      // Absolute tolerance 1e-7; the NaN cases above are checked with isnan instead.
      EXPECT_NEAR(got, c.expected, 1e-7) << c.what;
    }
  }
}

TEST(CoxNLogLik, InfoAndChecks) {
  const CoxNLogLik metric;
  const std::vector<float> preds{1, 1, 1}, labels{1, 2, -3};
  MetaInfo info = labels_info(labels);
  EXPECT_NEAR(metric.eval_info(preds, info), (std::log(3.0) + std::log(2.0)) / 2, 1e-7);
  info.n_rows = 4;  // broken layout
  // 4 rows against 3 labels.
  EXPECT_TRUE(std::isnan(metric.eval_info(preds, info)));

  MetaInfo none;
  none.n_rows = 3;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: missing; metric `cox-nloglik` needs labels",
                       metric.validate_info(none));
  none.n_rows = 0;
  // With no rows, missing labels are accepted.
  EXPECT_NO_THROW(metric.validate_info(none));
}

// ---- aft-nloglik ---------------------------------------------------------------------------

TEST(AftNLogLik, RowValues) {
  struct Case {
    AftDistribution dist;
    float sigma, lower, upper, margin;
    double expected;  // -ln L, from mpmath where not exact
  };
  // Normal at time 1, margin 0, sigma 1 gives ln sqrt(2 pi); the interval [0, inf) has likelihood
  // 1, so 0; the interval [1000, 1001] at margin -40 is floored at 1e-12, giving -ln(1e-12) ≈
  // 27.631.
  const Case cases[] = {
      {AftDistribution::Normal, 1, 1, 1, 0, 0.9189385332046727},  // ln sqrt(2 pi)
      {AftDistribution::Normal, 1, 0, kInf, 0.3f, 0.0},
      {AftDistribution::Normal, 1, 1000, 1001, -40, 27.631021115928547},  // floored at 1e-12
      {AftDistribution::Normal, 1.2f, 3, 3, 0.5f, 2.3242948342724566},
      {AftDistribution::Normal, 1.5f, 2, 5, 1.0f, 1.4322070783966126},
      {AftDistribution::Logistic, 0.8f, 4, kInf, 1.2f, 0.81634433102195249},
      {AftDistribution::Logistic, 1.2f, 3, 3, 0.5f, 2.7288048977914076},
      {AftDistribution::Extreme, 1, 0, 3, 0.7f, 0.25544423827621219},
      {AftDistribution::Extreme, 1.5f, 2, 5, 1.0f, 1.5150993624776518},
  };
  for (const Case& c : cases) {
    const AftNLogLik metric(c.sigma, c.dist);
    const std::vector<float> lower{c.lower}, upper{c.upper}, pred{c.margin};
    EXPECT_NEAR(metric.eval_info(pred, bounds_info(lower, upper)), c.expected, 1e-6)
        << objective::name(c.dist) << " [" << c.lower << ", " << c.upper << "]";
  }
}

TEST(AftNLogLik, WeightedMeanAndShapes) {
  const AftNLogLik metric(1.0f, AftDistribution::Normal);
  const std::vector<float> lower{1, 0}, upper{1, kInf}, preds{0, 0}, weights{3, 1};
  // row0 is the exact-time Normal row at margin 0; row 1 spans [0, inf) and adds 0, so the
  // unweighted mean is row0 / 2 and weights 3 and 1 give 3 * row0 / 4.
  const double row0 = 0.9189385332046727;
  EXPECT_NEAR(metric.eval_info(preds, bounds_info(lower, upper)), row0 / 2, 1e-9);
  EXPECT_NEAR(metric.eval_info(preds, bounds_info(lower, upper, &weights)), 3 * row0 / 4, 1e-9);
  const std::vector<float> zero{0, 0};
  // Weight sum 0: the weighted total itself, here 0.
  EXPECT_EQ(metric.eval_info(preds, bounds_info(lower, upper, &zero)), 0.0);
  // Labels as exact times, through eval.
  const std::vector<float> labels{1, 1};
  // Labels alone are read as exact times; both rows then equal row0, so the mean is row0.
  EXPECT_NEAR(metric.eval(preds, labels, std::nullopt), row0, 1e-9);
  const std::vector<float> three{0, 0, 0};
  // Three predictions for two rows give NaN; empty input below gives 0.
  EXPECT_TRUE(std::isnan(metric.eval_info(three, bounds_info(lower, upper))));
  EXPECT_EQ(metric.eval(std::vector<float>{}, std::vector<float>{}, std::nullopt), 0.0);
}

TEST(AftNLogLik, DataChecks) {
  const AftNLogLik metric(1.0f, AftDistribution::Normal);
  MetaInfo none;
  none.n_rows = 3;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid label_bounds: missing; metric `aft-nloglik` needs label bounds "
                       "or labels",
                       metric.validate_info(none));
  const std::vector<float> labels{1, 2, 3}, negative{1, -2, 3};
  // Plain labels stand in for bounds, but a negative one is refused, with its row index.
  EXPECT_NO_THROW(metric.validate_info(labels_info(labels)));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid label_bounds: label -2 in row 1 is negative; survival times "
                       "cannot be below 0",
                       metric.validate_info(labels_info(negative)));
  const std::vector<float> lower{0, 4}, upper{kInf, 3};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid label_bounds: lower bound 4 exceeds upper bound 3 in row 1",
                       metric.validate_info(bounds_info(lower, upper)));
}

// ---- interval-regression-accuracy ----------------------------------------------------------

TEST(IntervalRegressionAccuracy, HitsInsideTheInterval) {
  const IntervalRegressionAccuracy metric;
  // Predictions are on the log scale: exp(ln 5) = 5 lies in [4, 6], a hit, and 20 is below 25, a
  // miss.
  const std::vector<float> preds{std::log(5.0f), std::log(20.0f)};
  const std::vector<float> lower{4, 25}, upper{6, kInf};
  const std::vector<float> weights{3, 1}, zero{0, 0};
  EXPECT_EQ(metric.eval_info(preds, bounds_info(lower, upper)), 0.5);
  // Weights 3 and 1 give 3 / 4, and all-zero weights give 0.
  EXPECT_EQ(metric.eval_info(preds, bounds_info(lower, upper, &weights)), 0.75);
  EXPECT_EQ(metric.eval_info(preds, bounds_info(lower, upper, &zero)), 0.0);

  // Without bounds only an exact hit of the label counts.
  const std::vector<float> exact{0.0f, 0.0f}, labels{1.0f, 1.5f};
  // exp(0) = 1 equals label 1, a hit; 1.5 is a miss.
  EXPECT_EQ(metric.eval(exact, labels, std::nullopt), 0.5);

  const std::vector<float> five{1, 2, 3, 4, 5};
  const std::vector<float> four(4, 0.0f);
  // 4 predictions against 5 rows of bounds give NaN.
  EXPECT_TRUE(std::isnan(metric.eval_info(four, bounds_info(five, five))));
  const std::vector<float> nan_pred{std::nanf("")};
  const std::vector<float> wide_lo{0}, wide_up{kInf};
  // A NaN prediction does not fall inside even [0, inf), so the accuracy is 0.
  EXPECT_EQ(metric.eval_info(nan_pred, bounds_info(wide_lo, wide_up)), 0.0);
}

TEST(IntervalRegressionAccuracy, DataChecks) {
  const IntervalRegressionAccuracy metric;
  MetaInfo info;
  // With no rows there is nothing to check.
  EXPECT_NO_THROW(metric.validate_info(info));
  info.n_rows = 3;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid label_bounds: missing; metric `interval-regression-accuracy` "
                       "needs label bounds or labels",
                       metric.validate_info(info));
}

TEST(SurvivalMetrics, BuiltByTheFactory) {
  struct Case {
    EvalMetric choice;
    const char* name;
    bool maximize;
  };
  const Case cases[] = {
      {EvalMetric::plain(MetricTag::CoxNLogLik), "cox-nloglik", false},
      {EvalMetric::aft(1.5, AftDistribution::Extreme), "aft-nloglik", false},
      {EvalMetric::plain(MetricTag::IntervalRegressionAccuracy), "interval-regression-accuracy",
       true},
  };
  const std::vector<float> labels{1, 2};
  for (const Case& c : cases) {
    const std::unique_ptr<Metric> m = c.choice.build(1);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_EQ(m->maximize(), c.maximize) << c.name;
    EXPECT_FALSE(m->supports_label_matrix()) << c.name;
    // Each survival metric predicts one value per row.
    EXPECT_EQ(m->prediction_width(labels_info(labels)), 1u) << c.name;
  }
  const std::vector<float> lower{2}, upper{5}, pred{1};
  // The factory's aft metric gives the same value as an AftNLogLik built directly with the same
  // sigma and distribution.
  EXPECT_EQ(EvalMetric::aft(1.5, AftDistribution::Extreme).build(1)->eval_info(pred, bounds_info(lower, upper)),
            AftNLogLik(1.5f, AftDistribution::Extreme).eval_info(pred, bounds_info(lower, upper)));
}

TEST(SurvivalMetrics, OneAndEightThreadsAgree) {
  const std::size_t n = 40000;
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> preds(n), lower(n), upper(n), weights(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    preds[i] = 3.0f * u(gen) - 1.0f;
    // Every third row has lower bound 0 and every fifth an infinite upper bound, mixing open and
    // closed intervals.
    lower[i] = i % 3 == 0 ? 0.0f : 5.0f * u(gen);
    upper[i] = i % 5 == 0 ? kInf : lower[i] + 2.0f * u(gen);
    weights[i] = u(gen);
    // About 30% of labels are negated, marking censored times for cox; floor can also produce 0.
    labels[i] = (u(gen) < 0.3f ? -1.0f : 1.0f) * std::floor(100.0f * u(gen));
  }
  const MetaInfo info = bounds_info(lower, upper, &weights);
  const AftNLogLik aft(0.9f, AftDistribution::Logistic);
  const IntervalRegressionAccuracy acc;
  const CoxNLogLik cox;
  std::vector<float> hazards(n);
  // cox takes hazards, so the margins are exponentiated first.
  for (std::size_t i = 0; i < n; ++i) hazards[i] = std::exp(preds[i]);
  const auto run = [&](std::size_t threads) {
    // All three metrics are evaluated inside a pool of the requested size.
    return pool_of(threads)->install([&] {
      return std::vector<double>{aft.eval_info(preds, info), acc.eval_info(preds, info),
                                 cox.eval(hazards, labels, std::nullopt)};
    });
  };
  const std::vector<double> one = run(1), eight = run(8);
  for (std::size_t k = 0; k < one.size(); ++k) {
    EXPECT_TRUE(std::isfinite(one[k])) << k;
    // Each result must be finite and bit-identical between 1 and 8 threads.
    EXPECT_EQ(one[k], eight[k]) << k;
  }
}

}  // namespace
}  // namespace tervane::metric
