// The categorical sweep: one-hot below 4 categories, sorted prefix sweeps from 4, the
// orientation of the offered split, penalties, and NaN keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "panic.h"
#include "tree/builder/categorical.h"
#include "tree/categories.h"
#include "tree/gain.h"

namespace tervane::tree::builder {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SplitScorer plain_scorer(double mcw = 0.0) {
  return SplitScorer{SplitConstants{1.0, 0.0, 0.0, mcw}, {}, 0.0f, 0};
}

GradStats node_of(const std::vector<CategoryEntry>& entries, GradStats missing = {}) {
  GradStats s = missing;
  for (const auto& e : entries) s += e.stats;
  return s;
}

// Records every set it is asked about and charges a fixed amount.
class RecordingPenalty final : public CategoricalPenalty {
 public:
  explicit RecordingPenalty(double charge = 0.0) : charge_(charge) {}
  double categorical_penalty(std::uint32_t, std::span<const std::uint32_t> codes) const override {
    asked.emplace_back(codes.begin(), codes.end());
    return charge_;
  }
  mutable std::vector<std::vector<std::uint32_t>> asked;

 private:
  double charge_;
};

std::vector<std::uint32_t> codes_of(const BestSplit& b) {
  return std::get<condition::Categories>(b.condition).codes;
}

// Positions by the sweep's key order, written plainly: a stable sort, both zeros alike (as
// `<` has them), NaN after every number.
std::vector<std::uint32_t> stable_key_order(const std::vector<float>& keys) {
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (std::isnan(keys[b])) return !std::isnan(keys[a]);
    return keys[a] < keys[b];
  });
  return order;
}

// Key tables of n keys: heavy ties, mostly zeros of both signs, extreme and NaN values, and
// keys falling or rising with the position.
std::vector<float> key_table(const std::string& kind, std::size_t n, std::uint32_t seed) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  constexpr float kQNaN = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(seed);
  const auto pick = [&](std::initializer_list<float> values) {
    return *(values.begin() + rng() % values.size());
  };
  std::vector<float> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i);
    if (kind == "ties") keys[i] = pick({-1.0f, -0.5f, -0.0f, 0.0f, 0.5f, 1.0f});
    if (kind == "zeros") keys[i] = rng() % 10 == 0 ? pick({-2.0f, 3.0f, 0.25f}) : pick({0.0f, -0.0f});
    if (kind == "extremes") keys[i] = pick({-kInf, kInf, -kMax, kMax, -kTiny, kTiny, 0.0f, -0.0f, 1.0f});
    if (kind == "nan") keys[i] = pick({kQNaN, -kQNaN, -kInf, kInf, 0.0f, -1.0f, 2.0f});
    if (kind == "falling") keys[i] = -x;
    if (kind == "rising") keys[i] = x;
  }
  return keys;
}

TEST(SplitCategorical, SweepEndsAreTheStableOrdersEnds) {
  for (const char* kind : {"ties", "zeros", "extremes", "nan", "falling", "rising"}) {
    for (const std::size_t n : {1, 2, 63, 64, 125, 126, 127, 128, 129, 130, 200, 1000, 5000}) {
      const std::vector<float> keys = key_table(kind, n, static_cast<std::uint32_t>(n));
      const std::vector<std::uint32_t> order = stable_key_order(keys);
      for (const std::size_t reach : {0, 1, 3, 63}) {
        SweepEnds ends;
        sweep_ends(keys, reach, ends);
        const std::size_t len = std::min(reach, n);
        EXPECT_EQ(ends.lowest, std::vector<std::uint32_t>(order.begin(), order.begin() + len))
            << kind << " n " << n << " reach " << reach;
        EXPECT_EQ(ends.highest, std::vector<std::uint32_t>(order.rbegin(), order.rbegin() + len))
            << kind << " n " << n << " reach " << reach;
      }
    }
  }
}

TEST(SplitCategorical, WideTablesSweepBothEndsOfTheOrder) {
  // Keys from few gradients and hessians: heavy ties, broken by position, more of them where
  // the L1 term zeroes small gradients and the step limit clamps large weights. Hessians of
  // at least 1 keep every candidate admissible. Codes fall with the position, so entry order
  // is not code order.
  for (const SplitConstants c : {SplitConstants{1.0, 0.0, 0.0, 0.0}, SplitConstants{1.0, 0.5, 0.3, 1.0}}) {
    for (const std::size_t n : {127, 130, 400}) {
      std::mt19937 rng(static_cast<std::uint32_t>(n));
      std::vector<CategoryEntry> entries(n);
      std::vector<float> keys(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double g = std::vector<double>{-2, -1, -0.25, 0, 0.25, 1, 2}[rng() % 7];
        const double h = std::vector<double>{1, 2, 4}[rng() % 3];
        entries[i] = {static_cast<std::uint32_t>(5000 - 3 * i), GradStats(g, h)};
        keys[i] = static_cast<float>(raw_weight(c, g, h));
      }
      const std::vector<std::uint32_t> order = stable_key_order(keys);
      const auto codes_at = [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint32_t> codes;
        for (std::size_t i = lo; i < hi; ++i) codes.push_back(entries[order[i]].code);
        return codes;
      };
      const SplitScorer scorer{c, {}, 0.0f, 0};
      const GradStats node = node_of(entries, GradStats(0.5, 2));
      RecordingPenalty rec;
      BestSplit charged;
      sweep_categorical(charged, entries, scorer, 0, &rec, node.grad, node.hess);
      ASSERT_EQ(rec.asked.size(), 2u * 63u) << n;
      for (std::size_t k = 1; k <= 63; ++k) {
        // Pass A: the k lowest keys, in key order. Pass B: all but the k highest, in any order.
        EXPECT_EQ(rec.asked[k - 1], codes_at(0, k)) << n << " " << k;
        std::vector<std::uint32_t> b = rec.asked[63 + k - 1];
        std::vector<std::uint32_t> want = codes_at(0, n - k);
        std::sort(b.begin(), b.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(b, want) << n << " " << k;
      }
      // Without a penalty the same set wins, its codes ascending.
      BestSplit plain;
      sweep_categorical(plain, entries, scorer, 0, nullptr, node.grad, node.hess);
      const std::vector<std::uint32_t> won = codes_of(plain);
      EXPECT_EQ(won, codes_of(charged)) << n;
      EXPECT_TRUE(std::is_sorted(won.begin(), won.end())) << n;
      EXPECT_EQ(plain.gain, charged.gain) << n;
      EXPECT_EQ(plain.default_left, charged.default_left) << n;
    }
  }
}

TEST(SplitCategorical, OneHotByHand) {
  const std::vector<CategoryEntry> entries = {
      {5, GradStats(-2, 1)}, {2, GradStats(1, 1.5)}, {8, GradStats(1, 1.5)}};
  const GradStats node = node_of(entries);
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 4, nullptr, node.grad, node.hess);
  ASSERT_TRUE(std::holds_alternative<condition::Categories>(best.condition));
  EXPECT_EQ(codes_of(best), std::vector<std::uint32_t>{5});
  EXPECT_EQ(best.gain, 3.0);
  EXPECT_EQ(best.left, GradStats(-2, 1));  // the set goes left
  EXPECT_EQ(best.right, GradStats(2, 3));
  EXPECT_EQ(best.left_weight, 1.0);
  EXPECT_EQ(best.right_weight, -0.5);
  EXPECT_FALSE(best.default_left);  // no missing rows: the first direction stands
  EXPECT_TRUE(best.swap_child_bounds);
  EXPECT_EQ(best.feature, 4u);
}

TEST(SplitCategorical, OneHotMissingRowsJoinTheSet) {
  // Missing rows look like category 5: sending them with it is best.
  const std::vector<CategoryEntry> entries = {
      {5, GradStats(-2, 1)}, {2, GradStats(1, 1.5)}, {8, GradStats(1, 1.5)}};
  const GradStats node = node_of(entries, GradStats(-2, 1));
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 0, nullptr, node.grad, node.hess);
  EXPECT_EQ(codes_of(best), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(best.default_left);
  EXPECT_EQ(best.left, GradStats(-4, 2));
}

TEST(SplitCategorical, SortedByHand) {
  const std::vector<CategoryEntry> entries = {
      {13, GradStats(-1, 1)}, {10, GradStats(2, 1)}, {11, GradStats(-2, 1)}, {12, GradStats(1, 1)}};
  const GradStats node = node_of(entries);
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 1, nullptr, node.grad, node.hess);
  EXPECT_EQ(codes_of(best), (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(best.gain, 6.0);
  EXPECT_EQ(best.left, GradStats(3, 2));
  EXPECT_EQ(best.left_weight, -1.0);
  EXPECT_EQ(best.right_weight, 1.0);
  EXPECT_FALSE(best.default_left);  // pass B's equal gain does not replace pass A's
}

TEST(SplitCategorical, ModeByCategoryCount) {
  // Three categories (one empty) are tried one at a time; four are swept.
  std::vector<CategoryEntry> entries = {
      {1, GradStats(-2, 1)}, {2, GradStats()}, {3, GradStats(2, 1)}};
  RecordingPenalty rec;
  BestSplit best;
  GradStats node = node_of(entries, GradStats(0.5, 1));
  sweep_categorical(best, entries, plain_scorer(), 0, &rec, node.grad, node.hess);
  for (const auto& set : rec.asked) EXPECT_EQ(set.size(), 1u);

  entries.push_back({4, GradStats(1, 1)});
  rec.asked.clear();
  node = node_of(entries, GradStats(0.5, 1));
  sweep_categorical(best, entries, plain_scorer(), 0, &rec, node.grad, node.hess);
  const bool multi = std::any_of(rec.asked.begin(), rec.asked.end(),
                                 [](const auto& s) { return s.size() > 1; });
  EXPECT_TRUE(multi);
}

TEST(SplitCategorical, HundredCategoriesSweepLengths) {
  std::vector<CategoryEntry> entries;
  for (std::uint32_t c = 0; c < 100; ++c) {
    // Distinct keys -g/(h+1), ascending with c.
    entries.push_back({1000 + c, GradStats(-static_cast<double>(c) + 49.5, 1.0)});
  }
  const GradStats node = node_of(entries, GradStats(0.25, 1));
  RecordingPenalty rec;
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 0, &rec, node.grad, node.hess);
  ASSERT_EQ(rec.asked.size(), 2u * 63u);
  for (std::size_t k = 1; k <= 63; ++k) {
    // Pass A: the k lowest keys, in key order.
    const auto& a = rec.asked[k - 1];
    ASSERT_EQ(a.size(), k);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(a[i], 1000 + i);
    // Pass B: the 100 - k lowest keys.
    EXPECT_EQ(rec.asked[63 + k - 1].size(), 100 - k);
  }
}

TEST(SplitCategorical, NaNKeysSortLast) {
  // Category 7 has a NaN hessian, so a NaN key; it must sort after every number. Every side
  // holding it is inadmissible, so the admissible (recorded) candidates are exactly pass A's
  // prefixes of the other four, in key order: 9 (-1), 3 (-0.5), 5 (0.5), 1 (1).
  const std::vector<CategoryEntry> entries = {{3, GradStats(1, 1)},
                                              {7, GradStats(1, kNaN)},
                                              {5, GradStats(-1, 1)},
                                              {9, GradStats(2, 1)},
                                              {1, GradStats(-2, 1)}};
  RecordingPenalty rec;
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 0, &rec, 1.0, 6.0);
  const std::vector<std::vector<std::uint32_t>> want = {
      {9}, {9, 3}, {9, 3, 5}, {9, 3, 5, 1}};
  EXPECT_EQ(rec.asked, want);
}

TEST(SplitCategorical, EqualKeysKeepTheirOrder) {
  // Keys -g/(h+1): both zeros alike (-0 from g = +0, +0 from g = -0 and from empty
  // categories), equal negative and positive keys, mixed through the input. Every candidate
  // is admissible (mcw 0, hessians positive on both sides of each prefix but the empty
  // ones'), so pass A records its prefixes: the stable ascending order of the keys.
  const std::vector<CategoryEntry> entries = {
      {10, GradStats(2, 1)},  {11, GradStats(0.0, 1)}, {12, GradStats(-2, 3)}, {13, GradStats()},
      {14, GradStats(2, 1)},  {15, GradStats(-0.0, 1)}, {16, GradStats(-2, 3)}, {17, GradStats(1, 3)},
      {18, GradStats(0.0, 2)}, {19, GradStats()}};
  const GradStats node = node_of(entries, GradStats(0.5, 1));
  RecordingPenalty rec;
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 0, &rec, node.grad, node.hess);
  // -1: 10, 14; -0.25: 17; zeros in input order: 11, 13, 15, 18, 19; 0.5: 12, 16.
  const std::vector<std::uint32_t> order = {10, 14, 17, 11, 13, 15, 18, 19, 12, 16};
  ASSERT_GE(rec.asked.size(), order.size() - 1);
  for (std::size_t k = 1; k < order.size(); ++k) {
    EXPECT_EQ(rec.asked[k - 1], std::vector<std::uint32_t>(order.begin(), order.begin() + k)) << k;
  }
}

TEST(SplitCategorical, LowHessianCategoryGetsKeyZero) {
  // Category 4's raw weight would be the lowest, but its hessian is below min_child_weight.
  const std::vector<CategoryEntry> entries = {
      {1, GradStats(3, 2)}, {2, GradStats(-3, 2)}, {3, GradStats(0.1, 2)}, {4, GradStats(9, 0.5)}};
  RecordingPenalty rec;
  BestSplit best;
  const GradStats node = node_of(entries);
  sweep_categorical(best, entries, plain_scorer(1.0), 0, &rec, node.grad, node.hess);
  ASSERT_FALSE(rec.asked.empty());
  // Keys: 1 -> -1, 3 -> -0.033, 4 -> 0, 2 -> 1.
  EXPECT_EQ(rec.asked.front(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(rec.asked[1], (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(rec.asked[2], (std::vector<std::uint32_t>{1, 3, 4}));
}

TEST(SplitCategorical, GainMustStayAbovePenalty) {
  const std::vector<CategoryEntry> entries = {
      {5, GradStats(-2, 1)}, {2, GradStats(1, 1.5)}, {8, GradStats(1, 1.5)}};
  const GradStats node = node_of(entries);
  RecordingPenalty big(3.0);  // equals the best gain: the result 0 is not above 0
  BestSplit best;
  sweep_categorical(best, entries, plain_scorer(), 0, &big, node.grad, node.hess);
  EXPECT_TRUE(std::holds_alternative<condition::Missing>(best.condition));
  RecordingPenalty small(1.0);
  sweep_categorical(best, entries, plain_scorer(), 0, &small, node.grad, node.hess);
  EXPECT_EQ(best.gain, 2.0);
}

TEST(SplitCategorical, EqualGainsLowerFeatureWins) {
  const std::vector<CategoryEntry> entries = {
      {5, GradStats(-2, 1)}, {2, GradStats(1, 1.5)}, {8, GradStats(1, 1.5)}};
  const GradStats node = node_of(entries);
  for (const bool low_first : {true, false}) {
    BestSplit best;
    for (const std::uint32_t f : low_first ? std::vector<std::uint32_t>{2, 6}
                                           : std::vector<std::uint32_t>{6, 2}) {
      sweep_categorical(best, entries, plain_scorer(), f, nullptr, node.grad, node.hess);
    }
    EXPECT_EQ(best.feature, 2u);
  }
}

TEST(SplitCategorical, BinsSweepAsTheirEntries) {
  // Cut values with repeated codes (3 and 3.5) and a negative one (code 0); a quarter of the
  // bins empty; with and without a step limit and an L1 term.
  for (const std::size_t n : {3, 4, 126, 127, 400}) {
    for (const SplitConstants c : {SplitConstants{1.0, 0.0, 0.0, 0.0}, SplitConstants{1.0, 0.5, 0.3, 1.0}}) {
      std::mt19937 rng(static_cast<std::uint32_t>(n));
      std::normal_distribution<double> d;
      std::vector<GradStats> bins(n);
      std::vector<float> cuts(n);
      std::vector<CategoryEntry> entries;
      for (std::size_t i = 0; i < n; ++i) {
        if (rng() % 4 != 0) bins[i] = GradStats(d(rng), std::abs(d(rng)) * 3.0);
        cuts[i] = i == 0 ? -1.0f : static_cast<float>(i) / 2.0f;
        entries.push_back({category_code(cuts[i]), bins[i]});
      }
      const SplitScorer scorer{c, {}, 0.0f, 0};
      const GradStats node = node_of(entries, GradStats(0.5, 2));
      const CategoricalProposals want =
          propose_categorical(entries, scorer, 3, nullptr, node.grad, node.hess);
      const CategoricalProposals got =
          propose_categorical(bins, cuts, scorer, 3, nullptr, node.grad, node.hess);
      for (std::size_t p = 0; p < 2; ++p) {
        ASSERT_EQ(got[p].has_value(), want[p].has_value()) << n << " " << p;
        if (!want[p]) continue;
        EXPECT_EQ(got[p]->codes, want[p]->codes) << n << " " << p;
        EXPECT_EQ(got[p]->gain, want[p]->gain) << n << " " << p;
        EXPECT_EQ(got[p]->set_side, want[p]->set_side) << n << " " << p;
        EXPECT_EQ(got[p]->missing_with_set, want[p]->missing_with_set) << n << " " << p;
      }
    }
  }
  const std::vector<GradStats> two(2);
  const std::vector<float> one(1);
  EXPECT_THROW(propose_categorical(two, one, plain_scorer(), 0, nullptr, 0.0, 1.0), Panic);
}

TEST(SplitCategorical, OfferDropsInfiniteAndSortsCodes) {
  BestSplit best;
  CategoricalProposal p{GradStats(1, 1), GradStats(-1, 1), true, 1.5f, -0.5f, 0.5f, {9, 3, 7}};
  CategoricalProposal inf = p;
  inf.gain = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(offer_categorical(best, 0, inf));
  EXPECT_TRUE(offer_categorical(best, 0, p));
  EXPECT_EQ(codes_of(best), (std::vector<std::uint32_t>{3, 7, 9}));
  EXPECT_EQ(best.left, GradStats(-1, 1));
  EXPECT_EQ(best.left_weight, 0.5);
  EXPECT_EQ(best.right_weight, -0.5);
  EXPECT_TRUE(best.default_left);
  EXPECT_TRUE(best.swap_child_bounds);
}

}  // namespace
}  // namespace tervane::tree::builder
