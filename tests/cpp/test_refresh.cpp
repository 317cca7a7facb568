// Tree refresh (`process_type` update): node statistics recomputed from the new data and
// gradients (checked against the model's own routing and the loss), leaves kept or
// refreshed, nodes no row reaches, fewer rounds than the model, saturating category codes,
// and the same refresh on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "data/rows.h"
#include "data_testing.h"
#include "objective/loss.h"
#include "training/eval.h"
#include "training/refresh.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// Runs a Trainer that starts from `init` for `rounds` rounds. When `iterations` is given, an
// on_round callback records each round's iteration index and always continues. The Trainer is
// consumed by the rvalue train() call, so each refresh needs a new one.
TrainResult refresh(const config::TrainingParams& p, const data::DMatrix& d, const model::BoostedModel& init,
                    std::uint64_t rounds, std::vector<std::uint64_t>* iterations = nullptr) {
  Trainer t(p, d, rounds);
  t.init_model = &init;
  if (iterations != nullptr) {
    t.on_round([iterations](const RoundEval& e) {
      iterations->push_back(e.iteration());
      return RoundAction::Continue;
    });
  }
  return std::move(t).train();
}

// The tolerance is relative above magnitude 1 and absolute below it. For example, want = 200
// allows 2e-3, while want = 0.3 allows 1e-5. On failure the message names the quantity, tree and
// node.
void expect_near_f32(float got, double want, const char* what, std::size_t tree, std::size_t node) {
  EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << what << " of tree " << tree << " node " << node;
}

// Checks every node of the refreshed model against sums over the rows the model itself routes
// to each leaf, with gradients from the loss at the margins of the rounds before.
void expect_refreshed_from(const model::BoostedModel& m, const config::TrainingParams& p, const data::DMatrix& d,
                           bool leaves_refreshed) {
  const auto loss = p.loss(d.n_targets());
  const std::uint64_t per_round = m.trees_per_round();
  const std::uint64_t n_out = m.n_outputs;
  const std::uint64_t rows = d.n_rows();
  const auto leaves = m.predict_leaf(d, model::Iterations::all());
  const data::Rows matrix = data::Rows::matrix(d);
  // Lambda, like eta at 67, goes through float before widening, so the expected values carry the
  // parameter's float rounding.
  const double lambda = static_cast<float>(p.lambda);
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    // Within a round each output owns num_parallel_tree consecutive trees. For example, with 3
    // classes and 2 parallel trees, per_round is 6, so tree 9 gives (9 % 6) / 2 = 1, which is
    // output 1.
    const std::uint64_t k = (t % per_round) / p.num_parallel_tree;
    // t - t % per_round is the first tree of t's round, so the margins come only from earlier
    // rounds. For tree 9 they come from trees 0 to 5, which are the margins the refresh saw when
    // it reached that round.
    const std::vector<float> margins = m.margin_from_trees(matrix, 0, t - t % per_round);
    std::vector<GradPair> g(rows * n_out);
    loss->gradient_info(margins, d.info(), g);
    const tree::RegTree& tree = m.trees()[t];
    std::vector<tree::GradStats> stats(tree.nodes.size());
    // Each row's gradient for output k is added to the leaf the model routes it to. The leaf
    // indices are row-major with `width` columns, one per tree.
    for (std::uint64_t r = 0; r < rows; ++r) stats[leaves.values[r * leaves.width + t]].add(g[r * n_out + k]);
    // This is a post-order sum: leaves keep their accumulated rows and each inner node becomes the
    // sum of its children. std::function is used so the lambda can call itself.
    const std::function<tree::GradStats(std::size_t)> total = [&](std::size_t i) {
      const tree::Node& n = tree.nodes[i];
      if (!n.is_leaf()) stats[i] = total(static_cast<std::size_t>(n.left)) + total(static_cast<std::size_t>(n.right));
      return stats[i];
    };
    total(0);
    // For example, eta 0.2 with 2 parallel trees gives a factor of 0.1 applied to every expected
    // leaf.
    const double factor = static_cast<float>(p.eta) / static_cast<float>(p.num_parallel_tree);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const tree::Node& n = tree.nodes[i];
      expect_near_f32(n.sum_hess, stats[i].hess, "hessian sum", t, i);
      if (n.is_leaf() && leaves_refreshed) {
        // The expected weight is -G / (H + lambda), and 0 for a leaf no row reaches. For example,
        // G = -3, H = 5 and lambda = 1 give 0.5.
        const double w = stats[i].hess <= 0.0 ? 0.0 : -stats[i].grad / (stats[i].hess + lambda);
        expect_near_f32(n.leaf_value, factor * static_cast<float>(w), "leaf value", t, i);
      }
      if (!n.is_leaf()) {
        // Split gain is score(left) + score(right) - score(parent), with score = G² / (H +
        // lambda). Its tolerance is looser than that of the stored sums.
        const auto score = [&](const tree::GradStats& s) { return s.hess <= 0.0 ? 0.0 : s.grad * s.grad / (s.hess + lambda); };
        const double gain = score(stats[static_cast<std::size_t>(n.left)]) +
                            score(stats[static_cast<std::size_t>(n.right)]) - score(stats[i]);
        EXPECT_NEAR(n.split_gain, gain, 1e-4 * std::max(1.0, std::fabs(gain))) << "gain of tree " << t << " node " << i;
      }
    }
  }
}

// Only the routing is compared: feature, threshold bits, children and default direction.
// Statistics and leaf values may differ. ASSERT stops at the first mismatch.
void expect_same_structure(const model::BoostedModel& a, const model::BoostedModel& b, std::size_t n_trees) {
  for (std::size_t t = 0; t < n_trees; ++t) {
    const auto& x = a.trees()[t].nodes;
    const auto& y = b.trees()[t].nodes;
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_TRUE(x[i].split_feature == y[i].split_feature && bits(x[i].split_cond) == bits(y[i].split_cond) &&
                  x[i].left == y[i].left && x[i].right == y[i].right && x[i].default_left == y[i].default_left);
    }
  }
}

// The cases cover plain regression, a refresh whose eta, lambda and grow policy differ from
// training, and 3 classes with 2 parallel trees (6 trees per round, 24 after 4 rounds).
TEST(Refresh, StatisticsFollowTheNewData) {
  const data::DMatrix a = regression(3000, 5, 7);
  const data::DMatrix b = regression(2500, 5, 8, 0.2);
  const data::DMatrix a3 = three_classes(3000);
  const data::DMatrix b3 = three_classes(2000, 5, 14);
  struct Case {
    const char* train;
    const char* update;
    const data::DMatrix* first;
    const data::DMatrix* second;
  };
  const std::vector<Case> cases = {
      {R"({"max_depth": 4})", R"({"process_type": "update", "max_depth": 4})", &a, &b},
      {R"({"max_depth": 4, "subsample": 0.7, "eta": 0.5})",
       R"({"process_type": "update", "max_depth": 4, "eta": 0.2, "lambda": 3, "grow_policy": "lossguide"})", &a, &b},
      {R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "max_depth": 3})",
       R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "process_type": "update"})", &a3,
       &b3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    const model::BoostedModel init = train(params(c.train), *c.first, 4);
    // This is a copy of the starting model, used to show that refreshing does not modify it.
    const model::BoostedModel before = init;
    const config::TrainingParams p = params(c.update);
    std::vector<std::uint64_t> iterations;
    const model::BoostedModel m = refresh(p, *c.second, init, 4, &iterations).model;
    // The callback fires once per refreshed round, numbered from 0.
    EXPECT_EQ(iterations, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    ASSERT_EQ(m.trees().size(), init.trees().size());
    expect_same_structure(m, init, m.trees().size());
    expect_refreshed_from(m, p, *c.second, true);
    expect_same_model(init, before);  // the initial model is only read
  }
}

// With refresh_leaf off, leaf values stay bit-identical while node statistics are still recomputed
// from b.
TEST(Refresh, LeavesKeptWithoutRefreshLeaf) {
  const data::DMatrix a = regression(2000, 5, 7);
  const data::DMatrix b = regression(1500, 5, 9);
  const model::BoostedModel init = train(params(R"({"max_depth": 3})"), a, 3);
  const config::TrainingParams p = params(R"({"process_type": "update", "refresh_leaf": false})");
  // An evaluation set follows the refreshed trees.
  auto evaluated = std::make_shared<std::vector<float>>();
  Trainer t(p, b, 3);
  t.init_model = &init;
  t.eval(a, "a");
  t.custom_metric = capture_metric(evaluated);
  const model::BoostedModel m = std::move(t).train().model;
  // The metric saw margins over set a that match, bit for bit, the final model's margins summed
  // over all its trees.
  expect_same_bits(*evaluated, m.margin_from_trees(data::Rows::matrix(a), 0, m.trees().size()));
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    for (std::size_t i = 0; i < m.trees()[t].nodes.size(); ++i) {
      EXPECT_EQ(bits(m.trees()[t].nodes[i].leaf_value), bits(init.trees()[t].nodes[i].leaf_value));
    }
  }
  expect_refreshed_from(m, p, b, false);
  // a has 2000 rows and b has 1500, so a recomputed root hessian sum cannot equal the original.
  EXPECT_NE(m.trees()[0].nodes[0].sum_hess, init.trees()[0].nodes[0].sum_hess);
}

// Forty copies of row 0, each with label 1, follow a single path in every tree. This leaves other
// leaves unreached. Refreshing only 3 of the model's 10 rounds gives a 3-round model with unit
// tree weights.
TEST(Refresh, UnreachedNodesAndFewerRounds) {
  const data::DMatrix a = regression(2000, 5, 7, 0.0);
  const model::BoostedModel init = train(params(R"({"max_depth": 3})"), a, 10);
  // One row repeated: each tree sees a single path.
  std::vector<float> x;
  for (int i = 0; i < 40; ++i) {
    for (std::uint64_t c = 0; c < 5; ++c) x.push_back(*a.get(0, c));
  }
  const data::DMatrix one = data::DMatrix::from_dense_vec(std::move(x), 40, 5)
                                .with_label_matrix(std::vector<float>(40, 1.0f), 1);
  const config::TrainingParams p = params(R"({"process_type": "update"})");
  const model::BoostedModel m = refresh(p, one, init, 3).model;
  EXPECT_EQ(m.num_boost_rounds(), 3u);
  ASSERT_TRUE(m.tree_weights.weights);
  EXPECT_EQ(*m.tree_weights.weights, std::vector<float>(3, 1.0f));
  const auto leaves = m.predict_leaf(one, model::Iterations::all());
  std::size_t unreached = 0;
  for (std::size_t t = 0; t < 3; ++t) {
    const tree::RegTree& tree = m.trees()[t];
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const tree::Node& n = tree.nodes[i];
      // Row 0's leaf for tree t sits at index t because the row offset is 0. Inner nodes and that
      // leaf are skipped.
      if (!n.is_leaf() || i == leaves.values[t]) continue;
      ++unreached;
      // An unreached leaf has zero hessian, so its refreshed value is 0 rather than the trained
      // value.
      EXPECT_EQ(n.sum_hess, 0.0f);
      EXPECT_EQ(n.leaf_value, 0.0f);
    }
  }
  // This guards against the loop above checking nothing.
  EXPECT_GT(unreached, 0u);
  expect_refreshed_from(m, p, one, true);
}

TEST(Refresh, CategoryCodesSaturate) {
  // Left: categories 0 and 2^32 - 1. A negative value reads as 0, a huge one as 2^32 - 1.
  const data::DMatrix d = data::DMatrix::from_dense_vec({-3.5f, 1e20f, 2.0f, 7.9f, 0.5f, 4294967296.0f}, 6, 1)
                              .with_label_matrix(std::vector<float>(6, 1.0f), 1);
  // Training only supplies a model shell; its tree is replaced below.
  model::BoostedModel init = train(params(R"({"max_depth": 1})"), d, 1);
  const std::vector<std::uint32_t> left = {0u, 0xFFFFFFFFu};
  tree::RegTree t = tree::RegTree::with_root(6.0f);
  t.expand(0, tree::TreeSplit{0, false, 0.0f, std::span<const std::uint32_t>(left)}, 0.1f, 3.0f, -0.1f, 3.0f);
  init.trees_mut() = {t};
  const model::BoostedModel m = refresh(params(R"({"process_type": "update"})"), d, init, 1).model;
  const auto& nodes = m.trees()[0].nodes;
  // Values truncate and saturate to uint32 codes: -3.5, 0.5, 1e20 and 2^32 give left codes, while
  // 2.0 and 7.9 (codes 2 and 7) go right. That makes 4 left and 2 right, and the expected sums
  // equal these row counts.
  EXPECT_EQ(nodes[static_cast<std::size_t>(nodes[0].left)].sum_hess, 4.0f);
  EXPECT_EQ(nodes[static_cast<std::size_t>(nodes[0].right)].sum_hess, 2.0f);
  expect_refreshed_from(m, params(R"({"process_type": "update"})"), d, true);
}

// On 10000 rows with depth 6 and 2 parallel trees, refreshing with 1 thread and with 8 threads
// must produce identical models.
TEST(Refresh, SameOnOneAndEightThreads) {
  const data::DMatrix a = regression(10000, 6, 3);
  const data::DMatrix b = regression(10000, 6, 4, 0.1);
  const model::BoostedModel init = train(params(R"({"max_depth": 6, "num_parallel_tree": 2, "subsample": 0.8})"), a, 3);
  config::TrainingParams p = params(R"({"process_type": "update", "num_parallel_tree": 2, "max_depth": 6})");
  p.nthread = 1;
  const model::BoostedModel one = refresh(p, b, init, 3).model;
  p.nthread = 8;
  const model::BoostedModel eight = refresh(p, b, init, 3).model;
  expect_same_model(one, eight);
}

}  // namespace
}  // namespace tervane::training
