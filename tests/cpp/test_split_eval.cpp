// Split search of the histogram builder: the standard search against a serial
// reference, feature filtering, reuse penalties, and the path-smoothed / randomised search.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "builder_testing.h"
#include "config/params.h"
#include "pool_testing.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/split_search.h"
#include "tree/builder/shared.h"
#include "tree/reuse.h"

namespace tervane::tree::builder::hist_tree {
namespace {

using builder_testing::make_problem;
using builder_testing::Problem;
using Features = std::vector<std::uint32_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the histogram of the node holding every row, one GradStats per global bin, so hist[b]
// lines up with the cut_ptrs ranges the search walks.
std::vector<GradStats> root_hist(const Problem& p) {
  return hist_testing::reference_hist(p.cells, p.index, p.rows, p.grads);
}

// The fourth field is the node's row count (the hand-built contexts below pass 10 or 6 there). The
// other numeric fields stay at zero, which is node 0 with seed 0 for the tests that change them.
SplitContext root_context(const Problem& p, const Bounds& bounds = {}) {
  return SplitContext{sum_rows(p.grads, p.rows), bounds, 0, p.rows.size(), 0.0, 0};
}

// Identity feature list 0..n-1, the list that searches every column.
Features all_features(std::uint64_t n) {
  Features f(n);
  for (std::uint32_t i = 0; i < n; ++i) f[i] = i;
  return f;
}

// Every threshold of every numeric feature scored by loss_chg in scan order, keep-best.
BestSplit reference_split(const data::GHistIndex& index, const std::vector<GradStats>& hist,
                          const Features& features, const BuilderConfig& config,
                          const SplitContext& ctx) {
  // Starts from the empty record, so a feature that yields no admissible threshold leaves gain 0.
  BestSplit best;
  // Computed once for the node from its totals and bounds. Every scorer subtracts it, so loss_chg
  // is the gain over not splitting.
  const float pg = parent_gain(config.constants, ctx.bounds, ctx.sums);
  for (const std::uint32_t f : features) {
    const std::uint32_t lo = index.cuts.cut_ptrs[f];
    const std::uint32_t hi = index.cuts.cut_ptrs[f + 1];
    // Features that offers_split rejects for their bin count and index density are skipped before
    // any scan, as in the single-bin dense cases below.
    if (!offers_split(hi - lo, index.dense)) continue;
    // One scorer per feature, because the monotone sign is per feature while constants, bounds and
    // parent gain are shared.
    const SplitScorer scorer{config.constants, ctx.bounds, pg, config.monotone_sign(f)};
    // loss_chg returns nothing for an inadmissible pair (too little child hessian, NaN, wrong
    // monotone order). Only admitted scores reach the keep-best rule, which prefers higher gain
    // and breaks ties toward the lower feature.
    const auto offer = [&](Condition cond, const GradStats& l, const GradStats& r, bool dl) {
      if (const auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess)) {
        offer_numeric_split(best, std::move(cond), *s, l, r, f, dl);
      }
    };
    GradStats left;
    for (std::uint32_t b = lo; b < hi; ++b) {
      left += hist[b];
      // Forward pass: Bin{b} sends bins lo..b left, and the right side is the rest of the node
      // including its missing rows, hence default_left false. For lo=8, b=8 means left = hist[8]
      // alone.
      offer(condition::Bin{b}, left, ctx.sums - left, false);
    }
    // A dense index has no missing rows. If the forward totals equal the node sums exactly, this
    // feature has none in the node either, and a backward pass would only repeat the forward
    // thresholds.
    if (index.dense || (left.grad == ctx.sums.grad && left.hess == ctx.sums.hess)) continue;
    GradStats right;
    // The `b-- > lo` idiom visits hi-1 down to lo without wrapping below zero when lo is 0.
    for (std::uint32_t b = hi; b-- > lo;) {
      right += hist[b];
      // Backward pass: missing rows join the left side (default_left true). At b == lo the right
      // holds every present row and the left only missing rows, so the condition is Missing.
      // Otherwise Bin{b-1} sends bins lo..b-1 plus missing rows left.
      const Condition cond = b == lo ? Condition{condition::Missing{}}
                                     : Condition{condition::Bin{b - 1}};
      offer(cond, ctx.sums - right, right, true);
    }
  }
  return best;
}

// Compares exactly, gains and weights included. Categories codes are not compared, only that both
// records hold the same alternative.
void expect_same_split(const BestSplit& got, const BestSplit& want) {
  EXPECT_EQ(got.condition.index(), want.condition.index());
  if (const auto* b = std::get_if<condition::Bin>(&want.condition)) {
    EXPECT_EQ(std::get<condition::Bin>(got.condition).bin, b->bin);
  }
  EXPECT_EQ(got.feature, want.feature);
  EXPECT_EQ(got.gain, want.gain);
  EXPECT_EQ(got.default_left, want.default_left);
  EXPECT_EQ(got.left, want.left);
  EXPECT_EQ(got.right, want.right);
  EXPECT_EQ(got.left_weight, want.left_weight);
  EXPECT_EQ(got.right_weight, want.right_weight);
}

TEST(SplitEvaluation, StandardSearchMatchesSerialReference) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> bins;
    double missing;
    std::size_t threads;
    bool monotone;
    bool bounded;
  };
  // Identical wide features make every chunk of a parallel prescan carry the same work.
  const std::vector<std::uint32_t> wide(40, 128);  // 5120 bins: the prescan goes parallel
  std::vector<std::uint32_t> one_bin_between = wide;
  // Features 0, 3, 6, …, 39 drop to one bin, so single-bin features fall inside and at the edges
  // of the chunks.
  for (std::size_t f = 0; f < one_bin_between.size(); f += 3) one_bin_between[f] = 1;
  const Case cases[] = {
      {"small dense", {8, 2, 16, 1, 5}, 0.0, 1, false, false},
      {"small missing", {8, 2, 16, 1, 5}, 0.2, 1, false, false},
      {"wide missing 1 thread", wide, 0.1, 1, false, false},
      {"wide missing 8 threads", wide, 0.1, 8, false, false},
      {"wide dense 8 threads", wide, 0.0, 8, false, false},
      {"past the fast path", {300, 7, 260}, 0.1, 8, false, false},
      {"monotone and bounded", {8, 16, 16}, 0.1, 1, true, true},
      {"one-bin features", {1, 8, 1, 5}, 0.2, 1, false, false},
      {"one-bin features, monotone", {1, 1, 8}, 0.2, 1, true, false},
      {"one-bin features dense", {1, 8, 1, 5}, 0.0, 1, false, false},
      {"one-bin features between wide ones, 8 threads", one_bin_between, 0.1, 8, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The same generated problem shape is used for each thread count, so only the execution path
    // differs between the wide cases.
    const Problem p = make_problem(3000, k.bins, k.missing, 7);
    config::TrainingParams params;
    params.lambda = 0.5;
    if (k.monotone) {
      // The list covers features 0 and 1 only, the rest stay unconstrained.
      params.monotone_constraints = {config::Monotone::Decreasing, config::Monotone::Increasing};
    }
    const SplitSearch b(params, nullptr);
    const std::vector<GradStats> hist = root_hist(p);
    // Bounds clamp both the parent term and the child weights, so the reference must reproduce the
    // clamped gains bit for bit.
    const SplitContext ctx = root_context(p, k.bounded ? Bounds{-0.2, 0.3} : Bounds{});
    const Features features = all_features(k.bins.size());
    // install runs evaluate inside a pool of the given size, so the 8-thread cases take the
    // parallel prescan. The reference uses b.config, so both sides score with identical constants.
    const BestSplit got = testing::pool_of(k.threads)->install(
        [&] { return b.evaluate(p.index, hist, features, std::nullopt, ctx); });
    expect_same_split(got, reference_split(p.index, hist, features, b.config, ctx));
    // Guards against both sides agreeing only on the empty record.
    EXPECT_GT(got.gain, 0.0);
  }
}

TEST(SplitEvaluation, LiveListPrescanMatchesSerialReference) {
  // A node of few rows leaves most bins empty. Its live bins, listed with some empty ones,
  // give the serial reference's split, also over a list with gaps whose skipped features
  // hold live bins of their own.
  const std::vector<std::uint32_t> bins = {128, 3, 128, 40, 1, 128, 7, 128, 128, 2, 60};
  for (const double missing : {0.0, 0.2}) {
    SCOPED_TRACE(missing);
    const Problem p = make_problem(60, bins, missing, 11);
    const SplitSearch b(config::TrainingParams{}, nullptr);
    const std::vector<GradStats> hist = root_hist(p);
    const SplitContext ctx = root_context(p);
    std::vector<std::uint32_t> live;
    // Keeps every non-empty bin and, whatever its content, every fifth bin. The list therefore
    // mixes in empty bins the prescan must tolerate.
    for (std::uint32_t k = 0; k < hist.size(); ++k) {
      if (!is_empty_cell(hist[k]) || k % 5 == 0) live.push_back(k);
    }
    // The second list skips features 0, 3, 4, 7 and 8, whose live bins stay in the list and must
    // be ignored.
    for (const Features& features : {all_features(bins.size()), Features{1, 2, 5, 6, 9, 10}}) {
      // Two-step path: prescan_block fills one FeatureScan slot per listed feature from the live
      // bins, then offer_scanned turns the slots into offers on got.
      std::vector<FeatureScan> slots = b.prescan_block(p.index, hist, features, ctx, live);
      BestSplit got;
      b.offer_scanned(p.index, hist, features, ctx, slots, got);
      expect_same_split(got, reference_split(p.index, hist, features, b.config, ctx));
      EXPECT_GT(got.gain, 0.0);
    }
  }
}

TEST(SplitEvaluation, NanHessianFallsBackToSerialScan) {
  const Problem p = make_problem(500, {16, 16}, 0.0, 3);
  const SplitSearch b(config::TrainingParams{}, nullptr);
  std::vector<GradStats> hist = root_hist(p);
  // Every cumulative hessian of feature 1 from bin 4 on becomes NaN. loss_chg rejects those
  // thresholds, and the result must still equal the serial scan.
  hist[20].hess = std::numeric_limits<double>::quiet_NaN();  // feature 1, bin 4
  const SplitContext ctx = root_context(p);
  const BestSplit got = b.evaluate(p.index, hist, {{0, 1}}, std::nullopt, ctx);
  expect_same_split(got, reference_split(p.index, hist, {0, 1}, b.config, ctx));
}

// The search covers the requested features that the allowed list also names. nullopt means no
// filter, while an empty list or one naming only an absent feature (5) searches nothing.
TEST(SplitEvaluation, FeatureFilterAndTies) {
  Problem p = make_problem(2000, {16, 16, 16}, 0.0, 5);
  const SplitSearch b(config::TrainingParams{}, nullptr);
  const SplitContext ctx = root_context(p);
  const std::vector<GradStats> hist = root_hist(p);
  const Features all = {0, 1, 2};
  struct Case {
    std::optional<Features> allowed;
    Features searched;
  };
  const Case cases[] = {
      {std::nullopt, {0, 1, 2}}, {Features{5}, {}}, {Features{}, {}},
      {Features{2}, {2}},        {Features{1, 2}, {1, 2}},
  };
  for (const Case& k : cases) {
    // The span views the case's own vector, which outlives the evaluate call.
    std::optional<std::span<const std::uint32_t>> allowed;
    if (k.allowed) allowed = std::span<const std::uint32_t>(*k.allowed);
    const BestSplit got = b.evaluate(p.index, hist, all, allowed, ctx);
    expect_same_split(got, reference_split(p.index, hist, k.searched, b.config, ctx));
    // Nothing searched leaves the empty record, gain 0.
    if (k.searched.empty()) {
      EXPECT_EQ(got.gain, 0.0);
    }
  }

  // Feature 1 a copy of feature 0: equal gains go to the lower index, also when the
  // prescan runs in parallel chunks.
  std::vector<std::uint32_t> bins(40, 128);
  Problem twin = make_problem(2000, bins, 0.0, 6);
  // Column 1 is overwritten with column 0 and the index rebuilt, so both features have identical
  // bins, histograms and gains.
  for (auto& row : twin.cells) row[1] = row[0];
  twin.index = hist_testing::make_index(twin.cells, bins, data::BinWidth::U16,
                                        data::ColumnLayout::Dense);
  const std::vector<GradStats> twin_hist = root_hist(twin);
  // With 1 thread the features are scanned together; with 8 they may land in different chunks.
  // Either way the tie must go to feature 0.
  for (const std::size_t threads : {1, 8}) {
    const BestSplit got = testing::pool_of(threads)->install([&] {
      return b.evaluate(twin.index, twin_hist, {{0, 1}}, std::nullopt, root_context(twin));
    });
    EXPECT_EQ(got.feature, 0u);
  }
}

TEST(SplitEvaluation, ReusePenalties) {
  // One feature with two bins: a single admissible threshold, after bin 0.
  const Problem p = make_problem(400, {2}, 0.0, 9);
  config::TrainingParams params;
  const std::vector<GradStats> hist = root_hist(p);
  const SplitContext ctx = root_context(p);
  // Gain of the only threshold with no reuse penalty, the baseline each case subtracts from.
  const float plain = static_cast<float>(
      SplitSearch(params, nullptr).evaluate(p.index, hist, {{0}}, std::nullopt, ctx).gain);
  // Above 1, the largest penalty (0.75) still leaves a positive gain, so the split survives the
  // keep-best rule and the subtraction is observable.
  ASSERT_GT(plain, 1.0f);
  struct Case {
    bool used;
    bool threshold_known;
    float penalty;
  };
  // Penalties follow the 0.5 and 0.25 given to from_params. An unused feature costs both (0.75), a
  // used feature at a new threshold costs 0.25, and a threshold already recorded costs nothing.
  const Case cases[] = {{false, false, 0.75f}, {true, true, 0.0f}, {true, false, 0.25f}};
  for (const Case& k : cases) {
    auto set = ReuseSet::from_params(1, {}, 0.5, 0.25);
    ASSERT_TRUE(set.has_value());
    set->feature_used[0] = k.used;
    // Recorded thresholds are float bit patterns; the zero-penalty case requires this one to match
    // the threshold after bin 0.
    if (k.threshold_known) set->thresholds[0].insert(std::bit_cast<std::uint32_t>(0.0f));
    HistReuse reuse(*set, p.index);
    const SplitSearch b(params, &reuse);
    const BestSplit got = b.evaluate(p.index, hist, {{0}}, std::nullopt, ctx);
    // Compared in f32, the precision the penalised gain is produced in.
    EXPECT_EQ(static_cast<float>(got.gain), plain - k.penalty);
    EXPECT_EQ(std::get<condition::Bin>(got.condition).bin, 0u);
  }
}

TEST(SplitEvaluation, StandardCategoricalSplitsSwapBounds) {
  // The trailing {0} makes feature 0 categorical; feature 1 is not searched.
  const Problem p = make_problem(2000, {6, 8}, 0.0, 4, {0});
  const SplitSearch b(config::TrainingParams{}, nullptr);
  const BestSplit got = b.evaluate(p.index, root_hist(p), {{0}}, std::nullopt, root_context(p));
  ASSERT_TRUE(std::holds_alternative<condition::Categories>(got.condition));
  // The standard categorical search marks its winner so the children's bounds are swapped, unlike
  // the smoothed search below.
  EXPECT_TRUE(got.swap_child_bounds);
  EXPECT_GT(got.gain, 0.0);
}

// One categorical feature of three categories (codes 0, 1, 2) with hand-made sums.
data::GHistIndex three_categories() {
  data::GHistIndex index;
  index.n_features = 1;
  index.cuts.n_features = 1;
  // One feature spanning bins 0..2. Type 1 marks it categorical, and the cut values double as
  // category codes.
  index.cuts.cut_ptrs = {0, 3};
  index.cuts.cut_values = {0.0f, 1.0f, 2.0f};
  index.cuts.feature_types = {1};
  return index;
}

TEST(SplitEvaluation, AlternativeCategoricalSearch) {
  const data::GHistIndex index = three_categories();
  // Keys G / (H + 1): -5/3, 2, -2; sorted codes 2, 0, 1. The best prefix is {2, 0}.
  const std::vector<GradStats> hist = {{-5, 2}, {6, 2}, {-6, 2}};
  // Node totals equal the three bins' sums: G = -5+6-6 = -5, H = 6, with no missing rows.
  const SplitContext ctx{GradStats(-5, 6), Bounds{}, 0, 6, 0.0, 0};
  config::TrainingParams params;
  params.min_child_weight = 0.0;
  // A tiny path_smooth moves the search onto the alternative path while barely changing weights,
  // so the hand-made standard gain still applies.
  params.path_smooth = 1e-9;
  const SplitSearch smoothed(params, nullptr);
  const BestSplit got = smoothed.evaluate(index, hist, {{0}}, std::nullopt, ctx);
  ASSERT_TRUE(std::holds_alternative<condition::Categories>(got.condition));
  EXPECT_EQ(std::get<condition::Categories>(got.condition).codes,
            (std::vector<std::uint32_t>{2, 0}));  // in key order
  // The chosen codes form the left child; missing rows go right.
  EXPECT_FALSE(got.default_left);
  EXPECT_FALSE(got.swap_child_bounds);
  EXPECT_EQ(got.left, GradStats(-11, 4));
  // With lambda 1: left {2, 0} gives 121/5, right {1} gives 36/3, less the node term 25/7.
  EXPECT_NEAR(got.gain, 121.0 / 5 + 36.0 / 3 - 25.0 / 7, 1e-6);

  // Fewer than two categories with a positive hessian: no candidate, in either mode.
  const std::vector<GradStats> lone = {{-5, 2}, {6, 0}, {-6, 0}};
  // Only category 0 has positive hessian, so no two-sided partition exists.
  const SplitContext lone_ctx{GradStats(-5, 2), Bounds{}, 0, 2, 0.0, 0};
  for (const bool extra : {false, true}) {
    // extra_trees is added on top of the path smoothing already set, so the second pass tests the
    // randomised search.
    if (extra) params.extra_trees = 3;
    const SplitSearch b(params, nullptr);
    EXPECT_EQ(b.evaluate(index, lone, {{0}}, std::nullopt, lone_ctx).gain, 0.0);
  }
}

TEST(SplitEvaluation, TinyPathSmoothMatchesStandardChoice) {
  for (const double missing : {0.0, 0.2}) {
    const Problem p = make_problem(3000, {8, 16, 32}, missing, 12);
    config::TrainingParams params;
    const std::vector<GradStats> hist = root_hist(p);
    const SplitContext ctx = root_context(p);
    const BestSplit standard =
        SplitSearch(params, nullptr).evaluate(p.index, hist, {{0, 1, 2}}, std::nullopt, ctx);
    params.path_smooth = 1e-9;
    const BestSplit smoothed =
        SplitSearch(params, nullptr).evaluate(p.index, hist, {{0, 1, 2}}, std::nullopt, ctx);
    EXPECT_EQ(smoothed.feature, standard.feature);
    EXPECT_EQ(smoothed.condition, standard.condition);
    EXPECT_EQ(smoothed.default_left, standard.default_left);
    // The smoothed gain may drift slightly; 0.1% of the standard gain is the tolerance allowed.
    EXPECT_NEAR(smoothed.gain, standard.gain, 1e-3 * standard.gain);
    EXPECT_NEAR(smoothed.left_weight, standard.left_weight, 1e-5);
  }
}

TEST(SplitEvaluation, ExtraTreesDrawsPerNode) {
  const Problem p = make_problem(3000, {64, 64}, 0.1, 13);
  config::TrainingParams params;
  params.extra_trees = 77;
  const SplitSearch b(params, nullptr);
  const std::vector<GradStats> hist = root_hist(p);
  SplitContext ctx = root_context(p);
  ctx.tree_seed = 5;
  // Two calls with the same seed and node id must draw the same thresholds, so the randomness is a
  // function of the context, not of call order.
  const BestSplit first = b.evaluate(p.index, hist, {{0, 1}}, std::nullopt, ctx);
  const BestSplit again = b.evaluate(p.index, hist, {{0, 1}}, std::nullopt, ctx);
  EXPECT_EQ(first.condition, again.condition);
  EXPECT_EQ(first.gain, again.gain);
  bool differs = false;
  // Nodes 1 to 5 reuse the same histogram; at least one must pick another condition, showing the
  // draw depends on node_id.
  for (std::uint64_t node = 1; node < 6; ++node) {
    ctx.node_id = node;
    differs |= b.evaluate(p.index, hist, {{0, 1}}, std::nullopt, ctx).condition != first.condition;
  }
  EXPECT_TRUE(differs);

  // A numeric feature whose only positive-hessian bin is one bin gives no threshold.
  std::vector<GradStats> single(hist.size());
  single[10] = GradStats(-3.0, 5.0);
  const SplitContext single_ctx{GradStats(-3.0, 5.0), Bounds{}, 0, 5, 0.0, 0};
  EXPECT_EQ(b.evaluate(p.index, single, {{0, 1}}, std::nullopt, single_ctx).gain, 0.0);
}

// One feature of one bin (cut value 2): present rows (-6, 3), missing rows (4, 2).
TEST(SplitEvaluation, OneBinFeatureSplitsPresentFromMissing) {
  enum class Mode { Standard, Reuse, Smoothed, Extra };
  enum class Want { None, Present, MissingLeft, Category };
  struct Case {
    const char* name;
    Mode mode;
    bool categorical;
    std::int8_t monotone;
    bool dense;
    bool missing_rows;
    Want want;
  };
  // Fields: search mode, categorical type, monotone sign (+1 increasing), dense index, whether the
  // node has missing rows, and the expected split.
  const Case cases[] = {
      {"standard", Mode::Standard, false, 0, false, true, Want::Present},
      {"standard, increasing", Mode::Standard, false, 1, false, true, Want::MissingLeft},
      {"standard, decreasing", Mode::Standard, false, -1, false, true, Want::Present},
      {"reuse penalties", Mode::Reuse, false, 0, false, true, Want::Present},
      {"path-smoothed", Mode::Smoothed, false, 0, false, true, Want::Present},
      {"extra trees", Mode::Extra, false, 0, false, true, Want::Present},
      {"extra trees, increasing", Mode::Extra, false, 1, false, true, Want::MissingLeft},
      {"categorical", Mode::Standard, true, 0, false, true, Want::Category},
      {"categorical, path-smoothed", Mode::Smoothed, true, 0, false, true, Want::Category},
      {"categorical, extra trees", Mode::Extra, true, 0, false, true, Want::Category},
      {"no missing rows in the node", Mode::Standard, false, 0, false, false, Want::None},
      {"no missing rows, extra trees", Mode::Extra, true, 0, false, false, Want::None},
      {"dense index", Mode::Standard, false, 0, true, false, Want::None},
      {"dense index, path-smoothed", Mode::Smoothed, false, 0, true, false, Want::None},
      {"dense index, categorical extra trees", Mode::Extra, true, 0, true, false, Want::None},
  };
  // With lambda 1, present rows weigh 6/4 = 1.5 and missing rows -4/3. A present-left split
  // decreases, so an increasing constraint admits only the split with missing rows on the left.
  const GradStats present(-6, 3);
  const GradStats missing(4, 2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    data::GHistIndex index;
    index.n_features = 1;
    index.cuts.n_features = 1;
    index.cuts.cut_ptrs = {0, 1};
    index.cuts.cut_values = {2.0f};
    // Type 1 marks the single feature categorical; 0 keeps it numeric.
    index.cuts.feature_types = {static_cast<std::uint8_t>(k.categorical ? 1 : 0)};
    index.dense = k.dense;
    config::TrainingParams params;
    params.min_child_weight = 0.0;
    if (k.monotone != 0) {
      params.monotone_constraints = {k.monotone > 0 ? config::Monotone::Increasing
                                                    : config::Monotone::Decreasing};
    }
    // The same tiny smoothing value as the alternative categorical test, chosen so the standard
    // gain formula still holds.
    if (k.mode == Mode::Smoothed) params.path_smooth = 1e-9;
    if (k.mode == Mode::Extra) params.extra_trees = 3;
    auto set = ReuseSet::from_params(1, {}, 0.5, 0.25);
    ASSERT_TRUE(set.has_value());
    HistReuse reuse(*set, index);
    // The reuse set is built in every case but only attached in Reuse mode.
    const SplitSearch b(params, k.mode == Mode::Reuse ? &reuse : nullptr);
    // Without missing rows the node totals equal the one present bin, leaving nothing to split
    // off.
    const GradStats sums = k.missing_rows ? present + missing : present;
    const SplitContext ctx{sums, Bounds{}, 0, 10, 0.0, 0};
    // The histogram is the single present bin; missing rows exist only as the gap between it and
    // ctx.sums.
    const BestSplit got = b.evaluate(index, {{present}}, {{0}}, std::nullopt, ctx);
    switch (k.want) {
      case Want::None:
        EXPECT_EQ(got.gain, 0.0);
        break;
      case Want::Present:
        EXPECT_EQ(got.condition, Condition{condition::Bin{0}});
        EXPECT_FALSE(got.default_left);
        EXPECT_EQ(got.left, present);
        EXPECT_EQ(got.right, missing);
        break;
      case Want::MissingLeft:
        EXPECT_EQ(got.condition, Condition{condition::Missing{}});
        EXPECT_TRUE(got.default_left);
        EXPECT_EQ(got.left, missing);
        EXPECT_EQ(got.right, present);
        break;
      case Want::Category:
        EXPECT_EQ(got.condition, Condition{condition::Categories{{2}}});
        EXPECT_FALSE(got.default_left);
        EXPECT_EQ(got.left, present);
        EXPECT_EQ(got.right, missing);
        break;
    }
    if (k.want != Want::None) {
      // 36/4 + 16/3 - 4/6: the children's terms less the node's, less the penalty of a
      // feature no tree has used.
      const double penalty = k.mode == Mode::Reuse ? 0.75 : 0.0;
      // Node totals (-2, 5) give the 4/6 term.
      EXPECT_NEAR(got.gain, 9.0 + 16.0 / 3.0 - 4.0 / 6.0 - penalty, 1e-4);
    }
  }
}

// Weights -1 and 3 put the midpoint at 1. An increasing split caps the left child at 1 and floors
// the right at 1; a decreasing sign or a swap exchanges them, and both together cancel.
TEST(SplitEvaluation, ChildBounds) {
  const Bounds open{};
  struct Case {
    std::int8_t sign;
    bool swap;
    double wl, wr;
    Bounds left, right;
  };
  const Case cases[] = {
      {0, false, -1, 3, open, open},
      {1, false, -1, 3, {-kInf, 1}, {1, kInf}},
      {-1, false, -1, 3, {1, kInf}, {-kInf, 1}},
      {1, true, -1, 3, {1, kInf}, {-kInf, 1}},
      {-1, true, -1, 3, {-kInf, 1}, {1, kInf}},
      {1, false, 1.5e308, 1.5e308, {-kInf, 1.5e308}, {1.5e308, kInf}},
  };
  for (const Case& k : cases) {
    // Bounds are applied to the open parent bounds only, so each expected side is either open or
    // cut at the midpoint.
    const auto [l, r] = child_bounds(open, k.wl, k.wr, k.sign, k.swap);
    EXPECT_EQ(l.lower, k.left.lower);
    EXPECT_EQ(l.upper, k.left.upper);
    EXPECT_EQ(r.lower, k.right.lower);
    EXPECT_EQ(r.upper, k.right.upper);
  }
}

}  // namespace
}  // namespace tervane::tree::builder::hist_tree
