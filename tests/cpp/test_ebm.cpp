// Explainable boosting: term grids and shapes, FAST pairs, the bags' early-stopping rule, and
// training through Trainer::train (term order, shape sums, thread independence, refusals).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "ebm/term_grid.h"
#include "error.h"
#include "model/model.h"
#include "training/boulevard.h"
#include "training/ebm/classic.h"
#include "training/ebm/fast.h"
#include "training/ebm/term_rows.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane {
namespace {

using namespace tervane::training_testing;

// Friedman-1 on 10 uniform features: x0 and x1 interact, x5.. are noise.
data::DMatrix friedman(std::uint64_t rows, std::uint64_t seed = 3) {
  // The fixed seed makes each call with the same row count and seed return the same matrix, which
  // the thread-independence checks below rely on.
  Rng rng(seed);
  const std::uint64_t cols = 10;
  std::vector<float> x(rows * cols), y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* v = &x[r * cols];
    for (std::uint64_t c = 0; c < cols; ++c) v[c] = static_cast<float>(rng.next_f64());
    // Only features 0 to 4 enter the target; for example x0 = x1 = 0.5 adds 10 · sin(π/4) ≈ 7.07.
    // The noise is the first value of a normal pair scaled by 0.5, and the second value is
    // dropped.
    y[r] = static_cast<float>(10.0 * std::sin(std::numbers::pi * v[0] * v[1]) + 20.0 * (v[2] - 0.5) * (v[2] - 0.5) +
                              10.0 * v[3] + 5.0 * v[4] + 0.5 * rng.normal_pair().first);
  }
  // The label vector becomes a one-column label matrix.
  return data::DMatrix::from_dense_vec(std::move(x), rows, cols).with_label_matrix(y, 1);
}

// Builds a root of value 1 and splits it once. Rows below cond reach the leaf valued left and the
// others reach right, while missing rows follow default_left. Both leaves get hessian weight 1,
// and the split carries no category set.
tree::RegTree stump(std::uint32_t feature, float cond, bool default_left, float left, float right) {
  tree::RegTree t = tree::RegTree::with_root(1.0f);
  t.expand(0, tree::TreeSplit{feature, default_left, cond, std::nullopt}, left, 1.0f, right, 1.0f);
  return t;
}

// The intercept plus a row's shape values is the row's margin.
void expect_shapes_sum_to_margins(const model::BoostedModel& m, const data::DMatrix& d) {
  // shape_functions splits the model into one shape per term plus a scalar intercept.
  const auto [shapes, intercept] = ebm::shape_functions(m);
  const std::vector<float> margins = m.predict(d, model::Iterations::all()).values;
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    double sum = intercept;
    for (const ebm::TermShape& s : shapes) {
      std::vector<float> x;
      // A feature the row lacks is passed as NaN, which the shape routes to its missing cell.
      for (const std::uint32_t f : s.features) x.push_back(d.get(r, f).value_or(NAN));
      sum += s.value(x);
    }
    // Margins are f32, so the tolerance grows with the margin: 1e-4 for a margin of 0, 1e-3 for a
    // margin of 9.
    ASSERT_NEAR(sum, margins[r], 1e-4 * (1 + std::fabs(margins[r]))) << r;
  }
}

TEST(TermGrid, CellsRouteLikeTheirTrees) {
  // Two trees on feature 0 (thresholds 1 and 3), the second sending missing left.
  std::vector<tree::RegTree> trees{stump(0, 1.0f, false, 1.0f, 2.0f), stump(0, 3.0f, true, 10.0f, 20.0f)};
  // The record names one term on feature 0, assigns both trees to it, gives it an offset of 0 and
  // has no Boulevard settings.
  ebm::EbmInfo record{{{0}}, {0, 0}, {0.0}, std::nullopt};
  const ebm::TermGrid g = ebm::grid(record, trees, 0);
  // Two distinct thresholds make three present cells plus the missing cell, and a one-feature term
  // has a second dimension of 1.
  ASSERT_EQ(g.dim0, 4u);
  EXPECT_EQ(g.dim1, 1u);
  const std::vector<double> raw = ebm::raw_values(record.tree_terms, trees, 0, g);
  // Cells: below 1, [1, 3), 3 and above, missing.
  EXPECT_EQ(raw, (std::vector<double>{11.0, 12.0, 22.0, 12.0}));
  struct Case {
    float x;
    std::uint64_t cell;
  };
  // A value equal to a threshold lands in the cell above it, infinity lands in the top present
  // cell and NaN lands in cell 3.
  for (const Case c : {Case{0.5f, 0}, Case{1.0f, 1}, Case{3.0f, 2}, Case{INFINITY, 2}, Case{NAN, 3}}) {
    EXPECT_EQ(g.axes[0].cell_of(c.x), c.cell) << c.x;
  }
  // The missing cell and cell 0 reach the left leaf of tree 1 but the cells between do not.
  const ebm::Leaf& left = g.leaves[g.node_leaves[g.node_starts[1] + 1]];
  ASSERT_EQ(left.rects.size(), 2u);
  // hi0 is one past the last cell, so the rects cover cells 0 and 1 and then the missing cell 3,
  // leaving out cell 2, which goes right.
  EXPECT_EQ(left.rects[0].lo0, 0u);
  EXPECT_EQ(left.rects[0].hi0, 2u);
  EXPECT_EQ(left.rects[1].lo0, 3u);
  EXPECT_EQ(left.rects[1].hi0, 4u);
}

TEST(TermGrid, CategoricalAxisAndShapeErrors) {
  tree::RegTree t = tree::RegTree::with_root(1.0f);
  const std::vector<std::uint32_t> codes{1, 4};
  // Feature 2 splits on the category set {1, 4}. Those codes reach the leaf 5, while every other
  // code and missing rows (default right) reach −1.
  t.expand(0, tree::TreeSplit{2, false, 0.0f, std::span<const std::uint32_t>(codes)}, 5.0f, 1.0f, -1.0f, 1.0f);
  std::vector<tree::RegTree> trees{t};
  ebm::EbmInfo record{{{2}}, {0}, {0.5}, std::nullopt};
  const ebm::TermGrid g = ebm::grid(record, trees, 0);
  EXPECT_EQ(g.axes[0].kind, ebm::AxisKind::Categorical);
  // Codes 1 and 4 get cells 0 and 1 with value 5, cell 2 gathers every other code, and the missing
  // cell takes the right leaf −1.
  EXPECT_EQ(ebm::raw_values(record.tree_terms, trees, 0, g), (std::vector<double>{5.0, 5.0, -1.0, -1.0}));
  // 4.7 shares code 4's cell, while 7, 0 and −3.5, none of them in the set, all fall to cell 2.
  for (const auto& [x, cell] : std::vector<std::pair<float, std::uint64_t>>{
           {4.0f, 1}, {4.7f, 1}, {7.0f, 2}, {0.0f, 2}, {-3.5f, 2}, {NAN, 3}}) {
    EXPECT_EQ(g.axes[0].cell_of(x), cell) << x;
  }
  // A hand-built model has base score 0.25 and three features, so that feature 2 exists. It holds
  // the one tree at weight 1 plus the record above.
  model::BoostedModel m;
  m.base_score = {0.25f};
  m.n_features = 3;
  m.push_tree_weighted(t, 1.0f);
  m.ebm = record;
  const auto [shapes, intercept] = ebm::shape_functions(m);
  // The term's offset of 0.5 moves from the shape into the intercept: 0.25 + 0.5 = 0.75, and each
  // cell drops by 0.5, so 5 becomes 4.5 and −1 becomes −1.5.
  EXPECT_EQ(intercept, 0.75);
  EXPECT_EQ(shapes[0].values, (std::vector<double>{4.5, 4.5, -1.5, -1.5}));
  // cell wants one value per term feature, so two values for a one-feature term are refused.
  EXPECT_THROW((void)shapes[0].cell(std::vector<float>{1.0f, 2.0f}), TervaneError);
  try {
    (void)ebm::term_shape(m, 1);
    FAIL();
  } catch (const TervaneError& e) {
    EXPECT_STREQ(e.what(), "incompatible model for `term`: the model has 1 terms, got 1");
  }
  // Without the EBM record, shape_functions refuses the model.
  m.ebm.reset();
  EXPECT_THROW((void)ebm::shape_functions(m), TervaneError);
}

TEST(TermColumns, AddsWhatTheRowWalkGives) {
  // Three features; values on and around the thresholds, NaN and the marker -1.
  const std::vector<float> column{-2.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 9.0f, NAN, -1.0f, 0.0f, -0.0f};
  // Features 0 and 1 run through every pair of the 11 values, so n = 121 rows, while feature 2
  // cycles 0, 1, 2, 3.
  const std::size_t n = column.size() * column.size();
  std::vector<float> x(n * 3);
  for (std::size_t r = 0; r < n; ++r) {
    x[r * 3] = column[r % column.size()];
    x[r * 3 + 1] = column[r / column.size()];
    x[r * 3 + 2] = static_cast<float>(r % 4);
  }
  // The trees cover several shapes: one feature split twice, a pair, one feature cut twice at
  // threshold 1 with opposite missing directions, three features, a categorical split, a lone
  // root, and many cuts.
  tree::RegTree main_term = stump(0, 1.0f, false, 0.25f, 2.0f);
  main_term.expand(2, tree::TreeSplit{0, true, 3.0f, std::nullopt}, -1.0f, 1.0f, 7.0f, 1.0f);
  tree::RegTree pair = stump(1, 0.0f, true, 0.5f, -0.5f);
  pair.expand(1, tree::TreeSplit{0, false, 2.0f, std::nullopt}, 1.0f, 1.0f, 3.0f, 1.0f);
  pair.expand(2, tree::TreeSplit{0, true, 1.0f, std::nullopt}, -4.0f, 1.0f, 8.0f, 1.0f);
  tree::RegTree same_cut = stump(1, 1.0f, false, 1.0f, 2.0f);
  same_cut.expand(1, tree::TreeSplit{1, true, 1.0f, std::nullopt}, 5.0f, 1.0f, 6.0f, 1.0f);
  tree::RegTree three = stump(0, 1.0f, false, 1.0f, 2.0f);
  three.expand(1, tree::TreeSplit{1, true, 0.0f, std::nullopt}, 3.0f, 1.0f, 4.0f, 1.0f);
  three.expand(2, tree::TreeSplit{2, false, 2.0f, std::nullopt}, 5.0f, 1.0f, 6.0f, 1.0f);
  const std::vector<std::uint32_t> codes{1, 3};
  tree::RegTree categorical = tree::RegTree::with_root(1.0f);
  categorical.expand(0, tree::TreeSplit{2, true, 0.0f, std::span<const std::uint32_t>(codes)}, 5.0f, 1.0f, -1.0f, 1.0f);
  const tree::RegTree leaf = tree::RegTree::with_root(1.0f);
  tree::RegTree many_cuts = stump(0, 1.0f, true, 1.0f, 2.0f);  // five thresholds on one feature
  many_cuts.expand(1, tree::TreeSplit{0, false, -2.0f, std::nullopt}, 3.0f, 1.0f, 4.0f, 1.0f);
  many_cuts.expand(2, tree::TreeSplit{0, false, 2.0f, std::nullopt}, 5.0f, 1.0f, 6.0f, 1.0f);
  many_cuts.expand(6, tree::TreeSplit{0, true, 3.0f, std::nullopt}, 7.0f, 1.0f, 8.0f, 1.0f);
  many_cuts.expand(4, tree::TreeSplit{0, true, 0.5f, std::nullopt}, 9.0f, 1.0f, 10.0f, 1.0f);
  const std::vector<const tree::RegTree*> trees{&main_term, &pair, &same_cut, &many_cuts, &three, &categorical, &leaf};

  // The CSR copy stores only non-NaN cells, so its absent entries are exactly the cells the dense
  // matrix holds as NaN.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      if (std::isnan(x[r * 3 + c])) continue;
      indices.push_back(c);
      values.push_back(x[r * 3 + c]);
    }
    indptr.push_back(indices.size());
  }
  const std::vector<data::DMatrix> matrices = [&] {
    std::vector<data::DMatrix> m;
    m.push_back(data::DMatrix::from_dense_vec(std::vector<float>(x), n, 3));
    m.push_back(m[0].with_storage(m[0].storage(), -1.0f));  // NaN present, -1 missing
    m.push_back(data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), 3));
    return m;
  }();
  // All three layouts must give the same sums, since dense NaN, the −1 marker and absent CSR
  // entries all mean missing.
  for (const data::DMatrix& d : matrices) {
    const training::ebm::TermColumns columns(d);
    for (std::size_t k = 0; k < trees.size(); ++k) {
      // Margins start at 0.5 so that the check covers adding to existing margins, not writing
      // them.
      std::vector<float> margins(n, 0.5f);
      columns.add_tree_rows(*trees[k], margins);
      // boulevard::tree_rows walks each row down the tree. TermColumns must add the very same f32
      // values, which is checked bit for bit.
      std::vector<float> expected = training::boulevard::tree_rows(*trees[k], d);
      for (float& v : expected) v += 0.5f;
      SCOPED_TRACE(k);
      expect_same_bits(margins, expected);
    }
  }
}

TEST(EbmStopping, WindowRuleStopsAfterTheSixthTree) {
  training::ebm::BagStopState s;
  s.window_len = 3;
  // An infinite best score means any first score becomes the best.
  s.best_score = INFINITY;
  const std::vector<float> margins{0.0f};
  const double scores[] = {5, 4, 3, 3, 3, 3};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(s.stopped) << i;
    // update takes the score, the number of trees reached so far and the margins, and stopped must
    // still be false before each of the six calls.
    s.update(scores[i], i + 1, margins);
  }
  // The score 3 is first reached at 3 trees, and the equal scores after it do not replace it, so
  // best_len stays 3. Stopping comes only with the sixth update.
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.best_len, 3u);
  EXPECT_EQ(s.min_left, 3.0);
}

TEST(EbmFast, RanksTheFriedmanInteractionFirst) {
  const data::DMatrix d = friedman(3000);
  const model::BoostedModel m = training::train(
      params(R"({"booster": "ebm", "ebm_interactions": 3, "ebm_outer_bags": 2, "ebm_bag_fraction": 0.8,
                 "eta": 0.1, "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0})"),
      d, 30);
  ASSERT_TRUE(m.ebm);
  // Ten main terms come first and the three pairs follow, so terms[10] is the top-ranked pair,
  // expected to be the interacting {0, 1}.
  ASSERT_EQ(m.ebm->terms.size(), 13u);
  EXPECT_EQ(m.ebm->terms[10], (std::vector<std::uint32_t>{0, 1}));
}

TEST(EbmFast, EqualGainsKeepLexicographicOrder) {
  // A constant gradient gives every pair gain 0.
  const data::DMatrix d = regression(200, 4);
  const config::TrainingParams p = params(R"({"tree_method": "exact"})");
  // The exact tree method goes with the ExactData preparation.
  const training::Prepared prepared{training::ExactData{}};
  const std::vector<GradPair> g(200, GradPair{1.0f, 1.0f});
  // Four features have six pairs. With every gain tied, the three kept are the first three in
  // lexicographic order.
  const auto pairs = training::ebm::fast::fast_pairs(p, d, prepared, g, 3);
  EXPECT_EQ(pairs, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 2}, {0, 3}}));
  std::vector<double> table;
  const std::vector<std::uint32_t> one(4, 0), two{0, 1, 0, 1};
  const std::vector<GradPair> g4{{1, 1}, {-1, 1}, {1, 1}, {-1, 1}};
  // With a single bin on the first feature, the pair scores 0 even though its two cells' gradient
  // sums are 2 and −2. table is scratch that the next call reuses.
  EXPECT_EQ(training::ebm::fast::pair_gain(one, two, 1, 2, g4, 0.0, table), 0.0);
  // A 2 x 2 pair: the four cells' terms minus the root's.
  const std::vector<std::uint32_t> a{0, 0, 1, 1}, b{0, 1, 0, 1};
  const std::vector<GradPair> g5{{2, 1}, {-1, 1}, {3, 1}, {0, 1}};
  // Each row fills its own cell, so with lambda 0 the cells give 4 + 1 + 9 + 0 = 14 and the root
  // gives 4² / 4 = 4, for a gain of 10.
  EXPECT_DOUBLE_EQ(training::ebm::fast::pair_gain(a, b, 2, 2, g5, 0.0, table), 4 + 1 + 9 + 0 - 16.0 / 4);
}

TEST(EbmTraining, ShapesSumToTheMarginAndTreesFollowRoundBagTerm) {
  const data::DMatrix d = friedman(800);
  const config::TrainingParams p = params(
      R"({"booster": "ebm", "ebm_interactions": 2, "ebm_outer_bags": 2, "ebm_bag_fraction": 0.7, "eta": 0.2,
          "subsample": 0.8, "max_depth": 2, "seed": 5})");
  const model::BoostedModel m = training::train(p, d, 4);
  ASSERT_TRUE(m.ebm);
  const auto& tt = m.ebm->tree_terms;
  // Four rounds of two bags over ten main terms give 80 trees, then four rounds of two bags over
  // the two pairs give 16 more.
  ASSERT_EQ(tt.size(), 4u * 2u * 10u + 4u * 2u * 2u);
  // Round 0: bag 0 terms 0..9, then bag 1 terms 0..9.
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(tt[i], i % 10);
  // Pair trees start only after every main round, so tree 80 is the first pair's, term 10.
  EXPECT_EQ(tt[80], 10u);
  expect_shapes_sum_to_margins(m, d);
  // Thread independence.
  for (const char* threads : {R"({"nthread": 1})", R"({"nthread": 8})"}) {
    config::TrainingParams q = p;
    // Only the thread count changes, and the model must equal the one trained above.
    q.nthread = params(threads).nthread;
    expect_same_model(training::train(q, d, 4), m);
  }
}

TEST(EbmTraining, EarlyStoppingRollsBackAndRefusals) {
  const data::DMatrix d = friedman(600);
  const model::BoostedModel m = training::train(
      params(R"({"booster": "ebm", "ebm_outer_bags": 2, "ebm_bag_fraction": 0.8, "eta": 1.0,
                 "ebm_early_stopping_rounds": 1, "ebm_early_stopping_tolerance": 0.0, "max_depth": 6})"),
      d, 200);
  ASSERT_TRUE(m.ebm);
  // With eta 1, a one-round window and zero tolerance, the bags stop before all 2 · 200 · 10 main
  // trees.
  EXPECT_LT(m.trees().size(), 2u * 200u * 10u);
  struct Case {
    const char* params;
    std::uint64_t cols;
    std::uint64_t rows;
    const char* text;
  };
  // A single feature has no pairs to rank. Five rows with a bag fraction of 0.99999 leave outer
  // bag 0 no held-out rows, which early stopping needs.
  const Case cases[] = {
      {R"({"booster": "ebm", "ebm_interactions": 1})", 1, 50,
       "invalid parameter `ebm_interactions`: 1 features have 0 pairs, got 1"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 2, "ebm_bag_fraction": 0.99999})", 3, 5,
       "invalid parameter `ebm_early_stopping_rounds`: outer bag 0 holds out no rows to stop on; lower "
       "`ebm_bag_fraction`"},
  };
  for (const Case& c : cases) {
    const data::DMatrix x = regression(c.rows, c.cols);
    try {
      (void)training::train(params(c.params), x, 2);
      // Reaching this line means training did not throw.
      ADD_FAILURE() << c.params;
    } catch (const TervaneError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(EbmTraining, BoulevardStagesAreCentredAndAveraged) {
  const data::DMatrix d = friedman(600);
  const config::TrainingParams p = params(
      R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 1, "eta": 0.5, "subsample": 0.8,
          "max_depth": 2, "seed": 9})");
  const model::BoostedModel m = training::train(p, d, 4);
  ASSERT_TRUE(m.ebm && m.ebm->boulevard);
  // The Boulevard record keeps eta as its learning rate.
  EXPECT_EQ(m.ebm->boulevard->learning_rate, 0.5);
  const auto& tt = m.ebm->tree_terms;
  // No bag factor appears: four rounds of ten main terms give 40 trees, and four rounds of the one
  // pair give 4.
  ASSERT_EQ(tt.size(), 4u * 10u + 4u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(tt[i], i % 10);
  for (std::uint32_t i = 40; i < 44; ++i) EXPECT_EQ(tt[i], 10u);
  EXPECT_EQ(m.ebm->terms[10], (std::vector<std::uint32_t>{0, 1}));
  // Every term tree has mean output 0 on the training rows.
  for (const tree::RegTree& t : m.trees()) {
    const std::vector<float> out = training::boulevard::tree_rows(t, d);
    double s = 0.0, a = 0.0;
    for (const float v : out) s += v, a += std::fabs(v);
    // The row sum is compared with the sum of absolute outputs, so trees with large leaves may
    // carry a proportionally larger f32 residue.
    EXPECT_LE(std::fabs(s), 1e-5 * (a + 1.0));
  }
  expect_shapes_sum_to_margins(m, d);
  for (const char* threads : {R"({"nthread": 1})", R"({"nthread": 8})"}) {
    config::TrainingParams q = p;
    q.nthread = params(threads).nthread;
    expect_same_model(training::train(q, d, 4), m);
  }
}

TEST(EbmTraining, StoppedBoulevardStageScalesByItsRoundsAndTracksEvalMargins) {
  const data::DMatrix d = friedman(400);
  const config::TrainingParams p = params(
      R"({"booster": "ebm", "ebm_boulevard": true, "eta": 0.8, "subsample": 0.7, "max_depth": 2,
          "eval_metric": "rmse"})");
  // A huge round count must not reserve its trees up front.
  training::Trainer t(p, d, std::uint64_t{1} << 40);
  // Registers the training rows as an evaluation set, so each round reports its RMSE there.
  t.eval(d, "train");
  double last = 0.0;
  t.on_round([&](const training::RoundEval& e) {
    // The last value is the RMSE on the training rows, the only evaluation set.
    last = e.values().back();
    // Iterations count from 0, so stopping at iteration 2 keeps three rounds, and the result must
    // equal training for 3.
    return e.iteration() == 2 ? training::RoundAction::Stop : training::RoundAction::Continue;
  });
  const model::BoostedModel stopped = std::move(t).train().model;
  expect_same_model(stopped, training::train(p, d, 3));
  // The evaluation margins of the last round are the final model's.
  const std::vector<float> pred = stopped.predict(d, model::Iterations::all()).values;
  const auto& y = *d.labels();
  double se = 0.0;
  for (std::size_t i = 0; i < pred.size(); ++i) se += (pred[i] - y[i]) * (pred[i] - y[i]);
  // RMSE recomputed from the stopped model's predictions must match the last reported value to
  // 1e-4, so the last round's evaluation margins equal the final model's.
  EXPECT_NEAR(last, std::sqrt(se / static_cast<double>(pred.size())), 1e-4);
}

}  // namespace
}  // namespace tervane
