// nll and crps of the distributional objectives: per-row scores against scipy, the
// weighted reduction (weight-0 rows never evaluated), shapes, and thread independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/dist_metrics.h"
#include "metric/eval_metric.h"
#include "parallel/thread_pool.h"

#include "pool_testing.h"

namespace tervane::metric {
namespace {

using objective::DistFamily;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using ::tervane::testing::pool_of;

// One row's case: the parameter count per family is 1 for poisson and 2 for the others, and the
// expected value is a reference figure.
struct Score {
  const char* what;
  DistFamily family;
  std::vector<float> params;  // one row's distribution parameters
  float label;
  double expected;            // scipy
};

// Parameters are taken on their natural scale, so the cases apply exp themselves wherever a
// positive value is needed.
TEST(DistMetrics, NllRowScores) {
  const float e = std::exp(1.0f);
  const Score cases[] = {
      {"normal", DistFamily::Normal, {0.3f, std::exp(-0.2f)}, 1.1f, 1.1963224364498795},
      {"log-normal", DistFamily::LogNormal, {0.2f, std::exp(0.1f)}, 2.5f, 2.1452633464418285},
      {"gamma", DistFamily::Gamma, {std::exp(0.7f), std::exp(0.4f)}, 1.3f, 1.1605246316869735},
      {"poisson", DistFamily::Poisson, {std::exp(1.2f)}, 4.0f, 1.6981707530844932},
      {"negative binomial", DistFamily::NegativeBinomial, {std::exp(1.5f), std::exp(0.3f)}, 7.0f,
       2.98976267970005},
  };
  for (const Score& c : cases) {
    const DistNll metric(c.family);
    const std::vector<float> labels{c.label};
    EXPECT_NEAR(metric.eval(c.params, labels, std::nullopt), c.expected, 2e-6) << c.what;
  }
  // Outside the support the log density is -inf.
  const std::vector<float> lognormal{0.0f, e}, zero{0.0f};
  // A log-normal score at label 0 is positive infinity, not NaN.
  EXPECT_EQ(DistNll(DistFamily::LogNormal).eval(lognormal, zero, std::nullopt), INFINITY);
}

TEST(DistMetrics, CrpsRowScores) {
  const Score cases[] = {
      {"normal", DistFamily::Normal, {1.0f, 2.0f}, 0.5f, 0.5169996257988083},
      {"standard normal at its mean", DistFamily::Normal, {0.0f, 1.0f}, 0.0f, 0.23369497725510913},
      {"gamma", DistFamily::Gamma, {2.0f, 3.0f}, 1.5f, 0.28471462851493545},
      {"poisson", DistFamily::Poisson, {3.5f}, 2.0f, 0.7960767898068237},
      {"negative binomial", DistFamily::NegativeBinomial, {4.0f, 2.5f}, 6.0f, 1.5170204976181054},
  };
  for (const Score& c : cases) {
    const DistCrps metric(c.family);
    const std::vector<float> labels{c.label};
    EXPECT_NEAR(metric.eval(c.params, labels, std::nullopt), c.expected, 1e-7) << c.what;
  }
}

// Row 1's NaN mean and negative scale would spoil the sum if it were scored; its weight 0 skips
// it. Weighted mean: (1 x 0.91894 + 3 x 1.41894) / 4 is about 1.29394.
TEST(DistMetrics, WeightedMeanAndShapes) {
  const DistNll nll(DistFamily::Normal);
  const DistCrps crps(DistFamily::Normal);
  // Row 1 has invalid parameters but weight 0: it is never evaluated.
  const std::vector<float> preds{0, 1, kNaN, -1, 0, 1};
  const std::vector<float> labels{0, 5, 1};
  const std::vector<float> weights{1, 0, 3};
  const double row0 = 0.9189385332046727;        // -log phi(0)
  const double row2 = 0.9189385332046727 + 0.5;  // -log phi(1)
  EXPECT_NEAR(nll.eval(preds, labels, weights), (row0 + 3 * row2) / 4, 1e-12);
  const std::vector<float> zero{0, 0, 0};
  // All-zero weights give 0, not 0/0.
  EXPECT_EQ(crps.eval(preds, labels, zero), 0.0);
  // Unweighted, row 1 is scored, and its NaN carries through to the result.
  EXPECT_TRUE(std::isnan(nll.eval(preds, labels, std::nullopt)));  // row 1 evaluated

  const std::vector<float> five(5, 1.0f);
  // Five values cannot be split into two parameters for each of three rows.
  EXPECT_TRUE(std::isnan(nll.eval(five, labels, std::nullopt)));  // 3 labels, 5 predictions
  const std::vector<float> two_weights{1, 1};
  EXPECT_TRUE(std::isnan(crps.eval(preds, labels, two_weights)));
  // No rows gives 0.
  EXPECT_EQ(nll.eval(std::vector<float>{}, std::vector<float>{}, std::nullopt), 0.0);

  // eval_info: the layout first, then the labels and row weights.
  MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  info.n_rows = 3;
  EXPECT_EQ(nll.eval_info(preds, info), nll.eval(preds, labels, weights));
  // n_rows 2 disagrees with three labels, so the layout check gives NaN before any row is scored.
  info.n_rows = 2;
  EXPECT_TRUE(std::isnan(nll.eval_info(preds, info)));
}

// The factory's output count is the family's parameter count: gamma takes two, poisson one. These
// metrics refuse label matrices and report that width even for an empty MetaInfo.
TEST(DistMetrics, BuiltByTheFactory) {
  struct Case {
    EvalMetric choice;
    const char* name;
    std::uint64_t width;
  };
  const Case cases[] = {
      {EvalMetric::nll(DistFamily::Gamma), "nll", 2},
      {EvalMetric::crps(DistFamily::Poisson), "crps", 1},
      {EvalMetric::nll(DistFamily::Poisson), "nll", 1},
  };
  MetaInfo info;
  for (const Case& c : cases) {
    const std::unique_ptr<Metric> m = c.choice.build(c.width);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_FALSE(m->maximize());
    EXPECT_FALSE(m->supports_label_matrix());
    EXPECT_EQ(m->prediction_width(info), c.width);
  }
  // With rows but no labels, validate_info throws InvalidData naming the metric.
  info.n_rows = 2;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: missing; metric `crps` needs labels",
                       EvalMetric::crps(DistFamily::Normal).build(2)->validate_info(info));
}

// 20000 negative binomial rows with integer labels from 0 to 29, every fifth weight 0; one and
// eight threads must give bitwise equal sums, so the reduction order must not depend on the thread
// count.
TEST(DistMetrics, OneAndEightThreadsAgree) {
  const std::size_t n = 20000;
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> preds(2 * n), labels(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    preds[2 * i] = 1.0f + 20.0f * u(gen);
    preds[2 * i + 1] = 0.5f + 5.0f * u(gen);
    labels[i] = std::floor(30.0f * u(gen));
    weights[i] = i % 5 == 0 ? 0.0f : u(gen);
  }
  for (bool use_crps : {false, true}) {
    const std::unique_ptr<Metric> m =
        use_crps ? std::unique_ptr<Metric>(new DistCrps(DistFamily::NegativeBinomial))
                 : std::unique_ptr<Metric>(new DistNll(DistFamily::NegativeBinomial));
    const auto run = [&](std::size_t threads) {
      return pool_of(threads)->install([&] { return m->eval(preds, labels, weights); });
    };
    const double one = run(1);
    // Checks that the shared value is a real score, so the equality below is not comparing two
    // infinities.
    EXPECT_TRUE(std::isfinite(one));
    EXPECT_EQ(one, run(8)) << m->name();
  }
}

}  // namespace
}  // namespace tervane::metric
