// Fold schemes: the dealt k-fold order, forward chaining, purged forward folds, every refusal,
// and totals that cannot be held.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "error.h"
#include "rng.h"
#include "training/cv/folds.h"

namespace tervane::training::cv {
namespace {

using Rows = std::vector<std::uint64_t>;

// Copies an index list into a vector so it can be compared with EXPECT_EQ.
Rows rows(const IndexList& list) { return Rows(list.begin(), list.end()); }

// The half-open run [first, end). first must not exceed end, or the unsigned size wraps.
Rows range(std::uint64_t first, std::uint64_t end) {
  Rows out(end - first);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// The message of a TervaneError, or "no error" if the call returns. Other exceptions escape to the
// test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Folds, KFoldDealsTheShuffledOrderIntoBuckets) {
  struct Case {
    std::uint64_t n, k, seed;
  };
  for (const Case c : {Case{10, 3, 0}, Case{2, 2, 5}, Case{11, 4, 9}, Case{100, 7, 123}}) {
    SCOPED_TRACE(testing::Message() << c.n << " rows, " << c.k << " folds");
    // The reference shuffles 0..n-1 with the same seed, then deals position p to bucket p % k.
    // With 10 rows and 3 folds the buckets take positions 0,3,6,9 / 1,4,7 / 2,5,8.
    Rows order = range(0, c.n);
    Rng(c.seed).shuffle(std::span<std::uint64_t>(order));
    std::vector<Rows> buckets(c.k);
    for (std::uint64_t p = 0; p < c.n; ++p) buckets[p % c.k].push_back(order[p]);

    const std::vector<Fold> folds = Fold::k_fold(c.n, c.k, c.seed);
    ASSERT_EQ(folds.size(), c.k);
    for (std::uint64_t j = 0; j < c.k; ++j) {
      EXPECT_EQ(rows(folds[j].test), buckets[j]);
      // The first n % k buckets hold one row more: 10 rows into 3 give sizes 4, 3, 3.
      EXPECT_EQ(buckets[j].size(), c.n / c.k + (j < c.n % c.k ? 1 : 0));
      // The training rows are the other buckets concatenated in bucket order, each keeping its
      // shuffled order, not sorted.
      Rows train;
      for (std::uint64_t i = 0; i < c.k; ++i) {
        if (i != j) train.insert(train.end(), buckets[i].begin(), buckets[i].end());
      }
      EXPECT_EQ(rows(folds[j].train), train);
    }
    // The same seed must give the same folds.
    const std::vector<Fold> again = Fold::k_fold(c.n, c.k, c.seed);
    for (std::uint64_t j = 0; j < c.k; ++j) EXPECT_EQ(rows(again[j].test), rows(folds[j].test));
  }
  // A different seed must change the deal.
  EXPECT_NE(rows(Fold::k_fold(100, 5, 1)[0].test), rows(Fold::k_fold(100, 5, 2)[0].test));
}

TEST(Folds, ForwardChainingWorkedExample) {
  // 10 rows make 3 + 1 blocks of 2, and the 2 leftover rows widen the first training window to 4.
  // Fold i tests rows [4+2i, 6+2i) and trains on everything before them. A gap of 1 drops the row
  // just before the test block.
  const std::vector<Fold> plain = Fold::forward_chaining(10, 3, 0);
  const std::vector<Fold> gapped = Fold::forward_chaining(10, 3, 1);
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(gapped.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows(plain[i].test), range(4 + 2 * i, 6 + 2 * i));
    EXPECT_EQ(rows(gapped[i].test), range(4 + 2 * i, 6 + 2 * i));
    EXPECT_EQ(rows(plain[i].train), range(0, 4 + 2 * i));
    EXPECT_EQ(rows(gapped[i].train), range(0, 3 + 2 * i));
  }
  // The remainder lengthens the first training window.
  const std::vector<Fold> uneven = Fold::forward_chaining(11, 2, 2);
  // 11 rows make 3 blocks of 3 with 2 left over, so the first window is rows 0..5. A gap of 2 then
  // leaves training rows 0..3.
  EXPECT_EQ(rows(uneven[0].train), range(0, 3));
  EXPECT_EQ(rows(uneven[0].test), range(5, 8));
  EXPECT_EQ(rows(uneven[1].test), range(8, 11));
}

std::vector<std::int64_t> times(std::initializer_list<std::int64_t> t) { return t; }

TEST(Folds, PurgedForwardWorkedExample) {
  const std::vector<std::int64_t> t = times({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Decision and label end times are equal here, so nothing is purged. The 3 test blocks hold one
  // decision time each (7, 8 and 9), and each trains on every earlier row.
  const std::vector<Fold> folds = Fold::purged_forward(t, t, 0.3, 3, 1);
  ASSERT_EQ(folds.size(), 3u);
  for (std::uint64_t b = 0; b < 3; ++b) {
    EXPECT_EQ(rows(folds[b].test), Rows{7 + b});
    EXPECT_EQ(rows(folds[b].train), range(0, 7 + b));
  }
}

TEST(Folds, PurgedForwardLeavesOutLabelsThatReachIntoABlock) {
  // Row 1 is decided at 1 but its label is known only at 8: it overlaps the block starting
  // at 7 and trains the block starting at 8. Rows 7 and 8 share decision time 7.
  const std::vector<std::int64_t> decision = times({0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 9});
  std::vector<std::int64_t> label_end = decision;
  label_end[1] = 8;
  // Fold 1 also trains on rows 7 and 8 of the earlier block, since they were decided before time
  // 8.
  const std::vector<Fold> folds = Fold::purged_forward(decision, label_end, 0.3, 3, 1);
  ASSERT_EQ(folds.size(), 3u);
  EXPECT_EQ(rows(folds[0].test), (Rows{7, 8}));
  EXPECT_EQ(rows(folds[0].train), (Rows{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rows(folds[1].test), Rows{9});
  EXPECT_EQ(rows(folds[1].train), range(0, 9));
  EXPECT_EQ(rows(folds[2].test), Rows{10});
}

TEST(Folds, PurgedForwardMovesTheStartForMinTrain) {
  // Every early label is known only at 5, so the starts 3 (s0) and 4 leave no training rows;
  // the search moves on to the start 6, the first that does.
  const std::vector<std::int64_t> decision = times({0, 1, 2, 3, 4, 6});
  const std::vector<std::int64_t> label_end = times({5, 5, 5, 5, 5, 6});
  // Fraction 0.5, one block, and at least one training row required.
  const std::vector<Fold> folds = Fold::purged_forward(decision, label_end, 0.5, 1, 1);
  ASSERT_EQ(folds.size(), 1u);
  EXPECT_EQ(rows(folds[0].test), Rows{5});
  EXPECT_EQ(rows(folds[0].train), range(0, 5));
}

TEST(Folds, Refusals) {
  const std::vector<std::int64_t> t = times({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const std::vector<std::int64_t> short_t = times({0, 1});
  std::vector<std::int64_t> backwards = t;
  // Row 4's label would end at 3, before its decision time 4.
  backwards[4] = 3;
  // Every label ends at 9, so every possible start purges all its training rows.
  const std::vector<std::int64_t> late = times({9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // k_fold checks the fold count before the row count, so 0 rows with 0 folds reports the fold
  // count. Purged folds check the lengths first, then the fraction and the block count together,
  // then each row's times. A minimum of 0 training rows is accepted. Two rows at the same time
  // leave the single block with no rows on either side.
  const std::vector<Case> cases = {
      {[] { Fold::k_fold(5, 1, 0); }, "invalid parameter `nfold`: must be >= 2"},
      {[] { Fold::k_fold(0, 0, 0); }, "invalid parameter `nfold`: must be >= 2"},
      {[] { Fold::k_fold(1, 2, 0); }, "invalid parameter `nfold`: more folds than rows"},
      {[] { Fold::forward_chaining(10, 0, 0); }, "invalid parameter `n_splits`: must be >= 1"},
      {[] { Fold::forward_chaining(3, 3, 0); }, "invalid parameter `n_splits`: 3 rows do not fill 3 + 1 blocks"},
      {[] { Fold::forward_chaining(10, 3, 4); },
       "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"},
      {[&] { Fold::purged_forward(t, short_t, 0.3, 3, 1); },
       "invalid parameter `purged folds`: need one decision time and one label end per row, got 10 and 2"},
      {[] { Fold::purged_forward({}, {}, 0.3, 3, 1); },
       "invalid parameter `purged folds`: need one decision time and one label end per row, got 0 and 0"},
      {[&] { Fold::purged_forward(t, t, 1.0, 3, 1); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 1 and 3"},
      {[&] { Fold::purged_forward(t, t, 0.0, 3, 1); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 0 and 3"},
      {[&] { Fold::purged_forward(t, t, nan, 3, 1); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got NaN "
       "and 3"},
      {[&] { Fold::purged_forward(t, t, 0.25, 0, 1); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 0.25 "
       "and 0"},
      {[&] { Fold::purged_forward(t, backwards, 0.3, 3, 1); },
       "invalid parameter `purged folds`: row 4's label ends before its decision"},
      {[&] { Fold::purged_forward(t, late, 0.3, 3, 1); },
       "invalid parameter `purged folds`: no test start leaves 1 purged training rows and 3 test decision times"},
      // s0 = 9 qualifies but its tail holds one time.
      {[&] { Fold::purged_forward(t, t, 0.1, 3, 1); },
       "invalid parameter `purged folds`: 3 test blocks need 3 distinct decision times; the tail has 1"},
      // A block count that would wrap s + blocks: s0 is still tried, no later start is.
      {[&] { Fold::purged_forward(t, t, 0.3, huge, 1); },
       "invalid parameter `purged folds`: 18446744073709551615 test blocks need 18446744073709551615 distinct "
       "decision times; the tail has 3"},
      {[&] { Fold::purged_forward(t, t, 0.3, huge, 8); },
       "invalid parameter `purged folds`: no test start leaves 8 purged training rows and 18446744073709551615 "
       "test decision times"},
      {[&] { Fold::purged_forward(t, t, 0.3, 3, 0); }, "no error"},
      {[&] { Fold::purged_forward(times({0, 0, 0, 1}), times({0, 0, 0, 1}), 0.5, 1, 0); }, "no error"},
      {[&] { Fold::purged_forward(times({5, 5}), times({5, 5}), 0.5, 1, 0); },
       "invalid parameter `purged folds`: test block 0 leaves no training or test rows"},
  };
  // Each case must end with exactly the expected message, or "no error".
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.text);
}

TEST(Folds, TotalsBeyondMemoryFailBeforeAnyListIsWritten) {
  // 2^56 indices and about 2^79: neither fits in any address space.
  EXPECT_THROW(Fold::k_fold(std::uint64_t{1} << 28, std::uint64_t{1} << 28, 0), std::bad_alloc);
  EXPECT_THROW(Fold::k_fold(std::uint64_t{1} << 40, std::uint64_t{1} << 39, 0), std::bad_alloc);
  // The throw is std::bad_alloc, not a TervaneError, so error_of would let it escape; EXPECT_THROW
  // checks the type.
  EXPECT_THROW(Fold::forward_chaining(std::uint64_t{1} << 40, std::uint64_t{1} << 39, 0), std::bad_alloc);
}

}  // namespace
}  // namespace tervane::training::cv
