// Reuse penalties: the run's ReuseSet, one tree's HistReuse view, and canonical category sets.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "data/ghist_index.h"
#include "panic.h"
#include "tree/categories.h"
#include "tree/reg_tree.h"
#include "tree/reuse.h"

namespace tervane::tree {
namespace {

using Codes = std::vector<std::uint32_t>;
// A split at the lowest float is a missingness test; ReuseSet is expected to record it under
// kMissingThresholdBits, not as a threshold.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// A tree splitting feature 3 at 0.5, feature 1 by categories {5, 2, 5}, feature 0 on
// missingness.
RegTree recorded_tree() {
  RegTree t = RegTree::with_root(10.0f);
  t.expand(0, TreeSplit{3, true, 0.5f, std::nullopt}, 0, 5, 0, 5);
  // Unsorted and repeated on purpose: the recorded set must come out canonical as {2, 5}.
  const Codes cats = {5, 2, 5};
  t.expand(1, TreeSplit{1, false, 0.0f, std::span<const std::uint32_t>(cats)}, 0, 2, 0, 3);
  t.expand(2, TreeSplit{0, true, kLowest, std::nullopt}, 0, 2, 0, 3);
  return t;
}

data::GHistIndex index_with_cuts() {
  data::GHistIndex index;
  index.n_features = 5;
  data::HistCuts& c = index.cuts;
  c.n_features = 5;
  c.feature_types = {0, 1, 0, 0, 0};
  // f0: 1 2 | f1: categories 2 5 | f2: 0.5 | f3: 0.25 0.5 1 | f4: 0.5
  c.cut_values = {1.0f, 2.0f, 2.0f, 5.0f, 0.5f, 0.25f, 0.5f, 1.0f, 0.5f};
  // Feature f owns global bins cut_ptrs[f] up to cut_ptrs[f + 1], so bin 6 is feature 3's cut 0.5
  // and bin 8 is feature 4's only cut.
  c.cut_ptrs = {0, 2, 4, 5, 8, 9};
  return index;
}

TEST(ReuseSet, NoneWithoutPenalties) {
  // With both penalties zero there is nothing to charge and no set is built; one nonzero penalty
  // is enough.
  EXPECT_FALSE(ReuseSet::from_params(4, {}, 0.0, 0.0).has_value());
  EXPECT_TRUE(ReuseSet::from_params(4, {}, 0.0, 0.5).has_value());
}

TEST(ReuseSet, RecordsSplitsAndCharges) {
  const std::vector<RegTree> trees = {recorded_tree()};
  // The third argument is charged for a feature no tree has used and the fourth for a split not
  // seen before, so an unused feature here pays 0.5 + 0.5 = 1.0.
  const auto set = ReuseSet::from_params(5, trees, 0.5, 0.5);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->feature_used, (std::vector<std::uint8_t>{1, 1, 0, 1, 0}));
  EXPECT_TRUE(set->thresholds[3].contains(std::bit_cast<std::uint32_t>(0.5f)));
  EXPECT_TRUE(set->thresholds[0].contains(kMissingThresholdBits));
  EXPECT_TRUE(set->category_sets[1].contains(Codes{2, 5}));

  struct Case {
    std::uint32_t feature;
    Codes codes;
    double penalty;
  };
  // {5, 2} and {2, 5, 2} canonicalize to the recorded {2, 5} and are free; {2} and {2, 5, 7} are
  // new sets on a used feature and pay only the split penalty.
  const Case cases[] = {{2, {1}, 1.0}, {1, {5, 2}, 0.0}, {1, {2, 5, 2}, 0.0}, {1, {2}, 0.5},
                        {1, {2, 5, 7}, 0.5}};
  for (const Case& c : cases) {
    EXPECT_EQ(set->categorical_penalty(c.feature, c.codes), c.penalty) << c.feature;
  }
  // Feature 5 is one past the five features the set was built for.
  EXPECT_THROW(set->categorical_penalty(5, Codes{1}), Panic);
}

TEST(ReuseSet, BrokenTreesPanic) {
  auto set = ReuseSet::from_params(2, {}, 1.0, 1.0);
  RegTree t = RegTree::with_root(1.0f);
  // Feature 2 is outside the set's two features.
  t.expand(0, TreeSplit{2, true, 0.5f, std::nullopt}, 0, 1, 0, 1);
  EXPECT_THROW(set->record_tree(t), Panic);
  RegTree c = RegTree::with_root(1.0f);
  const Codes cats = {1};
  c.expand(0, TreeSplit{1, true, 0.0f, std::span<const std::uint32_t>(cats)}, 0, 1, 0, 1);
  // The node still names a categorical split, but the tree's category storage is gone.
  c.categories.clear();
  EXPECT_THROW(set->record_tree(c), Panic);
}

TEST(HistReuse, ChargesFromEarlierTreesAndMarksSplits) {
  const std::vector<RegTree> trees = {recorded_tree()};
  const auto set = ReuseSet::from_params(5, trees, 0.25, 0.5);
  const data::GHistIndex index = index_with_cuts();
  HistReuse view(*set, index);

  // Feature 3 used at 0.5: its bin 6 (cut 0.5) is free, bins 5 and 7 pay the threshold.
  EXPECT_EQ(view.bin_penalty(3, 6), 0.0f);
  EXPECT_EQ(view.bin_penalty(3, 5), 0.5f);
  EXPECT_EQ(view.bin_penalty(3, 7), 0.5f);
  // Unused features pay both; a cut of 0.5 on an unused feature is no help.
  EXPECT_EQ(view.bin_penalty(4, 8), 0.75f);
  EXPECT_EQ(view.bin_penalty(2, 4), 0.75f);
  // Missingness: known on feature 0, new on feature 3.
  EXPECT_EQ(view.missing_penalty(0), 0.0f);
  EXPECT_EQ(view.missing_penalty(3), 0.5f);
  EXPECT_EQ(view.categorical_penalty(1, Codes{5, 2}), 0.0);
  EXPECT_EQ(view.categorical_penalty(1, Codes{5}), 0.5);
  EXPECT_EQ(view.categorical_penalty(2, Codes{5}), 0.75);

  // Splits applied in this tree are free for later nodes.
  view.mark_split(4, condition::Bin{8});
  EXPECT_EQ(view.bin_penalty(4, 8), 0.0f);
  // Once a value split on feature 3 is marked, its missingness test is expected to be free as
  // well.
  view.mark_split(3, condition::Value{2.0f});
  EXPECT_EQ(view.missing_penalty(3), 0.0f);
  // {9, 1, 9} canonicalizes to {1, 9}, the set queried below.
  view.mark_split(2, condition::Categories{{9, 1, 9}});
  EXPECT_EQ(view.categorical_penalty(2, Codes{1, 9}), 0.0);
  EXPECT_EQ(view.feature_used()[2], 1u);

  EXPECT_THROW(view.mark_split(3, condition::Bin{9}), Panic);
  EXPECT_THROW(view.bin_penalty(5, 0), Panic);
  EXPECT_THROW(view.categorical_penalty(7, Codes{}), Panic);
}

TEST(ReuseSet, SelectKeepsTheListedRecords) {
  const std::vector<RegTree> trees = {recorded_tree()};
  const auto set = ReuseSet::from_params(5, trees, 0.25, 0.5);
  // Picked feature i is source feature list[i]: features 1, 3 and 4 become 0, 1 and 2, keeping
  // their usage, thresholds and category sets.
  const ReuseSet picked = set->select(std::vector<std::uint32_t>{1, 3, 4});
  EXPECT_EQ(picked.feature_used, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(picked.thresholds[1], set->thresholds[3]);
  EXPECT_EQ(picked.category_sets[0], set->category_sets[1]);
  EXPECT_EQ(picked.categorical_penalty(0, Codes{5, 2}), 0.0);
  // Picked feature 2 is source feature 4, never used, so it pays 0.25 + 0.5.
  EXPECT_EQ(picked.categorical_penalty(2, Codes{5}), 0.75);
  EXPECT_THROW(set->select(std::vector<std::uint32_t>{5}), Panic);
}

TEST(HistReuse, FeatureCountMismatchPanics) {
  const auto set = ReuseSet::from_params(3, {}, 1.0, 1.0);
  EXPECT_THROW(HistReuse(*set, index_with_cuts()), Panic);
}

TEST(Categories, CanonicalAndCodes) {
  // Codes come back sorted with duplicates removed; an empty list stays empty.
  EXPECT_EQ(canonical_categories(Codes{5, 2, 5, 1}), (Codes{1, 2, 5}));
  EXPECT_TRUE(canonical_categories(Codes{}).empty());
  struct Case {
    float value;
    std::uint32_t code;
  };
  // Values truncate toward zero; negatives and NaN map to 0, values at or above 2^32 saturate to
  // 0xFFFFFFFF, and 4294967040, the largest float below 2^32, maps to itself.
  const Case cases[] = {{3.7f, 3},
                        {-3.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {4294967296.0f, 0xFFFFFFFFu},
                        {1e30f, 0xFFFFFFFFu},
                        {4294967040.0f, 4294967040u}};
  for (const Case& c : cases) EXPECT_EQ(category_code(c.value), c.code) << c.value;
}

}  // namespace
}  // namespace tervane::tree
