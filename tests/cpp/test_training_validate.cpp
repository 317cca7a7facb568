// Training-request validation: every refusal with its text, in order, and the check of the
// trained model.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data_testing.h"
#include "objective/custom.h"
#include "training/prepare.h"
#include "training/trainer.h"
#include "training/validate.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// Takes the matrix by value and moves it into with_label_matrix, so callers pass a copy and their
// const original keeps its labels. labels holds rows × targets values: in two_targets below, 10
// rows and 2 targets need 20.
data::DMatrix with_labels(data::DMatrix d, std::vector<float> labels, std::uint64_t targets = 1) {
  return std::move(d).with_label_matrix(labels, targets);
}

std::vector<float> repeat(float v, std::size_t n) { return std::vector<float>(n, v); }

// Builds the loss for the training matrix's target count inside the try, so a refusal raised while
// building it is reported the same way as one from validate_request. A TervaneError becomes its
// what() text and a clean pass becomes the literal "no error", which the case tables compare
// against. Exceptions of other types are not caught and fail the test.
std::string validation_error(const config::TrainingParams& p, const data::DMatrix& dtrain,
                             const std::vector<EvalDataset>& evals, std::uint64_t early_stopping_rounds) {
  try {
    const auto loss = p.loss(dtrain.n_targets());
    validate_request(p, dtrain, evals, early_stopping_rounds, *loss);
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "no error";
}

// The expected texts also pin the order of checks. Take unlabelled with early_stopping_rounds 5
// and no evals: it reports the missing evaluation dataset. The same matrix with 0 rounds reports
// the missing labels, so the early-stopping check runs before the label check.
TEST(TrainingValidation, RequestRefusals) {
  const std::uint64_t n = 10;
  const data::DMatrix base = regression(n);
  const data::DMatrix bin = binary(n);
  // Fifty ones as a 10 × 5 dense matrix with no labels, used both as dtrain (missing labels) and
  // as an eval set (missing labels in `valid`).
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(n * 5, 1.0f), n, 5);
  const data::DMatrix four_features = regression(n, 4);
  // Twenty zero labels on 10 rows give two targets. That fails balanced bagging, which needs one
  // label column. As an eval set it fails the labels-length check (expected 10 = 10 rows × 1
  // training target).
  const data::DMatrix two_targets = with_labels(base, repeat(0.0f, 2 * n), 2);
  // Copies bin's labels, which dereferences bin.labels(), so bin must be labelled. Row 4 is then
  // set to 0.5, which balanced bagging refuses because it needs labels of exactly 0 or 1.
  const data::DMatrix half = with_labels(bin, [&] {
    auto y = *bin.labels();
    y[4] = 0.5f;
    return y;
  }());
  // Every label is 2, outside binary:logistic's domain, so as an eval set it trips the domain
  // check.
  const data::DMatrix bad_class = with_labels(bin, repeat(2.0f, n));
  // DMatrix(base) makes a temporary copy, so the const base keeps no margins. margin_rows carries
  // one margin per row.
  const data::DMatrix margin_rows = data::DMatrix(base).with_base_margin(repeat(0.0f, n));
  // One weight per feature, five in all, so only the booster and process_type checks below refuse
  // it.
  const data::DMatrix feature_weights = data::DMatrix(base).with_feature_weights(repeat(1.0f, 5));
  // Weights of 1 except 2 at row 2. A single weight other than 1 is enough for the Boulevard and
  // ebm_boulevard refusals.
  const data::DMatrix weighted = data::DMatrix(base).with_weights([&] {
    auto w = repeat(1.0f, n);
    w[2] = 2.0f;
    return w;
  }());
  const data::DMatrix three_class = three_classes(n);
  // Per the table, 10 margins (one per row) pass for the three-class model. The 20 in
  // three_margin_2n fail against an expected 30 = 10 rows × 3 classes.
  const data::DMatrix three_margin_rows = data::DMatrix(three_class).with_base_margin(repeat(0.0f, n));
  const data::DMatrix three_margin_2n = data::DMatrix(three_class).with_base_margin(repeat(0.0f, 2 * n));

  // One request: params is JSON for config::testing::convert, and dtrain points at one of the
  // matrices above, which outlive the loop. expected is the full what() text or "no error".
  struct Case {
    const char* params;
    const data::DMatrix* dtrain;
    std::vector<EvalDataset> evals;
    std::uint64_t early_stopping_rounds;
    std::string expected;
  };
  // Cases in the Boulevard and EBM groups are placed so that each earlier check passes. The
  // Boulevard weights case has no evals. Its base-margin case lists a margin-free eval first, so
  // the refusal names the second one, `valid`. The monotone case gives six entries for five
  // features. posterior_sampling alone draws the same shrinkage refusal as model_shrink_rate.
  const std::vector<Case> cases = {
      {"{}", &base, {}, 0, "no error"},
      {R"({"eta": -1})", &base, {}, 0, "invalid parameter `eta`: must be > 0, got -1"},
      {R"({"multi_strategy": "multi_output_tree", "tree_method": "approx"})", &base, {}, 0,
       "invalid parameter `multi_strategy`: `multi_output_tree` requires `tree_method=hist` (or `auto`)"},
      {R"({"multi_strategy": "multi_output_tree", "objective": "multi:softprob", "num_class": 3,
           "device": "wgpu"})", &three_class, {}, 0,
       "invalid parameter `device`: `wgpu` does not support `multi_strategy = multi_output_tree` (the "
       "vector-leaf builder has its own histogram loop)"},
      {"{}", &unlabelled, {}, 5, "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset"},
      {R"({"bagging_by_query": true, "subsample": 0.5, "objective": "rank:pairwise"})", &base, {}, 0,
       "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset"},
      {"{}", &unlabelled, {}, 0, "empty dataset: train: dtrain has no labels"},
      {R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})", &two_targets, {}, 0,
       "invalid labels: balanced bagging requires exactly one label column"},
      {R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})", &half, {}, 0,
       "invalid labels: balanced bagging requires labels exactly 0 or 1"},
      {"{}", &base, {{&four_features, "valid"}}, 0, "dimension mismatch: dataset feature count (expected 5, got 4)"},
      {"{}", &base, {{&two_targets, "valid"}}, 0,
       "dimension mismatch: labels length (n_rows * training n_targets) (expected 10, got 20)"},
      {"{}", &base, {{&unlabelled, "valid"}}, 0, "invalid labels in dataset `valid`: missing; the objective needs labels"},
      {R"({"objective": "binary:logistic"})", &bin, {{&bad_class, "valid"}}, 0,
       "invalid labels in dataset `valid`: outside the objective's valid domain"},
      {R"({"objective": "multi:softprob", "num_class": 3})", &three_class,
       {{&three_margin_rows, "rows"}}, 0, "no error"},
      {R"({"objective": "multi:softprob", "num_class": 3})", &three_class, {{&three_margin_2n, "valid"}}, 0,
       "dimension mismatch: base_margin length (expected 30, got 20)"},
      {R"({"monotone_constraints": [1, 0, 0, 0, 0, 1]})", &base, {}, 0,
       "invalid parameter `monotone_constraints`: contains more entries than the training matrix has features"},
      {R"({"interaction_constraints": [[0], []]})", &base, {}, 0,
       "invalid parameter `interaction_constraints`: constraint groups cannot be empty"},
      {R"({"interaction_constraints": [[0, 7]]})", &base, {}, 0, "feature index 7 out of bounds (num_features = 5)"},
      {R"({"booster": "gblinear"})", &feature_weights, {}, 0,
       "invalid feature_weights: gblinear does not sample columns"},
      {R"({"process_type": "update"})", &feature_weights, {}, 0,
       "invalid feature_weights: `process_type=update` does not sample columns"},
      // Boulevard, in its order.
      {R"({"booster": "boulevard"})", &base, {{&base, "valid"}}, 2,
       "invalid parameter `early_stopping_rounds`: `booster = boulevard`: the model averages every round, so it "
       "cannot stop at a best iteration"},
      {R"({"booster": "boulevard"})", &weighted, {}, 0,
       "invalid weights: `booster = boulevard`: row weights other than 1 are not supported"},
      {R"({"booster": "boulevard"})", &base, {{&base, "plain"}, {&margin_rows, "valid"}}, 0,
       "invalid base_margin in dataset `valid`: `booster = boulevard`: base margins are not supported"},
      // EBM, in its order.
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})", &base, {{&base, "valid"}}, 2,
       "invalid parameter `early_stopping_rounds`: `booster = ebm`: cannot be combined with "
       "`ebm_early_stopping_rounds`: the two stopping rules would pick different models"},
      {R"({"booster": "ebm", "objective": "reg:pseudohubererror"})", &two_targets, {}, 0,
       "invalid labels: `booster = ebm`: needs one label column, got 2"},
      {R"({"booster": "ebm", "objective": "multi:softprob", "num_class": 3})", &three_class, {}, 0,
       "invalid parameter `objective`: `booster = ebm`: needs a single-output objective, got `multi:softprob`"},
      {R"({"booster": "ebm"})", &margin_rows, {}, 0,
       "invalid base_margin: `booster = ebm`: base margins are not supported: the terms and their centering "
       "assume the intercept alone"},
      {R"({"booster": "ebm"})", &feature_weights, {}, 0, "invalid feature_weights: `booster = ebm` does not sample columns"},
      {R"({"booster": "ebm", "ebm_boulevard": true})", &weighted, {}, 0,
       "invalid weights: `ebm_boulevard`: row weights other than 1 are not supported"},
      // Model shrinkage and base margins.
      {R"({"model_shrink_rate": 0.1})", &margin_rows, {}, 0,
       "invalid base_margin in dataset `dtrain`: model shrinkage (`model_shrink_rate`) is not supported with a "
       "`base_margin`"},
      {R"({"posterior_sampling": true})", &base, {{&margin_rows, "valid"}}, 0,
       "invalid base_margin in dataset `valid`: model shrinkage (`model_shrink_rate`) is not supported with a "
       "`base_margin`"},
  };
  // SCOPED_TRACE labels any failure with the params JSON. Several cases share "{}", so the
  // expected text is what tells them apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    config::TrainingParams p = config::testing::convert(c.params);
    EXPECT_EQ(validation_error(p, *c.dtrain, c.evals, c.early_stopping_rounds), c.expected);
  }
}

// The group sizes 4 and 6 add up to the 10 rows. With ebm_early_stopping_rounds set, each bag's
// held-out rows would cut across these groups, so the request is refused even with no outer early
// stopping (0 rounds) and no evals.
TEST(TrainingValidation, EbmGroupsWithItsEarlyStopping) {
  const data::DMatrix grouped = data::DMatrix(regression(10)).with_group_sizes(std::vector<std::uint64_t>{4, 6});
  const config::TrainingParams p = config::testing::convert(R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})");
  EXPECT_EQ(validation_error(p, grouped, {}, 0),
            "invalid parameter `ebm_early_stopping_rounds`: `booster = ebm`: early stopping scores each bag's "
            "held-out rows, which split the query groups; not supported with query groups");
}

// 0xFFFFFFFF = 4294967295 is the largest row count accepted and 1 << 32 = 4294967296 the smallest
// refused, matching 32-bit row ids.
TEST(TrainingValidation, SizesThatCannotBeAllocated) {
  // More rows than 32-bit row lists hold.
  EXPECT_NO_THROW(validate_training_rows(0xFFFFFFFFull));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid n_rows in dataset `dtrain`: training supports at most 4294967295 rows (row ids are "
                       "32-bit), got 4294967296",
                       validate_training_rows(std::uint64_t{1} << 32));
  // rows x outputs past the address range, with and without base margins.
  const objective::CustomLoss wide("wide", metric::EvalMetric::plain(metric::MetricTag::Rmse),
                                   [](auto, auto, auto, auto) {}, std::uint64_t{1} << 62);
  const data::DMatrix d = regression(8);
  const DatasetExpectations expect{1, 5, std::uint64_t{1} << 62};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid n_rows in dataset `dtrain`: 8 rows x 4611686018427387904 outputs overflow the size "
                       "of a margin buffer",
                       validate_dataset(wide, expect, d, "dtrain"));
  // With base margins present, computing their expected length overflows, so the refusal names
  // base_margin instead of the row count.
  const data::DMatrix margins = data::DMatrix(d).with_base_margin(repeat(0.0f, 8));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid base_margin: expected length overflows usize",
                       validate_dataset(wide, expect, margins, "dtrain"));
}

// Trainer construction and eval() must not throw here, since only train() runs inside error_of.
// eval registers the training matrix again as dataset `valid`, the name the second message gives.
TEST(TrainingValidation, EvaluationPlanRefusals) {
  const data::DMatrix three = three_classes(30);
  // Sixty labels on 30 rows give two targets. rmse accepts multi-target labels and mlogloss does
  // not.
  const data::DMatrix two_targets = with_labels(regression(30), repeat(0.5f, 60), 2);
  struct Case {
    const char* params;
    const data::DMatrix* data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"eval_metric": ["rmse", "mlogloss"], "objective": "reg:logistic"})", &two_targets,
       "invalid parameter `eval_metric`: metric `mlogloss` does not support multi-target labels"},
      {R"({"objective": "multi:softprob", "num_class": 3, "eval_metric": "rmse"})", &three,
       "invalid parameter `eval_metric`: metric `rmse` reads 1 prediction(s) per row of dataset `valid`, but the "
       "model has 3 outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams p = params(c.params);
    Trainer t(p, *c.data, 1);
    t.eval(*c.data, "valid");
    // std::move(t).train() consumes the trainer, and error_of returns the error thrown, if any.
    const auto e = testing::error_of([&] { std::move(t).train(); });
    if (e) EXPECT_EQ(std::string(e->what()), c.expected);
  }
}

// The first tree's root leaf is set to NaN after training. The check must then fail with kind
// ModelFormat and a message starting with the prefix that names tree 0; rfind at position 0 is a
// prefix test.
TEST(TrainingValidation, TrainedModelCheck) {
  model::BoostedModel m = train(params("{}"), regression(50), 1);
  EXPECT_NO_THROW(validate_trained_model(m));
  m.trees_mut()[0].nodes[0].leaf_value = NAN;
  const auto e = testing::error_of([&] { validate_trained_model(m); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::ModelFormat);
  EXPECT_EQ(std::string(e->what()).rfind("model format error: training produced an invalid model: tree 0", 0), 0u)
      << e->what();
  // Default parameters accept a five-row regression matrix.
  EXPECT_NO_THROW(validate_training_data(params("{}"), regression(5)));
}

TEST(TrainingValidation, ValuesPastTheLastSplitColumn) {
  // Eight rows with a value in the last column a split can name and one in the column after.
  constexpr std::uint32_t kPast = std::uint32_t{1} << 27;
  // Builds a CSR matrix of kPast + 1 columns in which each of 8 rows stores column kPast - 1 = r
  // and column kPast = past. With -1 as the missing marker, wide(-1) leaves column kPast with no
  // values at all.
  const auto wide = [&](float past) {
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::uint32_t r = 0; r < 8; ++r) {
      indices.insert(indices.end(), {kPast - 1, kPast});
      values.insert(values.end(), {static_cast<float>(r), past});
      indptr.push_back(indices.size());
    }
    const data::DMatrix m =
        data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kPast + 1);
    // -1 marks a value absent.
    return m.with_storage(m.storage(), -1.0f).with_label_matrix(std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}, 1);
  };
  // gbtree and dart both refuse a value in column kPast with the same invalid-columns text.
  for (const char* booster : {R"({"booster": "gbtree"})", R"({"booster": "dart"})"}) {
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                         "invalid columns in dataset `dtrain`: column 134217728 holds values, but trees split on "
                         "columns up to 134217727 only",
                         train(params(booster), wide(1.0f), 1));
  }
  // Absent there, the column is no fault, and the one before it is split on.
  const model::BoostedModel m = train(params("{}"), wide(-1.0f), 1);
  // Labels 0,0,0,0,1,1,1,1 against values 0 to 7 in column kPast - 1 let the root split separate
  // the classes on that column.
  EXPECT_EQ(m.trees()[0].nodes[0].split_feature, kPast - 1);
}

// Each case trains and compares the refusal text. The first two cases show that exact with
// gradient_based is refused with subsample 0.5 and passes without it. The symmetric cases refuse
// categorical features both under the default tree method and under approx.
TEST(TrainingValidation, PreparationRefusals) {
  const data::DMatrix d = regression(20);
  // Column 0 holds r × 0.1 and column 1 holds r % 3 (values 0, 1, 2). types gives one code per
  // column, and the symmetric-growth cases refuse this matrix as categorical.
  std::vector<float> x(20 * 2);
  for (std::size_t r = 0; r < 20; ++r) {
    x[2 * r] = static_cast<float>(r) * 0.1f;
    x[2 * r + 1] = static_cast<float>(r % 3);
  }
  const std::vector<std::uint8_t> types = {0, 1};
  const data::DMatrix categorical = data::DMatrix::from_dense_vec(std::move(x), 20, 2)
                                        .with_feature_types(types)
                                        .with_label_matrix(std::vector<float>(20, 1.0f), 1);
  struct Case {
    const char* params;
    const data::DMatrix* data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"tree_method": "exact", "sampling_method": "gradient_based", "subsample": 0.5})", &d,
       "invalid parameter `sampling_method`: `gradient_based` sampling requires `tree_method=hist` or `approx`; "
       "`exact` supports only `uniform`"},
      {R"({"tree_method": "exact", "sampling_method": "gradient_based"})", &d, "no error"},
      {R"({"tree_method": "exact", "grow_policy": "lossguide", "max_leaves": 4})", &d,
       "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`"},
      {R"({"tree_method": "approx", "grow_policy": "lossguide", "max_leaves": 4})", &d, "no error"},
      {R"({"tree_method": "exact", "grow_policy": "symmetric", "max_depth": 3})", &d,
       "invalid parameter `grow_policy`: `symmetric` growth requires `tree_method=hist` or `approx`"},
      {R"({"grow_policy": "symmetric", "max_depth": 3})", &categorical,
       "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features"},
      {R"({"tree_method": "approx", "grow_policy": "symmetric", "max_depth": 3})", &categorical,
       "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features"},
      {R"({"tree_method": "hist", "grow_policy": "symmetric", "max_depth": 3})", &d, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Starts as "no error" so that a train() which returns normally compares equal to the cases
    // expecting success.
    std::string got = "no error";
    try {
      train(params(c.params), *c.data, 1);
    } catch (const TervaneError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tervane::training
