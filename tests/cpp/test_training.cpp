// The training entry and the round loop: thread-count independence, margin caches equal to
// the model's predictions, layouts and slot order, DART, model shrinkage, the entry's
// settings and refusals, and concurrent runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/wgpu_hist.h"
#include "data/rows.h"
#include "data_testing.h"
#include "gpu_testing.h"
#include "model/io.h"
#include "objective/custom.h"
#include "parallel/parallel.h"
#include "pool_testing.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;
using metric::EvalMetric;
using metric::MetricTag;

// Trains p on d for the given number of rounds with no evaluation sets or callbacks and returns
// the whole result.
TrainResult run(const config::TrainingParams& p, const data::DMatrix& d, std::uint64_t rounds) {
  return Trainer(p, d, rounds).train();
}

// Each case trains 6 rounds with seed 3 on 1 and then 8 threads and the models must match. The
// cases cover row and column sampling, dart, multiclass with parallel and multi-output trees,
// Langevin and posterior sampling, class bagging, approx and exact methods, quantized gradients,
// lossguide, shrinkage, linear leaves and gradient-based sampling.
TEST(Training, SameModelOnOneAndEightThreads) {
  const data::DMatrix reg = regression(3000);
  const data::DMatrix bin = binary(3000);
  const data::DMatrix three = three_classes(3000);
  struct Case {
    const char* params;
    const data::DMatrix* data;
  };
  const std::vector<Case> cases = {
      {R"({"subsample": 0.7, "colsample_bytree": 0.8, "colsample_bynode": 0.7, "max_depth": 4})", &reg},
      {R"({"booster": "dart", "rate_drop": 0.3, "skip_drop": 0.2, "max_depth": 3})", &reg},
      {R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "subsample": 0.8,
           "colsample_bylevel": 0.6})", &three},
      {R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree",
           "num_parallel_tree": 2, "subsample": 0.8})", &three},
      {R"({"langevin": true, "diffusion_temperature": 1000, "max_depth": 3})", &reg},
      {R"({"posterior_sampling": true, "eta": 0.5, "max_depth": 3})", &reg},
      {R"({"objective": "binary:logistic", "pos_bagging_fraction": 1.0, "neg_bagging_fraction": 0.5})", &bin},
      {R"({"objective": "binary:logistic", "tree_method": "approx", "num_parallel_tree": 2,
           "subsample": 0.8, "max_bin": 32})", &bin},
      {R"({"use_quantized_grad": true, "extra_trees": true, "extra_seed": 5, "subsample": 0.9})", &reg},
      {R"({"tree_method": "exact", "colsample_bylevel": 0.7, "subsample": 0.8, "max_depth": 4})", &reg},
      {R"({"toad_penalty_feature": 0.5, "toad_penalty_threshold": 0.1, "num_parallel_tree": 2,
           "subsample": 0.8, "grow_policy": "lossguide", "max_leaves": 8})", &reg},
      {R"({"model_shrink_rate": 0.05, "model_shrink_mode": "decreasing", "subsample": 0.8})", &reg},
      {R"({"linear_tree": true, "linear_lambda": 0.1, "max_depth": 3})", &reg},
      {R"({"linear_tree": true, "tree_method": "approx", "subsample": 0.8, "max_depth": 3})", &reg},
      {R"({"sampling_method": "gradient_based", "subsample": 0.3, "linear_tree": true, "max_depth": 4})", &reg},
      {R"({"objective": "binary:logistic", "sampling_method": "gradient_based", "subsample": 0.4,
           "tree_method": "approx", "num_parallel_tree": 2, "max_bin": 32})", &bin},
      {R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree",
           "sampling_method": "gradient_based", "subsample": 0.4})", &three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    config::TrainingParams p = params(c.params);
    p.seed = 3;
    p.nthread = 1;
    const TrainResult one = run(p, *c.data, 6);
    p.nthread = 8;
    const TrainResult eight = run(p, *c.data, 6);
    // At least 6, since parallel and per-class trees add more than one tree per round.
    EXPECT_GE(one.model.trees().size(), 6u);
    expect_same_model(one.model, eight.model);
  }
}

// A squared-error custom loss that records the margins of every gradient call.
struct RecordingLoss {
  // Shared with the gradient lambda, so the record stays readable here after the loss is handed to
  // a trainer.
  std::shared_ptr<std::vector<std::vector<float>>> seen = std::make_shared<std::vector<std::vector<float>>>();
  std::shared_ptr<const objective::Loss> loss;

  // Builds squared-error gradients (pred - label) * w with hessian w, where w is the row's weight
  // or 1.
  explicit RecordingLoss(std::uint64_t n_outputs) {
    auto record = seen;
    loss = std::make_shared<objective::CustomLoss>(
        "recorded", EvalMetric::plain(MetricTag::Rmse),
        [record, n_outputs](std::span<const float> preds, std::span<const float> labels, objective::Weights weights,
                            std::span<GradPair> out) {
          record->emplace_back(preds.begin(), preds.end());
          // Tells one label per row from one per output. 3000 rows, one label column and 3 outputs
          // give 3000 * 3 = 9000 = preds.size(), so per_row is 3 and output i reads label i / 3.
          // With three label columns labels already hold 9000 values, the product is 27000, so
          // per_row is 1 and output i reads label i.
          const std::uint64_t per_row = labels.size() * n_outputs == preds.size() ? n_outputs : 1;
          for (std::size_t i = 0; i < out.size(); ++i) {
            // Weights are per row and shared by all of a row's outputs.
            const float w = weights ? (*weights)[i / n_outputs] : 1.0f;
            out[i] = GradPair{(preds[i] - labels[per_row == 1 ? i : i / n_outputs]) * w, w};
          }
        },
        n_outputs, nullptr, nullptr, 0.25f);
  }
};

// The regression labels three times over, as three label columns.
data::DMatrix three_targets(const data::DMatrix& d) {
  // A row labelled 0.5 gets targets 0.5, 1.0 and 1.5, stored row by row.
  std::vector<float> y;
  for (const float v : *d.labels()) {
    for (int k = 0; k < 3; ++k) y.push_back(v * static_cast<float>(k + 1));
  }
  return data::DMatrix(d).with_label_matrix(y, 3);
}

// For each case, the last gradient call's margins and an evaluation pass over the training set
// must equal margins recomputed from the trained trees.
TEST(Training, MarginCachesEqualTheModelsMargins) {
  const data::DMatrix reg1 = regression(3000, 5, 21, 0.2);
  const data::DMatrix reg3 = three_targets(reg1);
  std::vector<float> w(reg1.n_rows(), 1.0f);
  // Every seventh row gets weight 0, for the zero_weights cases.
  for (std::size_t i = 0; i < w.size(); i += 7) w[i] = 0.0f;
  const data::DMatrix zero_weights = data::DMatrix(reg1).with_weights(w);
  struct Case {
    const char* params;
    std::uint64_t n_outputs;
    bool zero_weights = false;
  };
  const std::vector<Case> cases = {
      {R"({"max_depth": 5})", 1},                                   // from leaf rows
      {R"({"max_depth": 5})", 1, true},
      {R"({"linear_tree": true, "max_depth": 3})", 1, true},        // linear leaves by routing
      {R"({"subsample": 0.6, "max_depth": 5})", 1},                 // by routing every row
      {R"({"tree_method": "exact", "max_depth": 4})", 1},
      {R"({"tree_method": "approx", "max_depth": 4})", 1},
      {R"({"booster": "dart", "one_drop": true, "max_depth": 3})", 1},  // rebuilt after drops
      {R"({"num_parallel_tree": 2, "max_depth": 3})", 3},
      {R"({"multi_strategy": "multi_output_tree", "max_depth": 4})", 3},
      {R"({"model_shrink_rate": 0.1})", 1},
      {R"({"linear_tree": true, "max_depth": 3})", 1},                  // linear leaves from leaf rows
      {R"({"linear_tree": true, "subsample": 0.7, "max_depth": 3})", 1},  // and by routing
      {R"({"sampling_method": "gradient_based", "subsample": 0.5, "max_depth": 4})", 1},
      {R"({"sampling_method": "gradient_based", "subsample": 0.5, "multi_strategy": "multi_output_tree"})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Zero-weight cases use one output; the rest pick the one- or three-target set by n_outputs.
    const data::DMatrix& reg = c.zero_weights ? zero_weights : c.n_outputs == 1 ? reg1 : reg3;
    RecordingLoss rec(c.n_outputs);
    config::TrainingParams p = params(c.params);
    // The recording loss replaces the objective, so every round's margins are captured.
    p.objective = objective::Objective::custom(rec.loss);
    p.nthread = 4;
    // The training set once more as an evaluation set, read back through a custom metric.
    auto evaluated = std::make_shared<std::vector<float>>();
    Trainer t(p, reg, 5);
    t.eval(reg, "again");
    t.custom_metric = capture_metric(evaluated);
    const TrainResult r = std::move(t).train();
    const model::BoostedModel& m = r.model;
    // One gradient call per round.
    ASSERT_EQ(rec.seen->size(), 5u);
    const std::uint64_t per_round = m.trees_per_round();
    const data::Rows rows = data::Rows::matrix(reg);
    // Without shrinkage the caches must match the trees bit for bit.
    if (!m.shrinkage) {
      // Round 4 started from the margins of rounds 0..3.
      const std::vector<float> before_last = m.margin_from_trees(rows, 0, 4 * per_round);
      // A dart round takes its gradients at the margins without its dropped trees.
      if (!std::holds_alternative<config::Dart>(p.booster)) expect_same_bits(rec.seen->back(), before_last);
      expect_same_bits(*evaluated, m.margin_from_trees(rows, 0, m.trees().size()));
    } else {
      // With shrinkage the model reproduces the shrunk margins through tree weights and
      // intercepts, so they are compared within 1e-5.
      const auto predicted = m.margins_of(rows, model::Iterations::all());
      for (std::size_t i = 0; i < evaluated->size(); ++i) {
        ASSERT_NEAR((*evaluated)[i], predicted.values[i], 1e-5f);
      }
    }
  }
}

// Same seed and settings: dart with no drop settings must give exactly the gbtree model.
TEST(Training, DartWithoutDropsIsGbtree) {
  const data::DMatrix d = regression(2000);
  config::TrainingParams p = params(R"({"max_depth": 4, "subsample": 0.8, "seed": 9})");
  const model::BoostedModel gbtree = train(p, d, 5);
  p = params(R"({"booster": "dart", "max_depth": 4, "subsample": 0.8, "seed": 9})");
  const model::BoostedModel dart = train(p, d, 5);
  expect_same_model(gbtree, dart);
}

TEST(Training, DartWeightsNewAndDroppedTrees) {
  const data::DMatrix d = regression(1000);
  const config::TrainingParams p = params(R"({"booster": "dart", "one_drop": true, "eta": 0.3, "max_depth": 3})");
  const model::BoostedModel m = train(p, d, 2);
  // Round 0 drops nothing; round 1 drops the only tree.
  const float w = 1.0f / (0.3f + 1.0f);
  const float factor = 1.0f / (0.3f + 1.0f);
  ASSERT_TRUE(m.tree_weights.weights);
  expect_same_bits(*m.tree_weights.weights, std::vector<float>{1.0f * factor, w});
}

TEST(Training, SlotsAreStoredOutputByOutput) {
  // Output k's label is a step in feature k, so output k's trees split on feature k first.
  const std::uint64_t rows = 2000;
  Rng rng(5);
  std::vector<float> x(rows * 3);
  std::vector<float> y(rows * 3);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t k = 0; k < 3; ++k) {
      x[r * 3 + k] = static_cast<float>(rng.next_f64());
      // Output k's label is -1 when feature k is below 0.5 and 1 otherwise.
      y[r * 3 + k] = x[r * 3 + k] < 0.5f ? -1.0f : 1.0f;
    }
  }
  const data::DMatrix d = data::DMatrix::from_dense_vec(std::move(x), rows, 3).with_label_matrix(y, 3);
  RecordingLoss rec(3);
  config::TrainingParams p = params(R"({"num_parallel_tree": 2, "max_depth": 1, "subsample": 0.9})");
  p.objective = objective::Objective::custom(rec.loss);
  const model::BoostedModel m = train(p, d, 2);
  // 2 rounds x 3 outputs x 2 parallel trees = 12.
  ASSERT_EQ(m.trees().size(), 12u);
  for (std::size_t t = 0; t < 12; ++t) {
    // Within a round of 6 trees, trees 0 and 1 are output 0's parallel pair, 2 and 3 output 1's,
    // and 4 and 5 output 2's. Tree 9 gives (9 % 6) / 2 = 1.
    EXPECT_EQ(m.trees()[t].nodes[0].split_feature, (t % 6) / 2) << "tree " << t;
  }
}

TEST(Training, ParallelVectorLeafTreesDrawTheirOwnRows) {
  const data::DMatrix d = three_classes(2000);
  const config::TrainingParams p = params(
      R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree",
          "num_parallel_tree": 2, "subsample": 0.5, "max_depth": 2})");
  const model::BoostedModel m = train(p, d, 1);
  ASSERT_EQ(m.trees().size(), 2u);
  // The two parallel multi-output trees draw separate 50% subsamples, so their root hessian sums
  // differ.
  EXPECT_NE(m.trees()[0].nodes[0].sum_hess, m.trees()[1].nodes[0].sum_hess);
}

TEST(Training, LinearLeavesFromTheSecondRound) {
  const data::DMatrix d = regression(2000);
  const config::TrainingParams p = params(R"({"linear_tree": true, "max_depth": 2, "min_child_weight": 3000})");
  // A bound no split meets: every tree is a single leaf and keeps its constant.
  const model::BoostedModel stumps = train(p, d, 2);
  for (const tree::RegTree& t : stumps.trees()) EXPECT_FALSE(t.linear);
  // Without the bound, round 0's tree stays constant and later rounds fit linear leaves.
  const model::BoostedModel m = train(params(R"({"linear_tree": true, "max_depth": 2})"), d, 3);
  EXPECT_FALSE(m.trees()[0].linear);
  EXPECT_TRUE(m.trees()[1].linear);
  EXPECT_TRUE(m.trees()[2].linear);
}

TEST(Training, LeavesScaledByEtaOverParallelTrees) {
  // Round 0's trees do not depend on eta; eta 3 with 3 parallel trees leaves them unscaled.
  const data::DMatrix d = regression(1000);
  const model::BoostedModel unscaled = train(params(R"({"eta": 3, "num_parallel_tree": 3, "subsample": 0.7})"), d, 1);
  const model::BoostedModel scaled = train(params(R"({"eta": 0.3, "num_parallel_tree": 3, "subsample": 0.7})"), d, 1);
  ASSERT_EQ(scaled.trees().size(), 3u);
  // eta 3 over 3 parallel trees scales by 3 / 3 = 1, and eta 0.3 by 0.1, so each leaf of scaled
  // must be the matching unscaled leaf times 0.1, bit for bit.
  const float factor = 0.3f / 3.0f;
  for (std::size_t t = 0; t < 3; ++t) {
    const auto& a = unscaled.trees()[t].nodes;
    const auto& b = scaled.trees()[t].nodes;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_leaf()) {
        EXPECT_EQ(bits(b[i].leaf_value), bits(a[i].leaf_value * factor));
      }
    }
  }
}

TEST(Training, ModelShrinkageRecord) {
  const data::DMatrix d = regression(1000);
  const config::TrainingParams p = params(R"({"model_shrink_rate": 0.2, "eta": 0.5, "max_depth": 2})");
  const model::BoostedModel m = train(p, d, 3);
  ASSERT_TRUE(m.shrinkage);
  // f = 1 - rate * eta = 1 - 0.2 * 0.5 = 0.9. Round 0 carries factor 1 and each later round 0.9.
  const double f = 1.0 - 0.2 * 0.5;
  EXPECT_EQ(m.shrinkage->factors, (std::vector<double>{1.0, f, f}));
  // The model predicts what the shrunk margins were.
  const auto scaling = m.shrinkage->scaling(3, 1);
  expect_same_bits(*m.tree_weights.weights, scaling.weights);
  expect_same_bits(m.base_score, scaling.intercepts);
}

TEST(Training, EntrySettings) {
  const data::DMatrix d = regression(500);
  {  // No rounds: the initial intercepts and no trees.
    const config::TrainingParams p = params(R"({"base_score": 0.25})");
    const model::BoostedModel m = train(p, d, 0);
    EXPECT_TRUE(m.trees().empty());
    expect_same_bits(m.base_score, std::vector<float>{0.25f});
  }
  {  // count:poisson without max_delta_step stores 0.7.
    std::vector<float> counts(d.n_rows());
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<float>(i % 4);
    const data::DMatrix c = data::DMatrix(d).with_label_matrix(counts, 1);
    const model::BoostedModel m = train(params(R"({"objective": "count:poisson"})"), c, 2);
    EXPECT_EQ(m.max_delta_step(), 0.7);
  }
  {  // posterior_sampling with eta 0.3 on one row trains.
    const data::DMatrix one = regression(1);
    // One row with eta 0.3 keeps the shrink coefficient 1 - 0.3 / (2 * 1) = 0.85 positive.
    EXPECT_EQ(train(params(R"({"posterior_sampling": true, "eta": 0.3})"), one, 2).trees().size(), 2u);
  }
  {  // nthread 3: every parallel step of the call runs on a pool of 3 threads.
    std::vector<std::size_t> seen;
    config::TrainingParams p = params(R"({"nthread": 3})");
    Trainer t(p, d, 2);
    // The callback runs inside the training call once per round, so it reports that call's pool
    // size.
    t.on_round([&](const RoundEval&) {
      seen.push_back(parallel::current_num_threads());
      return RoundAction::Continue;
    });
    std::move(t).train();
    // One entry per round, each 3.
    EXPECT_EQ(seen, (std::vector<std::size_t>{3, 3}));
  }
}

// Each case checks the error kind, and the message where one is given; base_score 1.5 with
// binary:logistic is checked by kind only.
TEST(Training, EntryRefusals) {
  const data::DMatrix d = regression(200);
  const data::DMatrix bin = binary(200);
  // Zero rows and five columns with an empty one-column label matrix.
  const data::DMatrix none = data::DMatrix(0, 5, data::DenseStorage{}).with_label_matrix({}, 1);
  struct Case {
    const char* params;
    const data::DMatrix* data;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({"posterior_sampling": true})", &none, ErrorKind::InvalidParameter,
       "invalid parameter `posterior_sampling`: needs training rows to derive its temperature and shrink rate from"},
      {R"({"process_type": "update"})", &d, ErrorKind::InvalidParameter,
       "invalid parameter `process_type`: `update` refreshes an existing model; use Trainer::init_model"},
      {R"({"nthread": 5000})", &d, ErrorKind::InvalidParameter,
       "invalid parameter `nthread`: 5000 threads requested; a pool has at most 4096 threads"},
      {R"({"base_score": 1.5, "objective": "binary:logistic"})", &bin, ErrorKind::InvalidParameter, nullptr},
      // Every EBM bag draws at least one row.
      {R"({"booster": "ebm"})", &none, ErrorKind::EmptyDataset, "empty dataset: train: dtrain has no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams p = params(c.params);
    Trainer t(p, *c.data, 2);
    const auto e = testing::error_of([&] { std::move(t).train(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind) << e->what();
    if (c.text) {
      EXPECT_EQ(std::string(e->what()), c.text);
    }
  }
  // With one row the coefficient is 1 - 2 / (2 * 1) = 0, which is not positive.
  const config::TrainingParams p = params(R"({"posterior_sampling": true, "eta": 2.0})");
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `posterior_sampling`: the shrink coefficient 1 - eta / (2 * rows) "
                       "must stay positive, got eta 2 for 1 rows",
                       train(p, regression(1), 1));
  // An intercept estimate that is not finite.
  config::TrainingParams q = params("{}");
  // A do-nothing custom loss with 2 outputs and NaN as its last argument; the trainer reports a
  // non-finite estimated intercept, one NaN per output.
  q.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(
      "no_start", EvalMetric::plain(MetricTag::Rmse),
      [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair>) {}, 2, nullptr,
      nullptr, NAN));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: estimated intercept is not finite ([NaN, NaN])",
                       train(q, d, 1));
  // gradient_based with subsample 1 samples nothing and trains.
  EXPECT_EQ(train(params(R"({"sampling_method": "gradient_based"})"), d, 2).trees().size(), 2u);
}

TEST(Training, NonFiniteGradientsStopQuantizedTraining) {
  const data::DMatrix d = regression(300);
  // Shared with the loss, so row 7's gradient can be switched from NaN to infinity between runs.
  auto bad = std::make_shared<float>(NAN);
  auto loss = std::make_shared<objective::CustomLoss>(
      "bad_at_row_7", EvalMetric::plain(MetricTag::Rmse),
      [bad](std::span<const float> preds, std::span<const float> labels, objective::Weights, std::span<GradPair> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{preds[i] - labels[i], 1.0f};
        out[7].grad = *bad;
      },
      1);
  config::TrainingParams p = params(R"({"use_quantized_grad": true})");
  p.objective = objective::Objective::custom(loss);
  // Quantized training stops in the first round and names row 7.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid gradients: quantized training (`use_quantized_grad`) needs finite gradients "
                       "and hessians, but iteration 0 gave a non-finite value for row 7",
                       train(p, d, 2));
  // Unquantized, an infinite gradient gives infinite leaves and the trained model is refused.
  *bad = INFINITY;
  // With quantization off, the infinite gradient reaches the leaves.
  p.use_quantized_grad.reset();
  const auto e = testing::error_of([&] { train(p, d, 2); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::ModelFormat);
  // rfind at position 0 checks only that the message starts with this prefix.
  EXPECT_EQ(std::string(e->what()).rfind("model format error: training produced an invalid model: ", 0), 0u)
      << e->what();
}

TEST(Training, ConcurrentRunsOnOnePool) {
  std::vector<data::DMatrix> sets;
  for (std::uint64_t s = 0; s < 4; ++s) sets.push_back(regression(1500, 4, 100 + s));
  const config::TrainingParams p = params(R"({"subsample": 0.8, "max_depth": 4, "num_parallel_tree": 2})");
  std::vector<model::BoostedModel> alone;
  for (const auto& d : sets) alone.push_back(train(p, d, 4));
  // The four trainings run as parallel_map tasks on one 4-thread pool and must equal the runs made
  // alone.
  const auto together = testing::pool_of(4)->install(
      [&] { return parallel::parallel_map(sets.size(), [&](std::size_t i) { return train(p, sets[i], 4); }); });
  for (std::size_t i = 0; i < sets.size(); ++i) expect_same_model(alone[i], together[i]);
}

// The GPU backend's histograms equal the CPU's, so the whole model does, byte for byte; the
// counters prove the GPU built some of its nodes.
TEST(Training, WgpuDeviceTrainsLikeTheCpu) {
  TERVANE_REQUIRE_GPU(ctx);
  const data::DMatrix reg = regression(20000, 6, 31, 0.1);
  const data::DMatrix three = three_classes(20000, 5, 17);
  struct Case {
    const char* params;
    const data::DMatrix* data;
  };
  const std::vector<Case> cases = {
      {R"({"max_depth": 5, "subsample": 0.9})", &reg},
      // One output's gradients after another in one reused buffer: each tree restages.
      {R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "max_depth": 3})", &three},
      {R"({"grow_policy": "lossguide", "max_leaves": 12, "booster": "dart", "rate_drop": 0.3,
           "colsample_bynode": 0.7})", &reg},
      {R"({"linear_tree": true, "max_depth": 3, "max_bin": 600})", &reg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    config::TrainingParams p = params(c.params);
    p.nthread = 4;
    const model::BoostedModel cpu = train(p, *c.data, 4);
    p.device = config::Device::Wgpu;
    // The process-wide count of GPU-built nodes must grow during the wgpu run.
    const backend::HistStats before = backend::process_hist_stats();
    const model::BoostedModel gpu = train(p, *c.data, 4);
    const backend::HistStats after = backend::process_hist_stats();
    EXPECT_GT(after.gpu_nodes, before.gpu_nodes);
    expect_same_model(cpu, gpu);
    // The saved binary encodings are also compared byte for byte.
    EXPECT_TRUE(cpu.encode(model::io::ModelFormat::Binary) == gpu.encode(model::io::ModelFormat::Binary))
        << "the saved models differ";
  }
}

// The backend's construction error fails the run, where the CPU trains; there is no fallback.
TEST(Training, WgpuBackendErrorsFailTheRun) {
  TERVANE_REQUIRE_GPU(ctx);
  // One window per feature: one past the dispatch limit.
  const std::uint64_t cols = 65536;
  const data::DMatrix d = data::DMatrix::from_dense_vec(std::vector<float>(2 * cols, 1.0f), 2, cols)
                              .with_label_matrix(std::vector<float>{0.0f, 1.0f}, 1);
  // The CPU trains on this data, so the refusal below comes from the wgpu backend.
  ASSERT_NO_THROW(train(params("{}"), d, 1));
  EXPECT_TERVANE_ERROR(
      ErrorKind::InvalidData,
      "invalid data: the dataset's 65536 (feature, bin window) items exceed the wgpu workgroup limit (65535)",
      train(params(R"({"device": "wgpu"})"), d, 1));
}

// Run in its own process by WgpuWithoutDriverProcess.
TEST(TrainingProcess, DISABLED_WgpuWithoutDriver) {
  EXPECT_TERVANE_ERROR(ErrorKind::GpuBackend,
                       "GPU backend error: no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)",
                       train(params(R"({"device": "wgpu"})"), regression(100), 1));
  // _exit ends the child at once, skipping normal test teardown, with kPassed on success or 1 on
  // failure for the parent to read.
  _exit(::testing::Test::HasFailure() ? 1 : gpu_testing::kPassed);
}

TEST(Training, WgpuWithoutDriverProcess) {
  // Runs the disabled test in a child process with the Vulkan loader's driver variables pointed at
  // a file that does not exist, so no adapter is found.
  EXPECT_EQ(gpu_testing::run_test_process("TrainingProcess.DISABLED_WgpuWithoutDriver",
                                          {"VK_ICD_FILENAMES=/nonexistent/icd.json",
                                           "VK_DRIVER_FILES=/nonexistent/icd.json"}),
            gpu_testing::kPassed);
}

}  // namespace
}  // namespace tervane::training
