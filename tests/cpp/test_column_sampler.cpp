// Feature draws and the per-tree column sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "panic.h"
#include "rng.h"
#include "tree/sampler.h"

namespace tervane::tree {
namespace {

// Features 0 to n - 1 in ascending order.
std::vector<std::uint32_t> iota_list(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// Copies the set's feature view so sets compare as vectors.
std::vector<std::uint32_t> to_vec(const FeatureSet& s) {
  return {s.features().begin(), s.features().end()};
}

TEST(ColumnDraw, SizesAndKeepAll) {
  struct Case {
    std::uint32_t n;
    float fraction;
    std::size_t kept;  // 0: absent (keep all)
  };
  const Case cases[] = {{5, 0.5f, 2}, {5, 0.01f, 1}, {5, 0.0f, 1}, {5, 0.99f, 4},
                        {5, 1.0f, 0}, {5, 2.0f, 0},  {0, 0.5f, 0}, {10, 0.3f, 3}};
  for (const Case& c : cases) {
    Rng rng(42);
    const auto list = iota_list(c.n);
    const auto drawn = draw(rng, std::nullopt, list, c.fraction);
    EXPECT_EQ(drawn.has_value(), c.kept != 0) << c.n << " " << c.fraction;
    if (!drawn) continue;
    EXPECT_EQ(drawn->size(), c.kept);
    // Draws come back ascending with no feature twice.
    EXPECT_TRUE(std::is_sorted(drawn->begin(), drawn->end()));
    EXPECT_EQ(std::adjacent_find(drawn->begin(), drawn->end()), drawn->end());
  }
}

// Keeping all features returns before any draw, weighted or not, so the generator still matches a
// fresh one.
TEST(ColumnDraw, KeepAllLeavesTheGeneratorAlone) {
  Rng used(9), fresh(9);
  const auto list = iota_list(6);
  EXPECT_FALSE(draw(used, std::nullopt, list, 1.0f).has_value());
  const std::vector<float> w(6, 1.0f);
  EXPECT_FALSE(draw(used, std::span<const float>(w), list, 1.5f).has_value());
  EXPECT_EQ(used.next_u64(), fresh.next_u64());
}

// The uniform draw is a Fisher-Yates shuffle from the end on the sampler's stream.
TEST(ColumnDraw, UniformFollowsFisherYates) {
  // 7 × 0.45 truncates to 3, so the replay keeps the first three slots after the backward swaps.
  const std::vector<std::uint32_t> list = {3, 8, 11, 20, 21, 40, 41};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Rng a(seed), b(seed);
    const auto drawn = draw(a, std::nullopt, list, 0.45f);
    std::vector<std::uint32_t> copy = list;
    // Swapping slot i - 1 with below(i) from the last slot down to the second takes one draw per
    // step.
    for (std::size_t i = copy.size(); i > 1; --i) std::swap(copy[i - 1], copy[b.below(i)]);
    copy.resize(3);
    std::sort(copy.begin(), copy.end());
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(*drawn, copy) << seed;
    // Both generators have made the same number of draws.
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

TEST(ColumnDraw, WeightedDraws) {
  const auto list = iota_list(5);
  // Weight 0 counts as 1e-6: practically never chosen against weight 1.
  const std::vector<float> zero_first = {0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  int zero_chosen = 0;
  // Weights 1 : 3 for a draw of one: about three quarters go to feature 1.
  const std::vector<float> one_three = {1.0f, 3.0f};
  const std::vector<std::uint32_t> pair = {0, 1};
  int heavy = 0;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    Rng rng(seed);
    // 0.8 × 5 keeps 4 of the 5 features.
    const auto d = draw(rng, std::span<const float>(zero_first), list, 0.8f);
    ASSERT_TRUE(d && d->size() == 4);
    zero_chosen += std::count(d->begin(), d->end(), 0u);
    Rng rng2(seed);
    const auto p = draw(rng2, std::span<const float>(one_three), pair, 0.5f);
    ASSERT_TRUE(p && p->size() == 1);
    heavy += (*p)[0] == 1u;
  }
  EXPECT_EQ(zero_chosen, 0);
  // With 1 : 3 weights, 2000 seeds should give about 1500 picks of feature 1, and the band allows
  // 100 either way.
  EXPECT_GT(heavy, 1400);
  EXPECT_LT(heavy, 1600);
}

// Three candidates take exactly three draws. Weights are indexed by feature number, so 8 weights
// cover features up to 7.
TEST(ColumnDraw, WeightedUsesOneOutputPerCandidate) {
  const std::vector<float> w(8, 1.0f);
  const std::vector<std::uint32_t> list = {1, 4, 6};
  Rng a(3), b(3);
  ASSERT_TRUE(draw(a, std::span<const float>(w), list, 0.5f).has_value());
  for (int i = 0; i < 3; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(ColumnDraw, WeightIndexOutOfRangePanics) {
  const std::vector<float> w(3, 1.0f);
  const std::vector<std::uint32_t> list = {0, 5};
  Rng rng(1);
  // Feature 5 indexes past the three weights and panics.
  EXPECT_THROW(draw(rng, std::span<const float>(w), list, 0.5f), Panic);
}

// A random ascending list of `n` features below `bound`, and random ascending positions into it.
std::vector<std::uint32_t> random_subset(Rng& rng, std::uint32_t bound, std::size_t n) {
  // Needs n <= bound, since the shuffled list is cut to its first n entries.
  std::vector<std::uint32_t> all = iota_list(bound);
  rng.shuffle(std::span<std::uint32_t>(all));
  all.resize(n);
  std::sort(all.begin(), all.end());
  return all;
}

// draw_tracked must use the same draws as draw and return, in order, each position t in tracked
// whose feature features[tracked[t]] was drawn. The cases cover no tracked positions, every
// position tracked, a single feature, a tiny fraction, and a fraction of 1, where both calls
// return no draw.
TEST(ColumnDraw, TrackedPositionsFollowTheDraw) {
  struct Case {
    std::uint32_t n;
    std::size_t tracked;
    float fraction;
    bool weighted;
  };
  const Case cases[] = {{40, 5, 0.5f, false}, {40, 40, 0.3f, false}, {2000, 12, 0.7f, false},
                        {2000, 0, 0.2f, false}, {1, 1, 0.5f, false}, {300, 9, 0.01f, false},
                        {40, 5, 0.5f, true},  {2000, 12, 0.7f, true}, {300, 300, 0.4f, true},
                        {40, 5, 1.0f, false}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      Rng pick(seed + 100);
      // Features come from 0 to 3n - 1, so the weights are sized 3n to cover any of them.
      const std::vector<std::uint32_t> features = random_subset(pick, 3 * c.n, c.n);
      const std::vector<std::uint32_t> tracked = random_subset(pick, c.n, c.tracked);
      std::vector<float> w(3 * c.n);
      for (float& x : w) x = pick.next_f32() * 2.0f;
      const auto weights = c.weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
      Rng a(seed), b(seed);
      const auto drawn = draw(a, weights, features, c.fraction);
      const auto chosen = draw_tracked(b, weights, features, c.fraction, tracked);
      ASSERT_EQ(drawn.has_value(), chosen.has_value());
      EXPECT_EQ(a.next_u64(), b.next_u64()) << c.n << " " << seed;
      if (!drawn) continue;
      std::vector<std::uint32_t> expected;
      // Expected entries are positions into tracked, not feature numbers.
      for (std::uint32_t t = 0; t < tracked.size(); ++t) {
        if (std::binary_search(drawn->begin(), drawn->end(), features[tracked[t]])) expected.push_back(t);
      }
      EXPECT_EQ(*chosen, expected) << c.n << " " << c.tracked << " " << c.fraction << " " << seed;
    }
  }
}

// A renumbered sampler hands each node the listed part of the draw the plain one makes.
TEST(ColumnSampler, RenumberedHandsTheListedPartOfEachDraw) {
  // Fractions for tree, level and node draws, each alone and combined, with and without weights.
  struct Case {
    double bytree, bylevel, bynode;
    bool weighted;
  };
  const Case cases[] = {{1, 1, 1, false},       {0.5, 1, 1, false},  {1, 0.5, 1, false},
                        {1, 1, 0.5, false},     {0.8, 0.6, 0.5, false}, {0.8, 0.6, 0.5, true},
                        {1, 1, 0.3, true}};
  // Only 15 listed features out of 500, so most drawn features are not listed.
  const std::uint32_t n = 500;
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
      Rng pick(seed + 7);
      const auto listed = std::make_shared<const std::vector<std::uint32_t>>(random_subset(pick, n, 15));
      std::vector<float> w(n);
      for (float& x : w) x = pick.next_f32();
      const auto weights = c.weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
      ColumnSampler plain(n, weights, seed, c.bytree, c.bylevel, c.bynode);
      ColumnSampler renumbered(n, weights, seed, c.bytree, c.bylevel, c.bynode);
      renumbered.renumber(listed);
      // Maps a plain set to the positions in listed of its listed features, the form the
      // renumbered sampler hands out.
      const auto part = [&](std::span<const std::uint32_t> set) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < listed->size(); ++i) {
          if (std::binary_search(set.begin(), set.end(), (*listed)[i])) out.push_back(i);
        }
        return out;
      };
      EXPECT_EQ(*renumbered.tree_set(), part(*plain.tree_set()));
      // drawn_tree_size reports the size of the full tree draw, not of its listed part.
      EXPECT_EQ(renumbered.drawn_tree_size(), plain.tree_set()->size());
      // Depths repeat out of order, so cached level sets are reused between fresh ones.
      for (const std::uint64_t depth : {0u, 1u, 1u, 2u, 0u, 3u, 2u}) {
        const FeatureSet a = plain.sample(depth);
        EXPECT_EQ(to_vec(renumbered.sample(depth)), part(a.features())) << seed << " depth " << depth;
      }
    }
  }
  // renumber panics once a sample has already been taken.
  ColumnSampler sampled(10, std::nullopt, 1, 1.0, 0.5, 1.0);
  sampled.sample(0);
  EXPECT_THROW(sampled.renumber(std::make_shared<const std::vector<std::uint32_t>>()), Panic);
}

// With every fraction 1, each sample at any depth is the shared tree set itself and holds every
// feature.
TEST(ColumnSampler, AllFractionsOneGiveTheSharedTreeSet) {
  ColumnSampler s(6, std::nullopt, 11, 1.0, 1.0, 1.0);
  for (std::uint64_t depth : {0u, 3u, 1u}) {
    const FeatureSet set = s.sample(depth);
    EXPECT_TRUE(set.is_shared());
    EXPECT_EQ(to_vec(set), iota_list(6));
    // Same storage, not a copy.
    EXPECT_EQ(set.features().data(), s.tree_set()->data());
  }
  EXPECT_EQ(s.seed(), 11u);
}

// The tree draw keeps trunc(0.8 × 20) = 16 features, and each level set keeps trunc(0.5 × 16) = 8
// of them.
TEST(ColumnSampler, LevelSetsSharedPerDepth) {
  ColumnSampler s(20, std::nullopt, 5, 0.8, 0.5, 1.0);
  EXPECT_EQ(s.tree_set()->size(), 16u);
  const FeatureSet a = s.sample(1);
  const FeatureSet b = s.sample(1);
  const FeatureSet c = s.sample(2);
  const FeatureSet again = s.sample(1);  // a depth reached again keeps its level set
  EXPECT_TRUE(a.is_shared());
  // Repeated samples at one depth return the same storage, even after another depth was sampled in
  // between.
  EXPECT_EQ(a.features().data(), b.features().data());
  EXPECT_EQ(a.features().data(), again.features().data());
  EXPECT_EQ(a.features().size(), 8u);
  EXPECT_EQ(c.features().size(), 8u);
  // Level sets are drawn from the tree set.
  for (const std::uint32_t f : a.features()) {
    EXPECT_TRUE(std::binary_search(s.tree_set()->begin(), s.tree_set()->end(), f));
  }
}

TEST(ColumnSampler, NodeDrawsSubsetTheLevelSet) {
  // The level draw keeps trunc(0.5 × 30) = 15, and each node draw takes 6 of those. A node
  // fraction below 1 gives each node its own unshared set.
  ColumnSampler s(30, std::nullopt, 8, 1.0, 0.5, 0.4);
  const FeatureSet n1 = s.sample(2);
  const FeatureSet n2 = s.sample(2);
  EXPECT_FALSE(n1.is_shared());
  EXPECT_EQ(n1.features().size(), 6u);  // trunc(0.4 x 15)
  // Both node sets come from the one level set of depth 2: 15 features in all.
  std::vector<std::uint32_t> both = to_vec(n1);
  both.insert(both.end(), n2.features().begin(), n2.features().end());
  std::sort(both.begin(), both.end());
  both.erase(std::unique(both.begin(), both.end()), both.end());
  // Two draws of 6 give at most 12 distinct features.
  EXPECT_LE(both.size(), 12u);
  // The same seed with bynode 1 yields the depth-2 level set; the check relies on node draws
  // leaving that level draw unchanged.
  ColumnSampler level_only(30, std::nullopt, 8, 1.0, 0.5, 1.0);
  const FeatureSet level = level_only.sample(2);
  for (const std::uint32_t f : both) {
    EXPECT_TRUE(std::binary_search(level.features().begin(), level.features().end(), f));
  }
}

// Equal seeds give equal tree and sample sets across a sequence of depths, and seed 78 must differ
// somewhere. One of the weights is zero.
TEST(ColumnSampler, DeterministicForASeed) {
  const std::vector<float> w = {0.5f, 1.0f, 2.0f, 0.0f, 1.0f, 3.0f, 1.0f, 1.0f, 0.25f, 1.0f};
  for (const bool weighted : {false, true}) {
    const auto weights = weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
    ColumnSampler a(10, weights, 77, 0.9, 0.7, 0.6);
    ColumnSampler b(10, weights, 77, 0.9, 0.7, 0.6);
    ColumnSampler other(10, weights, 78, 0.9, 0.7, 0.6);
    EXPECT_EQ(*a.tree_set(), *b.tree_set());
    bool differs = *a.tree_set() != *other.tree_set();
    for (const std::uint64_t depth : {0u, 1u, 1u, 2u, 0u, 3u}) {
      const auto sa = to_vec(a.sample(depth));
      EXPECT_EQ(sa, to_vec(b.sample(depth)));
      differs |= sa != to_vec(other.sample(depth));
    }
    EXPECT_TRUE(differs);
  }
}

TEST(ColumnSampler, WeightCountMismatchPanics) {
  const std::vector<float> w(3, 1.0f);
  // Four features with only three weights panics at construction.
  EXPECT_THROW(ColumnSampler(4, std::span<const float>(w), 0, 0.5, 1.0, 1.0), Panic);
}

}  // namespace
}  // namespace tervane::tree
