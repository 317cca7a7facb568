// The online model: support and data checks, the model checks and the approximate mode's
// cache, row changes, exact and approximate updates, and the all-or-nothing rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/io.h"
#include "test_config_support.h"
#include "training/eval.h"
#include "training/online/incremental.h"
#include "training/online/online_model.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training::online {
namespace {

using namespace tervane::training_testing;
using config::testing::error_of;

// Exercises the in-place update path of a trained boosted-tree model, in both its exact mode and
// its approximate mode with a node-statistics cache. The helpers parse shared parameters, train a
// model and wrap it with `OnlineModel::from_model`, which must come before any `check_change` or
// `update_with_commit` call. Each update takes added rows, deleted row positions, a per-round
// callback and a commit callback. Tests compare binary encodings to prove that two models are
// bit-for-bit equal or that a model did not change, and use `from_model` on an updated model as a
// consistency check of its leaves. Every test builds its own data and models, so no state is
// shared between tests.
constexpr const char* kBase = R"({"max_depth": 3, "eta": 0.3, "max_bin": 32, "nthread": 2})";

// The string is parsed on every call, so a test that sets `nthread` on the result changes only its
// own copy.
config::TrainingParams base_params() { return params(kBase); }

// Comparing binary encodings checks every split and leaf float bit for bit, which is stronger than
// comparing predictions.
std::string bytes_of(const model::BoostedModel& m) { return m.encode(model::io::ModelFormat::Binary); }

// The wrapper is built with the same parameters and data the model was trained on, so an
// approximate-mode cache starts out matching the trees.
OnlineModel fresh(const config::TrainingParams& p, const data::DMatrix& d, std::uint64_t rounds, OnlineParams mode) {
  return OnlineModel::from_model(train(p, d, rounds), p, d, mode);
}

// A dense matrix of the listed rows of `d` (labels kept).
data::DMatrix rows_of(const data::DMatrix& d, std::vector<std::uint64_t> rows) { return d.select_rows(rows); }

// The callback holds `seen` by reference, so the vector must outlive every update that uses it; it
// records each round's iteration and never stops an update.
RoundCallback counting(std::vector<std::uint64_t>& seen) {
  return [&seen](const RoundEval& e) {
    seen.push_back(e.iteration());
    return RoundAction::Continue;
  };
}

// Always accepts, so any update that passes its checks is applied.
const CommitCallback kCommit = [] { return CommitAnswer::Commit; };

// Zero is excluded and one included. NaN fails every comparison and is rejected too, with a
// message that spells out "NaN".
TEST(OnlineParams, ToleranceMustLieInZeroToOne) {
  EXPECT_EQ(OnlineParams::approximate(1.0).tolerance, 1.0);
  for (const double bad : {0.0, -0.5, 1.0000001, static_cast<double>(NAN)}) {
    const std::string e = error_of([&] { OnlineParams::approximate(bad); });
    EXPECT_NE(e.find("`tolerance`"), std::string::npos) << e;
    EXPECT_NE(e.find("must be in (0, 1], got"), std::string::npos) << e;
  }
  EXPECT_NE(error_of([] { OnlineParams::approximate(NAN); }).find("got NaN"), std::string::npos);
}

// Each case breaks at least one rule, and the expected fragment belongs to the first check that
// fails. For example, `subsample` with `rank:ndcg` must report `subsample`, not the objective,
// which pins the order of the checks.
TEST(OnlineModel, SupportChecksInOrder) {
  const data::DMatrix d = regression(200);
  struct Case {
    const char* params;
    bool approximate;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"subsample": 0.8, "objective": "rank:ndcg"})", false, "`subsample`"},
      {R"({"tree_method": "approx"})", false, "in-place updates need tree_method = hist"},
      {R"({"tree_method": "auto"})", true, ""},
      {R"({"max_depth": 0, "grow_policy": "depthwise"})", false, "`grow_policy`"},
      {R"({"langevin": true})", false, "`params`"},
      {R"({"langevin": true, "model_shrink_rate": 0.1})", false,
       "in-place updates support only the settings they are proven sound for; leave `langevin`, "
       "`model_shrink_rate` at the default"},
      {R"({"objective": "reg:absoluteerror"})", false, "`objective`"},
      {R"({"objective": "multi:softprob", "num_class": 3})", false, "in-place updates need a single-output objective"},
      {R"({"device": "wgpu"})", false, "in-place updates need device = cpu"},
      {R"({"monotone_constraints": [1]})", false, "`monotone_constraints`"},
  };
  for (const Case& c : cases) {
    const std::string e = error_of([&] { check_supported(params(c.params), d, c.approximate); });
    // An empty expected string marks a case that must pass: `auto` is accepted by the approximate
    // mode.
    if (*c.expected == '\0') {
      EXPECT_EQ(e, "no error") << c.params;
    } else {
      EXPECT_NE(e.find(c.expected), std::string::npos) << c.params << ": " << e;
    }
  }
  // With `langevin` alone the message still names it, while the case above with
  // `model_shrink_rate` lists both settings.
  EXPECT_NE(error_of([&] { check_supported(params(R"({"langevin": true})"), d, false); }).find("`langevin`"),
            std::string::npos);
}

// Weights are refused in either mode. A non-numerical column passes the exact mode but not the
// approximate one.
TEST(OnlineModel, DataChecks) {
  const data::DMatrix d = regression(200);
  const std::vector<float> w(200, 1.0f);
  const data::DMatrix weighted = data::DMatrix(d).with_weights(w);
  EXPECT_NE(error_of([&] { check_supported(base_params(), weighted, false); })
                .find("invalid data: in-place updates do not support weights, base margins, groups, label bounds, or "
                      "feature weights"),
            std::string::npos)
      << error_of([&] { check_supported(base_params(), weighted, false); });
  // A nonzero type on column 1 marks it as a feature the approximate mode rejects as not
  // numerical; the values 0 to 3 repeat across the whole matrix.
  std::vector<std::uint8_t> types(d.n_cols(), 0);
  types[1] = 1;
  std::vector<float> x(200 * 5);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 4);
  const data::DMatrix cat = data::DMatrix::from_dense_vec(std::move(x), 200, 5)
                                .with_label_matrix(std::vector<float>(200, 1.0f), 1)
                                .with_feature_types(types);
  EXPECT_EQ(error_of([&] { check_supported(base_params(), cat, false); }), "no error");
  const std::string e = error_of([&] { check_supported(base_params(), cat, true); });
  EXPECT_NE(e.find("`data`"), std::string::npos) << e;
  EXPECT_NE(e.find("numerical features in the approximate mode"), std::string::npos) << e;
}

// An early-stopped model must be sliced first. The hint counts iterations up to and including the
// best one: best_iteration 7 gives `..8`.
TEST(OnlineModel, ModelChecks) {
  const data::DMatrix d = regression(300);
  const config::TrainingParams p = base_params();
  model::BoostedModel stopped = train(p, d, 20);
  stopped.best_iteration = 7;
  EXPECT_NE(error_of([&] { OnlineModel::from_model(stopped, p, d, OnlineParams::exact()); })
                .find("an early-stopped model (best_iteration 7 of 20 iterations) is not updatable: slice it to its "
                      "best iterations first (`slice(..8, 1)`)"),
            std::string::npos);

  // Labels are floor(|x0| * 3), so they are non-negative integers, as a Poisson objective needs.
  const data::DMatrix counts = make_data(300, 4, 3, 0.0, [](std::span<const float> x) {
    return std::floor(std::abs(x[0]) * 3.0f);
  });
  const config::TrainingParams poisson = params(R"({"objective": "count:poisson", "max_depth": 3, "max_bin": 32})");
  const model::BoostedModel pm = train(poisson, counts, 3);
  // Poisson with default settings passes even the approximate mode's model check, while
  // `max_delta_step` makes the model check fail in the exact mode as well.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(pm, poisson, counts, OnlineParams::approximate(0.5)); }),
            "no error");
  const config::TrainingParams half =
      params(R"({"objective": "count:poisson", "max_depth": 3, "max_bin": 32, "max_delta_step": 0.5})");
  EXPECT_NE(error_of([&] { OnlineModel::from_model(pm, half, counts, OnlineParams::exact()); })
                .find("not a single-output, unweighted, unshrunk, numeric gbtree model"),
            std::string::npos);

  // Leaves fitted to other labels or another eta fail only the approximate mode's check.
  const data::DMatrix other = make_data(300, 5, 7, 0.05, [](std::span<const float> x) { return 5.0f * value_or_zero(x[3]); });
  // Both models have valid structure for `p`, but their leaves do not come from `p` on `d`: one
  // was fitted to other labels, the other with eta 0.05 instead of 0.3.
  const model::BoostedModel foreign = train(p, other, 4);
  const config::TrainingParams slow = params(R"({"max_depth": 3, "eta": 0.05, "max_bin": 32})");
  const model::BoostedModel slow_model = train(slow, d, 4);
  for (const model::BoostedModel* m : {&foreign, &slow_model}) {
    EXPECT_EQ(error_of([&] { OnlineModel::from_model(*m, p, d, OnlineParams::exact()); }), "no error");
    // Only the approximate mode recomputes leaf values from the cached statistics of the first
    // tree and compares them with the stored ones.
    const std::string e = error_of([&] { OnlineModel::from_model(*m, p, d, OnlineParams::approximate(1.0)); });
    EXPECT_NE(e.find("of the first tree holds"), std::string::npos) << e;
  }
}

// The cache must not depend on the thread count: gradient sums, hessian sums and histograms built
// with 1 and 8 threads are compared exactly. Leaves carry no histogram.
TEST(OnlineModel, CacheHoldsTheNodeStatisticsOnAnyThreadCount) {
  const data::DMatrix d = regression(2000, 6, 5, 0.1);
  config::TrainingParams one = base_params();
  one.nthread = 1;
  config::TrainingParams eight = base_params();
  eight.nthread = 8;
  const model::BoostedModel m = train(one, d, 5);
  const OnlineModel a = OnlineModel::from_model(m, one, d, OnlineParams::approximate(0.3));
  const OnlineModel b = OnlineModel::from_model(m, eight, d, OnlineParams::approximate(0.3));
  const Cache& ca = *a.cache();
  const Cache& cb = *b.cache();
  EXPECT_FALSE(ca.dense);
  ASSERT_EQ(ca.trees.size(), 5u);
  double total = 0.0;
  // The root of a tree covers every row, so its hessian sum must equal the sum over that tree's
  // per-row gradient pairs.
  for (const GradPair& g : *ca.trees[2].grads) total += g.hess;
  EXPECT_DOUBLE_EQ(ca.trees[2].nodes[0].hess, total);
  for (std::size_t t = 0; t < ca.trees.size(); ++t) {
    const tree::RegTree& tree = m.trees()[t];
    ASSERT_EQ(ca.trees[t].nodes.size(), tree.nodes.size());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const NodeCache& x = ca.trees[t].nodes[i];
      const NodeCache& y = cb.trees[t].nodes[i];
      EXPECT_EQ(x.grad, y.grad);
      EXPECT_EQ(x.hess, y.hess);
      EXPECT_EQ(tree.nodes[i].is_leaf(), x.hist == nullptr);
      ASSERT_EQ(x.hist == nullptr, y.hist == nullptr);
      if (x.hist) EXPECT_TRUE(*x.hist == *y.hist);
    }
  }
  // The cache size is 16 bytes per bin for each internal node plus 8 bytes per row per tree; here
  // the per-row part is 8 * 2000 * 5 = 80000 bytes.
  EXPECT_EQ(cache_bytes(m, ca.cuts.total_bins(), 2000),
            16 * ca.cuts.total_bins() * [&] {
              std::uint64_t internal = 0;
              for (const auto& t : m.trees())
                for (const auto& n : t.nodes) internal += n.is_leaf() ? 0 : 1;
              return internal;
            }() + 8 * 2000 * 5);
}

TEST(OnlineModel, RefusesACacheLargerThanHalfTheMemory) {
  const data::DMatrix d = regression(300, 50, 3, 0.0);
  config::TrainingParams p = params(R"({"max_depth": 6, "max_bin": 256})");
  const data::HistCuts cuts = data::HistCuts::from_dmatrix(d, 256);
  // Physical memory is the page count times the page size, the same bound the error message refers
  // to.
  const std::uint64_t memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  // Full depth-6 trees of 63 internal nodes, enough of them to pass half the memory.
  const std::uint64_t per_tree = 63 * cuts.total_bins() * 16;
  // One more tree than fits in half the memory, so the estimate always exceeds the limit whatever
  // the machine.
  const std::uint64_t n_trees = memory / 2 / per_tree + 1;
  // The one-round model only supplies metadata; its trees are replaced by the synthetic ones
  // below.
  model::BoostedModel m = train(p, d, 1);
  std::vector<tree::RegTree> trees;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    tree::RegTree tree = tree::RegTree::with_root(1.0f);
    // Each of the 63 expansions turns a leaf into an internal node with two children, all
    // splitting feature 0 at 0.5.
    for (std::uint64_t i = 0; i < 63; ++i) tree.expand(i, tree::TreeSplit{0, true, 0.5f, std::nullopt}, 0, 1, 0, 1);
    trees.push_back(std::move(tree));
  }
  const model::BoostedModel big = m.with_trees(std::move(trees));
  // The synthetic leaves were never fitted, so this test relies on the memory check firing before
  // the leaf check.
  const std::string e = error_of([&] { OnlineModel::from_model(big, p, d, OnlineParams::approximate(1.0)); });
  EXPECT_NE(e.find("bytes of node statistics for this model and data, more than half of this machine's"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("use the exact mode"), std::string::npos);
}

// With only 5 rows, position 5 is out of range, a repeated position is a duplicate, and deleting
// all five leaves nothing to train on.
TEST(OnlineModel, RowChangeRefusals) {
  const data::DMatrix d = regression(5);
  const config::TrainingParams p = params(R"({"max_depth": 2, "max_bin": 8, "min_child_weight": 0})");
  OnlineModel exact = fresh(p, d, 2, OnlineParams::exact());
  OnlineModel approx = fresh(p, d, 2, OnlineParams::approximate(1.0));
  struct Case {
    std::vector<std::uint64_t> deletions;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{{5}, "row 5 is out of range for 5 rows"},
                                         {{3, 1, 3}, "row 3 is deleted twice"},
                                         {{0, 1, 2, 3, 4}, "an update must leave at least one row"}}) {
    // `check_change` validates without applying anything, so `exact` keeps its 5 rows through
    // these cases.
    const std::string e = error_of([&] { exact.check_change(nullptr, c.deletions); });
    EXPECT_NE(e.find("`deletions`"), std::string::npos) << e;
    EXPECT_NE(e.find(c.expected), std::string::npos) << e;
  }
  // An added value above the largest cut of feature 0, in the second added row.
  const float top = approx.cache()->cuts.feature_cuts(0).back();
  // Two rows of five columns in row-major order: index 5 is row 1, feature 0.
  std::vector<float> x = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, top + 1.0f, 0.1f, 0.1f, 0.1f, 0.1f};
  const data::DMatrix adds =
      data::DMatrix::from_dense_vec(std::move(x), 2, 5).with_label_matrix(std::vector<float>{1.0f, 2.0f}, 1);
  // The approximate mode's bins are fixed by the cache, so a value past the last cut cannot be
  // placed.
  const std::string e = error_of([&] { approx.update_with_commit(&adds, {}, {}, kCommit); });
  EXPECT_NE(e.find("invalid additions: added row 1 has feature 0 = "), std::string::npos) << e;
  EXPECT_NE(e.find("beyond the training data's bins"), std::string::npos) << e;
  // The exact mode rebins and accepts the same rows. This update commits, so `exact` holds 7 rows
  // for the checks that follow.
  EXPECT_EQ(error_of([&] { exact.update_with_commit(&adds, {}, {}, kCommit); }), "no error");
  EXPECT_EQ(exact.data().n_rows(), 7u);

  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(5, 0.0f), 1, 5);
  EXPECT_NE(error_of([&] { exact.check_change(&unlabelled, {}); }).find("in-place updates need one label per row"),
            std::string::npos);
  const data::DMatrix narrow = regression(3, 4);
  // The added matrix has 4 columns against the training data's 5.
  EXPECT_NE(error_of([&] { exact.check_change(&narrow, {}); }).find("added rows need the training data's columns"),
            std::string::npos);
}

// 600 rows plus 40 added minus 3 deleted gives 637. The result must encode identically to training
// from scratch on the new data for the same number of rounds.
TEST(OnlineModel, ExactUpdateEqualsTrainingOnTheNewRows) {
  const data::DMatrix d = regression(600);
  const config::TrainingParams p = base_params();
  OnlineModel online = fresh(p, d, 6, OnlineParams::exact());
  const data::DMatrix adds = regression(40, 5, 99);
  std::vector<std::uint64_t> seen;
  const UpdateReport r = online.update_with_commit(&adds, {0, 17, 599}, counting(seen), kCommit);
  EXPECT_EQ(online.data().n_rows(), 637u);
  EXPECT_TRUE(bytes_of(online.model()) == bytes_of(train(p, online.data(), 6)));
  // In the exact mode every one of the 6 trees counts as regrown, and every remaining row is
  // refreshed.
  EXPECT_EQ(r.regrown_subtrees, 6u);
  EXPECT_EQ(r.refreshed_rows, 637u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

// A no-op update keeps every tree. The rebuilt model carries no tree weights, so one that
// came with explicit unit weights (as training gives them) loses only those.
TEST(OnlineModel, ApproximateNoOpKeepsEverything) {
  // The no-op update rebuilds the model. The test checks that the rebuilt model equals the
  // weightless copy, whatever weights the source carried, and that its predictions keep the
  // original bits.
  const data::DMatrix d = regression(800);
  const config::TrainingParams p = base_params();
  model::BoostedModel trained = train(p, d, 5);
  ASSERT_TRUE(trained.tree_weights.weights.has_value());
  model::BoostedModel weightless = trained;
  weightless.tree_weights.weights.reset();
  const std::vector<float> predictions = trained.predict(d, model::Iterations::all()).values;
  for (const model::BoostedModel* source : {&trained, &weightless}) {
    SCOPED_TRACE(source == &trained ? "explicit unit weights" : "no weights");
    OnlineModel online = OnlineModel::from_model(*source, p, d, OnlineParams::approximate(0.2));
    std::uint64_t nodes = 0;
    for (const auto& t : online.model().trees()) nodes += t.nodes.size();
    std::vector<std::uint64_t> seen;
    // No additions and no deletions: the round callback still runs once per tree, and every node
    // is kept.
    const UpdateReport r = online.update_with_commit(nullptr, {}, counting(seen), kCommit);
    EXPECT_FALSE(online.model().tree_weights.weights.has_value());
    expect_same_model(online.model(), weightless);
    EXPECT_TRUE(bytes_of(online.model()) == bytes_of(weightless));
    expect_same_bits(online.model().predict(d, model::Iterations::all()).values, predictions);
    EXPECT_EQ(r.kept_nodes, nodes);
    EXPECT_EQ(r.regrown_subtrees, 0u);
    EXPECT_EQ(r.refreshed_rows, 0u);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  }
}

// The deleted rows are re-added with the same values, so the bin statistics are unchanged. No
// subtree is regrown and every split stays bit for bit. Leaves may differ only by float rounding,
// allowed here as a relative 1e-6.
TEST(OnlineModel, DeletingAndAddingBackKeepsEverySplit) {
  const data::DMatrix d = regression(1000, 5, 7, 0.05);
  const config::TrainingParams p = base_params();
  OnlineModel online = fresh(p, d, 5, OnlineParams::approximate(1.0));
  const model::BoostedModel before = online.model();
  std::vector<std::uint64_t> gone;
  // Every seventh row from 0 to 994: 143 rows.
  for (std::uint64_t r = 0; r < 1000; r += 7) gone.push_back(r);
  const data::DMatrix back = rows_of(d, gone);
  const UpdateReport r = online.update_with_commit(&back, gone, {}, kCommit);
  EXPECT_EQ(r.regrown_subtrees, 0u);
  const auto& a = before.trees();
  const auto& b = online.model().trees();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t t = 0; t < a.size(); ++t) {
    ASSERT_EQ(a[t].nodes.size(), b[t].nodes.size());
    for (std::size_t i = 0; i < a[t].nodes.size(); ++i) {
      const tree::Node& x = a[t].nodes[i];
      const tree::Node& y = b[t].nodes[i];
      EXPECT_EQ(x.split_feature, y.split_feature);
      EXPECT_EQ(bits(x.split_cond), bits(y.split_cond));
      EXPECT_EQ(x.default_left, y.default_left);
      EXPECT_EQ(x.left, y.left);
      if (x.is_leaf()) EXPECT_NEAR(x.leaf_value, y.leaf_value, 1e-6f * (1.0f + std::abs(x.leaf_value)));
    }
  }
}

TEST(OnlineModel, UpdatedModelsPassTheLeafCheckAndAgreeAcrossThreads) {
  const data::DMatrix d = regression(1500, 5, 21, 0.05);
  config::TrainingParams one = base_params();
  one.nthread = 1;
  config::TrainingParams eight = base_params();
  eight.nthread = 8;
  // A tight tolerance of 0.05, with 1 and 8 threads, to check that regrowing is deterministic
  // across thread counts.
  OnlineModel a = fresh(one, d, 6, OnlineParams::approximate(0.05));
  OnlineModel b = fresh(eight, d, 6, OnlineParams::approximate(0.05));
  // Rows of another target: splits move and subtrees are regrown.
  const data::DMatrix adds = make_data(400, 5, 5, 0.05, [](std::span<const float> x) { return 4.0f * value_or_zero(x[4]); });
  std::vector<std::uint64_t> gone;
  // Deletes positions 0, 3, …, 897: 300 rows, so 1500 - 300 + 400 = 1600 remain.
  for (std::uint64_t r = 0; r < 300; ++r) gone.push_back(r * 3);
  const UpdateReport ra = a.update_with_commit(&adds, gone, {}, kCommit);
  const UpdateReport rb = b.update_with_commit(&adds, gone, {}, kCommit);
  EXPECT_GT(ra.regrown_subtrees, 0u);
  // More rows are refreshed than were added, because regrown subtrees recompute existing rows too.
  EXPECT_GT(ra.refreshed_rows, 400u);
  EXPECT_EQ(ra.kept_nodes, rb.kept_nodes);
  EXPECT_TRUE(bytes_of(a.model()) == bytes_of(b.model()));
  EXPECT_EQ(a.data().n_rows(), 1600u);
  // Rebuilding the wrapper from the updated model and data runs the leaf check, so its leaves must
  // agree with statistics computed afresh.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(a.model(), one, a.data(), OnlineParams::approximate(0.05)); }),
            "no error");
  // A second update on the updated cache stays consistent too.
  a.update_with_commit(&adds, {0, 1, 2}, {}, kCommit);
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(a.model(), one, a.data(), OnlineParams::approximate(0.05)); }),
            "no error");
}

// Each failure path must leave both the model bytes and the row count unchanged. Those are
// stopping at the first round, abandoning at commit, and additions with 4 columns instead of 5.
TEST(OnlineModel, InterruptedUpdatesChangeNothing) {
  const data::DMatrix d = regression(700, 5, 9, 0.05);
  const config::TrainingParams p = base_params();
  const data::DMatrix adds = make_data(120, 5, 8, 0.05, [](std::span<const float> x) { return 3.0f * value_or_zero(x[2]); });
  const data::DMatrix bad = regression(3, 4);
  const std::vector<std::uint64_t> gone = {4, 8, 15, 16, 23, 42};
  const RoundCallback stop_first = [](const RoundEval&) { return RoundAction::Stop; };
  const CommitCallback abandon = [] { return CommitAnswer::Abandon; };
  for (const OnlineParams mode : {OnlineParams::exact(), OnlineParams::approximate(0.1)}) {
    // A separate copy receives the same update directly, as the reference for the final
    // comparison.
    OnlineModel expected = fresh(p, d, 4, mode);
    const UpdateReport good = expected.update_with_commit(&adds, gone, {}, kCommit);
    OnlineModel online = fresh(p, d, 4, mode);
    const std::string before = bytes_of(online.model());
    const std::string interrupted_text = "the update was interrupted; nothing changed";
    EXPECT_NE(error_of([&] { online.update_with_commit(&adds, gone, stop_first, kCommit); }).find(interrupted_text),
              std::string::npos);
    EXPECT_NE(error_of([&] { online.update_with_commit(&adds, gone, {}, abandon); }).find(interrupted_text),
              std::string::npos);
    EXPECT_NE(error_of([&] { online.update_with_commit(&bad, gone, {}, kCommit); }), "no error");
    EXPECT_TRUE(bytes_of(online.model()) == before);
    EXPECT_EQ(online.data().n_rows(), 700u);
    // After three failed attempts the same update must reproduce the reference exactly, so no
    // failure left hidden state such as the cache changed.
    const UpdateReport r = online.update_with_commit(&adds, gone, {}, kCommit);
    EXPECT_TRUE(bytes_of(online.model()) == bytes_of(expected.model()));
    EXPECT_EQ(r.kept_nodes, good.kept_nodes);
    EXPECT_EQ(r.refreshed_rows, good.refreshed_rows);
  }
}

// The pool keeps blocks of a single current size. A returned block is handed out again on the next
// request of that size, with its contents untouched.
TEST(OnlineCacheMemory, PagePoolReusesPagesOfTheCurrentSize) {
  auto pool = std::make_shared<PagePool>();
  void* a = pool->take(3 * 4096);
  static_cast<char*>(a)[0] = 7;
  pool->give(a, 3 * 4096);
  void* b = pool->take(3 * 4096);
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<char*>(b)[0], 7);  // kept as written: holders write before reading
  // Asking for a new size switches the pool to it.
  void* c = pool->take(5 * 4096);  // a new size starts over
  EXPECT_NE(c, b);
  pool->give(b, 3 * 4096);  // of the old size: returned to the system
  pool->give(c, 5 * 4096);
  EXPECT_EQ(pool->take(5 * 4096), c);
  pool->give(c, 5 * 4096);
}

// Equal-sized windows reuse the gradient pages of earlier updates; nothing of their old
// contents may leak into the model.
TEST(OnlineModel, SlidingWindowUpdatesAgreeAcrossThreadsAndPassTheLeafCheck) {
  const data::DMatrix stream = regression(2400, 5, 31, 0.05);
  const auto window = [&](std::uint64_t lo, std::uint64_t n) {
    std::vector<std::uint64_t> rows(n);
    for (std::uint64_t i = 0; i < n; ++i) rows[i] = lo + i;
    return rows_of(stream, rows);
  };
  config::TrainingParams one = base_params();
  one.nthread = 1;
  config::TrainingParams eight = base_params();
  eight.nthread = 8;
  OnlineModel a = fresh(one, window(0, 1200), 6, OnlineParams::approximate(0.1));
  OnlineModel b = fresh(eight, window(0, 1200), 6, OnlineParams::approximate(0.1));
  std::vector<std::uint64_t> oldest(300);
  for (std::uint64_t i = 0; i < 300; ++i) oldest[i] = i;
  for (std::uint64_t k = 0; k < 4; ++k) {
    const data::DMatrix adds = window(1200 + k * 300, 300);
    a.update_with_commit(&adds, oldest, {}, kCommit);
    b.update_with_commit(&adds, oldest, {}, kCommit);
    ASSERT_TRUE(bytes_of(a.model()) == bytes_of(b.model())) << "update " << k;
    EXPECT_EQ(error_of([&] { OnlineModel::from_model(a.model(), one, a.data(), OnlineParams::approximate(0.1)); }),
              "no error");
  }
}

TEST(OnlineModel, ComposeKeepsStorageAndMakesNaNTheMarker) {
  // Three rows of two columns with -1 as the missing marker: (1, -), (2, 3), (4, -).
  const data::DMatrix d = data::DMatrix::from_dense_with_missing(std::vector<float>{1, -1, 2, 3, 4, -1}, 3, 2, -1.0f)
                              .with_label_matrix(std::vector<float>{1, 2, 3}, 1);
  // The mask deletes row 1, so the result's row 1 is the old row 2, (4, missing), and its labels
  // are 1 and 3.
  const data::DMatrix c = compose(d, {false, true, false}, nullptr);
  ASSERT_TRUE(c.is_dense());
  EXPECT_TRUE(std::isnan(c.missing()));
  EXPECT_FALSE(c.get(0, 1).has_value());
  EXPECT_EQ(c.get(1, 0), 4.0f);
  EXPECT_EQ(*c.labels(), (std::vector<float>{1, 3}));
  const data::DMatrix sparse =
      data::DMatrix::from_csr({0, 1, 3}, {1, 0, 1}, {5.0f, 6.0f, 7.0f}, 2).with_label_matrix(std::vector<float>{1, 2}, 1);
  // All three rows of `d` are appended after the two sparse rows, giving 5 rows. Row 2 is `d`'s
  // row 0, whose -1 entry becomes absent rather than a stored value.
  const data::DMatrix s = compose(sparse, {false, false}, &d);
  EXPECT_FALSE(s.is_dense());
  EXPECT_EQ(s.n_rows(), 5u);
  EXPECT_EQ(s.get(2, 0), 1.0f);
  EXPECT_FALSE(s.get(2, 1).has_value());
}

}  // namespace
}  // namespace tervane::training::online
