// The conditional diffusion model: configuration checks, summaries, the regression set's
// times, fitting and sampling refusals, known laws and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "diffusion/summary.h"
#include "diffusion/training_set.h"
#include "diffusion_testing.h"
#include "pool_testing.h"
#include "text/number_text.h"

namespace tervane::diffusion {
namespace {

using namespace testing;

// Built as a quiet NaN so every validation check that reads it sees a NaN input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case changes a fresh preset and expects the text of the first failing check. The last case
// breaks both method and training, and the method's message wins, so the method is checked first.
TEST(DiffusionConfig, ValidationFailsAtTheFirstCheckWithItsText) {
  struct Case {
    const char* name;
    std::function<void(DiffusionParams&)> change;
    std::string text;
  };
  // 1e200 squared overflows a double. The expected text uses whatever format_f64 prints for that
  // result, so the test does not spell it out.
  const std::string huge_square = text::format_f64(1e200 * 1e200);
  // The sigma_data cases show that the squared value is checked and reported: an overflowing
  // square is refused like an underflowing one, which prints as 0. A signed zero prints as -0.
  const std::vector<Case> cases = {
      {"equal schedule ends", [](DiffusionParams& p) { p.method = score({Sde::Kind::VarianceExploding, 1, 1}, kNoise, false, kUniform); },
       "invalid parameter `sde`: the minimum (1) must be below the maximum (1)"},
      {"zero sigma_min", [](DiffusionParams& p) { p.method = score({Sde::Kind::VarianceExploding, 0, 1}, kNoise, false, kUniform); },
       "invalid parameter `sde`: must be > 0, got 0"},
      {"negative zero sigma_min", [](DiffusionParams& p) { p.method = score({Sde::Kind::VarianceExploding, -0.0, 1}, kNoise, false, kUniform); },
       "invalid parameter `sde`: must be > 0, got -0"},
      {"ratio overflows", [](DiffusionParams& p) { p.method = score({Sde::Kind::VarianceExploding, 1e-200, 1e200}, kNoise, false, kUniform); },
       "invalid parameter `sde`: the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"},
      {"huge beta_max passes", [](DiffusionParams& p) { p.method = score({Sde::Kind::VariancePreserving, 0.1, 1e300}, kNoise, false, kUniform); },
       "no error"},
      {"sigma_data squared overflows", [](DiffusionParams& p) { p.method = score(kVe, {Parameterization::Kind::Edm, 1e200}, false, kUniform); },
       "invalid parameter `sigma_data`: must be > 0, got " + huge_square},
      {"sigma_data squared underflows", [](DiffusionParams& p) { p.method = score(kVe, {Parameterization::Kind::Edm, 1e-200}, false, kUniform); },
       "invalid parameter `sigma_data`: must be > 0, got 0"},
      {"time mean", [](DiffusionParams& p) { p.method = score(kVe, kNoise, false, {TimeSampling::Kind::LogNoiseNormal, kNaN, 1}); },
       "invalid parameter `time_sampling`: mean must be finite, got NaN"},
      {"time std", [](DiffusionParams& p) { p.method = flow({}, OdeSolver::Euler, {TimeSampling::Kind::LogNoiseNormal, 0, 0}); },
       "invalid parameter `time_sampling`: must be > 0, got 0"},
      {"path schedule", [](DiffusionParams& p) { p.method = flow({FlowPath::Kind::VariancePreserving, 2, 1}, OdeSolver::Heun, kUniform); },
       "invalid parameter `path`: the minimum (2) must be below the maximum (1)"},
      {"eval fraction 0", [](DiffusionParams& p) { p.early_stopping = EarlyStopping{5, 0.0}; },
       "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 0"},
      {"eval fraction 1", [](DiffusionParams& p) { p.early_stopping = EarlyStopping{5, 1.0}; },
       "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1"},
      {"eval fraction NaN", [](DiffusionParams& p) { p.early_stopping = EarlyStopping{5, kNaN}; },
       "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got NaN"},
      {"eval fraction 0.5", [](DiffusionParams& p) { p.early_stopping = EarlyStopping{5, 0.5}; }, "no error"},
      {"one fold", [](DiffusionParams& p) { p.residualizer = ResidualizerParams{1, preset_training(), 5}; },
       "invalid parameter `residualizer.folds`: must be at least 2, got 1"},
      {"residualizer objective", [](DiffusionParams& p) {
         p.residualizer = ResidualizerParams{2, config::testing::params(R"({"objective": "reg:absoluteerror"})"), 5};
       },
       "invalid parameter `residualizer.training`: the diffusion targets are regressed with squared error: objective "
       "must be `reg:squarederror` with `scale_pos_weight = 1`, got `reg:absoluteerror`"},
      {"weighted squared error", [](DiffusionParams& p) { p.training = config::testing::params(R"({"scale_pos_weight": 2})"); },
       "invalid parameter `training`: the diffusion targets are regressed with squared error: objective must be "
       "`reg:squarederror` with `scale_pos_weight = 1`, got `reg:squarederror` with `scale_pos_weight = 2`"},
      {"refresh", [](DiffusionParams& p) { p.training = config::testing::params(R"({"process_type": "update"})"); },
       "invalid parameter `training`: the diffusion GBDTs are trained from scratch: process_type must be `default`, "
       "not `update` (refresh)"},
      {"method before training", [](DiffusionParams& p) {
         p.training = config::testing::params(R"({"process_type": "update"})");
         p.method = flow({FlowPath::Kind::VariancePreserving, 2, 1}, OdeSolver::Heun, kUniform);
       },
       "invalid parameter `path`: the minimum (2) must be below the maximum (1)"},
  };
  for (const Case& c : cases) {
    DiffusionParams p = DiffusionParams::treeffuser();
    c.change(p);
    EXPECT_EQ(error_of([&] { p.validate(); }), c.text) << c.name;
  }
  // Default-constructed parameters must pass validation as they are.
  EXPECT_EQ(error_of([] { DiffusionParams{}.validate(); }), "no error");
}

TEST(DiffusionConfig, InterpolateInvertsTheTableAndExtrapolates) {
  // Knots 0, 1, 2, ... carry values twice their knot, so any linear reading gives twice the query.
  std::vector<double> knots(process::kKnots), values(process::kKnots);
  for (std::size_t i = 0; i < knots.size(); ++i) {
    knots[i] = static_cast<double>(i);
    values[i] = 2.0 * static_cast<double>(i);
  }
  knots[11] = knots[10];  // a flat interval
  // 5.25 lies between knots 5 and 6, and linear interpolation gives 10.5.
  EXPECT_EQ(process::interpolate(knots, values, 5.25), 10.5);
  // Below the first knot the first interval's line continues: -1 maps to -2.
  EXPECT_EQ(process::interpolate(knots, values, -1.0), -2.0);
  // Past the last knot the line continues the same way: 1025 maps to 2050.
  EXPECT_EQ(process::interpolate(knots, values, 1025.0), 2050.0);
  EXPECT_EQ(process::interpolate(knots, values, 10.0), 20.0);  // 9 .. 10
  knots[11] = 11.0;
  knots[10] = 11.0;  // lo >= hi: the upper value
  EXPECT_EQ(process::interpolate(knots, values, 11.0), 20.0);
}

// ---- summaries ------------------------------------------------------------------------------

TEST(DiffusionSummary, MeanQuantilesAndCrps) {
  // Two rows, three samples, one output.
  const std::vector<float> draws = {3, 1, 2, 5, 5, 5};
  // 6 draws at 3 samples × 1 output make 2 rows. The draws are laid out row, then sample, then
  // output.
  const std::uint64_t rows = sample::check_layout(draws, 3, 1);
  ASSERT_EQ(rows, 2u);
  const sample::SamplesView v{draws, rows, 3, 1};
  // Row 0 averages 3, 1, 2 to 2; row 1 averages 5, 5, 5 to 5.
  EXPECT_EQ(v.mean(), (std::vector<double>{2, 5}));
  // The quantiles come row by row, levels in the order given. Row 0 sorted is 1, 2, 3. Level 0.25
  // falls at position 0.25 × 2 = 0.5, halfway between 1 and 2, giving 1.5.
  EXPECT_EQ(v.quantiles(std::vector<double>{0, 0.5, 1, 0.25}), (std::vector<double>{1, 2, 3, 1.5, 5, 5, 5, 5}));
  // Row 0 with label 2: the mean |x - y| is 2/3 and half the mean pairwise |x - x'| is 4/9,
  // leaving 2/9. Row 1's constant draws of 5 against 4 give 1.
  const std::vector<double> crps = v.crps(std::vector<float>{2, 4});
  EXPECT_NEAR(crps[0], 2.0 / 9.0, 1e-15);
  EXPECT_EQ(crps[1], 1.0);
  EXPECT_TRUE(v.quantiles({}).empty());

  // Even counts interpolate between the middle draws; one sample is the draw itself.
  const std::vector<float> four = {4, -1, 2, 0};
  // Sorted -1, 0, 2, 4: the median's position 1.5 lies between 0 and 2, giving 1.
  EXPECT_EQ((sample::SamplesView{four, 1, 4, 1}.quantiles(std::vector<double>{0.5})), std::vector<double>{1});
  const sample::SamplesView single{four, 2, 1, 2};
  // Two rows, one sample and two outputs: every quantile is the draw itself, and the CRPS is the
  // plain distance |x - 1|.
  EXPECT_EQ(single.quantiles(std::vector<double>{0.3}), (std::vector<double>{4, -1, 2, 0}));
  EXPECT_EQ(single.crps(std::vector<float>{1, 1, 1, 1}), (std::vector<double>{3, 2, 1, 1}));
}

TEST(DiffusionSummary, Refusals) {
  const std::vector<float> draws = {1, 2, 3, 4, 5, 6};
  const sample::SamplesView v{draws, 2, 3, 1};
  const std::vector<float> nan_draw = {1, std::numeric_limits<float>::quiet_NaN()};
  // 2^33 samples × 2^33 outputs is 2^66, past a 64-bit size. The last two cases show that the CRPS
  // labels must number rows × outputs and all be finite.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { sample::check_layout(draws, 0, 1); }, "invalid samples: needs at least one sample and one output, got 0 and 1"},
      {[&] { sample::check_layout(draws, 4, 1); }, "invalid samples: 6 draws are not whole rows of 4 samples × 1 outputs"},
      {[&] { sample::check_layout(draws, std::uint64_t{1} << 33, std::uint64_t{1} << 33); },
       "invalid samples: 8589934592 samples × 8589934592 outputs overflows usize"},
      {[&] { sample::check_layout(nan_draw, 1, 1); }, "invalid samples: all draws must be finite"},
      {[&] { v.quantiles(std::vector<double>{0.5, 1.0000001}); },
       "invalid parameter `levels`: quantile levels must be in [0, 1], got 1.0000001"},
      {[&] { v.quantiles(std::vector<double>{kNaN}); }, "invalid parameter `levels`: quantile levels must be in [0, 1], got NaN"},
      {[&] { v.crps(std::vector<float>{1}); }, "dimension mismatch: crps labels (expected 2, got 1)"},
      {[&] { v.crps(std::vector<float>{1, std::numeric_limits<float>::infinity()}); },
       "invalid labels: all labels must be finite"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(error_of(f), text);
}

// ---- regression set ------------------------------------------------------------------------

std::vector<float> set_times(const Method& method, std::uint64_t n, std::uint64_t repeats = 1) {
  const std::vector<float> features(n, 0.5f);
  const std::vector<double> labels(n, 0.0);
  const TrainingSet::View view{method, features, labels, {}, 1, 1};
  std::vector<std::uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  Rng rng(3);
  std::optional<double> cache;
  // rng is Rng(3) for every call, so the same method and row count give the same times.
  const data::DMatrix set = TrainingSet::build(view, rows, repeats, rng, cache);
  const auto& values = std::get<data::DenseStorage>(set.storage()).values;
  const std::uint64_t width = set.n_cols();
  std::vector<float> times;
  for (std::uint64_t r = 0; r < set.n_rows(); ++r) times.push_back(values[r * width + 2]);
  return times;
}

TEST(DiffusionTrainingSet, UniformFlowMatchingPinsSomeTimesToTheNoiseEnd) {
  const Method method = flow({}, OdeSolver::Euler, kUniform);
  // Pairs of row count and how many times equal exactly 1.0 under uniform flow matching: 10 rows
  // give one, 30 and 50 give two, and a single row gives one.
  for (const auto& [n, ones] : std::vector<std::pair<std::uint64_t, long>>{{10, 1}, {30, 2}, {50, 2}, {1, 1}}) {
    const std::vector<float> t = set_times(method, n);
    EXPECT_EQ(std::count(t.begin(), t.end(), 1.0f), ones) << n;
  }
  // The score method with uniform times never lands on 1.0 and stays within [1e-5, 1].
  const std::vector<float> score_times = set_times(score(kVe, kNoise, false, kUniform), 50);
  EXPECT_EQ(std::count(score_times.begin(), score_times.end(), 1.0f), 0);
  EXPECT_TRUE(std::all_of(score_times.begin(), score_times.end(), [](float t) { return t >= 1e-5f && t <= 1.0f; }));
}

TEST(DiffusionTrainingSet, LogNormalTimesFollowTheClampedNormal) {
  for (const Method& method : {score(kVe, kEdm, true, kLogNormal),
                               flow({FlowPath::Kind::VariancePreserving, 0.1, 20}, OdeSolver::Heun, kLogNormal)}) {
    // 20000 times are mapped through the method's log noise scale and sorted into an empirical
    // distribution.
    const std::vector<float> t = set_times(method, 20000);
    std::vector<double> v;
    for (float ti : t) v.push_back(method.log_noise_scale(ti));
    std::sort(v.begin(), v.end());
    // Values at either end of the time range are the clamped mass and do not enter the statistic.
    const double lo = method.log_noise_scale(1e-5);
    const double hi = method.log_noise_scale(1.0);
    double ks = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] <= lo + 1e-6 || v[i] >= hi - 1e-6) continue;  // the clamped mass
      // The normal CDF of the log-normal settings, written with erfc.
      const double cdf = 0.5 * std::erfc(-(v[i] - kLogNormal.mean) / (kLogNormal.std * std::sqrt(2.0)));
      // A Kolmogorov–Smirnov distance: each point is checked against both steps of the empirical
      // CDF, before it and after it.
      ks = std::max({ks, std::fabs(cdf - static_cast<double>(i) / v.size()),
                     std::fabs(cdf - static_cast<double>(i + 1) / v.size())});
    }
    EXPECT_LT(ks, 0.015);
  }
}

TEST(DiffusionTrainingSet, CategoricalFeaturesKeepTheirTypeShiftedPastTheLabels) {
  const Method method = score(kVe, kNoise, true, kUniform);
  const std::vector<float> features = {0, 1, 1, 2};
  const std::vector<double> labels = {0, 1, 0, 1};
  const std::vector<std::uint8_t> types = {0, 1};
  // Two rows, two features (the second categorical) and two outputs.
  const TrainingSet::View view{method, features, labels, types, 2, 2};
  Rng rng(1);
  std::optional<double> cache;
  const std::vector<std::uint64_t> rows = {0};
  // The single source row repeated 3 times gives 3 rows.
  const data::DMatrix set = TrainingSet::build(view, rows, 3, rng, cache);
  EXPECT_EQ(set.n_rows(), 3u);
  // The categorical flag moves from feature index 1 to column 3, past the two label columns.
  EXPECT_EQ(set.feature_types(), (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(set.n_targets(), 2u);
}

// ---- fitting and sampling refusals ----------------------------------------------------------

TEST(DiffusionFit, Refusals) {
  const Law law{{0, 1}, {1, 1}};
  const data::DMatrix d = law_data(law, 100, 1);
  const DiffusionParams p = quick(score(kVe, kNoise, false, kUniform));
  DiffusionParams residualized = p;
  residualized.residualizer = quick_residualizer();
  DiffusionParams hold_all = p;
  // An eval fraction of 0.6 on two rows holds out both, which the last case expects to be refused.
  hold_all.early_stopping = EarlyStopping{2, 0.6};
  const std::vector<float> w(100, 1.0f);
  const std::vector<float> two = {0, 1, 0, 1};
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { DiffusionModel::fit(p, data::DMatrix(d).with_weights(w)); },
       "invalid weights: diffusion models do not support instance weights"},
      {[&] { DiffusionModel::fit(p, data::DMatrix(d).with_base_margin(w)); },
       "invalid base_margin: diffusion models do not support base margins"},
      {[&] { DiffusionModel::fit(p, data::DMatrix::from_dense_vec(std::vector<float>(4, 1.0f), 2, 2)); },
       "invalid labels: fitting a diffusion model needs labels"},
      {[&] { DiffusionModel::fit(p, d.select_rows(std::vector<std::uint64_t>{0})); },
       "invalid data: fitting a diffusion model needs at least 2 rows"},
      {[&] { DiffusionModel::fit(p, data::DMatrix(2, 0, data::DenseStorage{}).with_label_matrix(two, 2)); },
       "invalid data: fitting a diffusion model needs at least one feature column"},
      {[&] { DiffusionModel::fit(residualized, law_data(law, 79, 1)); },
       "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to `None`"},
      {[&] { DiffusionModel::fit(hold_all, d.select_rows(std::vector<std::uint64_t>{0, 1})); },
       "invalid data: `early_stopping.eval_fraction` holds out 2 of 2 rows, leaving none to train on"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(error_of(f), text);

  // 80 rows are enough; constant labels standardise to scale 1.
  const DiffusionModel fitted = DiffusionModel::fit(residualized, law_data(Law{{0, 0}, {0, 0}}, 80, 1));
  EXPECT_EQ(fitted.target_scale, std::vector<double>{1.0});
  EXPECT_EQ(fitted.target_mean, std::vector<double>{0.0});
  EXPECT_EQ(fitted.residualizer->models.size(), 2u);
  EXPECT_EQ(fitted.residualizer->scale, std::vector<double>{1.0});
}

TEST(DiffusionSample, RefusalsInOrder) {
  const DiffusionModel m = DiffusionModel::fit(quick(score(kVe, kNoise, false, kUniform)), law_data({{0, 1}, {1, 1}}, 50, 1));
  const data::DMatrix q = law_queries(2);
  // One row of 3 features, against a model fitted on 2.
  const data::DMatrix wide = data::DMatrix::from_dense_vec(std::vector<float>(3, 0.0f), 1, 3);
  // Zero samples with the wrong width reports n_samples, so the sample count is checked before the
  // feature count.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { m.sample(wide, 0, 1, std::nullopt); }, "invalid parameter `n_samples`: must be at least 1"},
      {[&] { m.sample(q, 1, 1, 0); }, "invalid parameter `n_steps`: must be at least 1, got 0"},
      {[&] { m.sample(wide, 1, 1, std::nullopt); }, "dimension mismatch: sampling feature count (expected 2, got 3)"},
      {[&] { m.sample(data::DMatrix(q).with_base_margin(std::vector<float>{0, 0}), 1, 1, std::nullopt); },
       "invalid base_margin: diffusion models do not support base margins"},
      {[&] { m.sample(q, std::uint64_t{1} << 63, 1, std::nullopt); },
       "invalid parameter `n_samples`: rows × samples × outputs overflows usize"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(error_of(f), text);
  // Zero query rows give no draws but keep the requested sample count.
  const Samples none = m.sample(data::DMatrix(0, 2, data::DenseStorage{}), 7, 1, std::nullopt);
  EXPECT_EQ(none.values.size(), 0u);
  EXPECT_EQ(none.n_samples, 7u);
}

// ---- known laws -------------------------------------------------------------------------------

struct LawCase {
  // Names each fitted setup in the failure messages.
  const char* name;
  Method method;
  // When true, the fit also cross-fits a residualizer.
  bool residualized = false;
};

// Gaussian law: mean, spread and the 10% / 90% quantiles of the draws at each x. Mixture:
// the share of each mode, the modes' medians and few draws between them.
void expect_law(const DiffusionModel& m, const Law& law, const char* name, double tol) {
  const std::uint64_t n = 2000;
  // 2000 draws per query row with seed 11, and one query per x value of the law.
  const Samples s = m.sample(law_queries(law.mean.size()), n, 11, std::nullopt);
  const sample::SamplesView v{s.values, s.rows, n, 1};
  const std::vector<double> means = v.mean();
  const std::vector<double> q = v.quantiles(std::vector<double>{0.1, 0.9});
  for (std::size_t k = 0; k < law.mean.size(); ++k) {
    // With one output, query k's draws are the n values starting at k × n.
    const std::span<const float> draws(s.values.data() + k * n, n);
    if (!law.bimodal) {
      double ss = 0.0;
      for (float y : draws) ss += (y - means[k]) * (y - means[k]);
      // The 90% quantile of the standard normal, so mean ± z90 × spread are the law's 10% and 90%
      // quantiles.
      const double z90 = 1.2815515655446004;
      EXPECT_NEAR(means[k], law.mean[k], tol) << name << " x=" << k;
      EXPECT_NEAR(std::sqrt(ss / n), law.spread[k], tol) << name << " x=" << k;
      // Two levels per row: q[2k] is the 10% quantile and q[2k + 1] the 90% one.
      EXPECT_NEAR(q[2 * k], law.mean[k] - z90 * law.spread[k], 1.5 * tol) << name << " x=" << k;
      EXPECT_NEAR(q[2 * k + 1], law.mean[k] + z90 * law.spread[k], 1.5 * tol) << name << " x=" << k;
      continue;
    }
    std::vector<double> neg, pos;
    for (float y : draws) (y < 0 ? neg : pos).push_back(y);
    // Draws closer to zero than 0.4 × the mode location lie between the two modes.
    const double inner = std::count_if(draws.begin(), draws.end(), [&](float y) { return std::fabs(y) < 0.4 * law.mean[k]; });
    EXPECT_NEAR(static_cast<double>(pos.size()) / n, 0.5, 0.2) << name << " x=" << k;
    EXPECT_LT(inner / n, 0.08) << name << " x=" << k;
    // A mode with no draws would leave an empty list, so its median is not taken.
    if (neg.empty() || pos.empty()) continue;
    sample::sort_total(neg);
    sample::sort_total(pos);
    EXPECT_NEAR(sample::sorted_quantile(neg, 0.5), -law.mean[k], 1.5 * tol) << name << " x=" << k;
    EXPECT_NEAR(sample::sorted_quantile(pos, 0.5), law.mean[k], 1.5 * tol) << name << " x=" << k;
  }
}

TEST(DiffusionLaw, DrawsFollowAKnownConditionalLaw) {
  const Law gaussian{{-2.0, 0.0, 3.0}, {0.5, 1.0, 0.3}};
  const Law mixture{{2.0, 3.0, 2.5}, {0.3, 0.4, 0.3}, true};
  const Sde vp{Sde::Kind::VariancePreserving, 0.1, 20.0};
  const FlowPath vp_path{FlowPath::Kind::VariancePreserving, 0.1, 20.0};
  const std::vector<LawCase> cases = {
      {"ve noise uniform", score(kVe, kNoise, false, kUniform)},
      {"ve noise uniform level", score(kVe, kNoise, true, kUniform)},
      {"ve edm log-normal level", score(kVe, kEdm, true, kLogNormal)},
      {"vp edm uniform", score(vp, kEdm, false, kUniform)},
      {"flow euler linear", flow({}, OdeSolver::Euler, kUniform)},
      {"flow heun vp log-normal", flow(vp_path, OdeSolver::Heun, kLogNormal)},
      {"ve edm residualized", score(kVe, kEdm, true, kLogNormal), true},
  };
  for (const LawCase& c : cases) {
    for (const Law* law : {&gaussian, &mixture}) {
      DiffusionParams p = quick(c.method, 10, 200);
      p.training.min_child_weight = 5.0;
      // Flow methods sample with 20 steps, score methods with 50.
      p.n_steps = c.method.flow() ? 20 : 50;
      if (c.residualized) p.residualizer = quick_residualizer(30);
      const DiffusionModel m = DiffusionModel::fit(p, law_data(*law, 1500, 5));
      expect_law(m, *law, c.name, 0.3);
    }
  }
}

// ---- determinism -----------------------------------------------------------------------------

TEST(DiffusionDeterminism, FitsAndDrawsIgnoreThreadsAndChunks) {
  // The fit adds a residualizer and early stopping, so those paths are covered by the thread check
  // as well.
  DiffusionParams p = quick(score(kVe, kEdm, true, kLogNormal), 3, 8);
  p.residualizer = quick_residualizer(4);
  p.early_stopping = EarlyStopping{3, 0.2};
  const data::DMatrix d = law_data({{-1, 0, 2}, {0.5, 1, 0.3}}, 200, 9, 2);
  const DiffusionModel one = tervane::testing::pool_of(1)->install([&] { return DiffusionModel::fit(p, d); });
  const DiffusionModel eight = tervane::testing::pool_of(8)->install([&] { return DiffusionModel::fit(p, d); });
  // The two fits must encode to the same bytes whether they run on 1 thread or 8.
  ASSERT_EQ(one.encode(DiffusionFormat::Binary), eight.encode(DiffusionFormat::Binary));

  // 5 rows x 3277 samples = 16385 particles: two chunks.
  const data::DMatrix q = law_queries(3).select_rows(std::vector<std::uint64_t>{0, 1, 2, 1, 0});
  const Samples a = tervane::testing::pool_of(1)->install([&] { return one.sample(q, 3277, 42, std::nullopt); });
  const Samples b = tervane::testing::pool_of(8)->install([&] { return eight.sample(q, 3277, 42, std::nullopt); });
  // The draws must be equal on 1 and 8 threads.
  ASSERT_EQ(a.values, b.values);
  // Fewer samples are a prefix of each row's draws; fewer rows a prefix of the array.
  const Samples few = one.sample(q, 5, 42, std::nullopt);
  for (std::uint64_t i = 0; i < 5; ++i) {
    for (std::uint64_t s = 0; s < 5; ++s) {
      for (std::uint64_t j = 0; j < 2; ++j) {
        // Draws are laid out row, sample, output with 2 outputs. The first 5 samples of each row
        // equal the first 5 of the 3277-sample run.
        EXPECT_EQ(few.values[(i * 5 + s) * 2 + j], a.values[(i * 3277 + s) * 2 + j]);
      }
    }
  }
  const Samples head = one.sample(q.select_rows(std::vector<std::uint64_t>{0, 1}), 3277, 42, std::nullopt);
  // Sampling only rows 0 and 1 reproduces the start of the full array.
  EXPECT_TRUE(std::equal(head.values.begin(), head.values.end(), a.values.begin()));
  // Duplicate feature rows share draws only when their row index matches: rows 0 and 4.
  EXPECT_NE(a.values[0], a.values[4 * 3277 * 2]);
  const DiffusionModel decoded = DiffusionModel::decode(one.encode(DiffusionFormat::Json), DiffusionFormat::Json);
  // A model read back from its JSON encoding draws the same values with 3 steps.
  EXPECT_EQ(decoded.sample(q, 7, 42, 3).values, one.sample(q, 7, 42, 3).values);
  // Changing the seed from 42 to 43 must change the draws.
  EXPECT_NE(one.sample(q, 7, 42, 3).values, one.sample(q, 7, 43, 3).values);
}

}  // namespace
}  // namespace tervane::diffusion
