// Cox and AFT survival losses: the time order, worked risk sets (ties included), AFT
// cells against mpmath derivatives of the negative log-likelihood, the tail limits and
// clamps, the data checks, and identical cells on one and eight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "objective/loss.h"
#include "objective/objective.h"
#include "objective/survival/aft.h"
#include "objective/survival/cox.h"
#include "parallel/thread_pool.h"

#include "bits_testing.h"
#include "pool_testing.h"

namespace tervane::objective {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using ::tervane::testing::pool_of;

using ::tervane::testing::same_bits;

// Parses the name with the given parts into an Objective and builds its loss with empty extra
// arguments; a name that does not parse is reported by EXPECT_TRUE, tagged with the name.
std::shared_ptr<const Loss> loss_of(std::string_view name, ObjectiveParts parts = {}) {
  const std::optional<Objective> o = Objective::from_parts(name, parts);
  EXPECT_TRUE(o.has_value()) << name;
  return build_loss(*o, {});
}

// Only the distribution and its scale are set, so the other parts keep their defaults. Across
// these tests the scale is the sigma that divides the log-time distance.
ObjectiveParts aft_parts(AftDistribution dist, double scale) {
  ObjectiveParts p;
  p.aft_loss_distribution = dist;
  p.aft_loss_distribution_scale = scale;
  return p;
}

// Each cell starts as (-7, -7), so a cell the loss never writes shows up as -7 rather than passing
// for an expected zero. An empty weight vector leaves Weights default-constructed, meaning no
// per-row weights are passed.
std::vector<GradPair> cells(const Loss& loss, const std::vector<float>& preds,
                            const std::vector<float>& labels,
                            const std::vector<float>& weights = {}) {
  std::vector<GradPair> out(preds.size(), GradPair{-7.0f, -7.0f});
  Weights w;
  if (!weights.empty()) w = std::span<const float>(weights);
  loss.gradient(preds, labels, w, out);
  return out;
}

// n_rows comes from the lower bounds, so callers pass upper bounds of the same length; a null
// weights pointer leaves the info unweighted.
data::MetaInfo bounds_info(const std::vector<float>& lower, const std::vector<float>& upper,
                           const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.n_rows = lower.size();
  info.label_bounds = data::LabelBoundsView{lower, upper};
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// ---- time order ----------------------------------------------------------------------------

TEST(AbsLabelOrder, SortsByMagnitudeKeepingRowOrderOnTies) {
  struct Case {
    std::vector<float> labels;
    std::vector<std::uint64_t> order;
  };
  // Rows sort by |label| and ties keep row order. For {2, -3, 1} the magnitudes are 2, 3, 1,
  // giving rows 2, 0, 1. In the third case -0 ties +0, so rows 0 and 3 come first, then -1 (row
  // 4), inf (row 2) and NaN (row 1) last.
  const Case cases[] = {
      {{2.0f, -3.0f, 1.0f}, {2, 0, 1}},
      {{5.0f, -5.0f, 5.0f}, {0, 1, 2}},
      {{-0.0f, kNaN, kInf, 0.0f, -1.0f}, {0, 3, 4, 2, 1}},  // -0 ties +0, NaN after inf
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(abs_label_order(c.labels), c.order);
}

TEST(AbsLabelOrder, ParallelSortGivesTheSerialOrder) {
  std::mt19937 gen(7);
  // Values are half-steps in [-150, 150], so 70001 rows share about 301 magnitudes and nearly
  // every row has ties of both signs.
  std::uniform_int_distribution<int> time(-300, 300);  // many ties of both signs
  std::vector<float> labels(70001);
  for (float& y : labels) y = static_cast<float>(time(gen)) * 0.5f;
  // install runs the lambda inside a pool of the given size, so the sort sees one thread here and
  // eight below.
  const auto serial = pool_of(1)->install([&] { return abs_label_order(labels); });
  const auto parallel = pool_of(8)->install([&] { return abs_label_order(labels); });
  EXPECT_EQ(serial, parallel);
  for (std::size_t k = 1; k < serial.size(); ++k) {
    const float a = std::fabs(labels[serial[k - 1]]);
    const float b = std::fabs(labels[serial[k]]);
    // Checks every neighbouring pair: magnitudes strictly rise, or are equal with the row index
    // rising.
    ASSERT_TRUE(a < b || (a == b && serial[k - 1] < serial[k])) << k;
  }
}

// ---- Cox -----------------------------------------------------------------------------------

TEST(Cox, WorkedRiskSets) {
  struct Case {
    const char* what;
    std::vector<float> margins, labels, weights;
    std::vector<GradPair> expected;
  };
  // A negative label marks a censored row. Trace of the first case: all exponentials are 1 and the
  // event times are 1 (row 2) and 2 (row 0). Their risk sets hold 3 and 2 rows, so row 2 gets 1/3
  // - 1; row 0 gets 1/3 + 1/2 - 1 = 5/6 - 1. Censored row 1 gets 5/6 with no event to subtract.
  // Each hessian is the sum of p minus the sum of p² over the same terms.
  const Case cases[] = {
      {"second row censored",
       {0, 0, 0},
       {2, -3, 1},
       {},
       {{5.0f / 6 - 1, 5.0f / 6 - (1.0f / 9 + 1.0f / 4)},
        {5.0f / 6, 5.0f / 6 - 13.0f / 36},
        {1.0f / 3 - 1, 1.0f / 3 - 1.0f / 9}}},
      // Tied events share one risk set but their sums grow row by row.
      {"tied events", {0, 0}, {5, 5}, {}, {{-0.5f, 0.25f}, {0.0f, 0.5f}}},
      {"hazard ratio two on the first event",
       {std::log(2.0f), 0, 0},
       {1, 2, 3},
       {},
       {{-0.5f, 0.25f}, {-0.25f, 7.0f / 16}, {0.75f, 7.0f / 16}}},
      {"weights scale the cells",
       {0, 0},
       {5, 5},
       {2, 3},
       {{-1.0f, 0.5f}, {0.0f, 1.5f}}},
      {"no events", {0.5f, -1.0f}, {-1, 0}, {}, {{0, 0}, {0, 0}}},
  };
  const auto loss = loss_of("survival:cox");
  for (const Case& c : cases) {
    const std::vector<GradPair> got = cells(*loss, c.margins, c.labels, c.weights);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].grad, c.expected[i].grad, 1e-6) << c.what << " row " << i;
      EXPECT_NEAR(got[i].hess, c.expected[i].hess, 1e-6) << c.what << " row " << i;
    }
  }
}

// The last risk sets hold exponentials some 1e-17 of the total; they must still be their
// own positive sums, so every hessian is finite and non-negative and (distinct times)
// the gradients sum to zero.
TEST(Cox, TinyLateRiskSetsStaySound) {
  // Times rise 1..n while margins fall linearly from 20 toward -20, so each later risk set is a
  // tiny tail of the earlier ones.
  const std::size_t n = 200000;
  std::vector<float> margins(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    labels[i] = static_cast<float>(i + 1);
    margins[i] = 20.0f - 40.0f * static_cast<float>(i) / static_cast<float>(n);
  }
  const auto loss = loss_of("survival:cox");
  const auto one = pool_of(1)->install([&] { return cells(*loss, margins, labels); });
  const auto eight = pool_of(8)->install([&] { return cells(*loss, margins, labels); });
  // Bit-identical cells on one and eight threads, not just close ones.
  EXPECT_TRUE(same_bits(one, eight));
  double sum = 0.0;
  double magnitude = 0.0;
  for (const GradPair& c : one) {
    ASSERT_TRUE(std::isfinite(c.grad) && std::isfinite(c.hess));
    ASSERT_GE(c.hess, 0.0f);
    sum += c.grad;
    magnitude += std::fabs(c.grad);
  }
  // With distinct times, the gradients sum to zero. Each event k contributes Σ e_i / R_k over its
  // own risk set, which is exactly 1, and that cancels the event's -1. The sum is therefore
  // checked relative to the total magnitude, not against an absolute zero.
  EXPECT_LT(std::fabs(sum), 1e-6 * magnitude);
  // The last row is alone in its risk set: its own term there is e / e = 1.
  EXPECT_GT(one.back().grad, 0.0f);
}

TEST(Cox, Slots) {
  const auto loss = loss_of("survival:cox");
  EXPECT_EQ(loss->name(), "survival:cox");
  EXPECT_EQ(loss->n_outputs(), 1u);
  EXPECT_TRUE(loss->requires_labels());
  EXPECT_EQ(loss->default_metric(), metric::EvalMetric::plain(metric::MetricTag::CoxNLogLik));

  // pred_transform exponentiates margins (0 → 1, ln 3 → 3), and probs_to_margins takes the log
  // back.
  std::vector<float> v{0.0f, std::log(3.0f)};
  loss->pred_transform(v);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 3.0f);
  loss->probs_to_margins(v);
  EXPECT_FLOAT_EQ(v[1], std::log(3.0f));

  // base_score must be strictly positive: 1e-30 passes, while 0, -1 and NaN are all rejected with
  // the same message.
  for (double ok : {0.5, 1e-30}) EXPECT_NO_THROW(loss->validate_base_score(ok));
  for (double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                         "invalid parameter `base_score`: is outside the objective's valid "
                         "output domain",
                         loss->validate_base_score(bad));
  }
  // Cox accepts NaN, negative and zero labels without complaint, since the sign only marks
  // censoring.
  const std::vector<float> odd{kNaN, -4.0f, 0.0f};
  data::MetaInfo info;
  info.labels = std::span<const float>(odd);
  info.n_rows = 3;
  EXPECT_NO_THROW(loss->validate_info(info));
}

TEST(Cox, BaseMargin) {
  const auto loss = loss_of("survival:cox");
  const std::vector<float> tied{5.0f, 5.0f};  // grads -0.5, 0; hessians 0.25, 0.5
  data::MetaInfo info;
  info.labels = std::span<const float>(tied);
  info.n_rows = 2;
  const std::vector<float> m = loss->base_margins_info(info);
  ASSERT_EQ(m.size(), 1u);
  // The tied cells sum to grad -0.5 and hessian 0.75, and the result equals -Σg/Σh = 0.5/0.75 =
  // 2/3.
  EXPECT_NEAR(m[0], 2.0 / 3.0, 1e-6);

  // A row count larger than the label span yields a single NaN margin rather than an error.
  info.n_rows = 3;  // two labels for three rows
  const std::vector<float> broken = loss->base_margins_info(info);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(std::isnan(broken[0]));
}

// ---- AFT distributions ---------------------------------------------------------------------

TEST(AftDistributions, NormalCdf) {
  struct Case {
    double z, expected;
  };
  const Case cases[] = {
      {0.0, 0.5}, {-INFINITY, 0.0}, {INFINITY, 1.0}, {9.0, 1.0},
      {1.96, 0.9750021048517795},   // scipy.stats.norm.cdf
      {-3.0, 0.0013498980316301035},
  };
  for (const Case& c : cases) EXPECT_NEAR(aft::Normal::cdf(c.z), c.expected, 1e-15) << c.z;
  // In double, cdf(9) rounds to exactly 1 while cdf(8) stays below it, so the upper limit is hit
  // between them.
  EXPECT_EQ(aft::Normal::cdf(9.0), 1.0);
  EXPECT_LT(aft::Normal::cdf(8.0), 1.0);
  // A NaN z propagates as NaN instead of being mapped to a limit.
  EXPECT_TRUE(std::isnan(aft::Normal::cdf(NAN)));
}

TEST(AftDistributions, OverflowTakesTheLimits) {
  // e^800 overflows: density and its derivatives 0, distribution function 1.
  EXPECT_EQ(aft::Logistic::pdf(800), 0.0);
  EXPECT_EQ(aft::Logistic::grad_pdf(800), 0.0);
  EXPECT_EQ(aft::Logistic::hess_pdf(400), 0.0);  // only w^2 overflows
  EXPECT_EQ(aft::Logistic::cdf(800), 1.0);
  EXPECT_EQ(aft::Extreme::pdf(800), 0.0);
  EXPECT_EQ(aft::Extreme::grad_pdf(800), 0.0);
  EXPECT_EQ(aft::Extreme::hess_pdf(400), 0.0);
  EXPECT_EQ(aft::Extreme::cdf(800), 1.0);
  // scipy.stats.logistic / gumbel_l at z = 0.5.
  EXPECT_NEAR(aft::Logistic::cdf(0.5), 0.6224593312018546, 1e-15);
  EXPECT_NEAR(aft::Extreme::pdf(0.5), 0.31704192107794216, 1e-15);
  EXPECT_NEAR(aft::Extreme::cdf(0.5), 0.807704354452035, 1e-15);
}

// ---- AFT cells -----------------------------------------------------------------------------

struct AftReference {
  AftDistribution dist;
  float lower, upper, margin, sigma;
  double grad, hess;  // d/dm and d2/dm2 of -ln L, from mpmath
};

// Each distribution is tried on the same four intervals: an exact time 3, the interval [2, 5], a
// right-censored [4, inf) and a left-censored [0, 3].
const AftReference kAftReferences[] = {
    {AftDistribution::Normal, 3, 3, 0.5f, 1.2f, -0.41570297824174287, 0.6944444444444445},
    {AftDistribution::Normal, 2, 5, 1.0f, 1.5f, -0.06517622877088484, 0.43079771965518392},
    {AftDistribution::Normal, 4, kInf, 1.2f, 0.8f, -1.1897534832717179, 1.0691940305567654},
    {AftDistribution::Normal, 0, 3, 0.7f, 1.0f, 0.56263296545573464, 0.5408282678579498},
    {AftDistribution::Logistic, 3, 3, 0.5f, 1.2f, -0.20364588052002991, 0.3264863998958331},
    {AftDistribution::Logistic, 2, 5, 1.0f, 1.5f, -0.032822596497208689, 0.21660573008841201},
    {AftDistribution::Logistic, 4, kInf, 1.2f, 0.8f, -0.69744415827812729, 0.38537684393137359},
    {AftDistribution::Logistic, 0, 3, 0.7f, 1.0f, 0.40164579806060059, 0.24032645096086384},
    {AftDistribution::Extreme, 3, 3, 0.5f, 1.2f, -0.53901312365413834, 1.1436220474895598},
    {AftDistribution::Extreme, 2, 5, 1.0f, 1.5f, -0.079453619745964768, 0.48037488982913951},
    {AftDistribution::Extreme, 4, kInf, 1.2f, 0.8f, -1.5777684932819508, 1.9722106166024383},
    {AftDistribution::Extreme, 0, 3, 0.7f, 1.0f, 0.43357114246378342, 0.40032796560026614},
};

TEST(AftLoss, CellsMatchTheLikelihoodDerivatives) {
  for (const AftReference& r : kAftReferences) {
    // The margin and sigma are float32 in the loss; the reference used their decimals.
    const auto loss = loss_of("survival:aft", aft_parts(r.dist, r.sigma));
    const std::vector<float> lower{r.lower, r.lower};
    const std::vector<float> upper{r.upper, r.upper};
    // Row 1 repeats row 0 with weight 2.5, so its cell must be exactly 2.5 times the unit-weight
    // cell.
    const std::vector<float> weights{1.0f, 2.5f};
    const std::vector<float> margins{r.margin, r.margin};
    std::vector<GradPair> out(2);
    loss->gradient_info(margins, bounds_info(lower, upper, &weights), out);
    const std::string what = std::string(name(r.dist)) + " [" + std::to_string(r.lower) + ", " +
                             std::to_string(r.upper) + "]";
    // Tolerance is 2e-6 relative to the reference, with an absolute floor of 2e-6 for values below
    // 1.
    EXPECT_NEAR(out[0].grad, r.grad, 2e-6 * std::max(1.0, std::fabs(r.grad))) << what;
    EXPECT_NEAR(out[0].hess, r.hess, 2e-6 * std::max(1.0, r.hess)) << what;
    EXPECT_FLOAT_EQ(out[1].grad, 2.5f * out[0].grad) << what;
    EXPECT_FLOAT_EQ(out[1].hess, 2.5f * out[0].hess) << what;
  }
}

TEST(AftLoss, TailLimitsAndClamps) {
  struct Case {
    const char* what;
    AftDistribution dist;
    float sigma, lower, upper, margin;
    float grad, hess;
  };
  const float e = std::exp(1.0f);
  // Grad and hessian clamp at ±15, and the hessian floor is 1e-16. The last case shows the clamp:
  // sigma 0.1, ln e = 1, margin 0 gives z = 10, grad -z/sigma = -100 and hessian 1/sigma² = 100,
  // clamped to -15 and 15. The underflow cases show the limits: z = ±40 gives grad ∓15 and hessian
  // 1 = 1/sigma².
  const Case cases[] = {
      {"exact time at the location", AftDistribution::Normal, 1, 1, 1, 0, 0, 1},
      {"left-censored wins over right", AftDistribution::Normal, 1, 0, kInf, 1, 0, 1e-16f},
      {"density underflow above", AftDistribution::Normal, 1, std::exp(41.0f), std::exp(41.0f),
       1, -15, 1},
      {"density underflow below", AftDistribution::Normal, 1, std::exp(-39.0f),
       std::exp(-39.0f), 1, 15, 1},
      {"logistic far above", AftDistribution::Logistic, 2, std::exp(80.0f), std::exp(80.0f),
       -720, -0.5f, 1e-16f},
      {"extreme right-censored beyond the mass", AftDistribution::Extreme, 1, std::exp(41.0f),
       kInf, 1, -15, 15},
      {"clamped to 15", AftDistribution::Normal, 0.1f, e, e, 0, -15, 15},
  };
  for (const Case& c : cases) {
    const auto loss = loss_of("survival:aft", aft_parts(c.dist, c.sigma));
    const std::vector<float> lower{c.lower}, upper{c.upper}, margin{c.margin};
    std::vector<GradPair> out(1);
    loss->gradient_info(margin, bounds_info(lower, upper), out);
    EXPECT_FLOAT_EQ(out[0].grad, c.grad) << c.what;
    EXPECT_FLOAT_EQ(out[0].hess, c.hess) << c.what;
  }
  // A NaN margin passes the limit rule and both clamps.
  const auto loss = loss_of("survival:aft");
  // A NaN margin yields a NaN gradient rather than a clamped one.
  const std::vector<GradPair> nan_cell = cells(*loss, {kNaN}, {2.0f});
  EXPECT_TRUE(std::isnan(nan_cell[0].grad));
}

TEST(AftLoss, LabelsServeAsExactTimes) {
  const auto loss = loss_of("survival:aft");
  const std::vector<float> labels{2.0f, 3.0f}, margins{0.3f, 1.7f};
  // Without bounds the labels act as exact times. The grouped path, bounds equal to the labels,
  // and labels read from MetaInfo must all match the plain cells bit for bit.
  const std::vector<GradPair> plain = cells(*loss, margins, labels);
  std::vector<GradPair> grouped(2), from_bounds(2), from_labels(2);
  data::GroupInfo groups{{0, 2}};
  loss->gradient_grouped(margins, labels, std::nullopt, &groups, grouped);
  loss->gradient_info(margins, bounds_info(labels, labels), from_bounds);
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_rows = 2;
  loss->gradient_info_at(margins, info, from_labels, 7);
  EXPECT_TRUE(same_bits(plain, grouped));
  EXPECT_TRUE(same_bits(plain, from_bounds));
  EXPECT_TRUE(same_bits(plain, from_labels));
}

TEST(AftLoss, OneAndEightThreadsAgree) {
  const std::size_t n = 50001;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> margins(n), lower(n), upper(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    margins[i] = 4.0f * u(gen) - 2.0f;
    const float t = 10.0f * u(gen);
    // Rows cycle through an exact time, a right-censored time, a left-censored [0, t] and a
    // width-one interval, so each censoring branch runs on both thread counts.
    switch (i % 4) {
      case 0: lower[i] = upper[i] = t; break;
      case 1: lower[i] = t; upper[i] = kInf; break;
      case 2: lower[i] = 0.0f; upper[i] = t; break;
      default: lower[i] = t; upper[i] = t + 1.0f; break;
    }
    weights[i] = u(gen);
  }
  for (AftDistribution d : {AftDistribution::Normal, AftDistribution::Logistic,
                            AftDistribution::Extreme}) {
    const auto loss = loss_of("survival:aft", aft_parts(d, 1.3));
    const auto run = [&](std::size_t threads) {
      std::vector<GradPair> out(n);
      pool_of(threads)->install(
          [&] { loss->gradient_info(margins, bounds_info(lower, upper, &weights), out); });
      return out;
    };
    EXPECT_TRUE(same_bits(run(1), run(8))) << name(d);
  }
}

TEST(AftLoss, Slots) {
  const auto loss = loss_of("survival:aft", aft_parts(AftDistribution::Logistic, 1.5));
  EXPECT_EQ(loss->name(), "survival:aft");
  // AFT reads label bounds, not labels, so it does not require labels. The default metric carries
  // the same scale and distribution.
  EXPECT_FALSE(loss->requires_labels());
  EXPECT_EQ(loss->default_metric(), metric::EvalMetric::aft(1.5, AftDistribution::Logistic));
  data::MetaInfo empty;
  EXPECT_EQ(loss->base_margins_info(empty), std::vector<float>{-0.6931472f});

  std::vector<float> v{0.0f, 1.0f};
  // eval_transform leaves margins unchanged, while pred_transform exponentiates them and
  // probs_to_margins logs them back.
  loss->eval_transform(v);  // metrics read margins
  EXPECT_EQ(v, (std::vector<float>{0.0f, 1.0f}));
  loss->pred_transform(v);
  EXPECT_FLOAT_EQ(v[1], std::exp(1.0f));
  loss->probs_to_margins(v);
  EXPECT_FLOAT_EQ(v[1], 1.0f);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `base_score`: is outside the objective's valid output "
                       "domain",
                       loss->validate_base_score(0.0));
}

TEST(AftLoss, DataChecks) {
  const auto loss = loss_of("survival:aft");
  const std::vector<float> labels{1.0f};
  data::MetaInfo no_bounds;
  no_bounds.labels = std::span<const float>(labels);
  no_bounds.n_rows = 1;
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid label_bounds: missing; survival:aft needs `label_lower_bound` "
                       "and `label_upper_bound` (DMatrix::with_label_bounds)",
                       loss->validate_info(no_bounds));

  struct Case {
    float lower, upper;
    const char* error;  // nullptr: accepted
  };
  // Row 0 is always valid, so each error names row 1. {3, -inf} is accepted although 3 > -inf, so
  // an infinite upper bound counts as right-censored before the lower-above-upper check. {-2, -2}
  // fails on its negative upper bound, not on the order.
  const Case cases[] = {
      {2, 2, nullptr},
      {0, 5, nullptr},       // left-censored
      {-1, 5, nullptr},      // a lower bound <= 0 is left-censored
      {3, kInf, nullptr},    // right-censored
      {3, -kInf, nullptr},   // an infinite upper bound of either sign is right-censored
      {0, 0, nullptr},       // an exact time of 0 reaches the limit rule
      {6, 5, "invalid label_bounds: lower bound 6 exceeds upper bound 5 in row 1"},
      {-2, -2, "invalid label_bounds: upper bound -2 in row 1 is negative; survival times "
               "cannot be below 0"},
      {-3, -0.5f, "invalid label_bounds: upper bound -0.5 in row 1 is negative; survival "
                  "times cannot be below 0"},
  };
  // An accepted case must not throw; a rejected one must raise InvalidData with exactly the listed
  // message.
  for (const Case& c : cases) {
    const std::vector<float> lower{1.0f, c.lower}, upper{2.0f, c.upper};
    const data::MetaInfo info = bounds_info(lower, upper);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(loss->validate_info(info)) << c.lower << " " << c.upper;
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, c.error, loss->validate_info(info));
    }
  }
}

}  // namespace
}  // namespace tervane::objective
