/*
 * Checks the DMatrix metadata setters and the MetaInfo view built from them. Each with_ setter is
 * called on a moved or temporary matrix and returns it, so the tests chain calls on small 3 by 2
 * matrices. They then compare either the stored values or the exact error kind and message,
 * including which check fires first when several fail. Further tests cover categorical value
 * checks, the replacement rules between row and group weights, and setters whose input changes
 * under them. The rest cover copies that share cells, and MetaInfo's layout checks, cell weights,
 * row ranges and group offsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "data/meta_info.h"
#include "data_testing.h"
#include "panic.h"
#include "sanitizer_testing.h"

namespace tervane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Largest uint64, used to make group-size sums overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 3 rows x 2 columns.
DMatrix small() { return DMatrix::from_dense_vec({0, 1, 2, 3, 4, 5}, 3, 2); }

using Setter = std::function<DMatrix(DMatrix)>;

// One failing setter call: apply receives a fresh matrix, and kind and text are the expected error
// kind and full message.
struct SetterCase {
  const char* name;
  Setter apply;
  ErrorKind kind;
  const char* text;
};

TEST(MetaInfo, SetterErrorsInOrder) {
  using V = std::vector<float>;
  // Each helper captures its arguments by value and returns a Setter that calls one with_ method
  // on the moved matrix, so every case starts from its own small().
  auto weights = [](V w) { return [w](DMatrix m) { return std::move(m).with_weights(w); }; };
  auto margin = [](V b) { return [b](DMatrix m) { return std::move(m).with_base_margin(b); }; };
  auto sizes = [](std::vector<std::uint64_t> s) {
    return [s](DMatrix m) { return std::move(m).with_group_sizes(s); };
  };
  auto bounds = [](V lo, V hi) {
    return [lo, hi](DMatrix m) { return std::move(m).with_label_bounds(lo, hi); };
  };
  auto labels = [](V l, std::uint64_t t) {
    return [l, t](DMatrix m) { return std::move(m).with_label_matrix(l, t); };
  };
  auto types = [](std::vector<std::uint8_t> t) {
    return [t](DMatrix m) { return std::move(m).with_feature_types(t); };
  };
  auto group_weights = [](std::vector<std::uint64_t> s, V w) {
    // Group sizes are attached first, since group weights without them are a separate error case.
    return [s, w](DMatrix m) { return std::move(m).with_group_sizes(s).with_group_weights(w); };
  };
  auto feature_weights = [](V w) {
    return [w](DMatrix m) { return std::move(m).with_feature_weights(w); };
  };
  // Several cases hold a second flaw to show check order. Length comes before values, so weights
  // {1, NaN} report only the length, and NaN in both bounds reports the lower one. -0.0 is not a
  // positive weight, and 4 margins are not a multiple of 3 rows. Sizes {2, 0, 1} sum to 3 yet fail
  // on the empty group. 3 rows times 2^63 targets overflow 64 bits.
  const std::vector<SetterCase> cases = {
      {"weights length", weights({1, kNaN}), ErrorKind::DimensionMismatch,
       "dimension mismatch: weights (expected 3, got 2)"},
      {"weights negative", weights({1, -1, 1}), ErrorKind::InvalidData,
       "invalid weights: weights must be finite and non-negative"},
      {"weights NaN", weights({1, kNaN, 0}), ErrorKind::InvalidData,
       "invalid weights: weights must be finite and non-negative"},
      {"weights inf", weights({kInf, 0, 0}), ErrorKind::InvalidData,
       "invalid weights: weights must be finite and non-negative"},
      {"weights zero", weights({0, -0.0f, 0}), ErrorKind::InvalidData,
       "invalid weights: at least one weight must be positive"},
      {"margin empty", margin({}), ErrorKind::InvalidData,
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"margin n_rows + 1", margin({1, 2, 3, 4}), ErrorKind::InvalidData,
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"margin inf", margin({1, kInf, 3}), ErrorKind::InvalidData,
       "invalid base_margin: all margins must be finite"},
      {"no groups", sizes({}), ErrorKind::InvalidData,
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {"empty group with the right sum", sizes({2, 0, 1}), ErrorKind::InvalidData,
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {"group sum overflow", sizes({kMax, 2}), ErrorKind::InvalidData,
       "invalid group_sizes: group-size sum overflows usize"},
      {"group sum", sizes({1, 1}), ErrorKind::DimensionMismatch,
       "dimension mismatch: group sizes sum (expected 3, got 2)"},
      {"lower length", bounds({1, 2}, {1, 2}), ErrorKind::DimensionMismatch,
       "dimension mismatch: label_lower_bound (expected 3, got 2)"},
      {"upper length", bounds({1, 2, 3}, {1, 2}), ErrorKind::DimensionMismatch,
       "dimension mismatch: label_upper_bound (expected 3, got 2)"},
      {"lower NaN first", bounds({1, kNaN, 3}, {kNaN, 2, 3}), ErrorKind::InvalidData,
       "invalid label_lower_bound: label bounds must not be NaN"},
      {"upper NaN", bounds({1, 2, 3}, {1, kNaN, 3}), ErrorKind::InvalidData,
       "invalid label_upper_bound: label bounds must not be NaN"},
      {"zero targets", labels({1, 2, 3}, 0), ErrorKind::InvalidData,
       "invalid labels: n_targets must be at least 1"},
      {"targets overflow", labels({1, 2, 3}, std::uint64_t{1} << 63), ErrorKind::InvalidData,
       "invalid labels: n_rows * n_targets overflows usize"},
      {"labels length", labels({1, 2, 3, 4, 5}, 2), ErrorKind::DimensionMismatch,
       "dimension mismatch: labels (expected 6, got 5)"},
      {"labels NaN", labels({1, 2, kNaN}, 1), ErrorKind::InvalidData,
       "invalid labels: all labels must be finite"},
      {"types length", types({1}), ErrorKind::DimensionMismatch,
       "dimension mismatch: feature_types length (expected 2, got 1)"},
      {"type byte other than 0 and 1", types({0, 3}), ErrorKind::InvalidData,
       "invalid feature_types: feature 1 has type 3; types are 0 (numeric) or 1 (categorical)"},
      {"group weights without groups",
       [](DMatrix m) { return std::move(m).with_group_weights(std::vector<float>{1}); },
       ErrorKind::InvalidData, "invalid group_weights: attach group sizes first"},
      {"group weights length", group_weights({2, 1}, {1, 1, 1}), ErrorKind::DimensionMismatch,
       "dimension mismatch: group_weights length (expected 2, got 3)"},
      {"group weights negative", group_weights({2, 1}, {-1, 1}), ErrorKind::InvalidData,
       "invalid group_weights: weights must be finite and non-negative with at least one positive "
       "value"},
      {"group weights zero", group_weights({2, 1}, {0, 0}), ErrorKind::InvalidData,
       "invalid group_weights: weights must be finite and non-negative with at least one positive "
       "value"},
      {"feature weights length", feature_weights({1, 1, 1}), ErrorKind::DimensionMismatch,
       "dimension mismatch: feature_weights (expected 2, got 3)"},
      {"feature weights NaN", feature_weights({kNaN, 1}), ErrorKind::InvalidData,
       "invalid feature_weights: feature weights must be finite and non-negative"},
      {"feature weights zero", feature_weights({0, 0}), ErrorKind::InvalidData,
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_TERVANE_ERROR compares both the kind and the whole message.
    EXPECT_TERVANE_ERROR(c.kind, c.text, c.apply(small()));
  }
}

TEST(MetaInfo, CategoryValues) {
  // The float just below 2^32; float spacing there is 256, so this is 2^32 - 256, the largest
  // value tested as an accepted category.
  const float kLargestBelow2To32 = 4294967040.0f;
  const struct {
    const char* name;
    // Row-major, so elements 0, 2 and 4 form column 0.
    std::vector<float> values;  // 3 rows x 2 columns, both categorical
    const char* text;           // nullptr: accepted
  } cases[] = {
      {"whole numbers, -0, largest below 2^32 and absent cells",
       {0, 1, kLargestBelow2To32, kNaN, -0.0f, 7}, nullptr},
      {"fraction", {0, 1, 1.5f, 2, 3, 4}, "feature 0 contains invalid category value 1.5"},
      // 2^32 written as the shortest decimal that reads back as the same float32.
      {"2^32", {0, 4294967296.0f, 1, 2, 3, 4}, "feature 1 contains invalid category value 4294967300"},
      {"negative", {0, 1, 2, 3, -1, 4}, "feature 0 contains invalid category value -1"},
      // Lowest column first, then lowest row within it.
      {"lowest column wins", {0, 2.5f, 1, 0.25f, 0.5f, 3}, "feature 0 contains invalid category value 0.5"},
  };
  // In the last case column 0 holds 0, 1, 0.5 and column 1 holds 2.5, 0.25, 3. 2.5 comes first in
  // memory, yet the error names feature 0's 0.5, so the lowest bad column is reported ahead of
  // earlier cells in higher columns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apply = [&] {
      return DMatrix::from_dense_vec(std::vector<float>(c.values), 3, 2)
          .with_feature_types(std::vector<std::uint8_t>{1, 1});
    };
    // nullptr means the types must be stored exactly as given.
    if (c.text == nullptr) {
      EXPECT_EQ(apply().feature_types(), (std::vector<std::uint8_t>{1, 1}));
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                           std::string("invalid categorical feature: ") + c.text, apply());
    }
  }
  // Numeric columns are not checked; a matching marker makes a cell absent.
  EXPECT_NO_THROW(DMatrix::from_dense_vec({0.5f, 1}, 1, 2).with_feature_types(std::vector<std::uint8_t>{0, 1}));
  // -1 equals the missing marker, so that cell is absent and its value is not checked.
  EXPECT_NO_THROW(DMatrix::from_dense_with_missing(std::vector<float>{-1, 1}, 1, 2, -1.0f)
                      .with_feature_types(std::vector<std::uint8_t>{1, 1}));
  // CSR: only stored cells are checked; rows scanned in order.
  auto sparse = DMatrix::from_csr({0, 1, 3}, {1, 2, 0}, {2, 0.75f, 0.5f}, 3);
  // Row 0 stores 2 in column 1; row 1 stores 0.75 in column 2 and 0.5 in column 0. With all three
  // columns categorical both of the latter are invalid, and the error names feature 0.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid categorical feature: feature 0 contains invalid category value 0.5",
                       DMatrix(sparse).with_feature_types(std::vector<std::uint8_t>{1, 1, 1}));
  // Only column 1 is categorical, and its one stored value, 2, is a whole number.
  EXPECT_NO_THROW(DMatrix(sparse).with_feature_types(std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(MetaInfo, SettersStoreAndReplace) {
  // Accepted edge values: -0.0 among weights that include a positive one, six margins for two per
  // row, infinite bounds, lower 5 above upper 4, and a zero feature weight beside a positive one.
  DMatrix m = small()
                  .with_weights(std::vector<float>{-0.0f, 1, 0})
                  .with_base_margin(std::vector<float>{1, 2, 3, 4, 5, 6})
                  .with_label_bounds(std::vector<float>{-kInf, 5, 1}, std::vector<float>{kInf, 4, 2})
                  .with_label_matrix(std::vector<float>{1, 2, 3, 4, 5, 6}, 2)
                  .with_feature_weights(std::vector<float>{0, 2});
  EXPECT_EQ(*m.weights(), (std::vector<float>{-0.0f, 1, 0}));
  EXPECT_EQ(m.base_margin()->size(), 6u);
  EXPECT_EQ(m.label_bounds()->lower[0], -kInf);
  EXPECT_EQ(m.label_bounds()->upper[1], 4.0f);  // lower above upper is accepted
  EXPECT_EQ(m.n_targets(), 2u);
  EXPECT_EQ(*m.feature_weights(), (std::vector<float>{0, 2}));

  // Group weights spread over their rows and replace row weights, and the reverse.
  m = std::move(m).with_group_sizes(std::vector<std::uint64_t>{2, 1});
  // group_ptr holds the prefix sums of the sizes with a leading 0.
  EXPECT_EQ(m.groups()->group_ptr, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(*m.weights(), (std::vector<float>{-0.0f, 1, 0}));  // group sizes keep weights
  m = std::move(m).with_group_weights(std::vector<float>{0.5f, 2});
  // Each group's weight is copied to its rows: rows 0 and 1 get 0.5, and row 2 gets 2.
  EXPECT_EQ(*m.weights(), (std::vector<float>{0.5f, 0.5f, 2}));
  m = std::move(m).with_group_sizes(std::vector<std::uint64_t>{1, 1, 1});
  // New group sizes keep the spread row weights as they are.
  EXPECT_EQ(*m.weights(), (std::vector<float>{0.5f, 0.5f, 2}));
  // Row weights in turn replace the spread group weights.
  m = std::move(m).with_weights(std::vector<float>{3, 3, 3});
  EXPECT_EQ(*m.weights(), (std::vector<float>{3, 3, 3}));
  // A single label column.
  m = std::move(m).with_label_matrix(std::vector<float>{7, 8, 9}, 1);
  // Setting a single label column brings n_targets back to 1.
  EXPECT_EQ(m.n_targets(), 1u);
  EXPECT_EQ(*m.labels(), (std::vector<float>{7, 8, 9}));
}

TEST(MetaInfo, SettersStoreOnlyWhatTheyChecked) {
  // Skipped under ThreadSanitizer because the input is written while the setter reads it.
  TERVANE_SKIP_UNDER_TSAN("the input changes under the reader on purpose");
  // Each setter either refuses the input or stores values that pass its check, however the
  // input changes while it is read.
  constexpr std::uint64_t n = 1 << 16;
  // Sized so that every input has n entries: tall for per-row values, wide for one weight per
  // feature, grouped with n one-row groups for group weights.
  const DMatrix tall = DMatrix::from_dense_vec(std::vector<float>(n, 1.0f), n, 1);
  const DMatrix wide = DMatrix::from_dense_vec(std::vector<float>(n, 1.0f), 1, n);
  const DMatrix grouped = DMatrix(tall).with_group_sizes(std::vector<std::uint64_t>(n, 1));
  // Also requires finiteness, matching the weight checks' finite and non-negative rule.
  auto none_below_zero = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x) && x >= 0; });
  };
  auto all_finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  auto no_nan = [](const std::vector<float>& v) {
    return std::none_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
  };
  const struct {
    const char* name;
    float bad;
    std::function<bool(std::span<const float>)> set_and_check;
  } cases[] = {
      {"weights", -1.0f,
       [&](auto v) { return none_below_zero(*DMatrix(tall).with_weights(v).weights()); }},
      {"group weights", kNaN,
       [&](auto v) { return none_below_zero(*DMatrix(grouped).with_group_weights(v).weights()); }},
      {"labels", kNaN,
       [&](auto v) { return all_finite(*DMatrix(tall).with_label_matrix(v, 1).labels()); }},
      {"base margin", kInf,
       [&](auto v) { return all_finite(*DMatrix(tall).with_base_margin(v).base_margin()); }},
      {"label bounds", kNaN,
       [&](auto v) {
         const auto bounds = *DMatrix(tall).with_label_bounds(v, v).label_bounds();
         return no_nan(bounds.lower) && no_nan(bounds.upper);
       }},
      {"feature weights", -1.0f,
       [&](auto v) { return none_below_zero(*DMatrix(wide).with_feature_weights(v).feature_weights()); }},
  };
  // values is changed between 1.0 and c.bad by while_flipping while the callback runs the setter.
  for (const auto& c : cases) {
    std::vector<float> values(n, 1.0f);
    bool stored_bad = false;
    testing::while_flipping(values, 1.0f, c.bad, [&] {
      try {
        // A thrown TervaneError is a refusal and counts as correct; only a stored vector that
        // fails the check marks the case.
        stored_bad |= !c.set_and_check(values);
      } catch (const TervaneError&) {
      }
    });
    EXPECT_FALSE(stored_bad) << c.name;
  }
}

// A copy gets its own metadata, so setting b's weights leaves a's unchanged, while the dense cell
// buffer is shared, as the equal data pointers show.
TEST(MetaInfo, CopiesCopyMetaAndShareCells) {
  const DMatrix a = small().with_weights(std::vector<float>{1, 1, 1});
  const DMatrix b = DMatrix(a).with_weights(std::vector<float>{2, 2, 2});
  EXPECT_EQ(*a.weights(), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(*b.weights(), (std::vector<float>{2, 2, 2}));
  EXPECT_EQ(std::get<DenseStorage>(a.storage()).values.data(),
            std::get<DenseStorage>(b.storage()).values.data());
}

TEST(MetaInfo, ViewOfAMatrix) {
  const DMatrix m = small()
                        .with_label_matrix(std::vector<float>{1, 2, 3, 4, 5, 6}, 2)
                        .with_weights(std::vector<float>{1, 2, 3})
                        .with_group_sizes(std::vector<std::uint64_t>{3})
                        .with_base_margin(std::vector<float>{0, 0, 0});
  // info() returns views: labels and weights point at the matrix's own buffers, and groups at its
  // GroupInfo.
  const MetaInfo info = m.info();
  EXPECT_EQ(info.n_rows, 3u);
  EXPECT_EQ(info.n_targets, 2u);
  EXPECT_EQ(info.labels->data(), m.labels()->data());
  EXPECT_EQ(info.weights->data(), m.weights()->data());
  EXPECT_EQ(info.groups, &*m.groups());
  // No bounds were set, so the view has none.
  EXPECT_FALSE(info.label_bounds);
  EXPECT_NO_THROW(info.check_layout());

  const MetaInfo bare = small().info();
  // A bare matrix has no optional metadata and reports one target.
  EXPECT_FALSE(bare.labels || bare.weights || bare.label_bounds || bare.groups);
  EXPECT_EQ(bare.n_targets, 1u);
}

TEST(MetaInfo, CheckLayout) {
  const std::vector<float> seven(7, 1.0f), three(3, 1.0f), five(5, 1.0f), four(4, 1.0f);
  // Builds a MetaInfo with only n_rows set, leaving every optional field empty.
  auto info = [](std::uint64_t n_rows) {
    MetaInfo i;
    i.n_rows = n_rows;
    return i;
  };
  struct Case {
    const char* name;
    MetaInfo info;
    const char* text;
  };
  std::vector<Case> cases;
  {
    // 2^63 rows times 2 targets overflow 64 bits; the product is checked even though the labels
    // span is empty.
    MetaInfo i = info(std::uint64_t{1} << 63);
    i.labels = std::span<const float>();
    i.n_targets = 2;
    cases.push_back({"overflow", i, "invalid labels: 2 targets for 9223372036854775808 rows overflow usize"});
  }
  {
    MetaInfo i = info(4);
    i.labels = std::span<const float>(seven);
    i.n_targets = 2;
    i.weights = std::span<const float>(three);
    // Both labels (7 against an expected 8) and weights (3 against 4) are wrong; the labels error
    // is reported first.
    cases.push_back({"labels first", i, "invalid labels: 7 labels for 4 rows of 2 targets"});
  }
  {
    MetaInfo i = info(4);
    i.weights = std::span<const float>(three);
    cases.push_back({"weights", i, "invalid weights: 3 weights for 4 rows"});
  }
  {
    MetaInfo i = info(4);
    i.label_bounds = LabelBoundsView{three, five};
    cases.push_back({"lower", i, "invalid label_lower_bound: 3 label_lower_bound for 4 rows"});
  }
  {
    MetaInfo i = info(4);
    // Lower has the right length here, so only the upper bound's 5 is reported.
    i.label_bounds = LabelBoundsView{four, five};
    cases.push_back({"upper", i, "invalid label_upper_bound: 5 label_upper_bound for 4 rows"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, c.text, c.info.check_layout());
    // cell_weights reports the same layout errors as check_layout.
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, c.text, c.info.cell_weights());
  }
  // Without labels the target count does not enter the product.
  MetaInfo no_labels = info(std::uint64_t{1} << 63);
  // With no labels the product 2^63 times 4 is never formed, so check_layout passes.
  no_labels.n_targets = 4;
  EXPECT_NO_THROW(no_labels.check_layout());
}

TEST(MetaInfo, CellWeights) {
  const std::vector<float> labels = {1, 2, 3, 4};
  const std::vector<float> weights = {1, 3};
  MetaInfo info;
  info.n_rows = 2;
  info.n_targets = 2;
  info.labels = std::span<const float>(labels);
  // With no weights the result is empty, meaning every cell weighs 1.
  EXPECT_FALSE(info.cell_weights());  // no weights: every cell weighs 1
  info.weights = std::span<const float>(weights);
  // Each row weight is repeated once per target: row 0 gives 1, 1 and row 1 gives 3, 3.
  EXPECT_EQ(*info.cell_weights(), (std::vector<float>{1, 1, 3, 3}));

  // With weights but no labels, cell_weights fails with a labels layout error.
  info.labels.reset();
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid labels: 0 labels for 2 rows of 1 targets",
                       info.cell_weights());
}

TEST(MetaInfo, RowRangeView) {
  const std::vector<float> labels = {1, 2, 3, 4, 5, 6};
  const std::vector<float> weights = {7, 8, 9};
  const GroupInfo groups = GroupInfo::from_sizes(std::vector<std::uint64_t>{3});
  MetaInfo info;
  info.n_rows = 3;
  info.n_targets = 2;
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  info.label_bounds = LabelBoundsView{weights, weights};
  info.groups = &groups;
  // rows(1, 3) is half-open and covers rows 1 and 2.
  const MetaInfo part = info.rows(1, 3);
  EXPECT_EQ(part.n_rows, 2u);
  EXPECT_EQ(part.n_targets, 2u);
  // Labels start 1 * n_targets = 2 elements in and hold 2 rows of 2 targets.
  EXPECT_EQ(part.labels->data(), labels.data() + 2);
  EXPECT_EQ(part.labels->size(), 4u);
  EXPECT_EQ(part.weights->data(), weights.data() + 1);
  EXPECT_EQ(part.label_bounds->upper.size(), 2u);
  // Group info is dropped for the sub-range.
  EXPECT_EQ(part.groups, nullptr);
  // An end past n_rows 3 panics rather than returning an error.
  EXPECT_THROW(info.rows(2, 4), Panic);
}

TEST(MetaInfo, GroupInfo) {
  const GroupInfo g = GroupInfo::from_sizes(std::vector<std::uint64_t>{2, 1, 3});
  // Prefix sums of 2, 1, 3 with a leading 0.
  EXPECT_EQ(g.group_ptr, (std::vector<std::uint64_t>{0, 2, 3, 6}));
  EXPECT_EQ(g.n_groups(), 3u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // iter_ranges yields half-open [first, end) row ranges, one per group.
  for (auto [first, end] : g.iter_ranges()) ranges.emplace_back(first, end);
  EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {2, 3}, {3, 6}}));

  // The running sum stops at kMax instead of wrapping: kMax + 5 stays kMax.
  EXPECT_EQ(GroupInfo::from_sizes(std::vector<std::uint64_t>{kMax, 5}).group_ptr,
            (std::vector<std::uint64_t>{0, kMax, kMax}));
  const GroupInfo none;
  EXPECT_EQ(none.n_groups(), 0u);
  // A default GroupInfo has no groups and an empty range.
  EXPECT_EQ(none.iter_ranges().begin(), none.iter_ranges().end());
}

}  // namespace
}  // namespace tervane::data
