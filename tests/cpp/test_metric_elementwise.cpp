// Element-wise metrics: values of their formulas, the block paths against the scalar
// routines, and the shape rules (NaN for counts that do not fit, 0 without weight).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "metric/elementwise.h"
#include "metric/eval_metric.h"
#include "metric/quantile.h"
#include "simd/metric_kernels.h"

namespace tervane::metric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
namespace kernels = simd::eval;
using Cells = simd::CellBuffers;
using kernels::Sums;

// Draws n floats uniformly from [lo, hi) with a fixed seed, so each run and each length sees the
// same data; n = 0 gives an empty vector.
std::vector<float> uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Thresholds uniform draws at 0.5 into 0/1 labels for the classification kernels; a draw of
// exactly 0.5 becomes 0.
std::vector<float> binary(std::size_t n, unsigned seed) {
  std::vector<float> v = uniform(n, 0.0f, 1.0f, seed);
  for (float& x : v) x = x > 0.5f ? 1.0f : 0.0f;
  return v;
}

// Pairs a kernel's whole-buffer block routine with its scalar routine over a [start, end) cell
// range, plus the range predictions are drawn from and whether labels are 0/1.
struct KernelCase {
  const char* name;
  std::function<Sums(const Cells&)> whole;
  std::function<Sums(const Cells&, std::uint64_t, std::uint64_t)> scalar;
  float pred_lo, pred_hi;
  bool binary_labels;
};

// Poisson and Tweedie also draw non-positive means, Gamma starts just above zero, and logloss
// draws slightly outside [0, 1]. Logloss and error get 0/1 labels, the rest labels in [0, 30).
// Tweedie's power 1.37 is passed to both routines so they compute the same loss.
std::vector<KernelCase> kernel_cases() {
  using namespace kernels;
  return {
      {"rmse", [](const Cells& c) { return distance_cells(Distance::Squared, c); },
       [](const Cells& c, auto s, auto e) { return distance_sum(Distance::Squared, c, s, e); }, -3,
       3, false},
      {"mae", [](const Cells& c) { return distance_cells(Distance::Absolute, c); },
       [](const Cells& c, auto s, auto e) { return distance_sum(Distance::Absolute, c, s, e); }, -3,
       3, false},
      {"poisson", [](const Cells& c) { return positive_cells(Positive::Poisson, c); },
       [](const Cells& c, auto s, auto e) { return positive_nloglik(Positive::Poisson, c, s, e); },
       -0.5f, 40, false},
      {"gamma", [](const Cells& c) { return positive_cells(Positive::Gamma, c); },
       [](const Cells& c, auto s, auto e) { return positive_nloglik(Positive::Gamma, c, s, e); },
       1e-9f, 1e6f, false},
      {"tweedie", [](const Cells& c) { return tweedie_cells(1.37, c); },
       [](const Cells& c, auto s, auto e) { return tweedie_nloglik(1.37, c, s, e); }, -0.5f, 3e4f,
       false},
      {"logloss", log_loss_cells, log_loss, -0.2f, 1.2f, true},
      {"error", classification_error_cells, classification_error_sum, 0, 1, true},
  };
}

// The four-lane blocks give the scalar routine's sums up to rounding, for every length
// around the block threshold, with and without weights and repeated row weights.
TEST(ElementwiseKernels, BlocksAgreeWithScalarRoutines) {
  for (const KernelCase& k : kernel_cases()) {
    // Lengths 15 to 20 give every tail length left after blocks of four, 0 and 1 cover the empty
    // and single-cell cases, and 63 and 1001 run many blocks before a tail.
    for (std::size_t n : {0, 1, 5, 15, 16, 17, 18, 19, 20, 63, 1001}) {
      // Seeds are offset per vector and per length, so predictions, labels and weights never share
      // a random sequence.
      const auto preds = uniform(n, k.pred_lo, k.pred_hi, 7 + n);
      const auto labels = k.binary_labels ? binary(n, 11 + n) : uniform(n, 0.0f, 30.0f, 11 + n);
      // One row weight per three cells, rounded up: n = 17 gives (17 + 2) / 3 = 6 weights. The
      // fits check below decides whether that count suits n and skips the variant if not.
      const auto row_weights = uniform((n + 2) / 3, 0.0f, 2.0f, 13 + n);
      const auto weights = uniform(n, 0.0f, 2.0f, 17 + n);
      // The three weighting modes: none, one weight per cell, and each weight repeated over three
      // cells.
      const CellWeights variants[] = {{std::nullopt, 1},
                                      {std::span<const float>(weights), 1},
                                      {std::span<const float>(row_weights), 3}};
      for (const CellWeights& w : variants) {
        if (!w.fits(n)) continue;
        const Cells cells{preds, labels, w, {}};
        const Sums block = k.whole(cells);
        const Sums scalar = k.scalar(cells, 0, n);
        SCOPED_TRACE(testing::Message() << k.name << " n " << n << " repeat " << w.repeat
                                        << (w.weights ? " weighted" : ""));
        // Below the block threshold the sums must be bit-identical; at or above it a relative
        // 1e-13 is allowed, and 1e-300 keeps the bound positive when the scalar sum is exactly 0.
        if (n < simd::kMinBlockCells) {
          EXPECT_EQ(block.terms, scalar.terms);
        } else {
          EXPECT_NEAR(block.terms, scalar.terms, 1e-13 * std::fabs(scalar.terms) + 1e-300);
        }
        // Only a relative bound is used here, so when the scalar weight sum is 0 the block sum
        // must be exactly 0 too.
        EXPECT_NEAR(block.weights, scalar.weights, 1e-13 * scalar.weights);
      }
    }
  }
}

// Multiclass log loss with three probabilities per row, for small and large row counts, both
// unweighted and with one weight per row, against the row-by-row routine.
TEST(ElementwiseKernels, MulticlassLogLossBlocksAgree) {
  for (std::size_t rows : {2, 15, 16, 23, 400}) {
    const std::uint64_t k = 3;
    auto probs = uniform(rows * k, 0.0f, 1.0f, 3);
    probs[1] = 0.0f;  // a zero probability is clamped to 1e-15
    // floor of draws in [0, 2.99) gives class indices 0, 1 or 2. Row 0 is forced to class 1, so
    // the zeroed probs[1] is its true-class probability and the clamp is exercised.
    std::vector<float> labels = uniform(rows, 0.0f, 2.99f, 5);
    for (float& y : labels) y = std::floor(y);
    labels[0] = 1.0f;
    const auto weights = uniform(rows, 0.0f, 2.0f, 9);
    for (Weights w : {Weights{}, Weights{std::span<const float>(weights)}}) {
      const Cells cells{probs, labels, {w}, {}};
      const Sums block = kernels::multiclass_log_loss_rows(cells, k);
      const Sums scalar = kernels::multiclass_log_loss(cells, k, 0, rows);
      EXPECT_NEAR(block.terms, scalar.terms, 1e-13 * scalar.terms) << rows;
      EXPECT_NEAR(block.weights, scalar.weights, 1e-13 * scalar.weights) << rows;
    }
  }
  // Three classes, labels [0, 2]: (-ln 0.7 - ln 0.8) / 2.
  const std::vector<float> probs = {0.7f, 0.2f, 0.1f, 0.1f, 0.1f, 0.8f};
  const std::vector<float> labels = {0.0f, 2.0f};
  // Row 0 has true class 0 with 0.7 and row 1 has true class 2 with 0.8; the expected value widens
  // those float values to double, as the kernel reads them.
  const Sums s = kernels::multiclass_log_loss({probs, labels, {}, {}}, 3, 0, 2);
  EXPECT_DOUBLE_EQ(s.terms / s.weights, (-std::log(double{0.7f}) - std::log(double{0.8f})) / 2);
  const std::vector<float> zero = {0.0f, 1.0f};
  const std::vector<float> first = {0.0f};
  // A true-class probability of 0 is clamped to 1e-15, giving -ln(1e-15) ≈ 34.538776.
  EXPECT_NEAR(kernels::multiclass_log_loss({zero, first, {}, {}}, 2, 0, 1).terms, 34.538776, 1e-6);
}

// Builds the metric with 1 as the build argument and evaluates p against y; with w absent the
// Weights stay empty and the metric runs unweighted.
double eval(const EvalMetric& choice, std::vector<float> p, std::vector<float> y,
            std::optional<std::vector<float>> w = std::nullopt) {
  const auto metric = choice.build(1);
  Weights weights;
  if (w) weights = std::span<const float>(*w);
  return metric->eval(p, y, weights);
}

TEST(ElementwiseMetrics, ShapeRules) {
  // Every listed tag is checked; Mphe and TweedieNLogLik need a parameter, so they go through
  // their own constructors.
  for (std::size_t tag : {0, 1, 2, 3, 4, 5, 6, 11, 12, 13}) {
    const auto t = static_cast<MetricTag>(tag);
    const EvalMetric choice = t == MetricTag::Mphe             ? EvalMetric::mphe(1.0)
                              : t == MetricTag::TweedieNLogLik ? EvalMetric::tweedie(1.5)
                                                               : EvalMetric::plain(t);
    SCOPED_TRACE(choice.name());
    // More labels than predictions, one weight for two rows, and no predictions with one label
    // each give NaN; empty input, all-zero weights and a negative weight sum give 0.
    EXPECT_TRUE(std::isnan(eval(choice, {0.5f, 0.5f, 0.5f}, {1, 1, 1, 1})));
    EXPECT_TRUE(std::isnan(eval(choice, {0.5f, 0.5f}, {1, 1}, std::vector<float>{1})));
    EXPECT_TRUE(std::isnan(eval(choice, {}, {1})));
    EXPECT_EQ(eval(choice, {}, {}), 0.0);
    EXPECT_EQ(eval(choice, {0.5f, 0.2f}, {1, 0}, std::vector<float>{0, 0}), 0.0);
    // Negative weight sums give 0 as well.
    EXPECT_EQ(eval(choice, {0.5f}, {1}, std::vector<float>{-1}), 0.0);
  }
}

TEST(ElementwiseMetrics, FormulaValues) {
  // e - 1 is chosen so that log(1 + p) is 1 for the second RMSLE row, and the mean of 0 and 1
  // squared is 0.5.
  const double e1 = std::exp(1.0) - 1.0;
  const double eps = 1.0000000168623835e-16;
  // Traces: rmse sqrt((1 + 9) / 2); weighted (3*1 + 1*9) / 4 = 3; mape (1/2 + 1/4) / 2 = 0.375;
  // poisson 2 - 3 ln 2; gamma ln 2 + 3/2. A NaN Poisson mean and a Tweedie mean of 0 are both read
  // as 1e-8, and the prediction 0.5 and a NaN prediction both count as class 0 for error.
  const struct {
    const char* what;
    double got;
    double want;
  } cases[] = {
      {"rmse", eval(EvalMetric::plain(MetricTag::Rmse), {1, 3}, {0, 0}), std::sqrt(5.0)},
      {"rmse weighted", eval(EvalMetric::plain(MetricTag::Rmse), {1, 3}, {0, 0}, {{3, 1}}),
       std::sqrt(12.0 / 4)},
      {"mae", eval(EvalMetric::plain(MetricTag::Mae), {1, -3}, {0, 0}), 2.0},
      {"rmsle", eval(EvalMetric::plain(MetricTag::Rmsle), {0, float(e1)}, {0, 0}),
       std::sqrt(0.5)},
      {"mape", eval(EvalMetric::plain(MetricTag::Mape), {1, 3}, {2, 4}), 0.375},
      {"mape weights [1, 0]", eval(EvalMetric::plain(MetricTag::Mape), {1, 5}, {2, 3}, {{1, 0}}),
       0.5},
      {"mphe", eval(EvalMetric::mphe(2.0), {0}, {3}), double(4.0f * (std::sqrt(1.0f + 2.25f) - 1.0f))},
      {"logloss p 0 y 0", eval(EvalMetric::plain(MetricTag::LogLoss), {0}, {0}), 0.0},
      {"logloss p 0 y 1", eval(EvalMetric::plain(MetricTag::LogLoss), {0}, {1}), -std::log(eps)},
      {"logloss p 1 y 0", eval(EvalMetric::plain(MetricTag::LogLoss), {1}, {0}), -std::log(eps)},
      {"logloss p 0.25 y 0.5", eval(EvalMetric::plain(MetricTag::LogLoss), {0.25f}, {0.5f}),
       -(0.5 * std::log(0.25) + 0.5 * std::log(0.75))},
      {"error p 0.5 y 1", eval(EvalMetric::plain(MetricTag::Error), {0.5f}, {1}), 1.0},
      {"error p 0.5 y 0", eval(EvalMetric::plain(MetricTag::Error), {0.5f}, {0}), 0.0},
      {"error NaN p", eval(EvalMetric::plain(MetricTag::Error), {kNaNF}, {0}), 0.0},
      {"poisson", eval(EvalMetric::plain(MetricTag::PoissonNLogLik), {2}, {3}), 2 - 3 * std::log(2.0)},
      {"poisson NaN p", eval(EvalMetric::plain(MetricTag::PoissonNLogLik), {kNaNF}, {2}),
       1e-8 - 2 * std::log(1e-8)},
      {"gamma", eval(EvalMetric::plain(MetricTag::GammaNLogLik), {2}, {3}), std::log(2.0) + 1.5},
      {"tweedie p 0", eval(EvalMetric::tweedie(1.5), {0}, {1}),
       std::pow(1e-8, 0.5) / 0.5 - std::pow(1e-8, -0.5) / -0.5},
  };
  // The tolerance is relative to want, so cases expecting 0 must match it exactly.
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.want, 1e-12 * std::fabs(c.want)) << c.what;
  // Pins -ln(eps) to a fixed decimal, so the clamped logloss cases above are anchored to a known
  // number.
  EXPECT_NEAR(-std::log(eps), 36.841361, 1e-6);

  // Labels outside a metric's domain are not refused; the value says so.
  EXPECT_TRUE(std::isinf(eval(EvalMetric::plain(MetricTag::Mape), {1}, {0})));
  // log(1 + p) at p = -2 has no real value, so RMSLE gives NaN.
  EXPECT_TRUE(std::isnan(eval(EvalMetric::plain(MetricTag::Rmsle), {-2}, {0})));
}

TEST(ElementwiseMetrics, NonFiniteBlocksUseTheScalarFormula) {
  // 20 cells: one NaN or infinite prediction in the second block of four.
  std::vector<float> p(20, 0.4f);
  std::vector<float> y(20, 1.0f);
  // Index 5 lies in cells 4 to 7, the second block of four.
  p[5] = kNaNF;
  EXPECT_TRUE(std::isnan(eval(EvalMetric::plain(MetricTag::LogLoss), p, y)));
  // The first 8 cells alone, exactly two blocks, also give NaN.
  EXPECT_TRUE(std::isnan(eval(EvalMetric::plain(MetricTag::LogLoss), std::vector<float>(p.begin(), p.begin() + 8), std::vector<float>(8, 1.0f))));
  // Poisson reads a NaN prediction as 1e-8 on both paths.
  const double poisson = eval(EvalMetric::plain(MetricTag::PoissonNLogLik), p, y);
  // 0.4f widened to double is 0.4000000059604645. Each of the 19 rows with label 1 adds p - ln p,
  // and the NaN row adds 1e-8 - ln(1e-8); the sum is averaged over 20.
  const double expected = (19 * (0.4000000059604645 - std::log(0.4000000059604645)) + 1e-8 -
                           std::log(1e-8)) / 20;
  EXPECT_NEAR(poisson, expected, 1e-14 * expected);
  // An infinite mean makes the Tweedie loss infinite, not NaN.
  p[5] = kInfF;
  // With p[5] at +inf, both Tweedie and Gamma reach exactly +inf.
  EXPECT_EQ(eval(EvalMetric::tweedie(1.5), p, y), std::numeric_limits<double>::infinity());
  EXPECT_EQ(eval(EvalMetric::plain(MetricTag::GammaNLogLik), p, y),
            std::numeric_limits<double>::infinity());
}

TEST(ElementwiseMetrics, LabelMatrixUsesRowWeights) {
  // 3 rows x 2 columns, row weights 1, 2, 0.
  const std::vector<float> preds = {1, 2, 3, 4, 5, 6};
  const std::vector<float> labels = {0, 0, 0, 0, 0, 0};
  const std::vector<float> weights = {1, 2, 0};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_targets = 2;
  info.weights = std::span<const float>(weights);
  info.n_rows = 3;
  const auto mae = EvalMetric::plain(MetricTag::Mae).build(1);
  // Row weights apply to both label columns: 1*(1 + 2) + 2*(3 + 4) + 0*(5 + 6) = 17, divided by
  // the weight sum 3 times 2 columns.
  EXPECT_DOUBLE_EQ(mae->eval_info(preds, info), (1 + 2 + 2 * (3 + 4)) / 6.0);
  // 6 labels no longer split into 4 rows of 2 targets.
  info.n_rows = 4;  // layout broken
  EXPECT_TRUE(std::isnan(mae->eval_info(preds, info)));
  info.n_rows = 3;
  info.labels = std::nullopt;  // no labels: any prediction gives NaN, none gives 0
  info.n_targets = 1;
  info.weights = std::nullopt;
  info.n_rows = 0;
  EXPECT_TRUE(std::isnan(mae->eval_info(preds, info)));
  EXPECT_EQ(mae->eval_info(std::span<const float>(), info), 0.0);
}

TEST(LevelMetrics, QuantileAndExpectile) {
  // Alphas [0.1, 0.9], 2 rows of 1 column: predictions row 0 (0.1, 0.9), row 1 (0.1, 0.9).
  const auto quantile = EvalMetric::quantile({0.1, 0.9}).build(1);
  const std::vector<float> y = {1, 2};
  const std::vector<float> p = {0, 2, 3, 3};
  // Pinball terms per cell with residual y - p: 0.1*1, then (0.9 - 1)*(-1) = 0.1, then 0.9 and
  // 0.1, summing to 1.2 over 4 cells.
  const double terms = 0.1f * 1.0f + (0.9f - 1.0f) * -1.0f + (0.1f - 1.0f) * -1.0f +
                       (0.9f - 1.0f) * -1.0f;
  EXPECT_NEAR(quantile->eval(p, y, std::nullopt), terms / 4, 1e-7);
  const std::vector<float> w = {3, 1};
  // Each row weight applies to both levels of its row; the divisor 8 is the weight sum 4 times 2
  // levels.
  const double weighted = 3 * (0.1f * 1.0f) + 3 * (0.1f) + 1 * 0.9f + 1 * 0.1f;
  EXPECT_NEAR(quantile->eval(p, y, std::span<const float>(w)), weighted / 8, 1e-7);
  // Three predictions for 2 rows by 2 levels, no cells at all, and one weight for two rows each
  // give NaN; unlike the element-wise metrics, empty input is NaN here.
  EXPECT_TRUE(std::isnan(quantile->eval(std::span<const float>(p).first(3), y, std::nullopt)));
  EXPECT_TRUE(std::isnan(quantile->eval({}, std::span<const float>(), std::nullopt)));
  EXPECT_TRUE(std::isnan(quantile->eval(p, y, std::span<const float>(w).first(1))));

  const auto expectile = EvalMetric::expectile({0.9}).build(1);
  const float zero[] = {0.0f};
  const float one[] = {1.0f};
  const float nan[] = {kNaNF};
  // Expectile 0.9: a prediction above the label weighs 1 - 0.9 on the squared residual 1, one
  // below weighs 0.9.
  EXPECT_NEAR(expectile->eval(one, zero, std::nullopt), 0.1, 1e-7);
  EXPECT_NEAR(expectile->eval(zero, one, std::nullopt), 0.9, 1e-7);
  EXPECT_TRUE(std::isnan(expectile->eval(nan, one, std::nullopt)));

  // Two label columns: the column count comes from the label count and n_rows.
  const std::vector<float> labels = {0, 0, 0, 0};
  const std::vector<float> preds = {1, 1, 2, 2, 1, 1, 2, 2};  // per row: level 0 cols, level 1 cols
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_targets = 1;  // not read
  info.n_rows = 2;
  const auto two = EvalMetric::expectile({0.5, 0.25}).build(1);
  // 4 labels over 2 rows give 2 columns, so the 8 predictions are 2 rows by 2 levels by 2 columns.
  // Level 0.5 predicts 1 (4 cells of 0.5 * 1) and level 0.25 predicts 2 (4 cells of 0.75 * 4),
  // giving 14 / 8.
  EXPECT_NEAR(two->eval_info(preds, info), (4 * 0.5 + 4 * 4 * 0.75) / 8, 1e-7);
  info.n_rows = 3;
  // 4 labels do not split into 3 rows.
  EXPECT_TRUE(std::isnan(two->eval_info(preds, info)));
}

}  // namespace
}  // namespace tervane::metric
