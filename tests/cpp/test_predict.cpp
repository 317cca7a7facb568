// Batch prediction: margins through the compact forest against a node-by-node walk of the
// trees, for every block form, walk kind, path and thread count; the margin engine's
// variants; the checked entry points; and wide CSR rows against the same cells given densely.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/compact/decode.h"
#include "model/model.h"
#include "model/predict.h"
#include "model/row_block.h"
#include "objective/loss.h"
#include "pool_testing.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using data::DMatrix;
using data::Rows;
using testing::pool_of;
using tree::RegTree;
using tree::TreeSplit;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Margins by walking each RegTree node by node, in tree order.
std::vector<float> reference(const BoostedModel& m, const DMatrix& d, std::uint64_t n_trees) {
  // Starts from initial_margins, which are the base score or the matrix's base margin, then adds
  // each tree's weighted leaf one float addition at a time, in tree order. The engine's results
  // are compared to this bit for bit, so the order of additions matters.
  const std::uint64_t k = m.n_outputs;
  std::vector<float> out = initial_margins(m.base_score, Rows::matrix(d));
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    // The walk reads cells through the matrix's own get, so missing cells and marker handling
    // follow the DMatrix, not a dense copy.
    const auto get = [&](std::uint32_t f) { return d.get(r, f); };
    for (std::uint64_t t = 0; t < n_trees; ++t) {
      const RegTree& tree = m.trees()[t];
      // When no weights are materialized, every tree counts with weight 1.
      const float w = m.tree_weights.weights ? (*m.tree_weights.weights)[t] : 1.0f;
      const std::uint64_t leaf = tree.find_leaf(get);
      // A tree with a leaf vector of two or more entries adds to every output, reading
      // leaf_vectors at leaf * k + o, so its row of entries is taken to be k long.
      if (tree.size_leaf_vector >= 2) {
        for (std::uint64_t o = 0; o < k; ++o) {
          const float p = w * tree.leaf_vectors[leaf * k + o];
          out[r * k + o] = out[r * k + o] + p;
        }
      } else {
        // A scalar tree goes to one output, chosen by its group of parallel trees. For example,
        // with num_parallel_tree 2 and k 3, trees 0 and 1 go to slot 0, trees 2 and 3 to slot 1,
        // trees 4 and 5 to slot 2, and tree 6 wraps back to slot 0.
        const std::uint64_t slot = (t / m.num_parallel_tree) % k;
        // leaf_output receives the row accessor, so linear leaves can add terms read from the
        // row's features.
        const float p = w * tree.leaf_output(leaf, get);
        out[r * k + slot] = out[r * k + slot] + p;
      }
    }
  }
  return out;
}

enum class Form { Dense, DenseMarker, Csr, CsrWide };

// The same random values as each matrix form; in the marker form -999 stands for NaN.
DMatrix matrix_of(Form form, const std::vector<float>& values, std::uint64_t rows, std::uint64_t cols) {
  // Each form carries the same cells, so any difference in margins comes from how the form is
  // read.
  switch (form) {
    case Form::Dense:
      return DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
    case Form::DenseMarker: {
      std::vector<float> v = values;
      // NaN cells become -999 and the matrix is told -999 is missing, so these cells should
      // predict as the NaNs of the dense form.
      for (float& x : v) x = std::isnan(x) ? -999.0f : x;
      return DMatrix::from_dense_with_missing(v, rows, cols, -999.0f);
    }
    case Form::Csr:
    case Form::CsrWide: {
      // The wide form declares 4097 columns while only the first cols hold entries. The main test
      // passes d.n_cols() to model_of, so that model then declares 4097 features.
      const std::uint64_t width = form == Form::CsrWide ? 4097 : cols;
      std::vector<std::uint64_t> indptr{0};
      std::vector<std::uint32_t> indices;
      std::vector<float> stored;
      for (std::uint64_t r = 0; r < rows; ++r) {
        // `c-- > 0` tests before it decrements, so c runs from cols-1 down to 0 without wrapping
        // the unsigned counter; each row's indices come out in descending order.
        for (std::uint64_t c = cols; c-- > 0;) {  // unsorted rows
          // NaN cells are left out of the CSR, so an absent entry is what stands for missing here.
          if (std::isnan(values[r * cols + c])) continue;
          indices.push_back(static_cast<std::uint32_t>(c));
          stored.push_back(values[r * cols + c]);
        }
        // indptr holds the running entry count, so a row whose cells are all NaN gives two equal
        // offsets in a row.
        indptr.push_back(indices.size());
      }
      return DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), width);
    }
  }
  // Reached only if form holds a value outside the enum; it returns an empty 0 x 0 matrix.
  return DMatrix::from_dense_vec({}, 0, 0);
}

enum class Shape { Full, Uneven, Symmetric, Categorical, Deep };

// Builds n_trees random trees with the options that belong to the shape. Every tree draws from the
// same rng, so each successive tree differs and the forest is fixed by the seed.
std::vector<RegTree> forest_of(Shape shape, Rng& rng, const std::vector<float>& data, std::uint64_t cols,
                               std::uint64_t n_trees, std::uint64_t size_leaf_vector = 0) {
  testing::RandomTreeOptions o;
  o.size_leaf_vector = size_leaf_vector;
  switch (shape) {
    case Shape::Full: o.depth = 5; break;
    case Shape::Uneven: o.depth = 7; o.full = false; break;
    case Shape::Symmetric: o.depth = 6; o.symmetric = true; break;
    // Features 0 and 2 are categorical, matching the flags the tests pass to random_data for this
    // shape.
    case Shape::Categorical: o.depth = 4; o.categorical = {true, false, true}; break;
    case Shape::Deep: o.depth = 17; o.full = false; break;
  }
  std::vector<RegTree> trees;
  for (std::uint64_t t = 0; t < n_trees; ++t) trees.push_back(testing::random_tree(rng, data, cols, o));
  return trees;
}

// Covers each matrix form against the node-by-node reference, with multi-output, parallel-tree and
// weighted cases. Each forest has 20 * outputs * parallel_trees trees; for example, 3 outputs with
// 2 parallel trees gives 120 trees.
TEST(Predict, CompactMarginsMatchTheTreeWalk) {
  struct Case {
    Form form;
    Shape shape;
    std::uint64_t rows;
    std::uint64_t outputs;
    std::uint64_t parallel_trees;
    bool weights;
  };
  const Case cases[] = {
      {Form::Dense, Shape::Full, 600, 1, 1, false},    {Form::Dense, Shape::Symmetric, 300, 1, 1, true},
      {Form::Dense, Shape::Uneven, 37, 3, 2, false},   {Form::Dense, Shape::Deep, 40, 1, 1, false},
      {Form::DenseMarker, Shape::Full, 300, 2, 1, true}, {Form::DenseMarker, Shape::Categorical, 41, 1, 1, false},
      {Form::Csr, Shape::Full, 300, 1, 2, false},      {Form::Csr, Shape::Categorical, 300, 1, 1, true},
      {Form::CsrWide, Shape::Uneven, 50, 1, 1, false}, {Form::Dense, Shape::Categorical, 15, 1, 1, false},
      {Form::Csr, Shape::Symmetric, 12, 2, 1, false},  {Form::CsrWide, Shape::Full, 5, 1, 1, true},
  };
  const std::uint64_t cols = 5;
  for (const Case& c : cases) {
    // The seed depends only on rows and shape, so each case can be reproduced exactly.
    Rng rng(c.rows * 31 + static_cast<std::uint64_t>(c.shape));
    const bool categorical = c.shape == Shape::Categorical;
    const std::vector<float> values =
        testing::random_data(rng, c.rows, cols, 0.15, categorical ? std::vector<bool>{true, false, true} : std::vector<bool>{});
    const DMatrix d = matrix_of(c.form, values, c.rows, cols);
    // The feature count comes from d.n_cols(), so the CsrWide cases build a model declaring 4097
    // features over data with only 5 populated columns.
    BoostedModel m = testing::model_of(
        forest_of(c.shape, rng, values, cols, 20 * c.outputs * c.parallel_trees), d.n_cols(), c.outputs,
        c.parallel_trees);
    if (c.weights) {
      // Weights are materialized to one per tree and then overwritten with random floats, so
      // weighting is exercised with values other than 1.
      m.tree_weights.materialize(m.trees().size());
      for (float& w : *m.tree_weights.weights) w = rng.next_f32();
    }
    ASSERT_NO_THROW(m.validate_structure());
    // The expected margins are computed once and compared for each thread count, so results must
    // not depend on how rows are split across threads.
    const std::vector<float> expected = reference(m, d, m.trees().size());
    for (const std::size_t threads : {1, 3, 8}) {
      const Predictions<float> got =
          pool_of(threads)->install([&] { return m.margins_of(Rows::matrix(d), Iterations::all()); });
      EXPECT_EQ(got.rows, c.rows);
      EXPECT_EQ(got.width, c.outputs);
      EXPECT_TRUE(same_bits(got.values, expected))
          << "form " << int(c.form) << " shape " << int(c.shape) << " rows " << c.rows << " threads " << threads;
    }
  }
}

TEST(Predict, ThresholdEdgesAgreeOnEveryWalk) {
  // Stumps on feature 0: thresholds 0 (both missing directions), +inf (missing left) and
  // -inf (missing right); the left leaf is 1, the right leaf 2.
  const auto stump = [](float threshold, bool default_left) {
    RegTree t = RegTree::with_root(1.0f);
    t.expand(0, TreeSplit{0, default_left, threshold, std::nullopt}, 1.0f, 1, 2.0f, 1);
    return t;
  };
  struct Case {
    float threshold;
    bool default_left;
    float value;
    float leaf;
  };
  // Traced through the cases: -0.0 against threshold 0 goes right to leaf 2, as -0 < 0 is false,
  // while the denormal -1e-45 goes left. NaN follows default_left. inf against +inf goes right and
  // 3e38 goes left. -inf against -inf goes right even when default_left is true, so an infinity is
  // read as a value, not as missing.
  const Case cases[] = {
      {0.0f, true, -0.0f, 2.0f},  {0.0f, false, -0.0f, 2.0f}, {0.0f, true, -1e-45f, 1.0f},
      {0.0f, false, kNaN, 2.0f},  {0.0f, true, kNaN, 1.0f},   {kInf, true, kInf, 2.0f},
      {kInf, true, 3e38f, 1.0f},  {-kInf, false, -kInf, 2.0f}, {-kInf, false, kNaN, 2.0f},
      {-kInf, true, -kInf, 2.0f},
  };
  for (const Case& c : cases) {
    // Base score 0 makes each margin equal the leaf value itself.
    BoostedModel m = testing::model_of({stump(c.threshold, c.default_left)}, 1);
    m.base_score = {0.0f};
    for (const std::uint64_t rows : {1, 40}) {  // row-major walk, then lock-step groups and tail
      const std::vector<float> values(rows, c.value);
      const Predictions<float> p = m.margins_of(Rows::dense(values, 1), Iterations::all());
      for (const float v : p.values) EXPECT_EQ(v, c.leaf) << c.threshold << " " << c.value << " rows " << rows;
    }
  }
}

TEST(Predict, CategoricalCodesSaturate) {
  RegTree t = RegTree::with_root(1.0f);
  // The category set holds both 0 and the largest uint32, so codes that saturate at either end
  // land in the set.
  const std::vector<std::uint32_t> set = {0, 4294967295u};
  t.expand(0, TreeSplit{0, false, 0.0f, std::span<const std::uint32_t>(set)}, 1.0f, 1, 2.0f, 1);
  BoostedModel m = testing::model_of({t}, 1);
  m.base_score = {0.0f};
  const std::vector<float> values = {-0.5f, 0.7f, 4294967296.0f, kInf, 1.0f, kNaN};
  // Traced: -0.5 and 0.7 become code 0, and 4294967296 and inf saturate to 4294967295; all four
  // are in the set and go left to leaf 1. The value 1.0 is not in the set and goes right to leaf
  // 2, and NaN takes the right default because default_left is false.
  const std::vector<float> expected = {1, 1, 1, 1, 2, 2};
  for (const std::uint64_t copies : {1, 8}) {  // 6 rows (serial) and 48 rows (keyed lanes)
    std::vector<float> rows;
    for (std::uint64_t i = 0; i < copies; ++i) rows.insert(rows.end(), values.begin(), values.end());
    const Predictions<float> p = m.margins_of(Rows::dense(rows, 1), Iterations::all());
    // i % 6 picks the expected leaf for the row's place within each copy of the six values.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(p.values[i], expected[i % 6]) << i;
  }
}

TEST(Predict, VectorLeaves) {
  Rng rng(3);
  const std::uint64_t rows = 70, cols = 4;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.1);
  const DMatrix d = matrix_of(Form::Dense, values, rows, cols);
  // Six trees with three-entry leaf vectors over 3 outputs and 2 parallel trees, so two trees per
  // round and three rounds in all.
  BoostedModel m = testing::model_of(forest_of(Shape::Full, rng, values, cols, 6, 3), cols, 3, 2);
  m.tree_weights.materialize(6);
  (*m.tree_weights.weights)[1] = 0.25f;
  ASSERT_NO_THROW(m.validate_structure());
  EXPECT_EQ(m.trees_per_round(), 2u);
  const std::vector<float> expected = reference(m, d, 6);
  for (const std::uint64_t n : {rows, std::uint64_t{9}}) {
    // select_rows with n zeros gives n copies of row 0. When n equals rows, the full matrix d is
    // used instead; the nine-row case is compared with its own reference.
    const DMatrix part = d.select_rows(std::vector<std::uint64_t>(n, 0));
    const std::vector<float> want = n == rows ? expected : reference(m, part, 6);
    EXPECT_TRUE(same_bits(pool_of(4)->install([&] { return m.margin_from_trees(Rows::matrix(n == rows ? d : part), 0, 6); }), want));
  }
}

TEST(Predict, SerialAndParallelPathsAgreeOnSharedRows) {
  Rng rng(11);
  const std::uint64_t cols = 6;
  const std::vector<float> values = testing::random_data(rng, 1024, cols, 0.2);
  for (const Shape shape : {Shape::Full, Shape::Deep, Shape::Symmetric}) {
    const BoostedModel m = testing::model_of(forest_of(shape, rng, values, cols, 35), cols);
    // The full 1024 rows on eight threads serve as the baseline for the smaller prefixes.
    const std::vector<float> all = pool_of(8)->install([&] { return m.margin_from_trees(Rows::dense(values, cols), 0, 35); });
    // Prefix lengths straddle 16 and 256 rows, so rows must predict the same whichever path their
    // count selects.
    for (const std::uint64_t n : {15, 16, 17, 255, 256, 257}) {
      const std::vector<float> part = m.margin_from_trees(Rows::dense(std::span(values).first(n * cols), cols), 0, 35);
      EXPECT_TRUE(same_bits(part, std::vector<float>(all.begin(), all.begin() + n))) << n;
    }
  }
}

TEST(Predict, ZeroTreesAndZeroRows) {
  // A forest with no trees, 3 features and 2 outputs: margins must be exactly the base scores.
  BoostedModel m = testing::model_of({}, 3, 2);
  m.base_score = {1.0f, -1.0f};
  for (const std::uint64_t rows : {0, 3, 40}) {
    const std::vector<float> values(rows * 3, 0.5f);
    const std::vector<float> margins = m.margin_from_trees(Rows::dense(values, 3), 0, 0);
    ASSERT_EQ(margins.size(), rows * 2);
    // Even positions are output 0 and odd positions output 1, so each row reads {1, -1}.
    for (std::size_t i = 0; i < margins.size(); ++i) EXPECT_EQ(margins[i], i % 2 == 0 ? 1.0f : -1.0f);
  }
  // With zero rows, the width still reports the 2 outputs, and values are empty.
  const Predictions<float> none = m.margins_of(Rows::dense({}, 3), Iterations::all());
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.width, 2u);
  EXPECT_TRUE(none.values.empty());
}

// The output width comes from the base score's length, here 3. A base margin of one value per row
// is spread over all outputs, as in {5,6} giving {5,5,5,6,6,6}; a base margin of one value per
// cell is used as given.
TEST(Predict, InitialMarginsFromBaseMargins) {
  const std::vector<float> base = {0.1f, 0.2f, 0.3f};
  const std::vector<float> values(4, 0.0f);
  const DMatrix per_row = DMatrix::from_dense_vec(std::vector<float>(values), 2, 2).with_base_margin(std::vector<float>{5, 6});
  EXPECT_EQ(initial_margins(base, Rows::matrix(per_row)), (std::vector<float>{5, 5, 5, 6, 6, 6}));
  const std::vector<float> full = {1, 2, 3, 4, 5, 6};
  const DMatrix per_cell = DMatrix::from_dense_vec(std::vector<float>(values), 2, 2).with_base_margin(full);
  EXPECT_EQ(initial_margins(base, Rows::matrix(per_cell)), full);
  const std::vector<float> one = {7.0f};
  // With a single base score the width is 1, so the per-row base margin {5,6} is used as is.
  EXPECT_EQ(initial_margins(one, Rows::matrix(per_row)), (std::vector<float>{5, 6}));
  EXPECT_EQ(initial_margins(base, Rows::dense(values, 2)), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f}));
  // Four values match neither 2 rows nor 2 x 3 cells, so the error reports the expected per-cell
  // length of 6.
  const DMatrix odd = DMatrix::from_dense_vec(std::vector<float>(values), 2, 2).with_base_margin(std::vector<float>{1, 2, 3, 4});
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: prediction base_margin length (expected 6, got 4)",
                       initial_margins(base, Rows::matrix(odd)));
}

TEST(Predict, DropoutAndPrefixes) {
  Rng rng(5);
  const std::uint64_t cols = 3;
  const std::vector<float> values = testing::random_data(rng, 50, cols, 0.1);
  // Eight trees over 2 outputs, so two trees per round and four rounds.
  BoostedModel m = testing::model_of(forest_of(Shape::Full, rng, values, cols, 8), cols, 2);
  m.tree_weights.materialize(8);
  (*m.tree_weights.weights)[0] = 0.5f;
  const Rows rows = Rows::dense(values, cols);
  const std::vector<float> start = initial_margins(m.base_score, rows);
  const std::vector<std::uint8_t> all(8, 1);
  // Flag 1 drops a tree: with every tree dropped, only the starting margins remain.
  const std::vector<float> dropped = m.predict_margin_dropout(rows, all);
  for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(dropped[i], start[i]);
  // Flags shorter than the trees: the rest are added as usual; tree 3 dropped.
  const std::vector<std::uint8_t> some = {0, 0, 0, 1};
  // The equivalent model keeps every tree but gives tree 3 weight 0, while tree 0 keeps its 0.5
  // weight; its margins must match the dropout result bit for bit.
  BoostedModel without = m.with_trees({});
  without.tree_weights = m.tree_weights;
  (*without.tree_weights.weights)[3] = 0.0f;
  for (const RegTree& t : m.trees()) without.trees_mut().push_back(t);
  EXPECT_TRUE(same_bits(m.predict_margin_dropout(rows, some), without.margin_from_trees(rows, 0, 8)));
  const std::vector<std::uint64_t> counts = {1, 2, 4};
  // prefix_margins stacks one full margin block per count, in the order of counts.
  const std::vector<float> stacked = pool_of(4)->install([&] { return m.prefix_margins(rows, counts); });
  ASSERT_EQ(stacked.size(), 3 * start.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Each count is in rounds, and a round here is 2 trees, so counts {1,2,4} compare with 2, 4
    // and 8 trees.
    const std::vector<float> one = m.margin_from_trees(rows, 0, counts[i] * 2);
    EXPECT_TRUE(same_bits(std::vector<float>(stacked.begin() + i * one.size(), stacked.begin() + (i + 1) * one.size()), one));
  }
}

TEST(Predict, Gblinear) {
  BoostedModel m;
  m.n_features = 2;
  m.n_outputs = 2;
  m.n_targets = 2;
  m.base_score = {0.5f, -0.5f};
  // The weights are laid out feature-major: feature f's weight for output o sits at f * 2 + o. The
  // second list is a per-output bias.
  m.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f}, {0.25f, 0.75f}};
  ASSERT_NO_THROW(m.validate_structure());
  const std::vector<float> values = {kNaN, kNaN, 1.0f, 2.0f};
  const Predictions<float> p = m.margins_of(Rows::dense(values, 2), Iterations::best());
  // Traced: row 0 is all NaN, so it gets base plus bias, 0.5+0.25 = 0.75 and -0.5+0.75 = 0.25. Row
  // 1 adds 1*1 + 2*3 = 7 to give 7.75, and 1*2 + 2*4 = 10 to give 10.25. NaN features add nothing.
  EXPECT_EQ(p.values, (std::vector<float>{0.75f, 0.25f, 7.75f, 10.25f}));
  // The same through a matrix, and row-parallel on a pool.
  Rng rng(1);
  const std::vector<float> many = testing::random_data(rng, 700, 2, 0.3);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(many), 700, 2);
  // A tree range of 0..0 still yields the linear margins, and the serial dense result is the
  // baseline for the matrix forms.
  const std::vector<float> serial = m.margin_from_trees(Rows::dense(many, 2), 0, 0);
  EXPECT_TRUE(same_bits(pool_of(8)->install([&] { return m.margin_from_trees(Rows::matrix(d), 0, 0); }), serial));
  for (const Form form : {Form::DenseMarker, Form::Csr}) {  // CSR rows list their columns backwards
    const DMatrix other = matrix_of(form, many, 700, 2);
    EXPECT_TRUE(same_bits(m.margin_from_trees(Rows::matrix(other), 0, 0), serial));
  }
  // A linear model has no leaves, so leaf prediction returns width 0 and no values.
  const Predictions<std::uint32_t> leaves = m.predict_leaf(d, Iterations::all());
  EXPECT_EQ(leaves.width, 0u);
  EXPECT_TRUE(leaves.values.empty());
}

TEST(Predict, LinearLeafTrees) {
  Rng rng(9);
  const std::uint64_t cols = 3;
  const std::vector<float> values = testing::random_data(rng, 1024, cols, 0.1);
  std::vector<RegTree> trees = forest_of(Shape::Full, rng, values, cols, 4);
  for (RegTree& t : trees) {
    tree::LinearLeaves l;
    l.offsets.push_back(0);
    // Every node gets an intercept, but only leaves at indices not divisible by 3 get terms on
    // features 0 and 2; other leaves keep just their intercept.
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      l.intercepts.push_back(rng.next_f64());
      if (t.nodes[i].is_leaf() && i % 3 != 0) {
        l.features.insert(l.features.end(), {0, 2});
        l.coeffs.insert(l.coeffs.end(), {rng.next_f64(), -rng.next_f64()});
      }
      // offsets is a running prefix, so node i's terms are features[offsets[i]] up to
      // features[offsets[i+1]], and nodes without terms give equal offsets.
      l.offsets.push_back(static_cast<std::uint32_t>(l.features.size()));
    }
    t.linear = std::move(l);
  }
  const BoostedModel m = testing::model_of(std::move(trees), cols);
  ASSERT_NO_THROW(m.validate_structure());
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), 1024, cols);
  const std::vector<float> expected = reference(m, d, 4);
  const std::vector<float> all = pool_of(8)->install([&] { return m.margin_from_trees(Rows::matrix(d), 0, 4); });
  EXPECT_TRUE(same_bits(all, expected));
  const std::vector<float> part = pool_of(8)->install(
      [&] { return m.margin_from_trees(Rows::dense(std::span(values).first(1023 * cols), cols), 0, 4); });
  // With a single output, the first 1023 margins belong to the first 1023 rows.
  EXPECT_TRUE(same_bits(part, std::vector<float>(expected.begin(), expected.begin() + 1023)));
}

// A 2-output model of 4 rounds with a shrinkage record and matching weights.
BoostedModel shrunk_model(Rng& rng, const std::vector<float>& values, std::uint64_t cols, bool linear_leaves) {
  // Eight trees over 2 outputs make 4 rounds of two trees, one shrinkage factor per round.
  std::vector<RegTree> trees = forest_of(Shape::Full, rng, values, cols, 8);
  if (linear_leaves) {
    RegTree& t = trees[5];
    // Tree 5 gets intercept 0.125 on every node and no feature terms, so its linear leaves give a
    // constant.
    t.linear = tree::LinearLeaves{std::vector<std::uint32_t>(t.nodes.size() + 1, 0),
                                  std::vector<double>(t.nodes.size(), 0.125), {}, {}};
  }
  BoostedModel m = testing::model_of(std::move(trees), cols, 2);
  Shrinkage s{{1.0, 0.5, 0.875, 0.75}, {0.25f, -1.5f}};
  // scaling turns the four factors and the record's base score into per-tree weights and
  // intercepts for 4 rounds of 2 trees. The model keeps both these and the shrinkage record.
  const ShrinkageScaling scaled = s.scaling(4, 2);
  m.tree_weights.weights = scaled.weights;
  m.base_score = scaled.intercepts;
  m.shrinkage = s;
  return m;
}

TEST(Predict, ShrinkAndAddIsOneRecurrence) {
  Rng rng(21);
  const std::uint64_t cols = 4;
  const std::vector<float> values = testing::random_data(rng, 300, cols, 0.1);
  for (const bool linear_leaves : {false, true}) {
    const BoostedModel m = shrunk_model(rng, values, cols, linear_leaves);
    ASSERT_NO_THROW(m.validate_structure());
    const std::vector<double>& f = m.shrinkage->factors;
    for (const std::uint64_t rows : {7, 300}) {
      const Rows view = Rows::dense(std::span(values).first(rows * cols), cols);
      const std::vector<float> start = initial_margins(m.shrinkage->base_score, view);
      std::vector<float> whole = start;
      // The whole range 0..4 on eight threads is the baseline. The piecewise calls below split it
      // as 0..1, 1..1, 1..3 and 3..4 on differing pools, and must reach the same bits.
      pool_of(8)->install([&] { m.shrink_and_add(f, view, whole, 0, 4); });
      std::vector<float> parts = start;
      m.shrink_and_add(f, view, parts, 0, 1);
      m.shrink_and_add(f, view, parts, 1, 1);  // empty range: unchanged
      m.shrink_and_add(f, view, parts, 1, 3);
      pool_of(3)->install([&] { m.shrink_and_add(f, view, parts, 3, 4); });
      EXPECT_TRUE(same_bits(whole, parts));
      // The recurrence by hand: scale, then the round's trees with weight 1.
      std::vector<float> manual = start;
      // The unit model has no weights and zero base scores, so one tree's range gives that tree's
      // raw output alone.
      BoostedModel unit = m.with_trees({});
      for (std::uint64_t r = 0; r < 4; ++r) {
        // Each round scales the running margins by its factor in double precision, then rounds
        // back to float before the round's trees are added.
        for (float& v : manual) v = f[r] == 1.0 ? v : static_cast<float>(static_cast<double>(v) * f[r]);
        for (std::uint64_t t = 2 * r; t < 2 * r + 2; ++t) {
          // The unit model holds trees 0..t, so the range t..t+1 names tree t.
          unit.trees_mut().assign(m.trees().begin(), m.trees().begin() + static_cast<std::ptrdiff_t>(t + 1));
          unit.base_score = {0.0f, 0.0f};
          const std::vector<float> only = unit.margin_from_trees(view, t, t + 1);
          for (std::size_t i = 0; i < manual.size(); ++i) manual[i] = manual[i] + only[i];
        }
      }
      EXPECT_TRUE(same_bits(whole, manual)) << rows << " " << linear_leaves;
    }
  }
}

TEST(Predict, ShrinkageMarginsOf) {
  Rng rng(4);
  const std::uint64_t cols = 4;
  // The data is drawn with a rate of 0.0 passed to random_data.
  const std::vector<float> values = testing::random_data(rng, 20, cols, 0.0);
  const BoostedModel m = shrunk_model(rng, values, cols, false);
  const Rows view = Rows::dense(values, cols);
  std::vector<float> expected = initial_margins(m.shrinkage->base_score, view);
  m.shrink_and_add(m.shrinkage->factors, view, expected, 0, 4);
  EXPECT_TRUE(same_bits(m.margins_of(view, Iterations::all()).values, expected));
  // A round range starting at 0 and covering all four rounds gives the same result as
  // Iterations::all().
  EXPECT_TRUE(same_bits(m.margins_of(view, Iterations::rounds(0, 4)).values, expected));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: a model trained with model shrinkage rescales its "
                       "earlier iterations every iteration, so 1..4 has no meaning; use a range starting at 0",
                       m.margins_of(view, Iterations::rounds(1, 4)));
  // A base margin is added after the scaling, never scaled itself.
  const std::vector<float> bm(40, 3.0f);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), 20, cols).with_base_margin(bm);
  // Starting from zeros, trees_only holds just the scaled tree sums, so each margin must be
  // exactly 3 plus that sum.
  std::vector<float> trees_only(40, 0.0f);
  m.shrink_and_add(m.shrinkage->factors, view, trees_only, 0, 4);
  const std::vector<float> got = m.margins_of(Rows::matrix(d), Iterations::all()).values;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 3.0f + trees_only[i]);
  // Tree weights play no part; all factors 1 give the plain unit-weight sum.
  BoostedModel ones = m;
  ones.shrinkage->factors.assign(4, 1.0);
  ones.tree_weights.weights->assign(8, 1.0f);
  // The plain copy drops the shrinkage record and uses the same base score. With every factor 1,
  // the two paths must agree bit for bit.
  ones.base_score = ones.shrinkage->base_score;
  BoostedModel plain = ones;
  plain.shrinkage.reset();
  EXPECT_TRUE(same_bits(ones.margins_of(view, Iterations::all()).values, plain.margins_of(view, Iterations::all()).values));
}

TEST(Predict, PredictAppliesTheTransform) {
  Rng rng(8);
  const std::uint64_t cols = 3;
  const std::vector<float> values = testing::random_data(rng, 30, cols, 0.1);
  BoostedModel m = testing::model_of(forest_of(Shape::Full, rng, values, cols, 6), cols, 3);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), 30, cols);
  const std::vector<float> margins = m.margins_of(Rows::matrix(d), Iterations::all()).values;
  const Predictions<float> probs = m.predict(d, Iterations::all());
  EXPECT_EQ(probs.width, 3u);
  std::vector<float> want = margins;
  // The expected probabilities are the margins passed through the model's own loss transform, in
  // place.
  m.transform().loss()->pred_transform(want);
  EXPECT_TRUE(same_bits(probs.values, want));
  objective::ObjectiveParts parts;
  parts.num_class = 3;
  // With multi:softmax the prediction becomes one class per row.
  m.set_objective(ModelObjective(*objective::Objective::from_parts("multi:softmax", parts)), 0.0);
  const Predictions<float> classes = m.predict(d, Iterations::all());
  EXPECT_EQ(classes.width, 1u);
  ASSERT_EQ(classes.values.size(), 30u);
  for (std::size_t r = 0; r < 30; ++r) {
    const float* row = margins.data() + 3 * r;
    // The expected class is the index of the largest margin; max_element returns the first of any
    // tied maxima.
    EXPECT_EQ(classes.values[r], static_cast<float>(std::max_element(row, row + 3) - row));
  }
}

TEST(Predict, EntryPointChecks) {
  Rng rng(2);
  const std::vector<float> values = testing::random_data(rng, 4, 3, 0.0);
  // Nine trees over 3 outputs give three rounds, so a range ending at 4 is out of range.
  const BoostedModel m = testing::model_of(forest_of(Shape::Full, rng, values, 3, 9), 3, 3);
  const DMatrix narrow = DMatrix::from_dense_vec(std::vector<float>(8, 0.0f), 4, 2);
  // Eight base margin values match neither 4 rows nor 4 x 3 cells, so the check expects 12.
  const DMatrix odd = DMatrix::from_dense_vec(std::vector<float>(values), 4, 3).with_base_margin(std::vector<float>(8, 0.0f));
  const DMatrix ok = DMatrix::from_dense_vec(std::vector<float>(values), 4, 3);
  const char* features = "dimension mismatch: prediction feature count (expected 3, got 2)";
  const char* margin = "dimension mismatch: prediction base_margin length (expected 12, got 8)";
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, features, m.predict(narrow, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, features, m.predict_leaf(narrow, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, features, m.margins_of(Rows::matrix(narrow), Iterations::all()));
  // The dense view with two columns is checked against the model's three features, like a matrix
  // would be.
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, features,
                       m.margins_of(Rows::dense(std::vector<float>(8, 0.0f), 2), Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, margin, m.predict(odd, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, margin, m.predict_leaf(odd, Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, margin, m.margins_of(Rows::matrix(odd), Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: 0..4 is out of range for a model with 3 iterations",
                       m.predict(ok, Iterations::rounds(0, 4)));
  // Leaf indices accept only ranges that start at round 0.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `iterations`: leaf prediction supports only ranges starting at "
                       "iteration 0; slice the model instead",
                       m.predict_leaf(ok, Iterations::rounds(1, 2)));
}

TEST(Predict, LeafIndices) {
  Rng rng(6);
  const std::uint64_t cols = 4;
  const std::vector<float> values = testing::random_data(rng, 300, cols, 0.2);
  // 20 shallow trees (a lock-step group of 16 and 4 more per row), then a deep one.
  std::vector<RegTree> trees = forest_of(Shape::Uneven, rng, values, cols, 20);
  std::vector<RegTree> deep = forest_of(Shape::Deep, rng, values, cols, 1);
  trees.push_back(deep[0]);
  const BoostedModel m = testing::model_of(std::move(trees), cols);
  for (const std::uint64_t rows : {10, 300}) {
    const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values.begin(), values.begin() + rows * cols), rows, cols);
    const Predictions<std::uint32_t> p = pool_of(4)->install([&] { return m.predict_leaf(d, Iterations::all()); });
    // Each output is single, so every tree is its own round and there is one leaf index per tree,
    // 21 per row.
    EXPECT_EQ(p.width, 21u);
    ASSERT_EQ(p.values.size(), rows * 21);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t t = 0; t < 21; ++t) {
        // Each index must equal the leaf that the tree's own walk finds for that row.
        EXPECT_EQ(p.values[r * 21 + t], m.trees()[t].find_leaf([&](std::uint32_t f) { return d.get(r, f); }));
      }
    }
    // rounds(0, 2) covers two single-tree rounds, so two leaf indices per row.
    EXPECT_EQ(m.predict_leaf(d, Iterations::rounds(0, 2)).width, 2u);
  }
}

TEST(Predict, PerTreeKernelsMatchThePass) {
  Rng rng(12);
  const std::uint64_t rows = 37, cols = 4;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.2, {false, true});
  for (const Form form : {Form::Dense, Form::DenseMarker, Form::Csr, Form::CsrWide}) {
    const DMatrix d = matrix_of(form, values, rows, cols);
    for (const std::uint64_t k : {1, 3}) {
      // With k 3, the trees carry three-entry leaf vectors and are summed through
      // accumulate_vector; with k 1 they are scalar.
      std::vector<RegTree> trees = forest_of(Shape::Categorical, rng, values, cols, 6, k == 3 ? 3 : 0);
      const std::vector<RegTree> symmetric = forest_of(Shape::Symmetric, rng, values, cols, 2, k == 3 ? 3 : 0);
      trees.insert(trees.end(), symmetric.begin(), symmetric.end());
      const BoostedModel m = testing::model_of(std::move(trees), d.n_cols(), k);
      const tree::CompactForest& forest = m.compact_forest();
      // The block reads the matrix in the form it needs, and load(0, rows) fills it with every row
      // before any accumulation.
      RowBlock block(Rows::matrix(d), &m.slot_forest());
      block.load(0, rows);
      std::vector<float> out(rows * k, 0.0f);
      for (std::uint64_t t = 0; t < 8; ++t) {
        // Tree t gets weight 0.5 + t, so weights 0.5 to 7.5 tell the trees apart in the sums.
        const float w = 0.5f + static_cast<float>(t);
        if (k == 1) {
          block.accumulate(forest, t, rows, out, 1, w);
        } else {
          block.accumulate_vector(forest, t, rows, out, k, w);
        }
      }
      std::vector<float> pass_out(rows * k, 0.0f);
      std::vector<float> weights(8);
      for (std::uint64_t t = 0; t < 8; ++t) weights[t] = 0.5f + static_cast<float>(t);
      RowBlock::ForestPass pass;
      // A pass over trees 0..8 with the same weights must equal the eight single-tree calls.
      pass.end = 8;
      pass.weights = weights;
      pass.vector_leaves = k == 3;
      block.accumulate_pass(forest, pass, rows, pass_out, k);
      EXPECT_TRUE(same_bits(out, pass_out)) << int(form) << " " << k;
      BoostedModel weighted = m;
      weighted.tree_weights.weights = weights;
      // A zero base score lets the reference give the tree sums alone, the same as the zeroed out
      // buffers.
      weighted.base_score.assign(k, 0.0f);
      EXPECT_TRUE(same_bits(out, reference(weighted, d, 8))) << int(form) << " " << k;
    }
  }
}

TEST(Predict, RowBlockForms) {
  Rng rng(1);
  const std::vector<float> values = testing::random_data(rng, 40, 3, 0.3);
  const DMatrix dense = DMatrix::from_dense_vec(std::vector<float>(values), 40, 3);
  const DMatrix marker = matrix_of(Form::DenseMarker, values, 40, 3);
  const DMatrix csr = matrix_of(Form::Csr, values, 40, 3);
  const DMatrix wide = matrix_of(Form::CsrWide, values, 40, 3);
  // Plain dense views and dense matrices are read in place; the marker and CSR forms are copied
  // into owned storage, and the 4097-column form takes the wide form.
  EXPECT_EQ(RowBlock(Rows::dense(values, 3)).form(), RowBlock::Form::Borrowed);
  EXPECT_EQ(RowBlock(Rows::matrix(dense)).form(), RowBlock::Form::Borrowed);
  EXPECT_EQ(RowBlock(Rows::matrix(marker)).form(), RowBlock::Form::Owned);
  EXPECT_EQ(RowBlock(Rows::matrix(csr)).form(), RowBlock::Form::Owned);
  EXPECT_EQ(RowBlock(Rows::matrix(wide)).form(), RowBlock::Form::Wide);
  const auto row_of = [&](std::uint64_t r) {
    std::vector<float> out(values.begin() + r * 3, values.begin() + r * 3 + 3);
    return out;
  };
  RowBlock owned(Rows::matrix(csr));
  // Loading rows 3..39 gives 37 rows: two groups of 16 and a tail of 5. Block row 32 is therefore
  // source row 35.
  owned.load(3, 37);  // two groups and a tail of 5
  // row() serves only tail rows, so index 31, still inside the second group, panics.
  EXPECT_THROW(owned.row(31), Panic);
  const std::span<const float> tail = owned.row(32);
  const std::vector<float> want = row_of(35);
  // NaN is mapped to -1 on both sides because NaN never compares equal, so missing cells still
  // count as a match.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(std::isnan(tail[c]) ? -1.0f : tail[c], std::isnan(want[c]) ? -1.0f : want[c]);
  std::vector<float> out(64, 0.0f);
  const tree::CompactForest forest = tree::CompactForest::build(std::vector<RegTree>{RegTree::with_root(1.0f)});
  // Asking for 38 rows when only 37 are loaded panics.
  EXPECT_THROW(owned.accumulate(forest, 0, 38, out, 1, 1.0f), Panic);
}

// ---- wide CSR rows: more columns than a row block keys ----

constexpr std::uint64_t kWideWidth = 4200;
// The columns the wide cases' trees split on, spread over the width.
constexpr std::uint32_t kWideColumns[] = {0, 1, 2047, 4096, 4098, 4099};
// Six split columns. The trees are grown on features 0..5 and then moved onto these columns.
constexpr std::uint64_t kSplitColumns = std::size(kWideColumns);

// Trees grown on kSplitColumns features, moved onto the wide columns.
void spread_features(std::vector<RegTree>& trees) {
  // Maps feature index i to kWideColumns[i] for split nodes and linear-leaf terms, so every
  // feature index must be below 6 beforehand.
  for (RegTree& t : trees) {
    for (tree::Node& n : t.nodes) {
      if (!n.is_leaf()) n.split_feature = kWideColumns[n.split_feature];
    }
    if (t.linear) {
      for (std::uint32_t& f : t.linear->features) f = kWideColumns[f];
    }
  }
}

struct WideCells {
  DMatrix csr;
  DMatrix dense;  // the same cells, absent and missing ones NaN
};

// rows x kSplitColumns values as wide CSR rows, listed backwards after entries on columns
// no tree reads, among and past the split columns; every fifth row stores nothing. NaN values are absent, or stored as NaN
// entries; values equal to `marker` are stored and missing.
WideCells wide_cells(const std::vector<float>& values, std::uint64_t rows, float marker, bool nan_entries) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  std::vector<float> dense(rows * kWideWidth, kNaN);
  const auto put = [&](std::uint64_t r, std::uint32_t col, float v) {
    indices.push_back(col);
    stored.push_back(v);
    // A stored value that matches the marker stays NaN in the dense copy, so the dense form shows
    // marker-missing cells the same way as absent ones.
    if (!data::matches_missing(v, marker)) dense[r * kWideWidth + col] = v;
  };
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % 5 != 4) {
      put(r, static_cast<std::uint32_t>(100 + r % 1000), 1.5f);
      put(r, static_cast<std::uint32_t>(4100 + r % 100), -1.5f);
      // The same `c-- > 0` countdown walks the six split columns from last to first.
      for (std::uint64_t c = kSplitColumns; c-- > 0;) {
        const float v = values[r * kSplitColumns + c];
        if (!std::isnan(v) || nan_entries) put(r, kWideColumns[c], v);
      }
    }
    indptr.push_back(indices.size());
  }
  // The constructor, as NaN entries do not pass from_csr's checks.
  const DMatrix csr(rows, kWideWidth,
                    data::CsrStorage{data::SharedBuffer<std::uint64_t>::adopt(std::move(indptr)),
                                     data::SharedBuffer<std::uint32_t>::adopt(std::move(indices)),
                                     data::SharedBuffer<float>::adopt(std::move(stored))});
  // with_storage rebuilds the matrix on the same storage with the given missing marker, which the
  // dense copy reflects.
  return {csr.with_storage(csr.storage(), marker), DMatrix::from_dense_vec(std::move(dense), rows, kWideWidth)};
}

// Margins, leaf indices, contributions and the compact model's margins on wide CSR rows
// equal those on the dense rows bit for bit, on the block path (16 rows or more) and the
// few-row path, on one thread and several; linear leaves read present NaN entries as the
// node-by-node walk does.
TEST(Predict, WideCsrRowsPredictAsDenseRows) {
  struct Case {
    const char* name;
    float marker;
    bool nan_entries;
    std::uint64_t rows;
    Shape shape;
    std::uint64_t outputs;
    bool vector_leaves;
    bool shrunk;
  };
  const Case cases[] = {
      {"blocks and a tail", kNaN, false, 300, Shape::Full, 1, false, false},
      {"NaN entries", kNaN, true, 37, Shape::Uneven, 2, false, false},
      {"zero marker", 0.0f, false, 21, Shape::Symmetric, 1, false, false},
      {"zero marker, NaN entries", 0.0f, true, 40, Shape::Categorical, 1, false, false},
      {"few rows, vector leaves", kNaN, true, 5, Shape::Full, 3, true, false},
      {"few rows, deep", 0.0f, false, 9, Shape::Deep, 1, false, false},
      {"shrinkage", kNaN, false, 33, Shape::Full, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed depends on rows and shape, so each case can be reproduced.
    Rng rng(c.rows * 7 + static_cast<std::uint64_t>(c.shape));
    const std::vector<bool> categorical = c.shape == Shape::Categorical ? std::vector<bool>{true, false, true}
                                                                        : std::vector<bool>{};
    std::vector<float> values = testing::random_data(rng, c.rows, kSplitColumns, 0.25, categorical);
    // Every seventh value becomes an explicit 0, so the zero-marker cases have stored entries that
    // read as missing.
    for (std::size_t i = 0; i < values.size(); i += 7) values[i] = 0.0f;  // explicit zeros
    BoostedModel m = c.shrunk ? shrunk_model(rng, values, kSplitColumns, false)
                              : testing::model_of(forest_of(c.shape, rng, values, kSplitColumns, 20 * c.outputs,
                                                            c.vector_leaves ? c.outputs : 0),
                                                  kSplitColumns, c.outputs);
    // The model is built on six features and then widened to 4200 before the features are spread,
    // so the wider columns pass validation.
    m.n_features = kWideWidth;
    spread_features(m.trees_mut());
    ASSERT_NO_THROW(m.validate_structure());
    const WideCells cells = wide_cells(values, c.rows, c.marker, c.nan_entries);
    // The node-by-node walk reads a NaN entry that is not the marker as present.
    const bool present_nan = c.nan_entries && !std::isnan(c.marker);
    const std::vector<float> expected = reference(m, cells.csr, m.trees().size());
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(threads);
      pool_of(threads)->install([&] {
        const std::vector<float> dense = m.margins_of(Rows::matrix(cells.dense), Iterations::all()).values;
        EXPECT_TRUE(same_bits(m.margins_of(Rows::matrix(cells.csr), Iterations::all()).values, dense));
        // The reference applies no shrinkage and reads present NaNs differently, so those cases
        // compare CSR only with dense.
        if (!c.shrunk && !present_nan) {
          EXPECT_TRUE(same_bits(dense, expected));
        }
        // The compact model's margins are checked only when the leaves are scalar.
        if (!c.vector_leaves) {
          EXPECT_TRUE(same_bits(m.to_compact().predict_margin(cells.csr).values, dense));
        }
        EXPECT_EQ(m.predict_leaf(cells.csr, Iterations::all()).values,
                  m.predict_leaf(cells.dense, Iterations::all()).values);
        EXPECT_TRUE(same_bits(m.predict_contribs(cells.csr, Iterations::all()),
                              m.predict_contribs(cells.dense, Iterations::all())));
      });
    }
    // Linear leaves are added only for single-output models.
    if (c.outputs != 1) continue;
    std::vector<RegTree> linear = m.trees();
    for (RegTree& t : linear) {
      tree::LinearLeaves l;
      l.offsets.push_back(0);
      for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        l.intercepts.push_back(rng.next_f64());
        if (t.nodes[i].is_leaf()) {
          // Every leaf reads columns 1 and 4098, so its terms can see an absent entry or a NaN
          // entry.
          l.features.insert(l.features.end(), {kWideColumns[1], kWideColumns[4]});
          l.coeffs.insert(l.coeffs.end(), {rng.next_f64(), -rng.next_f64()});
        }
        l.offsets.push_back(static_cast<std::uint32_t>(l.features.size()));
      }
      t.linear = std::move(l);
    }
    const BoostedModel with_linear = testing::model_of(std::move(linear), kWideWidth);
    for (const std::size_t threads : {1, 8}) {
      const std::vector<float> got = pool_of(threads)->install(
          [&] { return with_linear.margin_from_trees(Rows::matrix(cells.csr), 0, with_linear.trees().size()); });
      EXPECT_TRUE(same_bits(got, reference(with_linear, cells.csr, with_linear.trees().size()))) << threads;
    }
  }
}

// Interaction values of two wide rows on one scratch, on columns apart: the first row's
// entries must not stay in the second's values. Each result holds 2 x 4201^2 values, so the
// two are compared by a digest of their bits.
TEST(Predict, WideCsrInteractions) {
  Rng rng(4);
  std::vector<float> values = testing::random_data(rng, 2, kSplitColumns, 0.0);
  // Row 0 is NaN on split columns 0, 2 and 4, and row 1 on columns 1, 3 and 5, so the two rows
  // hold their values in disjoint columns.
  for (std::uint64_t c = 0; c < kSplitColumns; ++c) values[(c % 2) * kSplitColumns + c] = kNaN;  // rows 0, 1 apart
  testing::RandomTreeOptions o;
  o.depth = 4;
  std::vector<RegTree> trees;
  for (int t = 0; t < 6; ++t) trees.push_back(testing::random_tree(rng, values, kSplitColumns, o));
  BoostedModel m = testing::model_of(std::move(trees), kWideWidth);
  spread_features(m.trees_mut());
  const WideCells cells = wide_cells(values, 2, kNaN, false);
  const auto digest = [&](const DMatrix& d) {
    // Each value's 32-bit pattern is xored in and then multiplied, so the digest depends on both
    // the bits and their order.
    std::uint64_t h = 14695981039346656037ull;
    // One thread keeps the two rows on the same scratch, one after the other.
    for (const float v : pool_of(1)->install([&] { return m.predict_interactions(d, Iterations::all()); })) {
      h = (h ^ std::bit_cast<std::uint32_t>(v)) * 1099511628211ull;
    }
    return h;
  };
  EXPECT_EQ(digest(cells.csr), digest(cells.dense));
}

}  // namespace
}  // namespace tervane::model
