// Cross-validation: curves against per-fold training, the request refusals in order, early
// stopping on the fold means, and the refit against training on every row.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "pool_testing.h"
#include "training/cv/cross_validation.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training::cv {
namespace {

using namespace tervane::training_testing;

// Builds the request every test starts from: the folds as row lists, the parameters, the data and
// the round count. Every other field keeps its default, so each test sets only what it changes.
CrossValidation request(const config::TrainingParams& p, const data::DMatrix& d, std::span<const Fold> folds,
                        std::uint64_t rounds) {
  return CrossValidation{.folds = rows_of(folds), .params = p, .dtrain = d, .num_boost_round = rounds};
}

// Each fold trained on its own with its test rows as the evaluation set: per metric and
// round, the values in fold order.
FoldScores by_hand(const config::TrainingParams& p, const data::DMatrix& d, std::span<const Fold> folds,
                   std::uint64_t rounds, std::size_t metrics) {
  // The result is shaped metric × round, and each cell collects one value per fold in fold order,
  // so out[m][r][f] is metric m at round r for fold f.
  FoldScores out(metrics, std::vector<std::vector<double>>(rounds));
  for (const Fold& f : folds) {
    // Each fold's training and test rows are taken from the full matrix, so the reference trains
    // on the same rows the cross-validation gives that fold.
    const data::DMatrix train = d.select_rows(f.train);
    const data::DMatrix test = d.select_rows(f.test);
    Trainer t(p, train, rounds);
    // With the test rows as the only evaluation set, the history holds one value per metric per
    // round for that set.
    t.eval(test, "test");
    const EvalHistory h = std::move(t).train().history;
    // Plain training with no early stopping must record every requested round, or the indexing
    // below would read past the history.
    EXPECT_EQ(h.rows(), rounds);
    for (std::uint64_t r = 0; r < rounds; ++r) {
      // The history is flat and round-major: round r's value for metric m sits at r * metrics + m.
      // With two metrics, round 3's second metric is at index 7.
      for (std::size_t m = 0; m < metrics; ++m) out[m][r].push_back(h.values[r * metrics + m]);
    }
  }
  return out;
}

// Bit patterns are compared instead of values. Equal NaNs then match, +0 and -0 differ, and any
// change in summation order shows up as a failure.
void expect_same_bits(double a, double b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)) << a << " vs " << b;
}

TEST(CrossValidation, CurvesAreFoldMeansAndPopulationDeviations) {
  const data::DMatrix d = regression(150);
  const config::TrainingParams p = params(R"({"max_depth": 3, "eval_metric": ["rmse", "mae"]})");
  // 150 rows dealt into 3 folds with seed 4 gives 50 test rows and 100 training rows per fold.
  const std::vector<Fold> folds = Fold::k_fold(150, 3, 4);
  // 6 rounds and 2 metrics (rmse and mae) give a 2 × 6 × 3 table of per-fold scores.
  const FoldScores expected = by_hand(p, d, folds, 6, 2);

  std::vector<std::vector<CvResult>> runs;
  // The same request runs on 1 and on 4 threads. Both must match the single-fold references bit
  // for bit, so the curves cannot depend on the thread count.
  for (const std::size_t threads : {1, 4}) {
    runs.push_back(testing::pool_of(threads)->install([&] { return CrossValidation::run(request(p, d, folds, 6)); }));
  }
  for (const std::vector<CvResult>& results : runs) {
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "rmse");
    EXPECT_EQ(results[1].name, "mae");
    for (std::size_t m = 0; m < 2; ++m) {
      ASSERT_EQ(results[m].values.size(), 6u);
      for (std::size_t r = 0; r < 6; ++r) {
        const std::vector<double>& x = expected[m][r];
        // The mean adds the folds in fold order and divides by 3. A bitwise match needs the
        // cross-validation to add in that same order.
        const double mean = (x[0] + x[1] + x[2]) / 3.0;
        // The variance divides by the fold count, 3, not 2: it is the population deviation, not
        // the sample one.
        const double var = ((x[0] - mean) * (x[0] - mean) + (x[1] - mean) * (x[1] - mean) +
                            (x[2] - mean) * (x[2] - mean)) / 3.0;
        expect_same_bits(results[m].values[r].mean, mean);
        expect_same_bits(results[m].values[r].std, std::sqrt(var));
      }
    }
  }
}

TEST(CrossValidation, OneFoldHasNoDeviation) {
  const data::DMatrix d = regression(60);
  const config::TrainingParams p = params(R"({"max_depth": 2})");
  // Only the middle fold of a 3-way split is kept, so every round's spread is taken over a single
  // value.
  const std::vector<Fold> folds = {Fold::k_fold(60, 3, 0)[1]};
  const std::vector<CvResult> results = CrossValidation::run(request(p, d, folds, 3));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].values.size(), 3u);
  for (const MeanStd& v : results[0].values) EXPECT_EQ(v.std, 0.0);
}

// Returns the message of the first TervaneError the call throws, or "no error" if it returns. Any
// other exception escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "no error";
}

// Each case changes a fresh request and expects one message. Several cases break more than one
// rule, so the message that wins fixes the order of the checks. A short label is reported before
// the init_model conflict, and the init_model conflict before an empty training fold. A fold with
// no training rows is reported before missing test rows, and fold 1 before fold 2.
TEST(CrossValidation, RefusalsComeInOrderBeforeAnyTraining) {
  const data::DMatrix d = regression(20);
  // Group sizes 5, 5 and 10 make query groups of rows 0..5, 5..10 and 10..20.
  const data::DMatrix grouped = regression(20).with_group_sizes(std::vector<std::uint64_t>{5, 5, 10});
  const config::TrainingParams p = params(R"({"max_depth": 2})");
  const config::TrainingParams ebm = params(R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})");
  // A one-round model trained on every row, used as the init_model in the cases that combine it
  // with target statistics.
  const model::BoostedModel init = train(p, d, 1);
  const TargetStats stats{data::OrderedTargetEncoderBuilder{}.build(), {0}};
  const std::vector<float> labels(20, 1.0f);
  const std::vector<float> short_labels(19, 1.0f);
  const std::vector<std::uint64_t> all = [] {
    std::vector<std::uint64_t> r(20);
    for (std::uint64_t i = 0; i < 20; ++i) r[i] = i;
    return r;
  }();
  const std::vector<std::uint64_t> none;
  // Row 20 is the first index past the end of 20 rows, and the message names that first offending
  // row.
  const std::vector<std::uint64_t> out_of_bounds = {3, 20, 21};
  // Rows 0, 1 and 2 are only part of query group 0, which spans rows 0..5.
  const std::vector<std::uint64_t> splits_group = {0, 1, 2};
  // Group 1's rows 5..10 are all present, but 7 comes before 6.
  const std::vector<std::uint64_t> reorders_group = {5, 7, 6, 8, 9};

  struct Case {
    std::function<void(CrossValidation&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](CrossValidation& r) { r.folds.clear(); }, "invalid parameter `folds`: no folds"},
      {[&](CrossValidation& r) { r.target_stats_label = labels; },
       "invalid parameter `target_stats_label`: needs target_stats: it is the target the encoder is fitted on"},
      {[&](CrossValidation& r) {
         r.target_stats = stats;
         r.target_stats_label = short_labels;
         r.init_model = &init;
       },
       "dimension mismatch: target_stats_label length (one per row) (expected 20, got 19)"},
      {[&](CrossValidation& r) {
         r.target_stats = stats;
         r.init_model = &init;
         r.folds[0].train = none;
       },
       "invalid parameter `target_stats`: cannot be refitted per fold when continuing init_model, which was "
       "trained on its own encoding of those columns"},
      {[&](CrossValidation& r) {
         r.folds[1].test = none;
         r.folds[1].train = none;
       },
       "invalid parameter `folds`: fold 1 has no training rows"},
      {[&](CrossValidation& r) { r.folds[2].test = none; }, "invalid parameter `folds`: fold 2 has no test rows"},
      {[&](CrossValidation& r) {
         r.folds[1].test = out_of_bounds;
         r.folds[2].test = none;
       },
       "invalid parameter `folds`: fold 1: test row 20 is out of bounds for 20 rows"},
  };
  // 20 rows into 3 folds: the first two folds test 7 rows each and the third tests 6.
  const std::vector<Fold> folds = Fold::k_fold(20, 3, 0);
  for (const Case& c : cases) {
    CrossValidation r = request(p, d, folds, 2);
    c.change(r);
    EXPECT_EQ(error_of([&] { CrossValidation::run(r); }), c.text);
  }
  // The ebm request is refused for its early stopping, but with no folds the fold check wins, so
  // the fold count is checked first.
  CrossValidation staged = request(ebm, d, folds, 2);
  staged.folds.clear();
  EXPECT_EQ(error_of([&] { CrossValidation::run(staged); }), "invalid parameter `folds`: no folds");
  EXPECT_EQ(error_of([&] { CrossValidation::run(request(ebm, d, folds, 2)); }),
            "invalid parameter `ebm_early_stopping_rounds`: cross-validation averages the folds round by round, "
            "but stopping each fold's bags on its own held-out rows ends the folds' stages at different rounds; "
            "stop on the fold means with early_stopping_rounds instead");

  CrossValidation split = request(p, grouped, folds, 2);
  // The training rows are all 20 in order, which keeps every group whole. Only the test rows break
  // group 0.
  split.folds = {FoldRows{all, splits_group}};
  EXPECT_EQ(error_of([&] { CrossValidation::run(split); }),
            "invalid parameter `folds`: fold 0: its test rows split query group 0 (rows 0..5), reorder it, or "
            "interleave it with other rows; select whole groups, each group's rows together and in row order");
  // Both lists now break a group, and the training rows are reported. Training rows are therefore
  // checked before test rows.
  split.folds = {FoldRows{reorders_group, splits_group}};
  EXPECT_EQ(error_of([&] { CrossValidation::run(split); }),
            "invalid parameter `folds`: fold 0: its training rows split query group 1 (rows 5..10), reorder it, "
            "or interleave it with other rows; select whole groups, each group's rows together and in row order");
}

TEST(CrossValidation, InfiniteTargetLabelFailsAtTheFirstFold) {
  data::DMatrix d = regression(30);
  const config::TrainingParams p = params(R"({"max_depth": 2})");
  const std::vector<Fold> folds = Fold::k_fold(30, 3, 0);
  std::vector<float> labels(30, 0.5f);
  // The infinite label goes on a row that fold 0 trains on, so the first fold's encoder fit meets
  // it.
  labels[folds[0].train[0]] = std::numeric_limits<float>::infinity();
  CrossValidation r = request(p, d, folds, 2);
  r.target_stats = TargetStats{data::OrderedTargetEncoderBuilder{}.build(), {0}};
  r.target_stats_label = labels;
  EXPECT_EQ(error_of([&] { CrossValidation::run(r); }),
            "invalid labels: ordered target statistics need finite labels");
}

// The last metric's means cut where they stall for `patience` rounds.
std::uint64_t scan(const std::vector<MeanStd>& values, std::uint64_t patience) {
  // Starting at infinity lets any finite first mean become the best.
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t at = 0, stalled = 0;
  for (std::uint64_t r = 0; r < values.size(); ++r) {
    if (values[r].mean < best) {
      best = values[r].mean;
      at = r;
      stalled = 0;
    } else if (++stalled >= patience) {
      break;
    }
  }
  return at;
}

TEST(CrossValidation, EarlyStoppingCutsEveryCurveAndRefitTrainsThatManyRounds) {
  // Noise labels: the test error turns up after a few rounds.
  data::DMatrix d = make_data(90, 4, 3, 0.0, [](std::span<const float> x) { return x[3] > 0 ? 1.0f : -1.0f; });
  {
    Rng rng(8);
    std::vector<float> y(90);
    for (float& v : y) v = static_cast<float>(rng.next_f64());
    // One label column, replacing the feature-derived targets with draws from Rng(8).
    d = std::move(d).with_label_matrix(y, 1);
  }
  const config::TrainingParams p = params(R"({"max_depth": 4, "eta": 0.8, "eval_metric": ["mae", "rmse"]})");
  const std::vector<Fold> folds = Fold::k_fold(90, 3, 2);
  // The uncut 30-round run is the reference the early-stopped curves must agree with.
  const std::vector<CvResult> full = CrossValidation::run(request(p, d, folds, 30));
  // results[1] is rmse, the last metric listed, and stopping follows it with patience 2.
  const std::uint64_t best = scan(full[1].values, 2);
  // Without a stall before round 30 the comparisons below would test nothing about cutting.
  ASSERT_LT(best + 1, 30u) << "the fixture should stall";

  CrossValidation stopping = request(p, d, folds, 30);
  stopping.early_stopping_rounds = 2;
  const CvRefit refit = CrossValidation::refit(std::move(stopping));
  // rounds counts the kept rounds: the best index plus one.
  EXPECT_EQ(refit.rounds, best + 1);
  ASSERT_EQ(refit.results.size(), 2u);
  for (std::size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(refit.results[m].values.size(), best + 1);
    // The kept rounds equal the uncut run bit for bit, so stopping only truncates the curves.
    for (std::uint64_t r = 0; r <= best; ++r) expect_same_bits(refit.results[m].values[r].mean, full[m].values[r].mean);
  }
  // No target statistics were asked for, so the refit carries no encoder.
  EXPECT_FALSE(refit.encoder);
  // The refit is the same model as training on every row for the kept number of rounds.
  expect_same_model(refit.model, train(p, d, best + 1));

  // Without early stopping the refit trains every round.
  const CvRefit all_rounds = CrossValidation::refit(request(p, d, folds, 4));
  EXPECT_EQ(all_rounds.rounds, 4u);
  expect_same_model(all_rounds.model, train(p, d, 4));
}

TEST(CrossValidation, MaximisedMeansThatAreAllNaNKeepOneRound) {
  // Precision needs 0/1 labels; on these it is NaN in every fold and round.
  const data::DMatrix d = regression(30);
  const config::TrainingParams p = params(R"({"max_depth": 2, "eval_metric": ["pre@3"]})");
  const std::vector<Fold> folds = Fold::k_fold(30, 3, 0);
  CrossValidation r = request(p, d, folds, 5);
  r.early_stopping_rounds = 2;
  const std::vector<CvResult> results = CrossValidation::run(std::move(r));
  ASSERT_EQ(results.size(), 1u);
  // Precision is maximised. A NaN mean never compares better than the starting best, so round 0
  // stays best and patience 2 cuts the five requested rounds to that one.
  ASSERT_EQ(results[0].values.size(), 1u);
  EXPECT_TRUE(std::isnan(results[0].values[0].mean));
}

TEST(CrossValidation, InitModelContinuesInEveryFoldAndTheRefit) {
  const data::DMatrix d = regression(60);
  const config::TrainingParams p = params(R"({"max_depth": 2})");
  // A two-round model on all rows is continued in each fold and in the refit.
  const model::BoostedModel init = train(p, d, 2);
  const std::vector<Fold> folds = Fold::k_fold(60, 2, 5);
  CrossValidation r = request(p, d, folds, 3);
  r.init_model = &init;
  const CvRefit refit = CrossValidation::refit(std::move(r));
  EXPECT_EQ(refit.rounds, 3u);
  // 2 trees from init_model plus 3 new rounds.
  EXPECT_EQ(refit.model.trees().size(), 5u);
  Trainer continued(p, d, 3);
  continued.init_model = &init;
  // The refit matches a plain trainer continuing init_model on every row for 3 rounds.
  expect_same_model(refit.model, std::move(continued).train().model);

  // Fold 0's first value is that of the continued model on its test rows.
  const data::DMatrix train_rows = d.select_rows(folds[0].train);
  const data::DMatrix test_rows = d.select_rows(folds[0].test);
  Trainer fold(p, train_rows, 3);
  fold.init_model = &init;
  fold.eval(test_rows, "test");
  // values[0] is round 0's only metric on this fold's test rows.
  const double first = std::move(fold).train().history.values[0];
  const FoldScores scores = [&] {
    CrossValidation again = request(p, d, folds, 3);
    again.init_model = &init;
    // scores(1) gives the per-fold table for one metric, so [0][0][0] is metric 0, round 0, fold
    // 0.
    return again.scores(1);
  }();
  expect_same_bits(scores[0][0][0], first);
}

}  // namespace
}  // namespace tervane::training::cv
