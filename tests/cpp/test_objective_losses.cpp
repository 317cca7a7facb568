// The regression, classification and count losses, the multi-target and custom wrappers
// and the loss factory: worked cells, starting margins, transforms and label checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "objective/classification.h"
#include "objective/count.h"
#include "objective/custom.h"
#include "objective/loss.h"
#include "objective/multi_target.h"
#include "objective/objective.h"
#include "panic.h"

namespace tervane::objective {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// EXPECT_TRUE records a bad name but does not stop the test before the dereference.
std::shared_ptr<const Loss> loss_of(std::string_view name, ObjectiveParts parts = {},
                                    LossContext context = {}) {
  const std::optional<Objective> o = Objective::from_parts(name, parts);
  EXPECT_TRUE(o.has_value()) << name;
  return build_loss(*o, context);
}

// Parts with only scale_pos_weight set.
ObjectiveParts spw(double v) {
  ObjectiveParts p;
  p.scale_pos_weight = v;
  return p;
}

// Writes the alphas into the expectile list or the quantile list.
ObjectiveParts levels(std::vector<double> alphas, bool expectile = false) {
  ObjectiveParts p;
  (expectile ? p.expectile_alpha : p.quantile_alpha) = std::move(alphas);
  return p;
}

std::vector<GradPair> cells(const Loss& loss, std::vector<float> preds, std::vector<float> labels,
                            std::optional<std::vector<float>> weights = std::nullopt) {
  // Outputs are prefilled with (-7, -7), so a cell the loss never writes shows up instead of
  // passing as zero.
  std::vector<GradPair> out(preds.size(), GradPair{-7.0f, -7.0f});
  Weights w;
  if (weights) w = std::span<const float>(*weights);
  loss.gradient(preds, labels, w, out);
  return out;
}

// The spans borrow the caller's vectors, which must outlive the info. n_rows is the label count
// divided by the targets, rounded down.
data::MetaInfo info_of(const std::vector<float>& labels,
                       const std::vector<float>* weights = nullptr, std::uint64_t targets = 1) {
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_targets = targets;
  info.n_rows = labels.size() / targets;
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// EXPECT_FLOAT_EQ allows up to 4 units in the last place.
void expect_cell(const GradPair& got, float grad, float hess, const char* what = "") {
  EXPECT_FLOAT_EQ(got.grad, grad) << what;
  EXPECT_FLOAT_EQ(got.hess, hess) << what;
}

std::string metric_name(const Loss& loss) { return loss.default_metric().name(); }

// ---- names, outputs and default metrics ----------------------------------------------------

TEST(LossFactory, NamesOutputsAndDefaultMetrics) {
  struct Case {
    std::string_view objective;
    ObjectiveParts parts;
    std::string name;
    std::uint64_t outputs;
    std::string metric;
    bool const_hess;
  };
  ObjectiveParts tweedie;
  tweedie.tweedie_variance_power = 1.3;
  ObjectiveParts huber;
  huber.huber_slope = 2.5;
  // reg:linear is named reg:squarederror, two quantile levels give two outputs, and the Tweedie
  // metric name carries its power. Only squared error reports a constant hessian.
  const Case cases[] = {
      {"reg:squarederror", {}, "reg:squarederror", 1, "rmse", true},
      {"reg:linear", {}, "reg:squarederror", 1, "rmse", true},
      {"reg:squaredlogerror", {}, "reg:squaredlogerror", 1, "rmsle", false},
      {"reg:pseudohubererror", huber, "reg:pseudohubererror", 1, "mphe", false},
      {"reg:absoluteerror", {}, "reg:absoluteerror", 1, "mae", false},
      {"reg:quantileerror", levels({0.1, 0.9}), "reg:quantileerror", 2, "quantile", false},
      {"reg:expectileerror", levels({0.5}, true), "reg:expectileerror", 1, "expectile", false},
      {"binary:logistic", {}, "binary:logistic", 1, "logloss", false},
      {"reg:logistic", {}, "reg:logistic", 1, "rmse", false},
      {"binary:logitraw", {}, "binary:logitraw", 1, "logloss", false},
      {"binary:hinge", {}, "binary:hinge", 1, "error", false},
      {"count:poisson", {}, "count:poisson", 1, "poisson-nloglik", false},
      {"reg:gamma", {}, "reg:gamma", 1, "gamma-nloglik", false},
      {"reg:tweedie", tweedie, "reg:tweedie", 1, "tweedie-nloglik@1.3", false},
  };
  for (const Case& c : cases) {
    const auto loss = loss_of(c.objective, c.parts);
    EXPECT_EQ(loss->name(), c.name);
    EXPECT_EQ(loss->n_outputs(), c.outputs) << c.name;
    EXPECT_EQ(metric_name(*loss), c.metric) << c.name;
    EXPECT_EQ(loss->const_hess(), c.const_hess) << c.name;
    EXPECT_TRUE(loss->requires_labels());
    // No built-in loss here supplies a split gradient.
    EXPECT_FALSE(loss->split_gradient(0, {}).has_value());
  }
  // Payloads of the default metrics.
  EXPECT_EQ(loss_of("reg:tweedie", tweedie)->default_metric().rho(), 1.3);
  EXPECT_EQ(loss_of("reg:pseudohubererror", huber)->default_metric().slope(), 2.5);
  EXPECT_EQ(loss_of("reg:quantileerror", levels({0.1, 0.9}))->default_metric().alphas(),
            (std::vector<double>{0.1, 0.9}));
}

TEST(LossFactory, TargetsWrapOrRefuse) {
  LossContext ctx;
  // A target count of 0 behaves like 1.
  for (auto [targets, outputs] : {std::pair{0, 1}, {1, 1}, {3, 3}}) {
    ctx.n_targets = targets;
    EXPECT_EQ(loss_of("reg:absoluteerror", {}, ctx)->n_outputs(), std::uint64_t(outputs));
  }
  ctx.n_targets = 2;
  // With two targets these four losses are wrapped in MultiTarget and keep the inner objective's
  // name.
  for (std::string_view name :
       {"reg:squarederror", "reg:pseudohubererror", "reg:logistic", "binary:logistic"}) {
    const auto loss = loss_of(name, {}, ctx);
    EXPECT_EQ(loss->n_outputs(), 2u);
    EXPECT_NE(dynamic_cast<const MultiTarget*>(loss.get()), nullptr);
    EXPECT_EQ(loss->name(), Objective::from_parts(name, {})->name());
  }
  struct Refusal {
    std::string_view name;
    ObjectiveParts parts;
  };
  // Each of these must fail with InvalidData, and the message names the objective and the target
  // count of 2.
  const Refusal refusals[] = {{"count:poisson", {}}, {"binary:hinge", {}},
                              {"binary:logitraw", {}}, {"reg:quantileerror", levels({0.5})},
                              {"reg:gamma", {}}, {"reg:tweedie", {}}};
  for (const Refusal& r : refusals) {
    const std::string text = "invalid labels: objective `" + std::string(r.name) +
                             "` supports one target per row, got 2";
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, text, loss_of(r.name, r.parts, ctx));
  }
  // A custom objective is returned as it is, whatever the target count.
  auto custom = std::make_shared<CustomLoss>(
      "mine", metric::EvalMetric::plain(metric::MetricTag::Rmse),
      [](std::span<const float>, std::span<const float>, Weights, std::span<GradPair>) {}, 4);
  ctx.n_targets = 5;
  // The identical pointer comes back, so a custom loss is never wrapped.
  EXPECT_EQ(build_loss(Objective::custom(custom), ctx).get(), custom.get());
}

// ---- fit_stump and the common starting margin --------------------------------------------

TEST(LossBaseMargins, FitStumpIsOneNewtonStep) {
  // With no gradient, each of the two outputs starts at negative zero; the signbit check tells it
  // apart from +0.
  const std::vector<float> empty = fit_stump({}, 2);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0] == 0.0f && std::signbit(empty[0]));
  // Cells are row-major with 2 outputs. Output 0 takes cells 0 and 2: -(1 + 3) / (0 + 1) = -4.
  // Output 1 takes cells 1 and 3: -(2 + 4) / 1 = -6.
  const std::vector<GradPair> g = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {100, 100}};
  const std::vector<float> two = fit_stump(g, 2);  // the trailing half row is ignored
  EXPECT_FLOAT_EQ(two[0], -4.0f / 1.0f);
  EXPECT_FLOAT_EQ(two[1], -6.0f / 1.0f);
  // The result equals -2e-6 / 1e-6, so a zero hessian sum acts as 1e-6.
  const std::vector<GradPair> zero_hess = {{1e-6f, 0}, {1e-6f, 0}};
  EXPECT_FLOAT_EQ(fit_stump(zero_hess, 1)[0], -2.0f);
  // A NaN hessian is treated the same way: -1e-6 / 1e-6 = -1.
  const std::vector<GradPair> nan_hess = {{1e-6f, kNaN}};
  EXPECT_FLOAT_EQ(fit_stump(nan_hess, 1)[0], -1.0f);
  EXPECT_THROW(fit_stump(g, 0), Panic);
}

TEST(LossBaseMargins, CommonProcedureOnBrokenAndEmptyInfo) {
  const auto hinge = loss_of("binary:hinge");
  const std::vector<float> labels = {1, 1, 0};
  // Hinge cells at margin 0 are (-1, 1) for label 1 and (1, 1) for label 0. The sums are g = -1
  // and h = 3, so the start is 1/3.
  EXPECT_FLOAT_EQ(hinge->base_margins_info(info_of(labels))[0], 1.0f / 3.0f);
  data::MetaInfo broken = info_of(labels);
  // Three labels can no longer fill four rows, so the start is NaN.
  broken.n_rows = 4;  // label count no longer fits
  for (std::string_view name : {"binary:hinge", "reg:squaredlogerror", "reg:pseudohubererror"}) {
    const std::vector<float> m = loss_of(name)->base_margins_info(broken);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(std::isnan(m[0])) << name;
    // Empty info yields negative zero.
    const std::vector<float> none = loss_of(name)->base_margins_info(data::MetaInfo{});
    EXPECT_TRUE(none[0] == 0.0f && std::signbit(none[0])) << name;
    // Rows without labels: nothing to fit, and no read past the missing labels.
    data::MetaInfo unlabelled;
    unlabelled.n_rows = 3;
    // Three rows with no labels yield NaN.
    EXPECT_TRUE(std::isnan(loss_of(name)->base_margins_info(unlabelled)[0])) << name;
  }
  LossContext two;
  two.n_targets = 2;
  data::MetaInfo unlabelled;
  unlabelled.n_rows = 3;
  // The wrapped loss returns NaN for every output.
  for (float v : loss_of("reg:absoluteerror", {}, two)->base_margins_info(unlabelled)) {
    EXPECT_TRUE(std::isnan(v));
  }
}

TEST(LossShapes, ShortInputsPanicInsteadOfReadingPastThem) {
  // 20000 cells, with one buffer short in each call: one label fewer, 5 weights, or 100 output
  // cells.
  const std::vector<float> preds(20000), short_labels(19999), labels(20000), short_w(5);
  std::vector<GradPair> out(20000), short_out(100);
  for (std::string_view name : {"reg:squarederror", "reg:squaredlogerror", "binary:logistic",
                                "binary:hinge", "count:poisson", "reg:tweedie"}) {
    const auto loss = loss_of(name);
    // Each mismatch must panic rather than read or write past the short buffer.
    EXPECT_THROW(loss->gradient(preds, short_labels, std::nullopt, out), Panic) << name;
    EXPECT_THROW(loss->gradient(preds, labels, std::span<const float>(short_w), out), Panic);
    EXPECT_THROW(loss->gradient(preds, labels, std::nullopt, short_out), Panic) << name;
  }
}

// ---- regression ---------------------------------------------------------------------------

TEST(RegressionLosses, SquaredErrorCellsAndStart) {
  const auto loss = loss_of("reg:squarederror", spw(3));
  const auto c = cells(*loss, {2.0f, 2.0f}, {1.0f, 0.999f});
  // With spw 3 only a label of exactly 1 is scaled: 3 × (2 - 1). 0.999 is not.
  expect_cell(c[0], 3.0f * (2.0f - 1.0f), 3.0f);
  expect_cell(c[1], 2.0f - 0.999f, 1.0f);
  const auto w = cells(*loss, {2.0f, 2.0f}, {1.0f, 0.0f}, std::vector<float>{2.0f, 0.5f});
  // The weight and the scale multiply: 2 × 3 × (2 - 1) = 6. The label-0 cell gives 0.5 × (2 - 0) =
  // 1.
  expect_cell(w[0], 6.0f, 6.0f);
  expect_cell(w[1], 1.0f, 0.5f);

  const std::vector<float> labels = {1, 2, 6};
  const std::vector<float> zero_w = {0, 0, 0};
  // All-zero weights give a start of 0.
  EXPECT_EQ(loss_of("reg:squarederror")->base_margins_info(info_of(labels, &zero_w))[0], 0.0f);
  // The mean of 1, 2 and 6 is 3.
  EXPECT_FLOAT_EQ(loss_of("reg:squarederror")->base_margins_info(info_of(labels))[0], 3.0f);
  // Within 1e-6 of 1: the mean rule; otherwise the Newton step sum(w'y) / sum(w').
  EXPECT_FLOAT_EQ(loss_of("reg:squarederror", spw(1.0000005))->base_margins_info(info_of(labels))[0],
                  3.0f);
  // Label 1 gets weight 2: (2 + 2 + 6) / (2 + 1 + 1) = 2.5.
  EXPECT_FLOAT_EQ(loss_of("reg:squarederror", spw(2))->base_margins_info(info_of(labels))[0],
                  (2.0f * 1 + 2 + 6) / 4.0f);

  const PointwiseLoss pl = *loss->pointwise_loss();
  // (3 - 1)² / 2 = 2, times 3 for label 1, gives 6. Label 2 is unscaled: 0.5.
  EXPECT_DOUBLE_EQ(pl(3.0f, 1.0f), 4.0 * 0.5 * 3.0);
  EXPECT_DOUBLE_EQ(pl(3.0f, 2.0f), 0.5);
}

TEST(RegressionLosses, SquaredLogErrorClampsAndChecksLabels) {
  const auto loss = loss_of("reg:squaredlogerror");
  // Margins -1, -2 and NaN all clamp to the same p, so cells 1 and 2 copy cell 0.
  const auto c = cells(*loss, {-1.0f, -2.0f, kNaN, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f});
  const float p = -0.999999f;
  const float d = std::log1p(p);
  EXPECT_FLOAT_EQ(c[0].grad, d / (p + 1.0f));
  EXPECT_GT(c[0].hess, 1e12f);  // (1 - d) / (p + 1)^2 in float64, no floor needed
  EXPECT_EQ(c[1].grad, c[0].grad);
  EXPECT_EQ(c[2].grad, c[0].grad);
  expect_cell(c[3], 0.0f, 0.25f);  // d = 0: h = 1 / (1 + 1)^2
  // A large margin drives (1 - d) negative: the hessian floor applies.
  const auto far = cells(*loss, {1e6f}, {0.0f}, std::vector<float>{2.0f});
  // The floor shows as 2e-6 under weight 2, i.e. 1e-6 per unit of weight.
  EXPECT_FLOAT_EQ(far[0].hess, 2e-6f);

  const std::vector<float> minus_one = {0.5f, -1.0f};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: outside the objective's valid domain",
                       loss->validate_info(info_of(minus_one)));
  const std::vector<float> fine = {-0.999f, kNaN};
  // Labels just above -1, and NaN labels, pass.
  EXPECT_NO_THROW(loss->validate_info(info_of(fine)));
  // This loss offers no pointwise loss.
  EXPECT_EQ(loss->pointwise_loss(), std::nullopt);
}

TEST(RegressionLosses, PseudoHuberCells) {
  ObjectiveParts p;
  p.huber_slope = 2.0;
  const auto loss = loss_of("reg:pseudohubererror", p);
  // With slope 2, the residual 0 cell is (0, w) = (0, 3).
  const auto c = cells(*loss, {1.0f, 4.0f}, {1.0f, 1.0f}, std::vector<float>{3.0f, 1.0f});
  expect_cell(c[0], 0.0f, 3.0f);
  // Residual 3 gives v = sqrt(1 + (3/2)²) = sqrt(13/4). The gradient is 3/v and the hessian 1/v³ =
  // 4/(13v).
  const float v = std::sqrt(9.0f / 4.0f + 1.0f);
  expect_cell(c[1], 3.0f / v, 4.0f / (13.0f * v));
  const PointwiseLoss pl = *loss->pointwise_loss();
  // 4(v - 1) = 4(v² - 1)/(v + 1) = 9/(v + 1).
  EXPECT_DOUBLE_EQ(pl(4.0f, 1.0f), 9.0 / (std::sqrt(9.0 / 4.0 + 1.0) + 1.0));
}

TEST(RegressionLosses, AbsoluteErrorScalesAndMatrixLabels) {
  LossContext ctx;
  ctx.n_targets = 2;
  const auto loss = loss_of("reg:absoluteerror", {}, ctx);
  // Zero residuals: scale 0, so every cell is (0, 1), or (0, w) with weights.
  const auto flat = cells(*loss, {1, 2, 3, 4}, {1, 2, 3, 4});
  for (const GradPair& g : flat) expect_cell(g, 0.0f, 1.0f);
  const auto weighted = cells(*loss, {1, 2, 3, 4}, {1, 2, 3, 4}, std::vector<float>{2, 0});
  // Row 0 has weight 2, so cells 0 and 1 get hessian 2.
  expect_cell(weighted[0], 0.0f, 2.0f);
  // Row 1 has weight 0, so cells 2 and 3 get hessian 0.
  expect_cell(weighted[3], 0.0f, 0.0f);
  // Column scales: column 0 residuals 4 and 0 -> s0 = ((2 + 0) / 2)^2 = 1.
  const auto c = cells(*loss, {5, 0, 3, 0}, {1, 0, 3, 0});
  const float g = std::hypot(1.0f, 4.0f);
  // With s0 = 1 and residual 4, the cell is (4/√17, 1/√17).
  expect_cell(c[0], 4.0f * (1.0f / g), 1.0f / g);

  const std::vector<float> labels = {1, 10, 2, 20, 3, 30};
  // Rows (1, 10), (2, 20) and (3, 30) start each column at its middle label, 2 and 20.
  const std::vector<float> start = loss->base_margins_info(info_of(labels, nullptr, 2));
  ASSERT_EQ(start.size(), 2u);
  EXPECT_NEAR(start[0], 2.0f, 1e-5f);
  EXPECT_NEAR(start[1], 20.0f, 1e-4f);
  const std::vector<float> zero_w = {0, 0, 0};
  EXPECT_EQ(loss->base_margins_info(info_of(labels, &zero_w, 2)), (std::vector<float>{0, 0}));
  // Empty info counts as one label column, against the two modelled.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: 1 label columns but the objective models 2",
                       loss->validate_info(data::MetaInfo{}));
}

TEST(RegressionLosses, QuantileCellsTransformAndStart) {
  const auto loss = loss_of("reg:quantileerror", levels({0.1, 0.5, 0.9}));
  // Rows (p = y) give scale 0 for every level: (0, 0).
  const auto zero = cells(*loss, {1, 1, 1, 2, 2, 2}, {1, 2});
  for (const GradPair& g : zero) expect_cell(g, 0.0f, 0.0f);
  // One row on its label at level 0.5, the other off it: scale = (sqrt(4) / 2)^2 = 1.
  const auto half = loss_of("reg:quantileerror", levels({0.5}));
  const auto c = cells(*half, {3.0f, 5.0f}, {3.0f, 1.0f});
  expect_cell(c[0], 0.0f, 12.5f);
  // g = 100, so tanh(g)/g ≈ 0.01, above the 3e-4 floor. The hessian is ≈ 0.125 and the gradient ≈
  // 0.5.
  const float g = 4.0f / 0.04f;
  expect_cell(c[1], 0.5f * ((std::tanh(g) + 1.0f) - 1.0f), std::max(std::tanh(g) / g, 3e-4f) * 12.5f);
  const auto w = cells(*half, {3.0f, 5.0f}, {3.0f, 1.0f}, std::vector<float>{0.0f, 2.0f});
  // Zero weight on the exact row gives (0, 0).
  expect_cell(w[0], 0.0f, 0.0f);

  // Row 0 (3, 1, 2) is sorted into 1, 2, 3. In row 1 (NaN, 1, 0) the NaN stays first and the
  // values after it are sorted.
  std::vector<float> rows = {3, 1, 2, kNaN, 1, 0, 9};  // K = 3
  loss->pred_transform(rows);
  EXPECT_EQ(rows[0], 1.0f);
  EXPECT_EQ(rows[1], 2.0f);
  EXPECT_EQ(rows[2], 3.0f);
  EXPECT_TRUE(std::isnan(rows[3]));  // nothing moves past NaN
  EXPECT_EQ(rows[4], 0.0f);
  EXPECT_EQ(rows[5], 1.0f);
  EXPECT_EQ(rows[6], 9.0f);  // partial row untouched

  const std::vector<float> nine = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Labels 9 down to 1 at levels 0.1, 0.5 and 0.9 give 1, 5 and 9.
  EXPECT_EQ(loss->base_margins_info(info_of(nine)), (std::vector<float>{1.0f, 5.0f, 9.0f}));
  const std::vector<float> four = {4, 1, 3, 2};
  // The 0.25 level lands between the two smallest sorted labels.
  EXPECT_FLOAT_EQ(loss_of("reg:quantileerror", levels({0.25}))->base_margins_info(info_of(four))[0],
                  1.25f);
  const std::vector<float> fw = {1, 1, 1, 5};  // weights of labels 4, 1, 3, 2
  // In label order the weights are 1, 5, 1, 1: cumulative 1, 6, 7, 8 against the target 4.
  EXPECT_EQ(loss_of("reg:quantileerror", levels({0.5}))->base_margins_info(info_of(four, &fw))[0],
            2.0f);
  const std::vector<float> no_labels = loss->base_margins_info(data::MetaInfo{});
  for (float v : no_labels) EXPECT_TRUE(std::isnan(v));
  const std::vector<float> short_w = {1};
  // One weight for four labels gives NaN for every level.
  for (float v : loss->base_margins_info(info_of(four, &short_w))) EXPECT_TRUE(std::isnan(v));

  const std::vector<float> matrix = {1, 2, 3, 4};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: 2 label columns but the objective models 1",
                       loss->validate_info(info_of(matrix, nullptr, 2)));
  std::vector<GradPair> out(5);
  const std::vector<float> p5(5), l2(2);
  // Five predictions cannot be rows of three levels for two labels, so the call panics.
  EXPECT_THROW(loss->gradient(p5, l2, std::nullopt, out), Panic);
}

TEST(RegressionLosses, ExpectileTransformsAndCells) {
  const auto loss = loss_of("reg:expectileerror", levels({0.2, 0.5, 0.8}, true));
  // On zero margins each later level rises by this step over the one before.
  const float step = std::log(2.0f) + 1e-6f;
  std::vector<float> row = {0, 0, 0};
  loss->pred_transform(row);
  EXPECT_EQ(row[0], 0.0f);
  EXPECT_FLOAT_EQ(row[1], step);
  EXPECT_FLOAT_EQ(row[2], step + step);
  // Mapping back recovers the zero margins.
  loss->probs_to_margins(row);
  EXPECT_NEAR(row[1], 0.0f, 1e-5f);
  EXPECT_NEAR(row[2], 0.0f, 1e-5f);

  // Margins (0, 0), label 0: q = (0, step); both differences >= 0 take 1 - alpha.
  const auto two = loss_of("reg:expectileerror", levels({0.25, 0.75}, true));
  const auto c = cells(*two, {0, 0}, {0});
  ASSERT_EQ(c.size(), 2u);
  // Both differences are non-negative, so each level takes 1 - alpha: 0.75 and 0.25.
  const float a0 = 0.75f, a1 = 0.25f;
  // The first margin gathers both levels' gradients, since the second level is built on it.
  expect_cell(c[0], 0.0f * a0 + step * a1, a0 + a1);
  // The second margin's terms carry a factor 0.5, squared to 0.25 in the hessian.
  expect_cell(c[1], step * a1 * 0.5f, a1 * 0.25f);
  // A label above: negative differences take alpha.
  const auto above = cells(*two, {0, 0}, {10}, std::vector<float>{2});
  // Level weights 0.25 and 0.75 times weight 2 give 2.
  EXPECT_FLOAT_EQ(above[0].hess, 2.0f * (0.25f + 0.75f));

  const std::vector<float> start = loss->base_margins_info(data::MetaInfo{});
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(start[0], 0.0f);
  EXPECT_NEAR(start[1], -13.8155f, 1e-3f);
  EXPECT_NEAR(start[2], -13.8155f, 1e-3f);
  // With labels the estimates are non-decreasing levels around the weighted mean.
  const std::vector<float> labels = {1, 2, 3, 10};
  // The label mean is 4.
  std::vector<float> levels_out = loss->base_margins_info(info_of(labels));
  loss->margins_to_probs(levels_out);
  EXPECT_LE(levels_out[0], levels_out[1]);
  EXPECT_LE(levels_out[1], levels_out[2]);
  EXPECT_GT(levels_out[2], 4.0f);  // the 0.8 expectile lies above the mean
}

// ---- classification -----------------------------------------------------------------------

TEST(ClassificationLosses, LogisticCellsAndRoutes) {
  const auto plain = loss_of("binary:logistic");
  // p = 0.5: grad p - y = -0.5, hess p(1 - p) = 0.25.
  expect_cell(cells(*plain, {0.0f}, {1.0f})[0], -0.5f, 0.25f);
  const auto scaled = loss_of("binary:logistic", spw(3));
  const auto c = cells(*scaled, {0.3f, 0.3f}, {1.0f, 0.999f}, std::vector<float>{2.0f, 2.0f});
  const auto u = cells(*plain, {0.3f, 0.3f}, {1.0f, 0.999f});
  // A label of 1 is scaled by spw × weight = 6.
  EXPECT_FLOAT_EQ(c[0].grad, 6.0f * u[0].grad);
  EXPECT_FLOAT_EQ(c[0].hess, 6.0f * u[0].hess);
  // A label of 0.999 gets only the weight 2.
  EXPECT_FLOAT_EQ(c[1].grad, 2.0f * u[1].grad);
  // Beyond the vector range (|m| > 88.7 in the library path too).
  const auto far = cells(*plain, {100.0f, -100.0f, kNaN}, {0.0f, 0.0f, 0.0f});
  // The hessian floors at 1e-16.
  expect_cell(far[0], 1.0f, 1e-16f);
  EXPECT_EQ(far[1].hess, 1e-16f);
  // -100 is clamped the same way the transform below clamps it, so the gradient is about 3.0e-39,
  // not 0.
  EXPECT_NEAR(far[1].grad, 3.0e-39f, 1e-40f);
  EXPECT_EQ(far[2].hess, 1e-16f);
  // Weight 0: the floor is applied before the weight.
  EXPECT_EQ(cells(*plain, {0.0f}, {1.0f}, std::vector<float>{0.0f})[0].hess, 0.0f);
}

TEST(ClassificationLosses, LogisticTransformsAndChecks) {
  const auto binary = loss_of("binary:logistic");
  const auto raw = loss_of("binary:logitraw");
  const auto reg = loss_of("reg:logistic");
  std::vector<float> v = {0.0f, 100.0f, -100.0f, kNaN};
  std::vector<float> r = v;
  binary->pred_transform(v);
  raw->pred_transform(r);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 1.0f / (1.0f + std::exp(88.7f)));
  // A NaN margin transforms like -100.
  EXPECT_EQ(v[3], v[2]);
  // logitraw leaves margins as they are.
  EXPECT_EQ(r[1], 100.0f);
  std::vector<float> probs = {0.0f, 1.0f, 0.5f};
  binary->probs_to_margins(probs);
  EXPECT_FLOAT_EQ(probs[0], -13.815510f);
  EXPECT_FLOAT_EQ(probs[1], 13.745160f);
  // A probability of 0.5 maps to margin 0.
  EXPECT_EQ(probs[2], 0.0f);

  const std::string domain = "invalid parameter `base_score`: is outside the objective's valid output domain";
  for (const auto& loss : {binary, reg}) {
    for (double b : {0.0, 1.0, std::nan("")}) {
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, domain, loss->validate_base_score(b));
    }
    EXPECT_NO_THROW(loss->validate_base_score(0.3));
  }
  // logitraw accepts any base score.
  EXPECT_NO_THROW(raw->validate_base_score(5.0));
  const std::vector<float> bad = {0.0f, 1.5f};
  const std::vector<float> nan_label = {kNaN};
  for (const auto& loss : {binary, reg, raw}) {
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: outside the objective's valid domain",
                         loss->validate_info(info_of(bad)));
    // A NaN label is refused here, while other losses accept it.
    EXPECT_THROW(loss->validate_info(info_of(nan_label)), TervaneError);
  }
  // Empty info passes validation.
  EXPECT_NO_THROW(binary->validate_info(data::MetaInfo{}));

  const PointwiseLoss pl = *loss_of("binary:logistic", spw(2))->pointwise_loss();
  // With spw 2, label 1 at margin 0 costs 2·log 2.
  EXPECT_DOUBLE_EQ(pl(0.0f, 1.0f), 2.0 * std::log(2.0));
  // log(1 + e³), written as 3 + log(1 + e⁻³).
  EXPECT_DOUBLE_EQ(pl(3.0f, 0.0f), 3.0 + std::log(1.0 + std::exp(-3.0)));
}

TEST(ClassificationLosses, LogisticStartingMargins) {
  const std::vector<float> labels = {0, 1, 1, 1};
  // Mean 0.75 gives logit(0.75) = log 3 for binary:logistic, while logitraw starts at 0.75 itself.
  EXPECT_FLOAT_EQ(loss_of("binary:logistic")->base_margins_info(info_of(labels))[0], 1.0986122f);
  EXPECT_FLOAT_EQ(loss_of("binary:logitraw")->base_margins_info(info_of(labels))[0], 0.75f);
  const std::vector<float> zeros = {0, 0};
  EXPECT_FLOAT_EQ(loss_of("binary:logistic")->base_margins_info(info_of(zeros))[0], -13.815510f);
  const std::vector<float> short_w = {1};
  const auto scaled = loss_of("binary:logistic", spw(2));
  // One weight for four labels gives NaN.
  EXPECT_TRUE(std::isnan(scaled->base_margins_info(info_of(labels, &short_w))[0]));
  // spw 2: Newton step from 0 on weights (1, 2, 2, 2): -sum(g) / sum(h).
  const float g = 0.5f * 1 + (0.5f - 1) * 2 * 3;
  const float h = 0.25f * 1 + 0.25f * 2 * 3;
  const float m = -g / h;
  const float p = 1.0f / (1.0f + std::exp(-m));
  EXPECT_NEAR(scaled->base_margins_info(info_of(labels))[0], -std::log(1.0f / p - 1.0f), 1e-5f);
}

TEST(ClassificationLosses, HingeCells) {
  const auto loss = loss_of("binary:hinge");
  const auto c = cells(*loss, {0.5f, 2.0f, 1.0f, -2.0f}, {1, 1, 1, 0});
  // Label 1 at margin 0.5, below 1: (-1, 1).
  expect_cell(c[0], -1.0f, 1.0f);
  // Margins at or beyond 1 on the label's side get (0, 2⁻¹²⁶).
  expect_cell(c[1], 0.0f, 0x1p-126f);
  expect_cell(c[2], 0.0f, 0x1p-126f);
  expect_cell(c[3], 0.0f, 0x1p-126f);
  const auto w = cells(*loss, {-3.0f, 0.0f}, {0, 0}, std::vector<float>{4.0f, 4.0f});
  // The tiny hessian is not multiplied by the weight 4.
  expect_cell(w[0], 0.0f, 0x1p-126f);
  // Label 0 at margin 0: (w, w) = (4, 4).
  expect_cell(w[1], 4.0f, 4.0f);
  std::vector<float> v = {0.5f, 0.0f, -1.0f, kNaN};
  loss->pred_transform(v);
  // Positive margins map to 1; 0, negatives and NaN map to 0.
  EXPECT_EQ(v, (std::vector<float>{1, 0, 0, 0}));
}

// ---- count --------------------------------------------------------------------------------

TEST(CountLosses, PoissonCellsAndChecks) {
  LossContext ctx;
  ctx.max_delta_step = 0.7;
  // Margin 0, label 2: grad e⁰ - 2 = -1, hess e^0.7 ≈ 2.01375.
  expect_cell(cells(*loss_of("count:poisson", {}, ctx), {0.0f}, {2.0f})[0], -1.0f, 2.0137527f);
  ctx.max_delta_step = 0.0;
  expect_cell(cells(*loss_of("count:poisson", {}, ctx), {0.0f}, {2.0f})[0], -1.0f, 1.0f);

  const auto loss = loss_of("count:poisson");
  const std::vector<float> neg = {1.0f, -0.5f};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: outside the objective's valid domain",
                       loss->validate_info(info_of(neg)));
  const std::vector<float> ok = {0.0f, -0.0f, kNaN};
  // Zero, negative zero and NaN labels pass.
  EXPECT_NO_THROW(loss->validate_info(info_of(ok)));
  // The base score must be above 0.
  for (double b : {0.0, -1.0, std::nan("")}) EXPECT_THROW(loss->validate_base_score(b), TervaneError);
  EXPECT_NO_THROW(loss->validate_base_score(1e-30));

  const PointwiseLoss pl = *loss->pointwise_loss();
  EXPECT_DOUBLE_EQ(pl(0.5f, 0.0f), std::exp(0.5));
  EXPECT_DOUBLE_EQ(pl(0.0f, 1.0f), 0.0);
  // At margin 0 the deviance is e⁰ - 0 = 1, even for a NaN label.
  EXPECT_DOUBLE_EQ(poisson_deviance(0.0f, 0.0f), 1.0);
  EXPECT_DOUBLE_EQ(poisson_deviance(0.0f, kNaN), 1.0);

  std::vector<float> v = {0.0f, 1.0f};
  loss->pred_transform(v);
  EXPECT_EQ(v[1], std::exp(1.0f));
  loss->probs_to_margins(v);
  // The log maps exp(0) = 1 back to 0.
  EXPECT_EQ(v[0], 0.0f);
}

TEST(CountLosses, LogLabelMeanAndStarts) {
  const std::vector<float> one_three = {1, 3};
  EXPECT_FLOAT_EQ(log_label_mean(info_of(one_three)), std::log(2.0f));
  const std::vector<float> zeros = {0, 0};
  // All-zero labels give log 0 = -inf.
  EXPECT_EQ(log_label_mean(info_of(zeros)), -kInf);  // kept; the driver refuses it
  EXPECT_EQ(log_label_mean(data::MetaInfo{}), -kInf);
  EXPECT_EQ(loss_of("reg:tweedie")->base_margins_info(info_of(zeros))[0], -kInf);
  EXPECT_EQ(loss_of("count:poisson")->base_margins_info(info_of(zeros))[0], -kInf);
  const std::vector<float> w = {3, 1};
  // (3·1 + 1·3) / 4 = 1.5.
  EXPECT_FLOAT_EQ(log_label_mean(info_of(one_three, &w)), std::log(1.5f));

  EXPECT_FLOAT_EQ(loss_of("reg:gamma")->base_margins_info(info_of(one_three))[0], std::log(2.0f));
  // scale_pos_weight 2: Newton step from 0; cells (w'(1 - y), w'y) with w' = 2 for y = 1.
  const float m = -((2.0f * 0 + (1 - 3.0f)) / (2.0f * 1 + 3.0f));
  // Cells are (0, 2) for y = 1 and (-2, 3) for y = 3, so the start is 2/5.
  EXPECT_FLOAT_EQ(loss_of("reg:gamma", spw(2))->base_margins_info(info_of(one_three))[0], m);
}

TEST(CountLosses, GammaAndTweedieCells) {
  const auto gamma = loss_of("reg:gamma", spw(3));
  const auto g = cells(*gamma, {0.0f, 0.0f}, {2.0f, 1.0f}, std::vector<float>{1.5f, 1.0f});
  // Margin 0: grad w(1 - y) = -1.5, hess w·y = 3.
  expect_cell(g[0], 1.5f * (1 - 2.0f), 1.5f * 2.0f);
  // Label 1 is scaled by 3: (0, 3).
  expect_cell(g[1], 0.0f, 3.0f);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: outside the objective's valid domain",
                       gamma->validate_info(info_of(std::vector<float>{0.0f})));

  ObjectiveParts p;
  p.tweedie_variance_power = 1.5;
  const auto tweedie = loss_of("reg:tweedie", p);
  // ρ = 1.5 at margin 0: grad 1 - y and hess 0.5y + 0.5, times the weight. Label 1 gives (0, 1);
  // label 0 with weight 2 gives (2, 1).
  const auto t = cells(*tweedie, {0.0f, 0.0f}, {1.0f, 0.0f}, std::vector<float>{1.0f, 2.0f});
  expect_cell(t[0], 0.0f, 1.0f);
  expect_cell(t[1], 2.0f, 1.0f);
  EXPECT_NO_THROW(tweedie->validate_info(info_of(std::vector<float>{0.0f})));
  EXPECT_THROW(tweedie->validate_info(info_of(std::vector<float>{-0.5f})), TervaneError);
  EXPECT_NO_THROW(tweedie->validate_base_score(1e-30));
  EXPECT_THROW(tweedie->validate_base_score(0.0), TervaneError);

  const PointwiseLoss gl = *loss_of("reg:gamma", spw(2))->pointwise_loss();
  EXPECT_DOUBLE_EQ(gl(0.0f, 1.0f), 0.0);
  // Label 2 is unscaled: y - log y - 1 at margin 0.
  EXPECT_DOUBLE_EQ(gl(0.0f, 2.0f), 2.0 - std::log(2.0) - 1.0);
  const PointwiseLoss tl = *tweedie->pointwise_loss();
  // a = 2 - ρ and b = 1 - ρ for ρ = 1.5.
  const double a = 0.5, b = -0.5;
  EXPECT_DOUBLE_EQ(tl(0.2f, 3.0f), std::pow(3.0, a) / (a * b) - std::exp(b * double(0.2f)) * 3.0 / b +
                                       std::exp(a * double(0.2f)) / a);
  p.tweedie_variance_power = 1.0;
  const PointwiseLoss one = *loss_of("reg:tweedie", p)->pointwise_loss();
  // At ρ = 1 the Tweedie loss equals the Poisson deviance.
  EXPECT_DOUBLE_EQ(one(0.5f, 2.0f), poisson_deviance(0.5f, 2.0f));
}

// ---- wrappers -----------------------------------------------------------------------------

TEST(MultiTargetLoss, EveryCellIsARowOfItsOwn) {
  LossContext ctx;
  ctx.n_targets = 3;
  const auto loss = loss_of("reg:squarederror", {}, ctx);
  std::vector<float> labels(12), preds(12);
  for (int i = 0; i < 12; ++i) {
    labels[i] = float(i);
    // Every residual equals i.
    preds[i] = float(2 * i);
  }
  const std::vector<float> w = {1, 2, 3, 4};
  std::vector<GradPair> out(12);
  loss->gradient_info(preds, info_of(labels, &w, 3), out);
  // Cell i takes the weight of row i / 3.
  for (int i = 0; i < 12; ++i) expect_cell(out[i], float(i) * w[i / 3], w[i / 3]);
  std::vector<GradPair> again(12);
  loss->gradient(preds, labels, std::span<const float>(w), again);
  // gradient_info and gradient must agree.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i].grad, again[i].grad);

  const std::vector<float> two_cols(8);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: 2 label columns but the objective models 3",
                       loss->validate_info(info_of(two_cols, nullptr, 2)));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: 1 label columns but the objective models 3",
                       loss->validate_info(data::MetaInfo{}));
  // A layout the validation refuses is a panic, never a silent zero gradient.
  data::MetaInfo broken = info_of(labels, &w, 3);
  // Twelve labels cannot fill 5 rows of 3.
  broken.n_rows = 5;
  EXPECT_THROW(loss->gradient_info(preds, broken, out), Panic);

  const std::vector<float> cols = {1, 10, 2, 20, 3, 30};
  ctx.n_targets = 2;
  const auto two = loss_of("reg:squarederror", {}, ctx);
  // The column means are (1 + 2 + 3)/3 = 2 and 20.
  EXPECT_EQ(two->base_margins_info(info_of(cols, nullptr, 2)), (std::vector<float>{2.0f, 20.0f}));
}

TEST(MultiTargetLoss, InnerChecksAndTransforms) {
  LossContext ctx;
  ctx.n_targets = 2;
  const auto loss = loss_of("binary:logistic", {}, ctx);
  const std::vector<float> labels = {0, 1, 1, 2};
  // The label 2 fails the inner logistic check.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: outside the objective's valid domain",
                       loss->validate_info(info_of(labels, nullptr, 2)));
  std::vector<float> v = {0, 0, 0, 0};
  loss->margins_to_probs(v);
  EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_THROW(loss->validate_base_score(1.0), TervaneError);
  EXPECT_EQ(metric_name(*loss), "logloss");
  EXPECT_FALSE(loss->pointwise_loss().has_value());
}

TEST(CustomLossTest, CallbacksAndLabelShape) {
  int calls = 0;
  CustomLoss::SplitGradientFn none = nullptr;
  auto loss = std::make_shared<CustomLoss>(
      "mine", metric::EvalMetric::plain(metric::MetricTag::Mae),
      [&calls](std::span<const float> preds, std::span<const float>, Weights,
               std::span<GradPair> out) {
        ++calls;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{preds[i], 1.0f};
      },
      2, [](std::span<float> v) { for (float& x : v) x *= 2; }, none, 0.25f);
  // Each output starts at 0.25.
  EXPECT_EQ(loss->base_margins_info(data::MetaInfo{}), (std::vector<float>{0.25f, 0.25f}));
  EXPECT_FALSE(loss->split_gradient(3, {}).has_value());
  const std::vector<float> labels = {1, 2};
  std::vector<GradPair> out(2);
  const std::vector<float> preds = {3, 4};
  // One call to the callback; the gradient copies the prediction, 4.
  loss->gradient_info_at(preds, info_of(labels), out, 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out[1].grad, 4.0f);
  std::vector<float> v = {1, 2};
  loss->eval_transform(v);
  loss->probs_to_margins(v);
  // eval_transform doubles (1, 2), and probs_to_margins leaves the result as it is.
  EXPECT_EQ(v, (std::vector<float>{2, 4}));
  EXPECT_EQ(metric_name(*loss), "mae");

  // One label per row, or one per output, passes.
  EXPECT_NO_THROW(loss->validate_info(info_of(std::vector<float>(3), nullptr, 1)));
  EXPECT_NO_THROW(loss->validate_info(info_of(std::vector<float>(4), nullptr, 2)));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: a 3-column label matrix, but custom objective `mine` has 2 "
                       "outputs (one label per row or per output expected)",
                       loss->validate_info(info_of(std::vector<float>(3), nullptr, 3)));
}

}  // namespace
}  // namespace tervane::objective
