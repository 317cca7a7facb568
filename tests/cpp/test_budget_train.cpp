// Budget training: derived settings, the split floor, the tree-level generalisation, every
// refusal in order, the stop rules, and models that do not depend on the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pool_testing.h"
#include "rng.h"
#include "training/budget.h"
#include "training_testing.h"

namespace tervane::training::budget {
namespace {

using config::testing::error_of;
using namespace tervane::training_testing;
using tree::builder::budget::ChildRecord;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BudgetConfig config_of(double budget, std::optional<std::uint64_t> limit = std::nullopt,
                       std::optional<std::uint64_t> stopping = std::nullopt) {
  return BudgetConfig{limit, stopping, budget};
}

TEST(BudgetTrain, DerivedSettings) {
  struct Case {
    BudgetConfig config;
    double eta;
    std::uint64_t patience, limit;
  };
  const Case cases[] = {
      {config_of(1.0), 0.1, 3, 1000},
      {config_of(3.0), std::pow(10.0, -2.3), 18, 4000},  // 10^1 clamped to 6, 10^0.7 to 4
      {config_of(0.5), std::pow(10.0, -0.5), 3, 1000},
      {config_of(2.0), std::pow(10.0, -1.65), 10, 2239},  // ceil(3 * 10^0.5), round(1000 * 10^0.35)
      {config_of(1.0, 50), 0.1, 3, 50},
      {config_of(3.0, 9000, 7), std::pow(10.0, -2.3), 7, 4000},
      {config_of(kNaN), 1.0, 3, 1000},  // NaN counts as 0 where clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.budget);
    EXPECT_EQ(learning_rate(c.config.budget), c.eta);
    EXPECT_EQ(stopping_rounds(c.config), c.patience);
    EXPECT_EQ(c.config.effective_iteration_limit(), c.limit);
  }
}

TEST(BudgetTrain, ConfigRefusals) {
  struct Case {
    BudgetConfig config;
    std::string expected;
  };
  const std::string range = "invalid parameter `budget`: must be in (0, 5), got ";
  const Case cases[] = {
      {config_of(0.0, 0), range + "0"},  // the budget first
      {config_of(5.0), range + "5"},
      {config_of(-0.25), range + "-0.25"},
      {config_of(kNaN), range + "NaN"},
      {config_of(4.999), "no error"},
      {config_of(1.0, 0, 0), "invalid parameter `iteration_limit`: must be at least 1"},
      {config_of(1.0, 1, 0), "invalid parameter `stopping_rounds`: must be at least 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { c.config.validate(); }), c.expected) << c.config.budget;
  }
}

TEST(BudgetTrain, SplitFloor) {
  // Budget 1: c = 1, e = 10, q = 8 / 90, p = 0.1, m = 0.9.
  const double pq1 = 0.1 * (8.0 / 90.0);
  EXPECT_EQ(split_floor(1.0, 2.0, 3.0), pq1 * (2.0 * 0.9 + (1.0 - 0.9) * 3.0) * 1.2);
  // Up to budget 0.2 only the best loss counts; c is at least 0.1 (e = 100).
  const double pq01 = std::pow(10.0, -0.1) * (98.0 / 9900.0);
  EXPECT_EQ(split_floor(0.05, 2.0, 100.0), 2.0 * pq01);
  EXPECT_EQ(split_floor(kNaN, 2.0, 100.0), 2.0 * pq01);
  // Losses near zero are floored at 2^-23.
  EXPECT_EQ(split_floor(0.05, 0.0, 0.0), 0x1p-23 * pq01);
  EXPECT_EQ(split_floor(1.0, 0.0, 0.0), pq1 * 0x1p-23 * 1.2);
  // m is clamped to [0.85, 0.995]: budget 0.3 gives 0.97, budget 4 gives 0.85 (c = 4, p = 10^-3).
  const double e4 = 10.0 / 4.0;
  EXPECT_EQ(split_floor(4.0, 1.0, 3.0),
            0.001 * ((e4 - 2.0) / (e4 * (e4 - 1.0))) * (1.0 * 0.85 + (1.0 - 0.85) * 3.0) * 1.2);
}

TEST(BudgetTrain, TreeGeneralization) {
  const auto rec = [](double ratio, std::array<double, 5> w, std::uint64_t n) {
    return ChildRecord{ratio, w, n};
  };
  EXPECT_EQ(tree_generalization({}, true), 0.0);
  EXPECT_EQ(tree_generalization({}, false), 0.0);
  // Constant fold weights agree fully: a = 1, the ratio passes unchanged.
  const std::vector<ChildRecord> steady = {rec(1.02, {2, 2, 2, 2, 2}, 16), rec(0.9, {-1, -1, -1, -1, -1}, 9)};
  EXPECT_EQ(tree_generalization(steady, false), 1.02);
  // Squared error: weights sqrt(n) = 4 and 3, ratios clamped to [0.95, 1.05].
  EXPECT_EQ(tree_generalization(steady, true), (4.0 * 1.02 + 3.0 * 0.95) / 7.0);
  // Weights of both signs: agree 0.6, cv = sd / mad; a clamped at 0.5; weights near zero give a = 1.
  const std::vector<ChildRecord> mixed = {rec(1.0, {1, 1, 1, -1, -1}, 0)};
  const double a = 0.5;  // 0.6 / (0.9798 + 1) < 0.5
  EXPECT_EQ(tree_generalization(mixed, false), 1.0 * (0.99 + 0.01 * a));
  EXPECT_EQ(tree_generalization(mixed, true), 0.99 + 0.01 * a);
  const std::vector<ChildRecord> tiny = {rec(0.5, {1e-9, -1e-9, 0, 0, 0}, 4)};
  EXPECT_EQ(tree_generalization(tiny, false), 0.5);
  // Never below 0 without the squared-error weighting.
  EXPECT_EQ(tree_generalization(std::vector<ChildRecord>{rec(-3.0, {1, 1, 1, 1, 1}, 4)}, false), 0.0);
}

TEST(BudgetTrain, RefusalsInOrder) {
  const std::uint64_t n = 40;
  const data::DMatrix base = regression(n);
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(n * 5, 1.0f), n, 5);
  const data::DMatrix feature_weights = data::DMatrix(base).with_feature_weights(std::vector<float>(5, 1.0f));
  const data::DMatrix unlabelled_fw = data::DMatrix(unlabelled).with_feature_weights(std::vector<float>(5, 1.0f));
  const data::DMatrix counts = make_data(n, 3, 3, 0.0, [](std::span<const float> x) {
    return std::floor(2.0f + x[0]);
  });
  const data::DMatrix three_class = three_classes(n);

  struct Case {
    const char* params;
    const data::DMatrix* dtrain;
    BudgetConfig config;
    std::string expected;
    bool bad_eta = false;  // eta -1, which the parameter reader would refuse itself
    std::uint64_t nthread = 0;
  };
  const std::string tuned =
      "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and round count itself; ";
  const std::string softprob =
      "invalid parameter `objective`: `multi:softprob` is not supported by budget mode (it needs a "
      "single-output objective with a pointwise loss)";
  const Case cases[] = {
      // Each case breaks its own rule and every later one: the first failing check speaks.
      {R"({"max_depth": 4})", &unlabelled_fw, config_of(5.0),
       "invalid parameter `nthread`: 5000 threads requested; a pool has at most 4096 threads", true, 5000},
      {R"({"max_depth": 4})", &unlabelled_fw, config_of(5.0), "invalid parameter `budget`: must be in (0, 5), got 5", true},
      {R"({"max_depth": 4})", &unlabelled_fw, config_of(1.0), "invalid parameter `eta`: must be > 0, got -1", true},
      {R"({"objective": "multi:softprob", "num_class": 3, "max_depth": 4})", &unlabelled_fw, config_of(1.0),
       "invalid feature_weights: budget mode does not sample columns"},
      {R"({"objective": "multi:softprob", "num_class": 3, "max_depth": 4})", &unlabelled, config_of(1.0), softprob},
      {R"({"objective": "rank:ndcg"})", &unlabelled, config_of(1.0),
       "invalid parameter `objective`: `rank:ndcg` is not supported by budget mode (it needs a "
       "single-output objective with a pointwise loss)"},
      {R"({"max_depth": 4, "eta": 0.5})", &unlabelled, config_of(1.0), tuned + "leave `eta`, `max_depth` at the default"},
      {R"({"max_delta_step": 0.5})", &base, config_of(1.0), tuned + "leave `max_delta_step` at the default"},
      {"{}", &unlabelled, config_of(1.0), "empty dataset: train_with_budget: dtrain has no labels"},
      {R"({"objective": "binary:logistic"})", &base, config_of(1.0),
       "invalid labels in dataset `dtrain`: outside the objective's valid domain"},
      // What budget mode leaves to the caller.
      {R"({"max_bin": 64, "nthread": 2, "base_score": 0.5, "seed": 0})", &base, config_of(1.0, 3), "no error"},
      {R"({"objective": "count:poisson", "max_delta_step": 0.3})", &counts, config_of(1.0, 3), "no error"},
      {R"({"objective": "multi:softprob", "num_class": 3})", &three_class, config_of(1.0), softprob},
  };
  for (const Case& c : cases) {
    const auto run = [&] {
      config::TrainingParams p = params(c.params);
      if (c.bad_eta) p.eta = -1.0;
      if (c.nthread != 0) p.nthread = c.nthread;
      (void)train_with_budget(p, *c.dtrain, c.config);
    };
    EXPECT_EQ(error_of(run), c.expected) << c.params;
  }
}


double mse(const model::BoostedModel& m, const data::DMatrix& d) {
  const std::vector<float> margins = m.margin_from_trees(data::Rows::matrix(d), 0, m.trees().size());
  double sum = 0.0;
  for (std::size_t r = 0; r < margins.size(); ++r) {
    const double e = static_cast<double>(margins[r]) - (*d.labels())[r];
    sum += e * e;
  }
  return sum / static_cast<double>(margins.size());
}

TEST(BudgetTrain, TrainsAtBudgetsOneAndThree) {
  const data::DMatrix d = regression(3000);
  const model::BoostedModel none = train_with_budget(params("{}"), d, config_of(1.0, 1)).model;
  struct Case {
    double budget;
    std::uint64_t limit;
  };
  for (const Case c : {Case{1.0, 60}, Case{3.0, 25}}) {
    SCOPED_TRACE(c.budget);
    const BudgetResult r = train_with_budget(params("{}"), d, config_of(c.budget, c.limit));
    EXPECT_EQ(r.learning_rate, learning_rate(c.budget));
    const std::uint64_t trees = r.model.trees().size();
    ASSERT_GE(trees, 1u);
    EXPECT_LE(trees, c.limit);
    if (r.stop == BudgetStop::IterationLimit) {
      EXPECT_EQ(trees, c.limit);
    }
    EXPECT_FALSE(r.model.has_non_unit_tree_weights());
    EXPECT_EQ(r.model.n_outputs, 1u);
    EXPECT_GT(r.model.trees()[0].num_nodes(), 1u);
    // Leaves carry the learning rate: the larger budget moves the margins far less per tree.
    EXPECT_LT(mse(r.model, d), mse(none, d) + (c.budget == 1.0 ? 0.0 : 1e-9));
  }
  const BudgetResult one = train_with_budget(params("{}"), d, config_of(1.0, 60));
  EXPECT_LT(mse(one.model, d), 0.5 * mse(none, d));
}

TEST(BudgetTrain, StopRules) {
  const std::uint64_t n = 200;
  std::vector<float> labels(n);
  for (std::uint64_t r = 0; r < n; ++r) labels[r] = static_cast<float>(r % 7);
  // No feature separates any rows: the first tree is a single weak leaf and ends the run.
  const data::DMatrix flat =
      data::DMatrix::from_dense_vec(std::vector<float>(n * 2, 1.0f), n, 2).with_label_matrix(labels, 1);
  const BudgetResult stump = train_with_budget(params("{}"), flat, config_of(1.0));
  EXPECT_EQ(stump.stop, BudgetStop::WeakStump);
  ASSERT_EQ(stump.model.trees().size(), 1u);
  EXPECT_EQ(stump.model.trees()[0].num_nodes(), 1u);

  // Half the rows start at the largest float32 margin; the first tree's step pushes them to
  // infinity, so that tree is dropped.
  constexpr float kBig = 3.4e38f;
  std::vector<float> margins(n, 0.0f);
  for (std::uint64_t r = 0; r < n; r += 2) margins[r] = kBig;
  const data::DMatrix overflow = data::DMatrix::from_dense_vec(std::vector<float>(n * 2, 1.0f), n, 2)
                                     .with_label_matrix(std::vector<float>(n, kBig), 1)
                                     .with_base_margin(margins);
  const BudgetResult lost = train_with_budget(params("{}"), overflow, config_of(1.0));
  EXPECT_EQ(lost.stop, BudgetStop::NonFiniteLoss);
  EXPECT_TRUE(lost.model.trees().empty());

  // A weak step and much noise: single-split trees that generalise poorly.
  const data::DMatrix faint = make_data(300, 2, 1, 0.0, [rng = Rng(99)](std::span<const float> x) mutable {
    return 0.3f * (x[0] > 0 ? 1.0f : 0.0f) + static_cast<float>(rng.next_f64() * 4.0 - 2.0);
  });
  const BudgetResult weak = train_with_budget(params("{}"), faint, config_of(1.0, std::nullopt, 1));
  EXPECT_EQ(weak.stop, BudgetStop::WeakTrees);
  ASSERT_FALSE(weak.model.trees().empty());
  const std::uint64_t last_nodes = weak.model.trees().back().num_nodes();
  EXPECT_TRUE(last_nodes > 1 && last_nodes < 5) << last_nodes;

  // Pseudo-Huber Newton steps on residuals of 10 and more overshoot: no tree improves the
  // training loss, and S trees end the run.
  const data::DMatrix far = make_data(400, 2, 1, 0.0, [](std::span<const float> x) {
    return 20.0f * (x[0] > 0 ? 1.0f : -1.0f) + 10.0f * (x[1] > 0.5f ? 1.0f : -1.0f);
  });
  for (const std::uint64_t patience : {1, 2}) {
    const BudgetResult r = train_with_budget(params(R"({"objective": "reg:pseudohubererror"})"), far,
                                             config_of(1.0, std::nullopt, patience));
    EXPECT_EQ(r.stop, BudgetStop::NoImprovement);
    EXPECT_EQ(r.model.trees().size(), patience);
  }

  // A limit of one round.
  const BudgetResult one = train_with_budget(params("{}"), regression(500), config_of(1.0, 1));
  EXPECT_EQ(one.stop, BudgetStop::IterationLimit);
  EXPECT_EQ(one.model.trees().size(), 1u);
}

TEST(BudgetTrain, SameModelOnAnyPool) {
  // Over 4096 rows, so histograms, split search and cost updates take their parallel paths.
  const data::DMatrix d = regression(6000, 6, 21);
  const BudgetConfig config = config_of(1.5, 12);
  const BudgetResult plain = train_with_budget(params("{}"), d, config);
  ASSERT_GT(plain.model.trees().size(), 1u);
  for (const std::size_t threads : {1, 8}) {
    const BudgetResult pooled = testing::pool_of(threads)->install(
        [&] { return train_with_budget(params("{}"), d, config); });
    expect_same_model(plain.model, pooled.model);
    EXPECT_EQ(plain.stop, pooled.stop);
  }
  const BudgetResult own = train_with_budget(params(R"({"nthread": 8})"), d, config);
  expect_same_model(plain.model, own.model);
}

}  // namespace
}  // namespace tervane::training::budget
