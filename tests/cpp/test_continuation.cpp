// Continued training: the checks in their order, iteration numbering and margins that
// continue from the model (a continued run equals one long run), intercepts kept or
// recomputed, and the refresh's refusals.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "data_testing.h"
#include "objective/custom.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// Builds a Trainer for `rounds` rounds over `p` and `d`, points it at `init` so training continues
// from that model, and returns the result. `init` is held as a raw pointer, so it only has to stay
// alive for the duration of this call. The trainer is consumed because train() is called on
// std::move(t), so `t` must not be used afterwards.
TrainResult continue_from(const config::TrainingParams& p, const data::DMatrix& d, const model::BoostedModel* init,
                          std::uint64_t rounds, std::vector<std::uint64_t>* iterations = nullptr) {
  Trainer t(p, d, rounds);
  t.init_model = init;
  if (iterations != nullptr) {
    // The callback records the iteration number of each evaluated round. It always returns
    // Continue, so recording never cuts a run short, and a caller who passes no vector gets no
    // callback at all.
    t.on_round([iterations](const RoundEval& e) {
      iterations->push_back(e.iteration());
      return RoundAction::Continue;
    });
  }
  return std::move(t).train();
}

// Squared error over `outputs` outputs under one name, for label-matrix runs.
config::TrainingParams custom_squared(std::uint64_t outputs) {
  // Starts from the default params and swaps in a custom loss named "sq" with `outputs` outputs,
  // scored by RMSE. The label-matrix cases in Refusals need this loss.
  config::TrainingParams p = params("{}");
  p.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(
      "sq", metric::EvalMetric::plain(metric::MetricTag::Rmse),
      [outputs](std::span<const float> preds, std::span<const float> labels, objective::Weights,
                std::span<GradPair> out) {
        // Labels may hold one value per prediction or one value per row shared by every output.
        // For example, with outputs=3 and 2 rows, preds has 6 entries. If labels also has 6, pred
        // 4 pairs with label 4; if labels has 2, pred 4 pairs with label 4/3=1.
        const bool per_output = labels.size() == preds.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
          // The gradient is pred minus label and the hessian is a constant 1, which are the
          // derivatives of half the squared error.
          out[i] = GradPair{preds[i] - labels[per_output ? i : i / outputs], 1.0f};
        }
      },
      outputs));
  return p;
}

// For each configuration, five rounds in one run must match two rounds followed by three continued
// rounds. The continued rounds are numbered from the model's existing length (2, 3, 4), not
// restarted at 0.
TEST(Continuation, ContinuedRunEqualsOneRun) {
  const data::DMatrix reg = regression(2000);
  const data::DMatrix three = three_classes(2000);
  struct Case {
    const char* params;
    const data::DMatrix* data;
  };
  // The cases cover row and column sampling, linear leaves, approx, gradient-based sampling, DART,
  // multiclass forests and vector-leaf trees.
  const std::vector<Case> cases = {
      {R"({"max_depth": 4})", &reg},
      {R"({"subsample": 0.7, "colsample_bynode": 0.6, "max_depth": 4})", &reg},
      {R"({"linear_tree": true, "max_depth": 3})", &reg},  // linear leaves from the first new round
      {R"({"tree_method": "approx", "max_depth": 3})", &reg},
      {R"({"sampling_method": "gradient_based", "subsample": 0.4})", &reg},
      {R"({"booster": "dart", "rate_drop": 0.3, "max_depth": 3})", &reg},
      {R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "subsample": 0.8})", &three},
      {R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})", &three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams p = params(c.params);
    const model::BoostedModel whole = train(p, *c.data, 5);
    const model::BoostedModel first = train(p, *c.data, 2);
    std::vector<std::uint64_t> iterations;
    const TrainResult more = continue_from(p, *c.data, &first, 3, &iterations);
    EXPECT_EQ(iterations, (std::vector<std::uint64_t>{2, 3, 4}));
    // history.start records the first new iteration, which equals the two rounds already in
    // `first`.
    EXPECT_EQ(more.history.start, 2u);
    expect_same_model(whole, more.model);
  }
  // An approx run with a constant hessian samples by gradient once more to build its index
  // from the continued model, so it differs from one long run; it still repeats exactly.
  config::TrainingParams p = params(R"({"sampling_method": "gradient_based", "subsample": 0.4, "tree_method": "approx"})");
  // This run differs from one long run, so it is checked for determinism instead. The same
  // continuation is run under 1 and 8 threads, and the two models must match bit for bit.
  const model::BoostedModel first = train(p, reg, 2);
  p.nthread = 1;
  const model::BoostedModel one = continue_from(p, reg, &first, 3).model;
  p.nthread = 8;
  expect_same_model(one, continue_from(p, reg, &first, 3).model);
}

// Checks which model settings survive a continued run and which follow the new params.
TEST(Continuation, ModelSettingsOfTheContinuedRun) {
  const data::DMatrix d = regression(500);
  const config::TrainingParams first = params(R"({"base_score": 0.25})");  // the trainer keeps it
  // Evaluating on the training set with early_stopping_rounds 1 is what gives `init` a
  // best_iteration. The ASSERT confirms it is set before the first block checks that continuing
  // clears it.
  Trainer t(first, d, 3);
  t.eval(d, "train");
  t.early_stopping_rounds = 1;
  const model::BoostedModel init = std::move(t).train().model;
  ASSERT_TRUE(init.best_iteration);
  {  // Without base_score the model keeps its intercepts; the best iteration is cleared.
    const model::BoostedModel m = continue_from(params("{}"), d, &init, 1).model;
    expect_same_bits(m.base_score, std::vector<float>{0.25f});
    EXPECT_FALSE(m.best_iteration);
    // One continued round appends exactly one tree to the model's trees.
    EXPECT_EQ(m.trees().size(), init.trees().size() + 1);
  }
  {  // With base_score the intercepts follow it.
    const model::BoostedModel m = continue_from(params(R"({"base_score": 0.75})"), d, &init, 1).model;
    expect_same_bits(m.base_score, std::vector<float>{0.75f});
  }
  {  // count:poisson trained with its automatic 0.7 and continued with an explicit bound.
    // Count labels cycle 0, 1, 2, 0, ... and are attached as a one-column label matrix on a copy
    // of `d`.
    std::vector<float> counts(d.n_rows());
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<float>(i % 3);
    const data::DMatrix c = data::DMatrix(d).with_label_matrix(counts, 1);
    const model::BoostedModel poisson = train(params(R"({"objective": "count:poisson"})"), c, 1);
    const model::BoostedModel m =
        continue_from(params(R"({"objective": "count:poisson", "max_delta_step": 0.5})"), c, &poisson, 1).model;
    // The explicit max_delta_step in the continued params replaces the value the model was trained
    // with.
    EXPECT_EQ(m.max_delta_step(), 0.5);
  }
  {  // A DART model whose weights are all 1 can be refreshed.
    // With rate_drop 0 and one_drop false, no tree is dropped, so every DART weight stays at 1. A
    // two-round refresh then rewrites the existing two trees instead of adding new ones, so the
    // tree count stays at 2.
    const model::BoostedModel dart = train(params(R"({"booster": "dart", "rate_drop": 0.0, "one_drop": false})"), d, 2);
    EXPECT_EQ(continue_from(params(R"({"process_type": "update"})"), d, &dart, 2).model.trees().size(), 2u);
  }
}

// Each case must fail with the exact error kind and message and must leave the init model
// unchanged. The successful calls at the end mark where the refusals stop.
TEST(Continuation, Refusals) {
  const data::DMatrix d = regression(300);
  const data::DMatrix wide = regression(300, 6);
  const data::DMatrix bin = binary(300);
  const data::DMatrix three = three_classes(300);
  // 900 labels equal 300 rows times 3 target columns, all set to 0.5. This gives the custom
  // three-output model its training data.
  const data::DMatrix targets3 = data::DMatrix(d).with_label_matrix(std::vector<float>(900, 0.5f), 3);

  const model::BoostedModel tree_model = train(params("{}"), d, 10);
  const model::BoostedModel logistic = train(params(R"({"objective": "binary:logistic"})"), bin, 1);
  const model::BoostedModel softprob = train(params(R"({"objective": "multi:softprob", "num_class": 3})"), three, 1);
  const model::BoostedModel vector_leaves = train(
      params(R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})"), three, 1);
  const model::BoostedModel forest = train(params(R"({"num_parallel_tree": 2})"), d, 1);
  const model::BoostedModel linear = train(params(R"({"booster": "gblinear"})"), d, 1);
  const model::BoostedModel shrunk = train(params(R"({"model_shrink_rate": 0.1})"), d, 2);
  const model::BoostedModel dart = train(params(R"({"booster": "dart", "one_drop": true})"), d, 2);
  const model::BoostedModel linear_leaves = train(params(R"({"linear_tree": true})"), d, 2);
  const model::BoostedModel three_targets = train(custom_squared(3), targets3, 1);
  // The copy keeps the valid trees but carries a NaN intercept, so only the base_score check in
  // the init-model validation can reject it.
  model::BoostedModel broken = tree_model;
  broken.base_score = {NAN};

  // This is the shared prefix for sampling and growth options refused by a refresh. The combined
  // case shows that the offending names are listed alphabetically, not in the order they were
  // given.
  const std::string update_reason =
      "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, so "
      "it applies no sampling, growth, or split-search options; leave ";
  struct Case {
    config::TrainingParams params;
    const data::DMatrix* data;
    const model::BoostedModel* init;
    ErrorKind kind;
    std::string text;
  };
  // Every case requests 11 rounds, but only the last case's message concerns that count. The other
  // refresh cases must therefore report their own error before the round-count check runs.
  // posterior_sampling is refused with the model_shrink_rate message. The feature case pairs a
  // 5-feature model with 6-feature data, and the targets case pairs a 3-target model with
  // single-column labels.
  const std::vector<Case> cases = {
      {params("{}"), &d, &broken, ErrorKind::ModelFormat,
       "model format error: invalid init model: base_score must hold one finite value per output (1 outputs, got "
       "[NaN])"},
      {params("{}"), &d, &shrunk, ErrorKind::IncompatibleModel,
       "incompatible model for `init_model`: a model trained with model shrinkage cannot be trained further"},
      {params(R"({"model_shrink_rate": 0.1})"), &d, &tree_model, ErrorKind::InvalidParameter,
       "invalid parameter `model_shrink_rate`: model shrinkage is not supported with continued training"},
      {params(R"({"posterior_sampling": true})"), &d, &tree_model, ErrorKind::InvalidParameter,
       "invalid parameter `model_shrink_rate`: model shrinkage is not supported with continued training"},
      {params(R"({"booster": "boulevard"})"), &d, &tree_model, ErrorKind::IncompatibleModel,
       "incompatible model for `init_model`: Boulevard models average every round of one run and cannot be trained "
       "further, and `booster = boulevard` cannot continue another model"},
      {params(R"({"booster": "ebm"})"), &d, &tree_model, ErrorKind::IncompatibleModel,
       "incompatible model for `init_model`: EBMs are boosted term by term in one run and cannot be trained further, "
       "and `booster = ebm` cannot continue another model"},
      {params(R"({"booster": "gblinear"})"), &d, &tree_model, ErrorKind::IncompatibleModel,
       "incompatible model for `booster`: a tree model cannot be trained further with booster=gblinear"},
      {params("{}"), &d, &linear, ErrorKind::IncompatibleModel,
       "incompatible model for `booster`: a gblinear model can only be trained further with booster=gblinear"},
      {params("{}"), &bin, &logistic, ErrorKind::IncompatibleModel,
       "incompatible model for `objective`: `reg:squarederror` does not match the model's objective "
       "`binary:logistic`"},
      {params(R"({"objective": "multi:softprob", "num_class": 4})"), &three, &softprob, ErrorKind::IncompatibleModel,
       "incompatible model for `num_class`: the objective's 4 outputs do not match the model's 3 (num_class 3)"},
      {params("{}"), &wide, &tree_model, ErrorKind::DimensionMismatch,
       "dimension mismatch: continued-training feature count (expected 5, got 6)"},
      {custom_squared(3), &d, &three_targets, ErrorKind::DimensionMismatch,
       "dimension mismatch: continued-training label targets (expected 3, got 1)"},
      {params("{}"), &d, &forest, ErrorKind::IncompatibleModel,
       "incompatible model for `num_parallel_tree`: 1 does not match the model's num_parallel_tree 2"},
      {params(R"({"objective": "multi:softprob", "num_class": 3})"), &three, &vector_leaves,
       ErrorKind::IncompatibleModel,
       "incompatible model for `multi_strategy`: a vector-leaf model can only be trained further with "
       "`multi_strategy=multi_output_tree`"},
      {params(R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})"), &three,
       &softprob, ErrorKind::IncompatibleModel,
       "incompatible model for `multi_strategy`: a one-output-per-tree model cannot be trained further with "
       "`multi_strategy=multi_output_tree`"},
      // The refresh's own checks.
      {params(R"({"process_type": "update", "booster": "dart"})"), &d, &tree_model, ErrorKind::InvalidParameter,
       "invalid parameter `process_type`: `update` refreshes gbtree models only (booster=gbtree)"},
      {params(R"({"process_type": "update", "objective": "multi:softprob", "num_class": 3,
                  "multi_strategy": "multi_output_tree"})"),
       &three, &vector_leaves, ErrorKind::IncompatibleModel,
       "incompatible model for `process_type`: `update` cannot refresh vector-leaf trees (`multi_output_tree`)"},
      {params(R"({"process_type": "update"})"), &d, &dart, ErrorKind::IncompatibleModel,
       "incompatible model for `process_type`: `update` cannot refresh a model with DART tree weights"},
      {params(R"({"process_type": "update", "monotone_constraints": [1]})"), &d, &tree_model,
       ErrorKind::InvalidParameter,
       "invalid parameter `monotone_constraints`: are not supported by the refresh updater (`process_type=update`)"},
      {params(R"({"process_type": "update"})"), &d, &linear_leaves, ErrorKind::IncompatibleModel,
       "incompatible model for `process_type`: `update` cannot refresh linear-leaf trees (`linear_tree`)"},
      {params(R"({"process_type": "update", "subsample": 0.8})"), &d, &tree_model, ErrorKind::InvalidParameter,
       update_reason + "`subsample` at the default"},
      {params(R"({"process_type": "update", "subsample": 0.8, "colsample_bytree": 0.5, "grow_policy": "symmetric"})"),
       &d, &tree_model, ErrorKind::InvalidParameter,
       update_reason + "`colsample_bytree`, `grow_policy`, `subsample` at the default"},
      {params(R"({"process_type": "update"})"), &d, &tree_model, ErrorKind::IncompatibleModel,
       "incompatible model for `num_boost_round`: 11 exceeds the 10 iterations `process_type=update` can refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The model is copied before the call so the final comparison can show that a refusal does not
    // alter the init model.
    const model::BoostedModel before = *c.init;
    // error_of captures the error the lambda raises. The ASSERT stops this case if continuing
    // unexpectedly succeeds, so that e is never dereferenced when empty.
    const auto e = testing::error_of([&] { continue_from(c.params, *c.data, c.init, 11); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind) << e->what();
    // The whole message is compared, so a change to any check's wording or order shows up here.
    EXPECT_EQ(std::string(e->what()), c.text);
    expect_same_model(*c.init, before);
  }
  // What passes: dart continuing a gbtree model, lossguide in a refresh, 10 of 10 rounds.
  EXPECT_EQ(continue_from(params(R"({"booster": "dart"})"), d, &tree_model, 1).model.trees().size(), 11u);
  // lossguide is not among the refused growth options. Refreshing 10 rounds covers every tree of
  // the 10-tree model and adds none, which is the limit that the 11-round case exceeds.
  EXPECT_EQ(continue_from(params(R"({"process_type": "update", "grow_policy": "lossguide"})"), d, &tree_model, 10)
                .model.trees()
                .size(),
            10u);
}

}  // namespace
}  // namespace tervane::training
