// The steps of a boosting round: row subsets, Langevin noise and leaf renewal, margin
// caches, evaluation with early stopping and the callback, and data preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "data/rows.h"
#include "data_testing.h"
#include "metric/custom_metric.h"
#include "pool_testing.h"
#include "rng.h"
#include "training/eval.h"
#include "training/langevin.h"
#include "training/margin_cache.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// ---- row subsets ---------------------------------------------------------------------------

TEST(RowSubsets, Draws) {
  const config::TrainingParams plain = config::testing::convert("{}");
  const config::TrainingParams half3 = config::testing::convert(R"({"subsample": 0.5, "num_parallel_tree": 3})");
  const BaggingInput none;
  {  // subsample 1: no subsets, no draw.
    Rng rng(1);
    // With the empty config the first block expects no subsets at all, so a default subsample
    // draws nothing.
    EXPECT_FALSE(iteration_row_subsets(plain, false, none, 100, rng));
    // Matching the next value against a fresh generator with the same seed proves that no draw was
    // consumed.
    EXPECT_EQ(rng.next_u64(), Rng(1).next_u64());
  }
  {  // Three independent subsets, or one for approx; each ascending, one draw per row.
    Rng rng(2);
    // 1000 rows at fraction 0.5 for three parallel trees.
    const auto three = iteration_row_subsets(half3, false, none, 1000, rng);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_NE((*three)[0], (*three)[1]);
    for (const RowList& rows : *three) {
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
      // About 500 rows are expected per subset; the binomial spread is roughly 16 rows, so the 400
      // to 600 band is wide.
      EXPECT_GT(rows.size(), 400u);
      EXPECT_LT(rows.size(), 600u);
    }
    // Skipping 3000 draws on a same-seed generator (three subsets of 1000 rows, one draw each)
    // must land on the same next value.
    Rng fresh(2);
    for (int i = 0; i < 3000; ++i) fresh.next_u64();
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
    Rng again(2);
    // With approx set, only one subset is drawn from the same seed, and it equals the first of the
    // three above.
    const auto one = iteration_row_subsets(half3, true, none, 1000, again);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (*three)[0]);
  }
  {  // A tiny fraction keeps no row by its draws, then exactly one.
    Rng rng(3);
    const auto tiny = config::testing::convert(R"({"subsample": 1e-12})");
    // Ten rows at a near-zero fraction keep none by their draws, yet the result still holds
    // exactly one row.
    EXPECT_EQ(sample_rows(10, tiny, none, rng).size(), 1u);
  }
  {  // Balanced bagging keeps every positive and about a quarter of the negatives.
    std::vector<float> labels(2000);
    // Even indices are positive, giving 1000 positives and 1000 negatives.
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i % 2 == 0 ? 1.0f : 0.0f;
    const auto balanced = config::testing::convert(
        R"({"objective": "binary:logistic", "pos_bagging_fraction": 1, "neg_bagging_fraction": 0.25})");
    Rng rng(4);
    const RowList rows = sample_rows(labels.size(), balanced, BaggingInput{labels, 1000, nullptr}, rng);
    std::size_t positives = 0;
    for (const auto r : rows) positives += labels[r] == 1.0f ? 1 : 0;
    EXPECT_EQ(positives, 1000u);
    // 1000 negatives at 0.25 gives about 250 kept; the 200 to 300 band absorbs the spread.
    EXPECT_GT(rows.size() - positives, 200u);
    EXPECT_LT(rows.size() - positives, 300u);
  }
}

TEST(RowSubsets, QueryGroupsAndEmptyData) {
  const auto by_query = config::testing::convert(
      R"({"objective": "rank:pairwise", "bagging_by_query": true, "subsample": 0.5, "num_parallel_tree": 2})");
  // Group sizes 3, 2, 4 and 1 give the row ranges [0,3), [3,5), [5,9) and [9,10), covering the 10
  // rows passed below.
  const data::GroupInfo groups = data::GroupInfo::from_sizes(std::vector<std::uint64_t>{3, 2, 4, 1});
  Rng rng(5);
  const auto subsets = iteration_row_subsets(by_query, false, BaggingInput{{}, 0, &groups}, 10, rng);
  ASSERT_TRUE(subsets);
  for (const RowList& rows : *subsets) {
    EXPECT_FALSE(rows.empty());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    // Whole groups only.
    for (const auto& g : groups.iter_ranges()) {
      // A group must be fully in or fully out: counting its rows in the subset gives either 0 or
      // its size.
      const auto in = std::count_if(rows.begin(), rows.end(), [&](auto r) { return r >= g.first && r < g.end; });
      EXPECT_TRUE(in == 0 || static_cast<std::uint64_t>(in) == g.end - g.first);
    }
  }
  // Without groups: one group of every row.
  Rng whole(6);
  // Seven rows with no group info form one group, and every subset is expected to keep all of
  // them.
  const auto all = iteration_row_subsets(by_query, false, BaggingInput{}, 7, whole);
  for (const RowList& rows : *all) {
    EXPECT_EQ(rows, (RowList{0, 1, 2, 3, 4, 5, 6}));
  }
  // No rows and no groups: empty lists, no draw from an empty range.
  const data::GroupInfo no_groups = data::GroupInfo::from_sizes(std::vector<std::uint64_t>{});
  Rng empty(7);
  // Zero rows with an empty group list must still return lists, all empty.
  const auto nothing = iteration_row_subsets(by_query, false, BaggingInput{{}, 0, &no_groups}, 0, empty);
  for (const RowList& rows : *nothing) {
    EXPECT_TRUE(rows.empty());
  }
  const auto half = config::testing::convert(R"({"subsample": 0.5})");
  const auto balanced = config::testing::convert(R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})");
  // Zero rows give empty results for both plain and balanced sampling, unlike the tiny-fraction
  // case above, which forced one row.
  EXPECT_TRUE(sample_rows(0, half, BaggingInput{}, empty).empty());
  EXPECT_TRUE(sample_rows(0, balanced, BaggingInput{}, empty).empty());
}

// ---- Langevin ------------------------------------------------------------------------------

std::uint64_t fin(std::uint64_t z) { return splitmix_fin(z); }

TEST(Langevin, StructureNoiseIsCounterBased) {
  std::vector<GradPair> g(20000);
  // 20000 gradients cycle over seven values with a constant hessian of 1.5.
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = GradPair{0.01f * static_cast<float>(i % 7), 1.5f};
  std::vector<GradPair> a, b, c;
  const auto x = Langevin::structure_gradients(11, 0.5, g, 4, a);
  // Run on an 8-thread pool, the result must be bit-identical to the serial run, so each element's
  // noise depends only on its index and key, not on draw order.
  const auto y = testing::pool_of(8)->install([&] { return Langevin::structure_gradients(11, 0.5, g, 4, b); });
  // Only the tree index differs here (5 instead of 4), which must change the noise.
  const auto z = Langevin::structure_gradients(11, 0.5, g, 5, c);
  ASSERT_EQ(x.size(), g.size());
  bool differs = false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(bits(x[i].grad), bits(y[i].grad));
    // Noise touches only the gradient; the hessian passes through unchanged.
    EXPECT_EQ(x[i].hess, 1.5f);
    differs = differs || x[i].grad != z[i].grad;
  }
  EXPECT_TRUE(differs);
  // Cell 12345 from the key derivation written out.
  const std::uint64_t g64 = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t k1 = fin(11 + g64);
  const std::uint64_t k2 = fin((k1 ^ 0x53474C425F737472ULL) + g64);
  // The key chain mixes the seed, then a fixed salt, then tree index 4, each step through the same
  // finaliser.
  const std::uint64_t key = fin((k2 ^ 4) + g64);
  const std::uint64_t e = 12345;
  // Each element uses counters 2e+1 and 2e+2; taking the top 53 bits plus one, times 2^-53, gives
  // a uniform in (0,1] that is never zero, so the log stays finite.
  const double u1 = static_cast<double>((fin(key + (2 * e + 1) * g64) >> 11) + 1) * 0x1p-53;
  const double u2 = static_cast<double>((fin(key + (2 * e + 2) * g64) >> 11) + 1) * 0x1p-53;
  // Box-Muller turns the two uniforms into one standard normal.
  const double eps = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.141592653589793 * u2);
  // The result is scale 0.5 times the normal plus the clean gradient, computed in double and
  // rounded once to float.
  EXPECT_EQ(bits(x[e].grad), bits(static_cast<float>(0.5 * eps + static_cast<double>(g[e].grad))));
}

TEST(Langevin, LeafRenewal) {
  // A stump over 4 rows: rows 0, 1 go left (leaf 1), rows 2, 3 right (leaf 2).
  tree::RegTree t = tree::RegTree::with_root(4.0f);
  // Both children start at 9, so each expectation shows a renewed value rather than the leftover
  // one.
  t.expand(0, tree::TreeSplit{0, true, 0.5f, std::nullopt}, 9.0f, 2.0f, 9.0f, 2.0f);
  const data::DMatrix d = data::DMatrix::from_dense_vec({0.0f, 0.1f, 0.9f, 1.0f}, 4, 1);
  const std::vector<GradPair> clean = {{1.0f, 0.5f}, {1.0f, 0.5f}, {-3.0f, 2.0f}, {-1.0f, 2.0f}};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  // Each entry pairs a row list with the leaf node it fell into.
  const std::vector<tree::builder::LeafRows> leaves = {{{0, 1}, 1}, {{2, 3}, 2}};
  struct Case {
    double lambda, alpha, mds, mcw;
    float left, right;
  };
  // Without noise: left G = 2, H = 1; right G = -4, H = 4.
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.0, 0.0, -2.0f, 1.0f},
      {0.0, 0.0, 0.7, 0.0, -0.7f, 0.7f},     // clipped both ways
      {0.0, 0.0, 0.0, 2.0, 0.0f, 1.0f},      // left hessian below min_child_weight
      {0.0, 3.0, 0.0, 0.0, 0.0f, 0.25f},     // alpha above |G| on the left
      {1.0, 0.0, 0.0, 0.0, -1.0f, 0.8f},
  };
  for (const Case& c : cases) {
    for (const bool routed : {false, true}) {
      // The fifth argument is the noise scale, zero here, so the cases check the deterministic
      // leaf formula: left -2/1 = -2 and right 4/4 = 1; with lambda 1, left -2/2 = -1 and right
      // 4/5 = 0.8; with alpha 3, right (4-3)/4 = 0.25.
      Langevin l{c.lambda, c.alpha, c.mds, c.mcw, 0.0, 1};
      tree::RegTree renewed = t;
      // The routed pass gives an empty leaf span, so rows must be routed through the tree over d;
      // both paths must agree.
      const RenewalContext ctx{d, clean, rows, routed ? std::span<const tree::builder::LeafRows>() : leaves, 1, 3, 0};
      l.renew_leaves(renewed, false, 0, ctx);
      EXPECT_EQ(renewed.nodes[1].leaf_value, c.left) << c.lambda << " " << c.alpha << " " << c.mds << " " << c.mcw;
      EXPECT_EQ(renewed.nodes[2].leaf_value, c.right);
      // Renewal rewrites leaves only; the root keeps its value.
      EXPECT_EQ(renewed.nodes[0].leaf_value, t.nodes[0].leaf_value);
    }
  }
  // With noise, the tree index selects the leaf draws.
  const Langevin noisy{1.0, 0.0, 0.0, 0.0, 0.3, 1};
  tree::RegTree p0 = t, p1 = t, again = t;
  noisy.renew_leaves(p0, false, 0, RenewalContext{d, clean, rows, leaves, 1, 3, 0});
  noisy.renew_leaves(p1, false, 0, RenewalContext{d, clean, rows, leaves, 1, 3, 1});
  noisy.renew_leaves(again, false, 0, RenewalContext{d, clean, rows, leaves, 1, 3, 0});
  // With noise on, tree index 0 and tree index 1 must draw different left leaves, while repeating
  // index 0 reproduces the value bit for bit.
  EXPECT_NE(p0.nodes[1].leaf_value, p1.nodes[1].leaf_value);
  EXPECT_EQ(bits(p0.nodes[1].leaf_value), bits(again.nodes[1].leaf_value));
}

// ---- margin caches -------------------------------------------------------------------------

TEST(MarginCaches, TreeAdditions) {
  // Two rows: feature 0 below 0.5 goes left (node 1), otherwise right (node 2); row 1's
  // feature 1 is missing.
  const data::DMatrix d = data::DMatrix::from_dense_vec({0.0f, 2.0f, 1.0f, NAN}, 2, 2);
  tree::RegTree scalar = tree::RegTree::with_root(1.0f);
  // Row 0 (feature 0 = 0) reaches the left leaf 0.25; row 1 (feature 0 = 1) reaches the right leaf
  // -0.5.
  scalar.expand(0, tree::TreeSplit{0, true, 0.5f, std::nullopt}, 0.25f, 1.0f, -0.5f, 1.0f);
  tree::RegTree vec = tree::RegTree::with_root(1.0f, 3);
  vec.leaf_vectors.assign(3, 0.0f);
  vec.expand(0, tree::TreeSplit{0, true, 0.5f, std::nullopt}, 0.0f, 1.0f, 0.0f, 1.0f);
  // After resizing to 9, node 1 holds {3,4,5} and node 2 holds {6,7,8}.
  vec.leaf_vectors.resize(9);
  for (std::size_t i = 3; i < 9; ++i) vec.leaf_vectors[i] = static_cast<float>(i);
  // Leaf 2 predicts 0.1 + 2 x feature 1, its constant 7 when feature 1 is missing.
  tree::RegTree linear = scalar;
  linear.nodes[2].leaf_value = 7.0f;
  linear.linear = tree::LinearLeaves{{0, 0, 0, 1}, {0.0, 0.25, 0.1}, {1}, {2.0}};
  const std::vector<tree::builder::LeafRows> leaves = {{{0}, 1}, {{1}, 2}};

  const auto run = [&](const tree::RegTree& t, bool multi, std::uint64_t k, std::uint64_t width, bool from_rows) {
    MarginCaches c;
    // The cache is row-major, rows by width, and starts at 1 everywhere, so each expectation is 1
    // plus the leaf output.
    c.training.assign(2 * width, 1.0f);
    c.dtrain = &d;
    c.width = width;
    // A null leaf list forces prediction by walking the tree; otherwise the given rows are used,
    // and both must give the same result.
    c.add_tree(t, multi, k, from_rows ? &leaves : nullptr);
    return c.training;
  };
  for (const bool from_rows : {false, true}) {
    SCOPED_TRACE(from_rows);
    // Column k=1 only: row 0 gets 1+0.25 = 1.25 and row 1 gets 1-0.5 = 0.5.
    EXPECT_EQ(run(scalar, false, 1, 2, from_rows), (std::vector<float>{1.0f, 1.25f, 1.0f, 0.5f}));
    // A scalar tree in multi-output mode changes output 0 only.
    EXPECT_EQ(run(scalar, true, 0, 2, from_rows), (std::vector<float>{1.25f, 1.0f, 0.5f, 1.0f}));
    // Leaf vectors of 3 into a width of 2.
    EXPECT_EQ(run(vec, true, 0, 2, from_rows), (std::vector<float>{4.0f, 5.0f, 7.0f, 8.0f}));
  }
  // The linear leaf evaluated where its feature is present; the constant where it is missing.
  const data::DMatrix present = data::DMatrix::from_dense_vec({0.0f, 2.0f, 1.0f, 3.0f}, 2, 2);
  MarginCaches c;
  c.training.assign(2, 0.0f);
  c.dtrain = &present;
  c.add_tree(linear, false, 0, &leaves);
  // Row 1 has feature 1 equal to 3, so it takes 0.1 + 2×3 in double, rounded to float.
  EXPECT_EQ(c.training, (std::vector<float>{0.25f, static_cast<float>(0.1 + 2.0 * 3.0)}));
  // In d, row 1's feature 1 is NaN, so the leaf constant 7 is added to the starting 1.
  EXPECT_EQ(run(linear, false, 0, 1, true), (std::vector<float>{1.25f, 8.0f}));

  MarginCaches s;
  s.training = {1.0f, -3.0f, 0.1f};
  s.evaluation = {{2.0f}};
  // Scaling multiplies both the training and the evaluation caches; the third entry is the float
  // 0.1 widened, halved in double and rounded back.
  s.scale(0.5);
  EXPECT_EQ(s.training, (std::vector<float>{0.5f, -1.5f, static_cast<float>(0.5 * static_cast<double>(0.1f))}));
  EXPECT_EQ(s.evaluation[0], std::vector<float>{1.0f});
}

// ---- evaluation and early stopping -------------------------------------------------------

// A custom metric that returns the listed values in turn.
std::unique_ptr<metric::Metric> scripted(std::vector<double> values, bool maximize = false) {
  // The counter is shared, so every copy of the callable advances one sequence; once it passes the
  // end, the last value repeats.
  auto at = std::make_shared<std::size_t>(0);
  return std::make_unique<metric::CustomMetric>(
      "scripted",
      [values, at](std::span<const float>, std::span<const float>, metric::Weights) {
        const double v = values[std::min(*at, values.size() - 1)];
        ++*at;
        return v;
      },
      maximize);
}

TEST(EarlyStopping, Sequences) {
  const data::DMatrix d = regression(300);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    bool maximize;
    std::uint64_t early_stopping_rounds;
    std::uint64_t rounds;          // rounds trained
    std::optional<std::uint64_t> best_iteration;
    std::optional<double> best;
  };
  // Case one minimises: best 0.9 at iteration 1, the tie at iteration 2 is no improvement, and
  // three rounds without a new best stop training after 5 rounds. The last case has early stopping
  // 0, which runs all 8 rounds and records no best.
  const std::vector<Case> cases = {
      {{1.0, 0.9, 0.9, 0.95, 0.92, 0.5}, false, 3, 5, 1, 0.9},
      {{nan}, false, 2, 2, 0, nan},
      {{1.0, 2.0, 3.0, 2.5, 2.9, 2.0}, true, 3, 6, 2, 3.0},  // a maximising custom metric decides
      {{1.0, 0.9, 0.95}, false, 0, 8, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    // Two listed metrics plus the custom one give the three values checked in each callback.
    const config::TrainingParams p = params(R"({"eval_metric": ["rmse", "mae"], "max_depth": 2})");
    Trainer t(p, d, 8);
    t.eval(d, "valid");
    t.early_stopping_rounds = c.early_stopping_rounds;
    t.custom_metric = scripted(c.values, c.maximize);
    std::uint64_t calls = 0;
    t.on_round([&](const RoundEval& e) {
      EXPECT_EQ(e.iteration(), calls++);
      EXPECT_EQ(e.values().size(), 3u);
      EXPECT_NE(e.reporter(), nullptr);
      return RoundAction::Continue;
    });
    // train takes the trainer as an rvalue, so it is moved into the call.
    const TrainResult r = std::move(t).train();
    EXPECT_EQ(calls, c.rounds);
    EXPECT_EQ(r.model.num_boost_rounds(), c.rounds);
    EXPECT_EQ(r.history.rows(), c.rounds);
    EXPECT_EQ(r.model.best_iteration, c.best_iteration);
    ASSERT_EQ(r.best_score.has_value(), c.best.has_value());
    // NaN never equals itself, so a NaN best is accepted when both sides are NaN.
    if (c.best) EXPECT_TRUE(*r.best_score == *c.best || (std::isnan(*r.best_score) && std::isnan(*c.best)));
  }
}

TEST(EarlyStopping, HistoryLayoutAndCallbackStop) {
  const data::DMatrix train_set = regression(300, 5, 1);
  const data::DMatrix valid = regression(200, 5, 2);
  const config::TrainingParams p = params(R"({"eval_metric": ["rmse", "mae"], "max_depth": 2})");
  Trainer t(p, train_set, 10);
  t.eval(train_set, "train").eval(valid, "valid");
  // 50 is more than the 10 rounds, so only the callback's Stop at iteration 2 can end early,
  // leaving 3 rounds.
  t.early_stopping_rounds = 50;
  t.on_round([](const RoundEval& e) {
    EXPECT_EQ(e.reporter()->history().set_names, (std::vector<std::string>{"train", "valid"}));
    return e.iteration() == 2 ? RoundAction::Stop : RoundAction::Continue;
  });
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.history.set_names, (std::vector<std::string>{"train", "valid"}));
  EXPECT_EQ(r.history.metric_names, (std::vector<std::string>{"rmse", "mae"}));
  // Three rows of 2 sets × 2 metrics give 12 values, laid out as train-rmse, train-mae,
  // valid-rmse, valid-mae.
  ASSERT_EQ(r.history.values.size(), 12u);
  EXPECT_EQ(r.model.num_boost_rounds(), 3u);
  // valid-mae decides: the best score is the last value of the best row.
  const std::uint64_t best = *r.model.best_iteration;
  // valid-mae is the last value of each row, at offset best × 4 + 3.
  EXPECT_EQ(*r.best_score, r.history.values[best * 4 + 3]);
  // Training rmse of the last row from the model's own predictions.
  const auto pred = r.model.predict(train_set, model::Iterations::all());
  double sum = 0.0;
  for (std::size_t i = 0; i < pred.values.size(); ++i) {
    const double e = static_cast<double>(pred.values[i]) - (*train_set.labels())[i];
    sum += e * e;
  }
  // Offset 8 is row 2's train-rmse, which must match the RMSE recomputed from the full model.
  EXPECT_NEAR(r.history.values[8], std::sqrt(sum / 300.0), 1e-5);
}

TEST(EarlyStopping, ShrinkageModelIsCutAtTheBestIteration) {
  const data::DMatrix d = regression(300);
  const config::TrainingParams p = params(R"({"model_shrink_rate": 0.1, "max_depth": 2})");
  Trainer t(p, d, 8);
  t.eval(d, "valid");
  t.early_stopping_rounds = 2;
  // The best value 0.5 comes at iteration 1, then two rounds without improvement stop training
  // after 4 rows.
  t.custom_metric = scripted({1.0, 0.5, 0.6, 0.7, 0.8});
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.history.rows(), 4u);
  EXPECT_EQ(r.model.best_iteration, 1u);
  // The history keeps all 4 rows, but the model and its shrinkage factors are cut to best + 1 = 2
  // rounds.
  EXPECT_EQ(r.model.num_boost_rounds(), 2u);
  ASSERT_TRUE(r.model.shrinkage);
  EXPECT_EQ(r.model.shrinkage->factors.size(), 2u);
}

// ---- data preparation ----------------------------------------------------------------------

TEST(Preparation, ApproxIndexOncePerRunForAConstantHessian) {
  const data::DMatrix d = regression(500);
  const config::TrainingParams p = params(R"({"tree_method": "approx", "max_bin": 16})");
  const auto loss = p.loss(1);
  training::Run run{p, d, d.info(), loss, {}, 0, nullptr, std::nullopt, {}, 0, nullptr, 1, std::nullopt};
  const Prepared prepared = run.prepare();
  const auto& approx = std::get<ApproxData>(prepared.data);
  // Squared error has a constant hessian, so approx prepares one index per run, which is filled
  // lazily on the first tree.
  ASSERT_TRUE(approx.const_hess);
  EXPECT_FALSE(approx.index.filled());
  std::vector<GradPair> g(500, GradPair{0.5f, 1.0f});
  const std::vector<std::uint32_t> rows = [] {
    std::vector<std::uint32_t> r(500);
    for (std::uint32_t i = 0; i < 500; ++i) r[i] = i;
    return r;
  }();
  tree::ColumnSampler sampler(5, std::nullopt, 1, 1.0, 1.0, 1.0);
  prepared.build_tree(p, d, TreeInput{g, rows, nullptr}, sampler, nullptr, 0, false);
  ASSERT_TRUE(approx.index.filled());
  // Because the index is already filled, get_or_init returns the existing object and ignores the
  // empty initialiser; its address is recorded.
  const data::GHistIndex* first = &approx.index.get_or_init([&] { return data::GHistIndex{}; });
  for (auto& c : g) c.hess = 3.0f;
  prepared.build_tree(p, d, TreeInput{g, rows, nullptr}, sampler, nullptr, 0, false);
  // A new constant hessian of 3 must not rebuild the index: the same object is returned again.
  EXPECT_EQ(&approx.index.get_or_init([&] { return data::GHistIndex{}; }), first);

  // A non-constant hessian keeps the transposed columns and no run index.
  config::TrainingParams q = params(R"({"tree_method": "approx", "objective": "binary:logistic"})");
  const data::DMatrix bin = binary(100);
  const auto logistic = q.loss(1);
  training::Run binary_run{q, bin, bin.info(), logistic, {}, 0, nullptr, std::nullopt, {}, 0, nullptr, 1, std::nullopt};
  const Prepared per_tree = binary_run.prepare();
  // The logistic hessian varies per row, so approx keeps the transposed columns for building per
  // tree.
  EXPECT_FALSE(std::get<ApproxData>(per_tree.data).const_hess);
  EXPECT_TRUE(std::get<ApproxData>(per_tree.data).columns.has_value());
}

TEST(Preparation, ZeroWeights) {
  const data::DMatrix d = regression(10);
  const config::TrainingParams p = params("{}");
  const auto loss = p.loss(1);
  for (const bool zero : {false, true}) {
    std::vector<float> w(10, 1.0f);
    if (zero) w[3] = 0.0f;
    // The matrix is copied before attaching weights, so d stays unweighted for the final check.
    const data::DMatrix weighted = data::DMatrix(d).with_weights(w);
    training::Run run{p, weighted, weighted.info(), loss, {}, 0, nullptr, std::nullopt, {}, 0, nullptr, 1, std::nullopt};
    // One zero weight at row 3 clears the flag; all-ones weights keep it set.
    EXPECT_EQ(std::get<HistogramData>(run.prepare().data).no_zero_weights, !zero);
  }
  training::Run unweighted{p, d, d.info(), loss, {}, 0, nullptr, std::nullopt, {}, 0, nullptr, 1, std::nullopt};
  // A matrix with no weights counts as having no zero weights.
  EXPECT_TRUE(std::get<HistogramData>(unweighted.prepare().data).no_zero_weights);
}

}  // namespace
}  // namespace tervane::training
