// Budget split search: the five-fold judgement of one split, the generalisation floor, the
// score adjustments, and the prefix scan of one feature.
//
// Most fixtures scale hessians by 2^27 so that the 1e-8 added to hessian sums is lost in
// rounding: fold weights, and with them the stability, come out exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/ghist_index.h"
#include "tree/builder/budget_search.h"

namespace tervane::tree::builder::budget {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kScale = 134217728.0;  // 2^27

using Fold5 = std::array<double, kFolds>;
using Count5 = std::array<std::uint32_t, kFolds>;

FoldStats stats(const Fold5& g, const Fold5& h, const Count5& c) {
  FoldStats s;
  s.grad = g;
  s.hess = h;
  s.count = c;
  return s;
}

// c[k] rows per fold with hessian q[k] * 2^27 each and gradient sign * hessian: every fold
// weight is exactly -sign.
FoldStats scaled(const Count5& c, const Fold5& q, double sign) {
  FoldStats s;
  for (std::size_t k = 0; k < kFolds; ++k) {
    s.count[k] = c[k];
    s.hess[k] = c[k] * q[k] * kScale;
    s.grad[k] = sign * s.hess[k];
  }
  return s;
}

NodeCtx ctx_of(const GrowSettings& settings, const FoldStats& totals, std::uint64_t depth) {
  return NodeCtx{settings,
                 depth,
                 totals.rows(),
                 node_score(totals.sum_grad(), totals.sum_hess()),
                 totals,
                 depth == 0};
}

TEST(BudgetSearch, GeneralizationFloor) {
  struct Case {
    bool categorical;
    std::uint64_t depth, rows;
    double stability, floor;
  };
  const Case cases[] = {
      {false, 0, 0, 1.0, 0.995},      // c = 0.5: half the rate
      {false, 3, 0, 1.0, 0.99},       // full rate from depth 3
      {false, 7, 0, 1.0, 0.99},       // depth counts up to 3
      {false, 3, 0, 0.2, 0.995},      // stability counts from 0.5
      {false, 3, 1024, 1.0, 0.995},   // half the small-node term
      {false, 3, 2048, 1.0, 1.0},     // large nodes keep the base
      {false, 3, 1 << 20, 0.5, 1.0},
      {true, 0, 0, 1.0, 0.987},       // base 0.99, rate 0.006 * 0.5
      {true, 3, 0, 1.0, 0.984},       // clamped at the categorical lowest
      {true, 3, 0, 0.5, 0.989},       // base 0.992 - 0.5 * 0.006
      {true, 1, 4096, 0.75, 0.991},   // only the base: 0.99 + 0.004 * 0.25
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(generalization_floor(c.categorical, c.depth, c.rows, c.stability), c.floor, 1e-12)
        << c.categorical << " depth " << c.depth << " rows " << c.rows << " stability "
        << c.stability;
  }
}

TEST(BudgetSearch, LeafValueAndRepresentable) {
  GrowSettings s;
  s.learning_rate = 0.5f;
  EXPECT_EQ(leaf_value(s, 3.0, 1.0), 0.5f * static_cast<float>(-3.0 / (1.0 + kEps)));
  s.max_delta_step = 0.7;
  EXPECT_EQ(leaf_value(s, 3.0, 1.0), 0.5f * -0.7f);
  EXPECT_EQ(leaf_value(s, -3.0, 1.0), 0.5f * 0.7f);
  EXPECT_EQ(leaf_value(s, 0.3, 1.0), 0.5f * static_cast<float>(-0.3 / (1.0 + kEps)));

  // A weight beyond f32 stays representable only under a clamp; hessian sums and gains
  // beyond f32 never are.
  struct Case {
    double mds, gl, hl, gain;
    bool representable;
  };
  const Case cases[] = {
      {0.0, 1.0, 1.0, 1.0, true},
      {0.0, -1e31, 1e-12, 1.0, false},
      {0.7, -1e31, 1e-12, 1.0, true},
      {0.7, 1.0, 1e39, 1.0, false},
      {0.7, 1.0, 1.0, 1e39, false},
      {0.7, 1.0, 1.0, std::nan(""), false},
  };
  for (const Case& c : cases) {
    s.max_delta_step = c.mds;
    EXPECT_EQ(NodeCtx::representable(s, c.gl, c.hl, 1.0, 1.0, c.gain), c.representable)
        << c.mds << " " << c.gl << " " << c.hl << " " << c.gain;
    EXPECT_EQ(NodeCtx::representable(s, 1.0, 1.0, c.gl, c.hl, c.gain), c.representable);
  }
}

TEST(BudgetSearch, FoldUsability) {
  const GrowSettings settings;
  // Left has no row in fold 4: four usable folds, whose means are still taken over five.
  const FoldStats left = scaled({2, 2, 2, 2, 0}, {1, 1, 1, 1, 1}, 1.0);
  const FoldStats right = scaled({2, 2, 2, 2, 2}, {1, 1, 1, 1, 1}, -1.0);
  const FoldStats total = left + right;

  const auto at_root = feature_split(-kInf, ctx_of(settings, total, 0), false, left, right);
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->left_weights, (Fold5{-1, -1, -1, -1, 0}));
  EXPECT_EQ(at_root->right_weights, (Fold5{1, 1, 1, 1, 0}));
  // base = -0.5 * score / 18 with score = G^2 / H = 2^27 * 2 / 9;
  // in-fold and held-out losses per row are -2^26 in every usable fold.
  const double base = -0.5 * ((2.0 / 9.0) * kScale) / 18.0;
  const double mean = -0.5 * kScale * 4.0 / 5.0;
  EXPECT_DOUBLE_EQ(at_root->generalization, (base - mean) / (base - mean));
  EXPECT_DOUBLE_EQ(at_root->gain, 18.0 * kScale - (2.0 / 9.0) * kScale);

  // Below the root a fold without rows on one side rejects the split, and so does a side
  // that holds all its rows in one fold.
  EXPECT_FALSE(feature_split(-kInf, ctx_of(settings, total, 1), false, left, right));
  const FoldStats one_fold = scaled({0, 0, 4, 0, 0}, {1, 1, 1, 1, 1}, 1.0);
  EXPECT_FALSE(feature_split(-kInf, ctx_of(settings, one_fold + right, 1), false, one_fold, right));
  const FoldStats full = scaled({2, 2, 2, 2, 2}, {1, 1, 1, 1, 1}, 1.0);
  EXPECT_TRUE(feature_split(-kInf, ctx_of(settings, full + right, 1), false, full, right));
  // No rows on a side: no split at all.
  EXPECT_FALSE(feature_split(-kInf, ctx_of(settings, right, 0), false, FoldStats{}, right));
}

TEST(BudgetSearch, GeneralizationAtTheFloor) {
  const GrowSettings settings;
  // 2050 rows: the numeric floor is exactly 1.0, and this split's ratio is exactly 1.0.
  const Count5 c = {205, 205, 205, 205, 205};
  const FoldStats left = scaled(c, {1, 1, 1, 1, 1}, 1.0);
  const FoldStats right = scaled(c, {1, 1, 1, 1, 1}, -1.0);
  const NodeCtx ctx = ctx_of(settings, left + right, 1);
  ASSERT_EQ(generalization_floor(false, 1, ctx.n_rows, 1.0), 1.0);
  const auto at_floor = feature_split(-kInf, ctx, false, left, right);
  ASSERT_TRUE(at_floor);
  EXPECT_EQ(at_floor->generalization, 1.0);

  // One more row in the left side's fold 4 lowers the ratio just below 1.
  FoldStats below = left;
  below.count[4] += 1;
  const auto root = feature_split(-kInf, ctx_of(settings, below + right, 0), false, below, right);
  ASSERT_TRUE(root);
  EXPECT_LT(root->generalization, 1.0);
  EXPECT_GT(root->generalization, 0.99999);
  EXPECT_FALSE(feature_split(-kInf, ctx_of(settings, below + right, 1), false, below, right));
}

TEST(BudgetSearch, ScoreAdjustments) {
  const GrowSettings settings;
  // Both sides' fold weights are constant (stability 1); the fold layout sets the ratio.
  struct Case {
    Count5 counts;
    Fold5 per_row;
    bool categorical;
    double lo, hi;  // the ratio's range
    double factor;  // score / gain
  };
  const double cat_norm = 1.0 + 0.02 * (1.0 + 1.0);
  const Case cases[] = {
      {{1, 1, 1, 1, 4}, {1, 1, 1, 1, 5}, false, 1.5, 1.6, std::pow(1.05, 0.1)},
      {{1, 1, 1, 1, 2}, {1, 1, 1, 1, 1.25}, false, 1.0, 1.05, kInf},
      {{4, 1, 1, 1, 1}, {1, 1, 1, 1, 5}, false, 0.8, 0.9, 1.0},
      {{1, 1, 1, 1, 4}, {1, 1, 1, 1, 5}, true, 1.5, 1.6, std::pow(1.12, 0.3) / cat_norm},
      {{4, 1, 1, 1, 1}, {1, 1, 1, 1, 5}, true, 0.8, 0.9, std::pow(0.99, 0.3) / cat_norm},
  };
  for (const Case& c : cases) {
    const FoldStats left = scaled(c.counts, c.per_row, 1.0);
    const FoldStats right = scaled(c.counts, c.per_row, -1.0);
    const NodeCtx ctx = ctx_of(settings, left + right, 0);
    const auto s = feature_split(-kInf, ctx, c.categorical, left, right);
    ASSERT_TRUE(s);
    EXPECT_GT(s->generalization, c.lo);
    EXPECT_LT(s->generalization, c.hi);
    const double factor = c.factor == kInf ? std::pow(s->generalization, 0.1) : c.factor;
    const double stable = c.categorical ? 0.25 * 1.0 + 0.75 : 0.08 * 1.0 + 0.92;
    EXPECT_DOUBLE_EQ(s->score, s->gain * stable * factor) << c.categorical << " " << c.lo;
  }
}

TEST(BudgetSearch, PruningAgainstTheBest) {
  const GrowSettings settings;
  const FoldStats left = scaled({1, 1, 1, 1, 4}, {1, 1, 1, 1, 5}, 1.0);
  const FoldStats right = scaled({1, 1, 1, 1, 4}, {1, 1, 1, 1, 5}, -1.0);
  const NodeCtx ctx = ctx_of(settings, left + right, 0);
  for (const bool categorical : {false, true}) {
    const auto s = feature_split(-kInf, ctx, categorical, left, right);
    ASSERT_TRUE(s);
    const double bound = (categorical ? 1.0346 : 1.0049) * s->gain;
    EXPECT_FALSE(feature_split(bound, ctx, categorical, left, right)) << categorical;
    EXPECT_TRUE(feature_split(std::nextafter(bound, 0.0), ctx, categorical, left, right));
  }
}

// An index with the given bins per feature (cut values 0, 1, ...) and no rows: find_split
// reads only its cuts.
data::GHistIndex cuts_only(const std::vector<std::uint32_t>& bins,
                           const std::vector<std::uint8_t>& types) {
  data::GHistIndex index;
  index.n_features = bins.size();
  index.cuts.n_features = bins.size();
  index.cuts.feature_types = types;
  index.cuts.cut_ptrs.push_back(0);
  for (const std::uint32_t b : bins) {
    for (std::uint32_t i = 0; i < b; ++i) index.cuts.cut_values.push_back(static_cast<float>(i));
    index.cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(index.cuts.cut_values.size()));
  }
  return index;
}

FoldStats total_of(const std::vector<FoldStats>& hist, const FoldStats& missing) {
  FoldStats t = missing;
  for (const FoldStats& b : hist) t += b;
  return t;
}

TEST(BudgetSearch, ScanPositions) {
  const GrowSettings settings;
  const Count5 two = {2, 2, 2, 2, 2};
  const Fold5 ones = {1, 1, 1, 1, 1};
  const FoldStats up = scaled(two, ones, 1.0);
  const FoldStats down = scaled(two, ones, -1.0);
  const FoldStats weak = scaled(two, ones, 0.25);
  const FoldStats twice = scaled(two, ones, -2.0);  // exact sums with up: an exact tie below
  const FoldStats empty;
  struct Case {
    const char* what;
    bool categorical;
    std::vector<FoldStats> bins;
    FoldStats missing;
    std::optional<std::uint64_t> split_bin;
    bool missing_left;
    std::vector<std::uint64_t> left_bins;
  };
  const Case cases[] = {
      // Empty numeric bins propose nothing: the split lands on the last filled bin.
      {"empty bins", false, {empty, up, empty, empty, down, empty}, empty, 1, false, {}},
      // Present values against the missing rows: the last position, missing right.
      {"missing right", false, {up, up}, down, 1, false, {}},
      // Bin 0 with the missing rows against bin 1.
      {"missing left", false, {up, down}, up, 0, true, {}},
      {"no rows", false, {empty, empty, empty}, up, std::nullopt, false, {}},
      {"one bin", false, {empty, up, empty}, empty, std::nullopt, false, {}},
      // Two thresholds with the same score: the first stays.
      {"tie", false, {up, twice, twice, up}, empty, 0, false, {}},
      // Categories by ascending G / H: bins 1 and 2 tie at -1 and keep bin order, then 3, 0.
      {"categories", true, {weak, down, down, up}, empty, 2, false, {8, 9}},
      {"category ties", true, {down, up, down}, empty, 2, false, {7, 9}},
      {"no categories", true, {empty, empty}, up, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    // Feature 1 is scanned; feature 0 (7 bins) offsets its global bins.
    const data::GHistIndex index = cuts_only({7, static_cast<std::uint32_t>(c.bins.size())},
                                             {0, static_cast<std::uint8_t>(c.categorical)});
    std::vector<FoldStats> hist(7);
    hist.insert(hist.end(), c.bins.begin(), c.bins.end());
    const FoldStats totals = total_of(c.bins, c.missing);
    const NodeCtx ctx = ctx_of(settings, totals, 0);
    const std::optional<Candidate> got = find_split(index, hist, ctx, 1);
    ASSERT_EQ(got.has_value(), c.split_bin.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->feature, 1u);
    EXPECT_EQ(got->split_bin, 7 + *c.split_bin) << c.what;
    EXPECT_EQ(got->missing_left, c.missing_left) << c.what;
    EXPECT_EQ(got->left_bins, c.left_bins) << c.what;
    EXPECT_EQ(got->left + got->right, totals) << c.what;
  }
}

TEST(BudgetSearch, SmallRootFallback) {
  const GrowSettings settings;
  // Rows 0, 1, 5, 6 (folds 0 and 1) have gradient +1 and sit in bin 0; rows 2, 3, 4, 7 (the
  // other folds) have -1 and sit in bin 1. No fold has rows on both sides and G = 0, so the
  // judgement's ratio is 0 / 0 and only the plain gain can split.
  const FoldStats left = stats({2, 2, 0, 0, 0}, {2, 2, 0, 0, 0}, {2, 2, 0, 0, 0});
  const FoldStats right = stats({0, 0, -2, -1, -1}, {0, 0, 2, 1, 1}, {0, 0, 2, 1, 1});
  FoldStats ninth;  // row 8, fold 3, gradient 0, in bin 1
  ninth.hess[3] = 1;
  ninth.count[3] = 1;
  struct Case {
    const char* what;
    FoldStats right;
    std::uint64_t depth;
    bool found;
  };
  const Case cases[] = {
      {"8 rows at the root", right, 0, true},
      {"9 rows at the root", right + ninth, 0, false},
      {"8 rows below the root", right, 1, false},
  };
  const data::GHistIndex index = cuts_only({2}, {0});
  for (const Case& c : cases) {
    const std::vector<FoldStats> hist = {left, c.right};
    const NodeCtx ctx = ctx_of(settings, left + c.right, c.depth);
    ASSERT_FALSE(feature_split(-kInf, ctx, false, left, c.right)) << c.what;
    const std::optional<Candidate> got = find_split(index, hist, ctx, 0);
    ASSERT_EQ(got.has_value(), c.found) << c.what;
    if (!got) continue;
    const double gain = -side_term(-4.0, 4.0, newton_weight(-4.0, 4.0)) -
                        side_term(4.0, 4.0, newton_weight(4.0, 4.0)) - ctx.score;
    EXPECT_EQ(got->score, gain);
    EXPECT_EQ(got->gain, gain);
    EXPECT_EQ(got->generalization, 1.0);
    for (const double w : got->left_weights) EXPECT_EQ(w, newton_weight(4.0, 4.0));
    for (const double w : got->right_weights) EXPECT_EQ(w, newton_weight(-4.0, 4.0));
    EXPECT_EQ(got->split_bin, 0u);
  }
}

// ---- the scan against the rules applied one proposal at a time --------------------------

// The judgement as the rules state it, scalar and in their order.
std::optional<SplitScore> reference_judgement(double best, const NodeCtx& ctx, bool categorical,
                                              const FoldStats& l, const FoldStats& r) {
  const std::uint64_t nl = l.rows(), nr = r.rows();
  if (nl == 0 || nr == 0) return std::nullopt;
  const double gl = l.sum_grad(), hl = l.sum_hess(), gr = r.sum_grad(), hr = r.sum_hess();
  const double wl = -gl / (hl + 1e-8), wr = -gr / (hr + 1e-8);
  const double gain = (-((2.0 * gr) * wr + (wr * (hr + 1e-8)) * wr)) -
                      ((2.0 * gl) * wl + (wl * (hl + 1e-8)) * wl) - ctx.score;
  if (!(gain > 0.0)) return std::nullopt;
  if (!(best < (categorical ? 1.0346 : 1.0049) * gain)) return std::nullopt;
  if (!NodeCtx::representable(ctx.settings, gl, hl, gr, hr, gain)) return std::nullopt;
  SplitScore s;
  double train = 0.0, test = 0.0;
  int usable = 0;
  for (std::size_t k = 0; k < kFolds; ++k) {
    const std::uint32_t cl = l.count[k], cr = r.count[k];
    if (cr == 0 || cl == 0 || nl == cl || nr == cr) continue;
    ++usable;
    const double glo = gl - l.grad[k], hlo = hl - l.hess[k] + 1e-8;
    const double gro = gr - r.grad[k], hro = hr - r.hess[k] + 1e-8;
    const double ul = -glo / hlo, ur = -gro / hro;
    s.left_weights[k] = ul;
    s.right_weights[k] = ur;
    const double test_k = (l.grad[k] * ul + 0.5 * (ul * ul) * (l.hess[k] + 1e-8) + r.grad[k] * ur +
                           0.5 * (ur * ur) * (r.hess[k] + 1e-8)) /
                          double(cl + cr);
    const double train_k = 0.5 * (2.0 * gro * ur + ur * ur * hro + 2.0 * glo * ul + ul * ul * hlo) /
                           double(nl + nr - cl - cr);
    train += train_k;
    test += test_k;
  }
  if (usable != 5 && !ctx.is_root) return std::nullopt;
  const double base = -0.5 * ctx.score / double(ctx.n_rows);
  const double gen = (base - train / 5) / (base - test / 5);
  if (std::isnan(gen)) return std::nullopt;
  const auto stab = [](const Fold5& w) {
    double a = 0.0, m = 0.0, v = 0.0;
    for (const double x : w) a += std::abs(x);
    a /= 5;
    if (a <= 1.1920928955078125e-7) return 1.0;
    for (const double x : w) m += x;
    m /= 5;
    for (const double x : w) v += (x - m) * (x - m);
    return std::clamp(1.0 / (std::sqrt(v / 5) / (a + 1e-6) + 1.0), 0.5, 1.0);
  };
  const double rho = (stab(s.left_weights) + stab(s.right_weights)) / 2;
  if (!ctx.is_root && gen < generalization_floor(categorical, ctx.depth, ctx.n_rows, rho)) {
    return std::nullopt;
  }
  if (categorical) {
    const auto rms = [](const Fold5& w) {
      double q = 0.0;
      for (const double x : w) q += x * x;
      return std::sqrt(q / 5);
    };
    const double f = std::clamp(0.99 + 0.004 * (1 - rho), 0.984, 1.0);
    s.score = gain * (0.25 * rho + 0.75) * std::pow(std::min(std::max(gen, f), 1.12), 0.3) /
              (1 + 0.02 * (rms(s.left_weights) + rms(s.right_weights)));
  } else {
    s.score = gain * (0.08 * rho + 0.92) * std::pow(std::min(std::max(gen, 1.0), 1.05), 0.1);
  }
  s.gain = gain;
  s.generalization = gen;
  return s;
}

// Every position in order, each judged against the running best, kept when strictly better.
std::optional<Candidate> reference_scan(const std::vector<FoldStats>& bins, const NodeCtx& ctx,
                                        bool categorical, std::uint32_t feature, std::uint64_t lo) {
  FoldStats sum;
  for (const FoldStats& b : bins) sum += b;
  const FoldStats missing = ctx.totals - sum;
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < bins.size(); ++i) {
    if (!categorical || bins[i].rows() != 0) order.push_back(i);
  }
  if (categorical) {
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const double ka = bins[a].sum_grad() / (bins[a].sum_hess() + 1e-8);
      const double kb = bins[b].sum_grad() / (bins[b].sum_hess() + 1e-8);
      return total_order_key(ka) < total_order_key(kb);
    });
  }
  std::optional<Candidate> best;
  FoldStats prefix;
  for (std::size_t p = 0; p < order.size(); ++p) {
    const FoldStats& bin = bins[order[p]];
    prefix += bin;
    if (!categorical && bin.rows() == 0) continue;
    const FoldStats rest = sum - prefix;
    const bool last = p + 1 == order.size(), has_missing = missing.rows() != 0;
    const ScanPosition at{feature, lo, categorical, order, p};
    if (has_missing || !last) {
      const FoldStats r = rest + missing;
      if (auto s = reference_judgement(best ? best->score : -kInf, ctx, categorical, prefix, r)) {
        offer(best, *s, at, prefix, r, false);
      }
    }
    if (has_missing && !last) {
      const FoldStats l = prefix + missing;
      if (auto s = reference_judgement(best ? best->score : -kInf, ctx, categorical, l, rest)) {
        offer(best, *s, at, l, rest, true);
      }
    }
  }
  return best;
}

TEST(BudgetSearch, ScanMatchesTheRulesOneByOne) {
  const GrowSettings settings;
  std::mt19937_64 rng(23);
  std::normal_distribution<double> noise(0.0, 1.0);
  int compared = 0, found = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool categorical = round % 3 == 0;
    const std::uint32_t n_bins = 1 + static_cast<std::uint32_t>(rng() % 40);
    // Every other round the signal is faint, so that many positions have close gains and the
    // adjustments decide.
    const double slope = noise(rng) * (round % 4 < 2 ? 1.0 : 0.05);
    const double rows_per_bin = 1.0 + static_cast<double>(rng() % 60);
    std::vector<FoldStats> bins(n_bins);
    for (std::uint32_t b = 0; b < n_bins; ++b) {
      if (rng() % 5 == 0) continue;  // empty bin
      const double mean = categorical ? noise(rng) : slope * std::sin(0.3 * b);
      for (std::size_t k = 0; k < kFolds; ++k) {
        const auto c =
            static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(rows_per_bin + 1));
        const double h = c * (0.5 + 0.1 * (rng() % 5));
        bins[b].count[k] = c;
        bins[b].hess[k] = h;
        bins[b].grad[k] = c == 0 ? 0.0 : -mean * h + std::sqrt(h) * noise(rng);
      }
    }
    FoldStats missing;
    if (round % 2 == 1) {
      for (std::size_t k = 0; k < kFolds; ++k) {
        missing.count[k] = static_cast<std::uint32_t>(rng() % 8);
        missing.hess[k] = missing.count[k];
        missing.grad[k] = missing.count[k] * (noise(rng) + 1.0);
      }
    }
    FoldStats totals = missing;
    for (const FoldStats& b : bins) totals += b;
    const std::uint64_t depth = rng() % 4;
    const NodeCtx ctx = ctx_of(settings, totals, depth);
    const data::GHistIndex index =
        cuts_only({3, n_bins}, {0, static_cast<std::uint8_t>(categorical)});
    std::vector<FoldStats> hist(3);
    hist.insert(hist.end(), bins.begin(), bins.end());
    const std::optional<Candidate> want = reference_scan(bins, ctx, categorical, 1, 3);
    const std::optional<Candidate> got =
        FeatureScan(index, hist, ctx, 1).best(FeatureScan::Judge::Folds);
    ++compared;
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (!want) continue;
    ++found;
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    EXPECT_EQ(bits(got->score), bits(want->score)) << round;
    EXPECT_EQ(bits(got->gain), bits(want->gain)) << round;
    EXPECT_EQ(bits(got->generalization), bits(want->generalization)) << round;
    EXPECT_EQ(got->left_weights, want->left_weights) << round;
    EXPECT_EQ(got->right_weights, want->right_weights) << round;
    EXPECT_EQ(got->left, want->left) << round;
    EXPECT_EQ(got->right, want->right) << round;
    EXPECT_EQ(got->split_bin, want->split_bin) << round;
    EXPECT_EQ(got->missing_left, want->missing_left) << round;
    EXPECT_EQ(got->left_bins, want->left_bins) << round;
  }
  EXPECT_GT(found, compared / 4);
}

}  // namespace
}  // namespace tervane::tree::builder::budget
