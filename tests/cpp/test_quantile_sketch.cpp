/*
 * Checks a float radix sort and a weighted quantile sketch that uses it. float_key maps each float
 * to an unsigned key in a total order, with -0 just below +0, and each sort must match
 * std::stable_sort or std::sort on those keys bit for bit. The sketch is fed either one value at a
 * time through push, or as a batch ordered by stable_sort_pairs and passed to push_sorted, and its
 * cut_values are compared bit for bit. The summary steps summarize_sorted, set_prune, set_combine
 * and MergeCursor::finish are also checked alone, for size bounds, kept endpoints and exact
 * merges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/float_sort.h"
#include "data/quantile_sketch.h"
#include "rng.h"

namespace tervane::data {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Floats are compared through their bit patterns, so -0.0 and 0.0 count as different and a cut
// that is one rounding step off fails; EXPECT_EQ on the floats would treat the two zeros as equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Cuts of a sketch fed one value at a time.
std::vector<float> pushed_cuts(const std::vector<float>& values, const std::vector<float>& weights,
                               std::uint64_t max_bin, bool unit_weights) {
  // A fresh SketchBuffers per call keeps one case from seeing scratch state left by another.
  SketchBuffers buffers;
  WQSketch sketch(max_bin, values.size(), unit_weights, buffers);
  // With no weights every value gets 1.0f; otherwise weights must be at least as long as values.
  for (std::size_t i = 0; i < values.size(); ++i) sketch.push(values[i], weights.empty() ? 1.0f : weights[i]);
  std::vector<float> cuts;
  sketch.cut_values(cuts);
  return cuts;
}

// pairs is taken by value because stable_sort_pairs reorders it in place, with tmp and counts as
// its scratch; the sketch is built without the unit-weight flag, so this is the general weighted
// path.
std::vector<float> sorted_cuts(std::vector<WeightedValue> pairs, std::uint64_t max_bin) {
  SketchBuffers buffers;
  WQSketch sketch(max_bin, pairs.size(), false, buffers);
  std::vector<WeightedValue> tmp;
  std::vector<std::uint32_t> counts;
  stable_sort_pairs(pairs, tmp, counts);
  // push_sorted expects input already ordered by float key, which is why the sort comes first.
  sketch.push_sorted(pairs);
  std::vector<float> cuts;
  sketch.cut_values(cuts);
  return cuts;
}

// ASSERT_EQ on the sizes returns from this helper on a mismatch, so the loop never indexes past
// the shorter vector.
void expect_bits_eq(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << "cut " << i;
}

TEST(FloatSort, KeyOrdersTotally) {
  // The list runs through both infinities, subnormals of either sign and both zeros; a strictly
  // increasing key across it puts -0.0 just below +0.0, and the round trip through key_to_float
  // must give back the same bits.
  const std::vector<float> ascending = {-kInf, -3.5f, -1e-40f, -0.0f, 0.0f, 1e-40f, 2.0f, kInf};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(float_key(ascending[i - 1]), float_key(ascending[i])) << i;
  for (float x : ascending) EXPECT_EQ(bits(key_to_float(float_key(x))), bits(x));
}

TEST(FloatSort, SortValuesMatchesKeyOrderAtEverySize) {
  Rng rng(11);
  // Sizes cover empty and one-element input and the neighbouring pairs 20/21 and 2047/2048.
  for (std::size_t n : {0, 1, 2, 20, 21, 2047, 2048, 5000}) {
    SCOPED_TRACE(n);
    std::vector<float> v(n);
    for (float& x : v) {
      // About a quarter of the values are +0 and a quarter -0, so the sort must keep the two zeros
      // apart by key; the rest are an integer in -25..24 plus a draw from next_f32.
      const std::uint64_t pick = rng.below(4);
      x = pick == 0 ? 0.0f : pick == 1 ? -0.0f : static_cast<float>(rng.below(50)) - 25.0f + rng.next_f32();
    }
    std::vector<float> want = v;
    // The reference is a stable sort on float_key and the result is compared bit for bit, so the
    // order among equal keys is checked too.
    std::stable_sort(want.begin(), want.end(), [](float a, float b) { return float_key(a) < float_key(b); });
    std::vector<std::uint32_t> tmp, counts;
    sort_values(v, tmp, counts);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(v[i]), bits(want[i])) << i;
  }
}

TEST(FloatSort, PairSortsAreStableAndKeysAscend) {
  Rng rng(12);
  for (std::size_t n : {5, 20, 21, 3000}) {
    std::vector<WeightedValue> pairs(n);
    // Values take only the seven integers -3 to 3, giving long runs of ties, and each weight
    // records the input index, so within a run the weights must still ascend after sorting.
    for (std::size_t i = 0; i < n; ++i)
      pairs[i] = {static_cast<float>(rng.below(7)) - 3.0f, static_cast<float>(i)};
    std::vector<WeightedValue> want = pairs;
    std::stable_sort(want.begin(), want.end(), [](const WeightedValue& a, const WeightedValue& b) {
      return float_key(a.value) < float_key(b.value);
    });
    std::vector<WeightedValue> tmp;
    std::vector<std::uint32_t> counts;
    stable_sort_pairs(pairs, tmp, counts);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(pairs[i].value), bits(want[i].value));
      ASSERT_EQ(pairs[i].weight, want[i].weight) << "ties keep their order";
    }
  }
  // The raw key sort is checked against std::sort on random 32-bit keys.
  std::vector<std::uint32_t> keys(4000), tmp, counts;
  for (auto& k : keys) k = static_cast<std::uint32_t>(rng.next_u64());
  keys[0] = 0;  // digit skipping must not lose the extremes
  keys[1] = 0xFFFFFFFFu;
  std::vector<std::uint32_t> want = keys;
  std::sort(want.begin(), want.end());
  radix_sort_keys(keys, tmp, counts);
  EXPECT_EQ(keys, want);
}

TEST(WQSketch, LimitSize) {
  struct Case {
    std::uint64_t n, max_bin, want;
  };
  // In this table a count up to max_bin comes back unchanged, with 0 raised to 1, while a million
  // rows at 256 bins give 4097.
  for (const Case& c : std::vector<Case>{
           {0, 256, 1},
           {1, 256, 1},
           {256, 256, 256},
           {3, 256, 3},
           // 1 / eps rounds to 98.00000000000001 for max_bin 49: the first size is 100.
           {150, 49, 100},
           {1000000, 256, 4097},
       }) {
    EXPECT_EQ(limit_size(c.n, c.max_bin), c.want) << c.n << " " << c.max_bin;
  }
}

TEST(WQSketch, SmallFeatures) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> weights;
    std::uint64_t max_bin;
    std::vector<float> want;
    bool sorted_batch_too = true;  // a sorted batch keeps zero-weight values
  };
  // In every case the last cut is the largest value plus its magnitude plus 1e-5, so it lies above
  // all the data: for -2 it is -2 + (2 + 1e-5), and with no values, only zeros or only zero
  // weights pushed one at a time it is 1e-5. The smallest distinct value is never a cut here: 1,
  // 2, 2, 3 gives 2 and 3 before the top cut. With max_bin 3 and weight 1000 on the value 3, only
  // 3 remains below the top cut.
  const std::vector<Case> cases = {
      {"no values", {}, {}, 256, {1e-5f}},
      {"only zero weights", {1, 2, 3}, {0, 0, 0}, 256, {1e-5f}, false},
      {"one value", {-2, -2, -2}, {}, 256, {-2.0f + (2.0f + 1e-5f)}},
      {"zero", {0}, {}, 256, {1e-5f}},
      {"few distinct", {3, 1, 2, 2}, {}, 256, {2, 3, 3.0f + (3.0f + 1e-5f)}},
      {"signed zeros are one value", {0.0f, 1.0f, -0.0f}, {}, 256, {1, 1.0f + (1.0f + 1e-5f)}},
      {"heavy largest value", {0, 1, 2, 3}, {1, 1, 1, 1000}, 3, {3, 3.0f + (3.0f + 1e-5f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unit weights are used only when a case gives none, while the sorted batch always runs
    // weighted, so both paths must reach the same bits.
    const bool unit = c.weights.empty();
    expect_bits_eq(pushed_cuts(c.values, c.weights, c.max_bin, unit), c.want);
    std::vector<WeightedValue> pairs;
    for (std::size_t i = 0; i < c.values.size(); ++i) pairs.push_back({c.values[i], unit ? 1.0f : c.weights[i]});
    if (c.sorted_batch_too) expect_bits_eq(sorted_cuts(pairs, c.max_bin), c.want);
  }
}

TEST(WQSketch, ManyDistinctValuesGiveMaxBinIncreasingCuts) {
  Rng rng(3);
  // A million standard normal draws are nearly all distinct, so the sketch has to compress them
  // down to max_bin cuts.
  std::vector<float> values(1000000);
  for (float& v : values) v = static_cast<float>(rng.normal_pair().first);
  const float top = *std::max_element(values.begin(), values.end());
  const std::vector<float> cuts = pushed_cuts(values, {}, 256, true);
  ASSERT_EQ(cuts.size(), 256u);
  for (std::size_t i = 1; i < cuts.size(); ++i) EXPECT_LT(cuts[i - 1], cuts[i]);
  // The top cut lies above the largest value, so every value falls below some cut.
  EXPECT_GT(cuts.back(), top);
  // Evenly spaced ranks: about 1/256 of the values per bin.
  std::vector<float> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Checks cuts 0, 51, 102, 153 and 204: the share of values below cut i must be within 0.01 of (i
  // + 1) / 256, about 0.0039 for cut 0 and 0.80 for cut 204.
  for (std::size_t i = 0; i + 1 < cuts.size(); i += 51) {
    const double rank = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), cuts[i]) - sorted.begin());
    EXPECT_NEAR(rank / values.size(), (i + 1) / 256.0, 0.01) << i;
  }
}

TEST(WQSketch, QueuePathsAgreeOnUnitWeights) {
  // Repeated values merge in the queue (weight 2, the pair radix path), shuffled ones go
  // through the key radix path; the comparison-sort path (no unit flag) must agree.
  Rng rng(5);
  std::vector<float> values;
  for (int i = 0; i < 200000; ++i) {
    // Values are multiples of 0.25 from 0 to 7499.75, all exact in float, and about a third are
    // pushed twice in a row.
    const float v = static_cast<float>(rng.below(30000)) * 0.25f;
    values.push_back(v);
    if (rng.below(3) == 0) values.push_back(v);
  }
  // Both runs use 64 bins; only the unit-weight flag differs.
  expect_bits_eq(pushed_cuts(values, {}, 64, true), pushed_cuts(values, {}, 64, false));
}

TEST(WQSketch, SortedBatchSummaryIsBounded) {
  std::vector<WeightedValue> pairs;
  // Every fourth value has weight 0 and the rest 1.5; the value 0 is one of the weightless ones
  // yet must stay as the first entry.
  for (int i = 0; i < 1000; ++i) pairs.push_back({static_cast<float>(i), i % 4 == 0 ? 0.0f : 1.5f});
  Summary s;
  summarize_sorted(pairs, 10, s);
  // A limit of 10 allows up to 11 entries; both ends stay and the values strictly increase.
  ASSERT_LE(s.size(), 11u);
  EXPECT_EQ(s.front().value, 0.0f);
  EXPECT_EQ(s.back().value, 999.0f);
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1].value, s[i].value);
  // The first ten pairs hold ten distinct values, so the summary is exact and keeps the
  // zero-weight entries as well.
  summarize_sorted(std::span(pairs).first(10), 10, s);
  ASSERT_EQ(s.size(), 10u) << "exact below max_bin distinct values";
  EXPECT_EQ(s[9].rmin, 9.0f);  // six weights of 1.5 and three of 0 below
  // rmax adds this entry's own weight 1.5 to the 9.0 below it.
  EXPECT_EQ(s[9].rmax, 10.5f);
}

TEST(WQSketch, PruneKeepsEnds) {
  Summary s;
  for (int i = 0; i < 10; ++i) s.push_back({float(i), float(i + 1), 1.0f, float(i)});
  Summary scratch;
  // From empty to the full size, the pruned summary must have exactly maxsize entries, keeping the
  // first value once there is room for one and the last once there is room for two.
  for (std::uint64_t maxsize : {0, 1, 2, 5, 10}) {
    Summary p = s;
    set_prune(p, maxsize, scratch);
    ASSERT_EQ(p.size(), maxsize);
    if (maxsize >= 1) {
      EXPECT_EQ(p.front().value, 0.0f);
    }
    if (maxsize >= 2) {
      EXPECT_EQ(p.back().value, 9.0f);
    }
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1].value, p[i].value);
  }
}

// Exact summary of integer values with integer weights (exact in float32).
Summary exact_summary(std::vector<WeightedValue> pairs) {
  std::vector<WeightedValue> tmp;
  std::vector<std::uint32_t> counts;
  stable_sort_pairs(pairs, tmp, counts);
  Summary s;
  summarize_sorted(pairs, ~std::uint64_t{0}, s);
  return s;
}

TEST(WQSketch, CombineOfExactSummariesIsExact) {
  // Merging two exact summaries gives the exact summary of the union, on the sequential
  // path (short) and on the two-stream path (both at least 256 entries).
  Rng rng(9);
  for (std::size_t n : {3, 40, 300, 5000}) {
    // A spread of n repeats many values and 4n fewer; b is shifted down by 5 so the two sets
    // overlap and share some values.
    for (std::uint64_t spread : {n, 4 * n}) {
      SCOPED_TRACE(::testing::Message() << n << " " << spread);
      std::vector<WeightedValue> a, b;
      for (std::size_t i = 0; i < n; ++i) {
        a.push_back({static_cast<float>(rng.below(spread)), static_cast<float>(1 + rng.below(3))});
        b.push_back({static_cast<float>(rng.below(spread)) - 5.0f, static_cast<float>(1 + rng.below(3))});
      }
      std::vector<WeightedValue> both = a;
      both.insert(both.end(), b.begin(), b.end());
      Summary target = exact_summary(a);
      Summary scratch;
      // set_combine merges b's summary into target in place, with scratch as working space.
      set_combine(target, exact_summary(b), scratch);
      const Summary want = exact_summary(both);
      ASSERT_EQ(target.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(target[i].value, want[i].value) << i;
        EXPECT_EQ(target[i].rmin, want[i].rmin) << i;
        EXPECT_EQ(target[i].rmax, want[i].rmax) << i;
        EXPECT_EQ(target[i].wmin, want[i].wmin) << i;
      }
    }
  }
}

TEST(WQSketch, CombineTwoStreamsEqualsSequentialMerge) {
  // Pruned (inexact) summaries: the split merge must reproduce the sequential one bit for bit.
  Rng rng(10);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<WeightedValue> a, b;
    for (int i = 0; i < 4000; ++i) {
      // a's weights are at least 0.1 while b's come from next_f32 alone; every third trial shifts
      // b up by 50 so the two ranges only partly overlap.
      a.push_back({static_cast<float>(rng.next_f64() * 100), rng.next_f32() + 0.1f});
      b.push_back({static_cast<float>(rng.next_f64() * 100) + (trial % 3 == 0 ? 50.0f : 0.0f), rng.next_f32()});
    }
    if (trial % 2 == 0) b[7].value = a[100].value;  // shared values merge
    Summary sa = exact_summary(a), sb = exact_summary(b), scratch;
    // Prune targets run from 300 to 319 for a and from 257 to 314 for b across the twenty trials.
    set_prune(sa, 300 + trial, scratch);
    set_prune(sb, 257 + 3 * trial, scratch);
    // The output is sized for every entry of both sides; finish writes straight into it and
    // reports the count in out_pos, which is smaller when shared values merge, so the vector is
    // trimmed to that count.
    Summary sequential(sa.size() + sb.size());
    MergeCursor cursor;
    MergeCursor::finish(cursor, sa, sb, sa.size(), sb.size(), sequential.data());
    sequential.resize(cursor.out_pos);
    // The bound repair (rmin and rmax non-decreasing, rmax >= rmin + wmin) of the merge.
    float prev_rmin = 0, prev_rmax = 0;
    for (Entry& e : sequential) {
      e.rmin = std::max(e.rmin, prev_rmin);
      prev_rmin = e.rmin;
      e.rmax = std::max({e.rmax, prev_rmax, e.rmin + e.wmin});
      prev_rmax = e.rmax;
    }
    Summary merged = sa;
    set_combine(merged, sb, scratch);  // both at least 256 entries: the two-stream merge
    ASSERT_EQ(merged.size(), sequential.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      // Bit equality rather than float equality, so a single rounding step of difference between
      // the two merges fails.
      ASSERT_EQ(bits(merged[i].value), bits(sequential[i].value)) << i;
      ASSERT_EQ(bits(merged[i].rmin), bits(sequential[i].rmin)) << i;
      ASSERT_EQ(bits(merged[i].rmax), bits(sequential[i].rmax)) << i;
      ASSERT_EQ(bits(merged[i].wmin), bits(sequential[i].wmin)) << i;
    }
  }
}

}  // namespace
}  // namespace tervane::data
