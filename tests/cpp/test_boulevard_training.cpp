// Boulevard training through Trainer::train: the record, stopping, evaluation margins, thread
// independence, and honest refits on the training rows that give the model back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "inference/refit.h"
#include "pool_testing.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// Predicts with every round of the model.
std::vector<float> predict(const model::BoostedModel& m, const data::DMatrix& d) {
  return m.predict(d, model::Iterations::all()).values;
}

// The largest absolute difference is divided by the largest magnitude in b, not taken element by
// element, so rows near zero do not inflate the result.
double max_rel_diff(std::span<const float> a, std::span<const float> b) {
  double scale = 0.0, diff = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, std::fabs(double(b[i])));
    diff = std::max(diff, std::fabs(double(a[i]) - double(b[i])));
  }
  return diff / scale;
}

// With zero rounds there are no trees, but the Boulevard record is still written from the
// parameters.
TEST(BoulevardTraining, ZeroRoundsWriteTheRecord) {
  const data::DMatrix d = regression(200);
  const model::BoostedModel m = train(params(R"({"booster": "boulevard", "eta": 0.5, "subsample": 0.7, "lambda": 2,
      "boulevard_dropout": 0.2, "boulevard_truncation": 3, "seed": 9})"), d, 0);
  EXPECT_TRUE(m.trees().empty());
  ASSERT_TRUE(m.boulevard);
  const inference::BoulevardInfo& b = *m.boulevard;
  EXPECT_EQ(b.dropout, 0.2);
  EXPECT_EQ(b.learning_rate, 0.5);
  EXPECT_EQ(b.subsample, 0.7);
  EXPECT_EQ(b.reg_lambda, 2.0);
  EXPECT_EQ(b.truncation, 3.0);
  EXPECT_EQ(b.seed, 9u);
  // With no base_score given, the intercept is expected to come from the labels. The second model
  // sets base_score and has no truncation.
  EXPECT_TRUE(b.intercept_from_labels);
  const model::BoostedModel fixed = train(params(R"({"booster": "boulevard", "base_score": 0.5})"), d, 0);
  EXPECT_FALSE(fixed.boulevard->intercept_from_labels);
  EXPECT_FALSE(fixed.boulevard->truncation);
}

// One tree per round with dropout, and BRAT-P.
const char* const kModes[] = {
    R"({"booster": "boulevard", "eta": 0.7, "subsample": 0.8, "boulevard_dropout": 0.3, "max_depth": 3,
        "colsample_bytree": 0.8})",
    R"({"booster": "boulevard", "num_parallel_tree": 2, "eta": 1, "subsample": 0.8, "boulevard_truncation": 1.5,
        "max_depth": 3})",
};

TEST(BoulevardTraining, StoppedRunKeepsItsRoundsScaledByTheirCount) {
  const data::DMatrix d = regression(600);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const config::TrainingParams p = params(mode);
    Trainer t(p, d, 100);
    // iteration() is zero-based, so stopping at 2 keeps three rounds. The result must equal a run
    // of exactly three rounds.
    t.on_round([](const RoundEval& e) { return e.iteration() == 2 ? RoundAction::Stop : RoundAction::Continue; });
    const model::BoostedModel stopped = std::move(t).train().model;
    const model::BoostedModel three = train(p, d, 3);
    expect_same_model(stopped, three);
    EXPECT_EQ(three.trees().size(), 3 * p.num_parallel_tree);
    // A round's trees do not depend on the rounds after it; only the final factor does.
    const model::BoostedModel five = train(p, d, 5);
    // Expected final factors. With parallel trees the factor is 1 / rounds: 1/3 and 1/5. With one
    // tree and eta 0.7 it is (1 + 0.49) / rounds, about 0.4967 and 0.298. Dividing each leaf by
    // its factor must give the same raw value in both runs.
    const double a = p.num_parallel_tree > 1 ? 0.0 : 0.7 * 0.7;
    const double f3 = p.num_parallel_tree > 1 ? 1.0 / 3 : (1 + a) / 3, f5 = p.num_parallel_tree > 1 ? 0.2 : (1 + a) / 5;
    for (std::size_t t3 = 0; t3 < three.trees().size(); ++t3) {
      const auto& x = three.trees()[t3].nodes;
      const auto& y = five.trees()[t3].nodes;
      ASSERT_EQ(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].is_leaf()) EXPECT_NEAR(x[i].leaf_value / f3, y[i].leaf_value / f5, 1e-6 * (1 + std::fabs(x[i].leaf_value / f3)));
      }
    }
  }
}

// The validation metric after round t must equal the RMSE of a model trained for t + 1 rounds.
// Each evaluation margin is therefore scaled as if training had stopped there.
TEST(BoulevardTraining, EvaluationMarginsArePredictionsOfTheRoundsSoFar) {
  const data::DMatrix d = regression(500);
  const data::DMatrix valid = regression(300, 5, 21);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const config::TrainingParams p = params(mode);
    Trainer trainer(p, d, 4);
    trainer.eval(valid, "valid");
    const TrainResult r = std::move(trainer).train();
    ASSERT_EQ(r.history.rows(), 4u);
    for (std::uint64_t t = 0; t < 4; ++t) {
      const std::vector<float> pred = predict(train(p, d, t + 1), valid);
      double sq = 0.0;
      // RMSE is recomputed in double against the validation labels.
      for (std::size_t i = 0; i < pred.size(); ++i) sq += std::pow(double(pred[i]) - double((*valid.labels())[i]), 2);
      const double rmse = std::sqrt(sq / double(pred.size()));
      EXPECT_NEAR(r.history.values[t], rmse, 1e-5 * rmse) << t;
    }
  }
}

TEST(BoulevardTraining, SameModelOnOneAndEightThreads) {
  const data::DMatrix d = regression(3000);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const config::TrainingParams p = params(mode);
    std::vector<model::BoostedModel> models;
    // Each training runs inside a pool of the given size, and the two models must match.
    for (std::size_t threads : {1, 8}) models.push_back(testing::pool_of(threads)->install([&] { return train(p, d, 6); }));
    expect_same_model(models[0], models[1]);
  }
}

// With every row in every round and no dropout, the refit replays training on the same rows.
TEST(BoulevardTraining, RefitOnTheTrainingRowsGivesTheModelBack) {
  const data::DMatrix d = regression(2000);
  const char* const cases[] = {
      R"({"booster": "boulevard", "eta": 0.6, "max_depth": 4, "boulevard_truncation": 2})",
      R"({"booster": "boulevard", "lambda": 5, "max_depth": 3, "base_score": 0.25})",
      R"({"booster": "boulevard", "num_parallel_tree": 3, "eta": 1, "max_depth": 3})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // Twelve rounds in each case, one of which uses three parallel trees. The refit's predictions
    // must agree within 1e-5 relative to the largest prediction.
    const model::BoostedModel m = train(params(c), d, 12);
    const model::BoostedModel refit = inference::refit::honest_refit(m, d);
    EXPECT_LT(max_rel_diff(predict(refit, d), predict(m, d)), 1e-5);
  }
}

}  // namespace
}  // namespace tervane::training
