/*
 * Tests the ordered target-statistics encoder, which is set up by a builder from a prior, a prior
 * weight, a permutation count, a seed and a target kind. fit_transform, or fit_labels with a
 * separate label vector, replaces each listed categorical column's cells with running means of
 * earlier rows' labels over seeded row orders. It also returns a FittedTargetEncoder whose
 * per-category values, (label sum + weight * prior) / (count + weight), drive transform on new
 * data. The fitted encoder is also built through try_from and read and written as JSON, and every
 * refusal is checked in the order its checks run. Small hand-traced matrices pin exact values,
 * while a large random fixture shows that thread count changes nothing and seed or permutation
 * count change only the ordered cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/target_stats.h"
#include "data_testing.h"
#include "panic.h"
#include "pool_testing.h"
#include "rng.h"

namespace tervane::data {
namespace {

using ::tervane::testing::pool_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a dense labelled matrix from row-major cells: cells equal to missing become absent, types
// marks each column (1 categorical, 0 numeric, as the fixtures use it) and labels give one target
// per row.
DMatrix dense(std::vector<float> values, std::uint64_t rows, std::uint64_t cols,
              std::vector<std::uint8_t> types, std::vector<float> labels, float missing = kNaN) {
  return DMatrix::from_dense_with_missing(values, rows, cols, missing)
      .with_feature_types(types)
      .with_label_matrix(labels, 1);
}

// Builder fields in order are prior (nullopt takes the label mean, as WorkedExample shows), prior
// weight, permutation count, seed and target kind; build throws on an invalid combination.
OrderedTargetEncoder encoder(std::optional<double> prior, double weight = 1.0,
                             std::uint64_t permutations = 1, std::uint64_t seed = 0,
                             TargetKind target = TargetKind::Regression) {
  return OrderedTargetEncoderBuilder{prior, weight, permutations, seed, target}.build();
}

// Copies the cells of a dense matrix; std::get throws std::bad_variant_access if the storage is
// not dense.
std::vector<float> dense_cells(const DMatrix& m) {
  const auto values = std::get<DenseStorage>(m.storage()).values.span();
  return {values.begin(), values.end()};
}

// Compares bit patterns, so NaN cells in the same places match and -0.0 differs from 0.0, unlike
// float operator==.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The worked example: labels 1, 0, 1, 1 and categories 5, 5, 7, 5 in column 1 of three.
DMatrix example() {
  // Row-major 4 x 3: column 0 holds 0.5 to 3.5, column 2 is constant 9, and the default NaN marker
  // leaves every cell present.
  return dense({0.5f, 5, 9, 1.5f, 5, 9, 2.5f, 7, 9, 3.5f, 5, 9}, 4, 3, {0, 1, 0}, {1, 0, 1, 1});
}

// Category 5 has labels 1, 0, 1, so (2 + 1 * 0.5) / (3 + 1) = 0.625; category 7 has label 1, so (1
// + 0.5) / (1 + 1) = 0.75.
constexpr char kExampleJson[] =
    R"({"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[5,7],"values":[0.625,0.75]}]})";

// Each case sets prior, weight and permutation count. The paired cases fix the check order: a bad
// weight is reported even when the prior or the permutation count is also bad, and a bad prior
// before zero permutations. 1e39 lies beyond float range and is refused, while the float maximum
// of either sign builds and a weight of 1e-300 still counts as positive.
TEST(TargetStats, BuilderRefusesInOrder) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kMaxF32 = std::numeric_limits<float>::max();
  const struct {
    OrderedTargetEncoderBuilder builder;
    const char* text;  // "" when it builds
  } cases[] = {
      {{std::nullopt, 0.0, 0}, "invalid parameter `prior_weight`: must be > 0, got 0"},
      {{1e39, -1.0, 0}, "invalid parameter `prior_weight`: must be > 0, got -1"},
      {{std::nullopt, std::nan(""), 1}, "invalid parameter `prior_weight`: must be > 0, got NaN"},
      {{std::nullopt, kInf, 1}, "invalid parameter `prior_weight`: must be > 0, got inf"},
      {{1e39, 1.0, 0},
       "invalid parameter `prior`: must be finite and within the f32 range, got "
       "1000000000000000000000000000000000000000"},
      {{-kInf, 1.0, 1},
       "invalid parameter `prior`: must be finite and within the f32 range, got -inf"},
      {{std::nan(""), 1.0, 1},
       "invalid parameter `prior`: must be finite and within the f32 range, got NaN"},
      {{0.5, 1.0, 0}, "invalid parameter `permutations`: must be >= 1, got 0"},
      {{kMaxF32, 1e-300, 1}, ""},
      {{-kMaxF32, 1.0, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty text marks a builder that must build.
    if (*c.text == '\0') {
      EXPECT_NO_THROW(c.builder.build());
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, c.text, c.builder.build());
    }
  }
}

// The cases fix the order of checks: labels present, one label per row, binary labels 0 or 1
// (checked even with no columns listed), at least one column, then each listed column in turn. For
// one column, bounds come before repetition, so {9, 9} reports the bound; {1, 3, 0} stops at 3
// before numeric 0, {1, 1, 0} at the repeated 1, and {0, 7} at numeric 0 before 7.
TEST(TargetStats, FitRefusesInOrder) {
  const DMatrix m = example();  // column 1 categorical, 0 and 2 numeric
  const auto reg = encoder(0.5);
  const auto bin = encoder(0.5, 1.0, 1, 0, TargetKind::Binary);
  // Row 2's 0.5 is what a binary target refuses.
  const std::vector<float> half = {1, 0, 0.5f, 1};
  const DMatrix unlabelled = DMatrix::from_dense_vec({1, 2}, 2, 1).with_feature_types(
      std::vector<std::uint8_t>{1});
  const DMatrix two_targets = DMatrix::from_dense_vec({1, 2}, 2, 1).with_label_matrix(
      std::vector<float>{1, 2, 3, 4}, 2);
  using Cols = std::vector<std::uint64_t>;
  const struct {
    const char* name;
    std::function<void()> fit;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"no labels", [&] { reg.fit_transform(unlabelled, Cols{0}); }, ErrorKind::InvalidData,
       "invalid labels: ordered target statistics need labels"},
      {"several targets", [&] { reg.fit_transform(two_targets, Cols{0}); }, ErrorKind::InvalidData,
       "invalid labels: ordered target statistics need exactly one label per row; pass the "
       "per-row target separately"},
      {"binary label before columns", [&] { bin.fit_labels(m, Cols{}, half); },
       ErrorKind::InvalidData,
       "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"},
      {"no column", [&] { bin.fit_transform(m, Cols{}); }, ErrorKind::InvalidParameter,
       "invalid parameter `columns`: name at least one categorical column to encode"},
      {"out of bounds", [&] { reg.fit_transform(m, Cols{1, 3, 0}); },
       ErrorKind::FeatureIndexOutOfBounds,
       "feature index 3 out of bounds (num_features = 3)"},
      {"twice before numeric", [&] { reg.fit_transform(m, Cols{1, 1, 0}); },
       ErrorKind::InvalidParameter,
       "invalid parameter `columns`: column 1 is listed twice"},
      {"numeric", [&] { reg.fit_transform(m, Cols{0, 7}); }, ErrorKind::InvalidParameter,
       "invalid parameter `columns`: column 0 is not categorical; mark it with with_feature_types"},
      {"bounds before twice", [&] { reg.fit_transform(m, Cols{9, 9}); },
       ErrorKind::FeatureIndexOutOfBounds,
       "feature index 9 out of bounds (num_features = 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TERVANE_ERROR(c.kind, c.text, c.fit());
  }
  // -0.0 is a 0 label; Regression takes any finite label.
  EXPECT_NO_THROW(bin.fit_labels(m, Cols{1}, std::vector<float>{-0.0f, 1, 1, 0}));
  EXPECT_NO_THROW(reg.fit_labels(m, Cols{1}, std::vector<float>{-3, 1e30f, 0.5f, 2}));
}

// The example has 4 rows; a label vector of 3 or 5 entries is a broken invariant and throws Panic
// rather than a tervane error.
TEST(TargetStats, LabelCountOtherThanRowsIsABrokenInvariant) {
  const std::vector<std::uint64_t> cols = {1};
  EXPECT_THROW(encoder(0.5).fit_labels(example(), cols, std::vector<float>{1, 0, 1}), Panic);
  EXPECT_THROW(encoder(0.5).fit_labels(example(), cols, std::vector<float>{1, 0, 1, 1, 0}), Panic);
}

// Prior 0.5 and weight 1 on column 1; n_cols keeps the input width of 3 while columns lists only
// the encoded column.
TEST(TargetStats, WorkedExample) {
  const TargetStatsFit fit = encoder(0.5).fit_transform(example(), std::vector<std::uint64_t>{1});
  const FittedTargetEncoder& enc = fit.encoder;
  EXPECT_EQ(enc.n_cols(), 3u);
  EXPECT_EQ(enc.prior(), 0.5f);
  ASSERT_EQ(enc.columns().size(), 1u);
  // Categories are stored ascending beside their smoothed values, worked out at kExampleJson.
  EXPECT_EQ(enc.columns()[0], (ColumnEncoding{1, {5, 7}, {0.625f, 0.75f}}));
  EXPECT_EQ(enc.to_json(), kExampleJson);
  EXPECT_EQ(enc.encoding(1, 7), 0.75f);
  // A category unseen in fitting, 6 here, encodes to the prior.
  EXPECT_EQ(enc.encoding(1, 6), 0.5f);
  // Column 0 was not encoded, so encoding gives an empty result rather than the prior.
  EXPECT_FALSE(enc.encoding(0, 5));

  // Labels 0, 0, 1, 1 give the prior 0.5 when none is set.
  const DMatrix m = dense({3, 3, 4, 4}, 4, 1, {1}, {0, 0, 1, 1});
  // With no prior the label mean is used: (0 + 0 + 1 + 1) / 4 = 0.5.
  EXPECT_EQ(encoder(std::nullopt).fit_transform(m, std::vector<std::uint64_t>{0}).encoder.prior(), 0.5f);
}

// With one order, the rows of a category whose labels are all c receive
// (i * c + a * p) / (i + a) for i = 0 .. count - 1, whatever the order.
TEST(TargetStats, OneOrderGivesEachCategoryItsRunningMeans) {
  const double a = 2.5;
  // Runs once with prior 0.75 and once with none, where p becomes the label mean.
  for (const std::optional<double> prior : {std::optional<double>(0.75), std::optional<double>()}) {
    const std::map<float, float> label_of = {{3, 2.0f}, {8, -1.0f}, {11, 0.25f}};
    std::vector<float> cats;
    std::vector<float> labels;
    for (int i = 0; i < 40; ++i) {
      // Rows 0, 5, ..., 35 get category 11 (8 rows); other even rows get 3 and other odd rows 8
      // (16 each). Each category has one label, so the sum is 16 * 2 - 16 + 8 * 0.25 = 18 and the
      // unset prior is 18 / 40 = 0.45.
      const float cat = i % 5 == 0 ? 11.0f : (i % 2 == 0 ? 3.0f : 8.0f);
      cats.push_back(cat);
      labels.push_back(label_of.at(cat));
    }
    double sum = -0.0;
    for (float y : labels) sum += y;
    const double p = prior ? *prior : sum / 40.0;
    const DMatrix m = dense(cats, 40, 1, {1}, labels);
    // A seed changes the order but not which values a category receives, because all rows of a
    // category share one label.
    for (std::uint64_t seed : {0u, 1u, 77u}) {
      const TargetStatsFit fit = encoder(prior, a, 1, seed).fit_transform(m, std::vector<std::uint64_t>{0});
      const std::vector<float> out = dense_cells(fit.matrix);
      for (const auto& [cat, c] : label_of) {
        std::vector<float> got;
        for (std::size_t r = 0; r < cats.size(); ++r)
          if (cats[r] == cat) got.push_back(out[r]);
        // For the unset prior and category 3, i = 1 gives (2 + 2.5 * 0.45) / (1 + 2.5) = 3.125 /
        // 3.5, about 0.893.
        std::vector<float> want;
        for (std::size_t i = 0; i < got.size(); ++i)
          want.push_back(static_cast<float>((static_cast<double>(i) * c + a * p) /
                                            (static_cast<double>(i) + a)));
        // Sorting compares the two as multisets, since the seed decides which row of a category
        // gets which running mean.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        for (std::size_t i = 0; i < got.size(); ++i)
          EXPECT_FLOAT_EQ(got[i], want[i]) << cat << " " << i;
        // The first row of the category in the order receives exactly the prior.
        EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<float>(p)), 1) << cat;
      }
    }
  }
}

// Categories drawn with repeats, some cells missing, a few huge codes (searched, not tabled).
struct Fixture {
  // Row-major, NaN where a cell is missing; labels hold one value per row.
  std::vector<float> cells;
  std::vector<float> labels;
  std::uint64_t rows;
  std::uint64_t cols;
  // 1 for even columns, which are the categorical ones.
  std::vector<std::uint8_t> types;
};

// Deterministic per seed. Categorical column c draws codes with rng.below(3 << (2 * c)): 3, 48,
// 768 and 12288 for columns 0, 2, 4 and 6. Numeric cells are next_f64() * 10, labels next_f64() *
// 4 - 1, and about one cell in ten is then made missing.
Fixture random_fixture(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) {
  Rng rng(seed);
  Fixture f{{}, {}, rows, cols, std::vector<std::uint8_t>(cols, 0)};
  for (std::uint64_t c = 0; c < cols; c += 2) f.types[c] = 1;
  f.cells.resize(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      float v = static_cast<float>(rng.next_f64() * 10.0);
      if (f.types[c] != 0) {
        const std::uint64_t n_cats = std::uint64_t{3} << (2 * c);
        v = static_cast<float>(rng.below(n_cats));
        // Codes 0, 1 and 2 become 4294967040, 4294966784 and 4294966528, multiples of 256 that a
        // float of that size holds exactly, so the uint32 cast in the checks recovers them.
        if (c == 2 && v < 3) v = 4294967040.0f - v * 256.0f;  // the largest codes
      }
      // Drawn for every cell, missing or not, so the draws that follow do not shift.
      if (rng.below(10) == 0) v = kNaN;
      f.cells[r * cols + c] = v;
    }
    f.labels.push_back(static_cast<float>(rng.next_f64() * 4.0 - 1.0));
  }
  return f;
}

TEST(TargetStats, ResultsDoNotDependOnThreadsSeedOrPermutations) {
  // 2^22 cells: every row-chunked pass runs on the pool.
  const Fixture f = random_fixture(std::uint64_t{1} << 19, 8, 5);
  const DMatrix m = dense(f.cells, f.rows, f.cols, f.types, f.labels);
  // Listed out of ascending order; the encoder keeps listed order, so columns()[2] below is column
  // 2.
  const std::vector<std::uint64_t> cols = {4, 0, 2};
  // Each fit runs inside a pool of the given size, takes its prior from the label mean and uses
  // weight 1.5.
  const auto fit_on = [&](std::size_t threads, std::uint64_t permutations, std::uint64_t seed) {
    return pool_of(threads)->install(
        [&] { return encoder(std::nullopt, 1.5, permutations, seed).fit_transform(m, cols); });
  };
  const TargetStatsFit one = fit_on(1, 4, 9);
  const TargetStatsFit many = fit_on(8, 4, 9);
  // Same permutations and seed on 1 and 8 threads give identical cells and an identical encoder.
  EXPECT_TRUE(same_bits(dense_cells(one.matrix), dense_cells(many.matrix)));
  EXPECT_EQ(one.encoder, many.encoder);
  const TargetStatsFit other = fit_on(8, 2, 10);
  // Another seed and permutation count change the ordered cells but not the encoder, whose values
  // come from all rows' label sums.
  EXPECT_FALSE(same_bits(dense_cells(one.matrix), dense_cells(other.matrix)));
  EXPECT_EQ(one.encoder, other.encoder);
  // The largest code in column 2 sorts last.
  EXPECT_EQ(one.encoder.columns()[2].categories.back(), 4294967040u);

  // Transform is a per-cell map: the same bits on any pool.
  const DMatrix t1 = pool_of(1)->install([&] { return one.encoder.transform(m); });
  const DMatrix t8 = pool_of(8)->install([&] { return one.encoder.transform(m); });
  EXPECT_TRUE(same_bits(dense_cells(t1), dense_cells(t8)));
  // Spot-checks every 997th row: a present input cell maps to its category's fitted value and a
  // missing one stays missing.
  for (std::uint64_t r = 0; r < f.rows; r += 997) {
    for (std::uint64_t c : cols) {
      const auto in = m.get(r, c);
      const auto out = t8.get(r, c);
      ASSERT_EQ(in.has_value(), out.has_value());
      if (in) {
        // Every present cell was seen in fitting, so encoding has a value here.
        EXPECT_EQ(*out, *one.encoder.encoding(c, static_cast<std::uint32_t>(*in)));
      }
    }
  }
}

TEST(TargetStats, DenseOutputMarksMissingAndTypes) {
  // Marker -1; column 0 categorical with a missing cell, 1 numeric, 2 categorical and empty.
  const DMatrix m = dense({4, -1, -1, -1, 2.5f, -1, 4, 7, -1}, 3, 3, {1, 0, 1}, {1, 2, 3}, -1.0f)
                        .with_weights(std::vector<float>{1, 2, 3});
  // Cells by row are (4, -, -), (-, 2.5, -) and (4, 7, -). With prior 0 and weight 1, category 4
  // sees labels 1 and 3, so (1 + 3 + 0) / (2 + 1) = 4/3.
  const TargetStatsFit fit = encoder(0.0).fit_transform(m, std::vector<std::uint64_t>{0, 2});
  const DMatrix& out = fit.matrix;
  // Output uses NaN as its missing marker whatever the input's was, and every column becomes
  // numeric.
  EXPECT_TRUE(std::isnan(out.missing()));
  EXPECT_EQ(out.feature_types(), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(out.weights(), m.weights());
  EXPECT_EQ(out.labels(), m.labels());
  const std::vector<float> cells = dense_cells(out);
  // These positions held the marker -1: (0,1), (0,2), (1,0), (1,2) and (2,2).
  for (std::size_t i : {1u, 2u, 3u, 5u, 8u}) EXPECT_TRUE(std::isnan(cells[i])) << i;
  // Numeric column 1 passes through unchanged.
  EXPECT_EQ(cells[4], 2.5f);
  EXPECT_EQ(cells[7], 7.0f);
  // Category 4: rows 0 and 2 with labels 1 and 3; weights play no part.
  EXPECT_EQ(fit.encoder.columns()[0], (ColumnEncoding{0, {4}, {static_cast<float>(4.0 / 3.0)}}));
  EXPECT_EQ(fit.encoder.columns()[1], (ColumnEncoding{2, {}, {}}));
  // With one order, whichever of rows 0 and 2 comes first gets the prior 0 and the other gets its
  // partner's label over 2. Row 2 gets 1 / 2 = 0.5 when row 0 is first, and row 0 gets 3 / 2 = 1.5
  // otherwise.
  const bool first_drawn = cells[0] == 0.0f;
  EXPECT_EQ(cells[0], first_drawn ? 0.0f : 1.5f);
  EXPECT_EQ(cells[6], first_drawn ? 0.5f : 0.0f);
}

TEST(TargetStats, CsrOutputSharesIndexArrays) {
  // Rows: {0: 5, 2: 1.5}, {}, {0: 5, 1: 9, 2: 0.5}, {0: 6}; columns 0 and 1 categorical.
  const DMatrix m = DMatrix::from_csr({0, 2, 2, 5, 6}, {0, 2, 0, 1, 2, 0}, {5, 1.5f, 5, 9, 0.5f, 6}, 3)
                        .with_feature_types(std::vector<std::uint8_t>{1, 1, 0})
                        .with_label_matrix(std::vector<float>{2, 7, 4, 1}, 1);
  // Prior 1, weight 1, three permutations, seed 4, encoding column 1 before column 0.
  const TargetStatsFit fit = encoder(1.0, 1.0, 3, 4).fit_transform(m, std::vector<std::uint64_t>{1, 0});
  const auto& in = std::get<CsrStorage>(m.storage());
  const auto& out = std::get<CsrStorage>(fit.matrix.storage());
  // The output reuses the input's indptr and indices arrays; only values are rewritten.
  EXPECT_EQ(out.indptr.data(), in.indptr.data());
  EXPECT_EQ(out.indices.data(), in.indices.data());
  EXPECT_EQ(fit.matrix.feature_types(), (std::vector<std::uint8_t>{0, 0, 0}));
  // values[1] and values[4] are numeric column 2 and pass through.
  EXPECT_EQ(out.values[1], 1.5f);
  EXPECT_EQ(out.values[3], 1.0f);  // the only row of its category: always the prior
  EXPECT_EQ(out.values[4], 0.5f);
  EXPECT_EQ(out.values[5], 1.0f);
  // Category 5 (rows 0 and 2, labels 2 and 4): in each of the three orders one row receives
  // the prior 1 and the other (its partner's label + 1) / 2.
  bool some_split = false;
  // A row's output is its mean over the three orders. If row 0 comes first in `first` of them, it
  // gets 1 there and (4 + 1) / 2 = 2.5 otherwise, while row 2 gets (2 + 1) / 2 = 1.5 when second
  // and 1 when first. For first = 2, row 0 is (2 + 2.5) / 3 = 1.5 and row 2 is (3 + 1) / 3, about
  // 1.333.
  for (int first = 0; first <= 3; ++first) {
    const float row0 = static_cast<float>((first * 1.0 + (3 - first) * 2.5) / 3.0);
    const float row2 = static_cast<float>((first * 1.5 + (3 - first) * 1.0) / 3.0);
    some_split |= out.values[0] == row0 && out.values[2] == row2;
  }
  EXPECT_TRUE(some_split) << out.values[0] << " " << out.values[2];
  // Column 1 was listed first. Its category 9 has row 2's label 4, so (4 + 1) / (1 + 1) = 2.5.
  EXPECT_EQ(fit.encoder.columns()[0], (ColumnEncoding{1, {9}, {2.5f}}));
  ASSERT_EQ(fit.encoder.columns()[1].categories, (std::vector<std::uint32_t>{5, 6}));
  // Category 5 sums labels 2 + 4 = 6 over two rows: (6 + 1) / 3 = 7/3. Category 6 has label 1, so
  // (1 + 1) / 2 = 1. Row 1's label 7 feeds no category because that row has no entries.
  EXPECT_FLOAT_EQ(fit.encoder.columns()[1].values[0], 7.0f / 3.0f);
  EXPECT_EQ(fit.encoder.columns()[1].values[1], 1.0f);
  // transform also shares the index arrays and keeps absent entries absent.
  const DMatrix t = fit.encoder.transform(m);
  EXPECT_EQ(std::get<CsrStorage>(t.storage()).indices.data(), in.indices.data());
  EXPECT_EQ(t.get(2, 0), fit.encoder.columns()[1].values[0]);
  EXPECT_EQ(t.get(3, 0), 1.0f);
  EXPECT_EQ(t.get(2, 2), 0.5f);
  EXPECT_FALSE(t.get(1, 0));
}

TEST(TargetStats, TransformEncodesByCategory) {
  // Column 2 maps 1 to 10 and 4294967040 to 20. Column 0 is encoded with no categories, so each
  // present cell there gets the prior 0.25.
  const FittedTargetEncoder enc = FittedTargetEncoder::try_from(
      {3, 0.25f, {{2, {1, 4294967040u}, {10, 20}}, {0, {}, {}}}});
  // Marker 0: zeros are missing in every column.
  const DMatrix m = DMatrix::from_dense_with_missing(
                        std::vector<float>{3, 0, 1, 0, 5, 4294967040.0f, 9, 1, 2}, 3, 3, 0.0f)
                        .with_feature_types(std::vector<std::uint8_t>{1, 1, 1});
  const DMatrix t = enc.transform(m);
  const std::vector<float> cells = dense_cells(t);
  // Row 0 (3, 0, 1): prior, missing, 10. Row 1 (0, 5, 4294967040): missing, 5 kept, 20. Row 2 (9,
  // 1, 2): prior, 1 kept, and the unseen 2 gets the prior.
  const std::vector<float> want = {0.25f, kNaN, 10, kNaN, 5, 20, 0.25f, 1, 0.25f};
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(cells[i])) << i;
    } else {
      EXPECT_EQ(cells[i], want[i]) << i;
    }
  }
  // Column 1 was not encoded, so it keeps its categorical type.
  EXPECT_EQ(t.feature_types(), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_TRUE(std::isnan(t.missing()));

  // A wrong width is reported before the column-type check runs.
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: target encoder feature count (expected 3, got 4)",
                       enc.transform(DMatrix::from_dense_vec({1, 1, 1, 1}, 1, 4)));
  EXPECT_TERVANE_ERROR(
      ErrorKind::InvalidParameter,
      "invalid parameter `columns`: column 2 is not categorical; mark it with with_feature_types",
      enc.transform(DMatrix::from_dense_vec({1, 1, 1}, 1, 3)));
}

// Cases follow the validation order: finite prior, at least one column, columns distinct and below
// n_cols, matching lengths, strictly ascending categories, finite values. The {7, 7} case also
// holds a NaN value, so ordering is checked before finiteness.
TEST(TargetStats, TryFromRefusesInOrder) {
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    FittedRepr repr;
    const char* text;
  } cases[] = {
      {{3, kInf, {}}, "model format error: target encoder: prior must be finite"},
      {{3, 0.5f, {}}, "model format error: target encoder: no encoded columns"},
      {{3, 0.5f, {{1, {5}, {1}}, {3, {}, {}}}},
       "model format error: target encoder: encoded columns must be distinct and < n_cols"},
      {{3, 0.5f, {{1, {5}, {1}}, {1, {}, {}}}},
       "model format error: target encoder: encoded columns must be distinct and < n_cols"},
      {{3, 0.5f, {{1, {5, 7}, {1}}}},
       "model format error: target encoder: categories and values differ in length"},
      {{3, 0.5f, {{1, {7, 7}, {kNaN, 1}}}},
       "model format error: target encoder: categories must be strictly ascending"},
      {{3, 0.5f, {{1, {5, 7}, {1, -kInf}}}},
       "model format error: target encoder: encoded values must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, c.text, FittedTargetEncoder::try_from(c.repr));
  }
  // Column counts come from outside: nothing may be sized by them.
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // n_cols at the largest u64 is accepted, and column kMax - 1 still encodes category 1 as 2.
  const FittedTargetEncoder wide =
      FittedTargetEncoder::try_from({kMax, 0.5f, {{kMax - 1, {1}, {2}}, {0, {}, {}}}});
  EXPECT_EQ(wide.encoding(kMax - 1, 1), 2.0f);
}

TEST(TargetStats, JsonRoundTripsAndReadsAnyShape) {
  const FittedTargetEncoder enc = FittedTargetEncoder::try_from(
      {12, 0.1f, {{9, {0, 3, 4294967295u}, {-1.5e-7f, 3.4028235e38f, 1}}, {2, {}, {}}}});
  const std::string text = enc.to_json();
  // Values print in shortest round-trip form, with whole numbers such as 1 written as 1.0; an
  // empty column keeps its empty arrays.
  EXPECT_EQ(text,
            R"({"n_cols":12,"prior":0.1,"columns":[{"column":9,"categories":[0,3,4294967295],)"
            R"("values":[-1.5e-7,3.4028235e+38,1.0]},{"column":2,"categories":[],"values":[]}]})");
  EXPECT_EQ(FittedTargetEncoder::from_json(text), enc);

  const FittedTargetEncoder example =
      FittedTargetEncoder::try_from({3, 0.5f, {{1, {5, 7}, {0.625f, 0.75f}}}});
  // Accepted shapes: the writer's own text; whitespace, reordered and unknown fields and exponent
  // notation; the whole encoder as a positional array; and only the columns as positional arrays.
  for (const char* doc : {
           kExampleJson,
           " {\n \"columns\" : [ {\"values\":[6.25e-1, 0.75],\"extra\":{\"x\":[1,null]},"
           "\"categories\":[5,7],\"column\":1} ],\t\"prior\":5E-1, \"n_cols\":3, \"note\":\"s\"}\r\n",
           R"([3,0.5,[[1,[5,7],[0.625,0.75]]]])",
           R"({"n_cols":3,"prior":0.5,"columns":[[1,[5,7],[0.625,0.75]]]})",
       }) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(FittedTargetEncoder::from_json(doc), example);
  }
}

// Every failure, try_from's validation rules included, comes back as ErrorKind::Json, with the
// reader's position where it has one. Content that fails validation is refused for that before
// trailing text is looked at, while a valid document followed by " x" is refused for the trailing
// text. A prior of 1e39 fails the finiteness rule, not parsing.
TEST(TargetStats, JsonRefusals) {
  const struct {
    const char* doc;
    const char* text;
  } cases[] = {
      {R"({"n_cols":3,"prior":0.5,"columns":[]})",
       "model format error: target encoder: no encoded columns"},
      {R"({"n_cols":3,"prior":0.5,"columns":[{"column":3,"categories":[],"values":[]}]})",
       "model format error: target encoder: encoded columns must be distinct and < n_cols"},
      {R"({"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[7,5],"values":[1,2]}]})",
       "model format error: target encoder: categories must be strictly ascending"},
      {R"({"n_cols":3,"prior":1e39,"columns":[]})",
       "model format error: target encoder: prior must be finite"},
      {R"({"n_cols":3,"columns":[]})", "missing field `prior` at line 1 column 25"},
      {R"({"n_cols":3,"prior":0.5,"prior":0.5,"columns":[]})",
       "duplicate field `prior` at line 1 column 31"},
      {R"({"n_cols":-3,"prior":0.5,"columns":[]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 12"},
      {R"({"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[4294967296],"values":[1]}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {R"({"n_cols":3,"prior":"0.5","columns":[]})",
       "invalid type: string \"0.5\", expected f32 at line 1 column 25"},
      {R"({"n_cols":3,"prior":0.5,"columns":[[1,[5]]]})",
       "invalid length 2, expected struct ColumnEncoding with 3 elements at line 1 column 42"},
      {R"({"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[5],"values":[1]}]} x)",
       "trailing characters at line 1 column 81"},
      {R"({"n_cols":3,"prior":0.5,"columns":[]} x)",
       "model format error: target encoder: no encoded columns"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `n_cols` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_TERVANE_ERROR(ErrorKind::Json, c.text, FittedTargetEncoder::from_json(c.doc));
  }
}

}  // namespace
}  // namespace tervane::data
