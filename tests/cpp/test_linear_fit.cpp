// Linear-leaf fitting: path features, exact recovery of a linear gradient field, the
// fallbacks to a constant leaf, dropped coefficients, the stored layout and thread-count
// independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "pool_testing.h"
#include "tree/linear_fit.h"
#include "tree_testing.h"

namespace tervane::tree::linear {
namespace {

using data::DMatrix;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TreeSplit numeric(std::uint32_t f, float threshold) {
  TreeSplit s;
  s.feature = f;
  s.threshold = threshold;
  s.default_left = true;
  return s;
}

// Root on f0 < 0; left: f2 < 0.5 (f2 typed categorical); right: f1 < 0, then f0 < 1.
RegTree sample_tree() {
  RegTree t = RegTree::with_root(1.0f);
  t.expand(0, numeric(0, 0.0f), -1.0f, 1.0f, 1.0f, 1.0f);      // 1, 2
  t.expand(1, numeric(2, 0.5f), 0.25f, 1.0f, 0.5f, 1.0f);      // 3, 4
  t.expand(2, numeric(1, 0.0f), 0.75f, 1.0f, 1.5f, 1.0f);      // 5, 6
  t.expand(6, numeric(0, 1.0f), 2.0f, 1.0f, 3.0f, 1.0f);       // 7, 8
  return t;
}

TEST(LinearFit, PathFeatures) {
  const RegTree t = sample_tree();
  const std::vector<std::uint8_t> types = {0, 0, 1};
  const std::vector<std::vector<std::uint32_t>> p = path_features(t.nodes, types);
  ASSERT_EQ(p.size(), 9u);
  for (const std::size_t inner : {0, 1, 2, 6}) EXPECT_TRUE(p[inner].empty());
  EXPECT_EQ(p[3], (std::vector<std::uint32_t>{0}));  // f2 is typed categorical
  EXPECT_EQ(p[4], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(p[5], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(p[7], (std::vector<std::uint32_t>{0, 1}));  // f0 split twice, listed once
  // Without type bytes f2 is numeric.
  EXPECT_EQ(path_features(t.nodes, {})[4], (std::vector<std::uint32_t>{0, 2}));
}

// Gradients -(a + b x0 + c x1) with unit hessians: one Newton step recovers the plane.
TEST(LinearFit, RecoversALinearField) {
  Rng rng(7);
  const std::uint64_t rows = 400;
  std::vector<float> values(rows * 3);
  std::vector<GradPair> grads(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float x0 = rng.next_f32() * 4.0f - 2.0f, x1 = rng.next_f32() * 4.0f - 2.0f;
    values[r * 3] = x0;
    values[r * 3 + 1] = x1;
    values[r * 3 + 2] = static_cast<float>(rng.below(2));
    grads[r] = {-(0.5f + 2.0f * x0 - 1.5f * x1), 1.0f};
  }
  values[5 * 3 + 1] = kNaN;  // incomplete rows do not take part
  grads[5].grad = 1e6f;
  const std::vector<std::uint8_t> types = {0, 0, 1};
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, 3).with_feature_types(types);
  RegTree t = sample_tree();
  std::vector<std::uint32_t> all(rows);
  for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
  fit_linear_leaves(t, d, grads, all, 0.0);
  ASSERT_TRUE(t.linear);
  const LinearLeaves& l = *t.linear;
  ASSERT_EQ(l.offsets.size(), 10u);
  ASSERT_EQ(l.intercepts.size(), 9u);
  EXPECT_EQ(l.offsets.back(), l.features.size());
  for (const std::size_t inner : {0, 1, 2, 6}) {
    EXPECT_EQ(l.intercepts[inner], 0.0);
    EXPECT_EQ(l.offsets[inner], l.offsets[inner + 1]);
  }
  // Leaf 5 and leaf 7 model f0 and f1; leaves 3 and 4 only f0 (x1 is not on their path,
  // so its effect is not separable there and their fit is only approximately the plane).
  for (const std::size_t leaf : {5, 7}) {
    ASSERT_EQ(l.offsets[leaf + 1] - l.offsets[leaf], 2u);
    EXPECT_NEAR(l.intercepts[leaf], 0.5, 1e-5);
    EXPECT_EQ(l.features[l.offsets[leaf]], 0u);
    EXPECT_NEAR(l.coeffs[l.offsets[leaf]], 2.0, 1e-5);
    EXPECT_EQ(l.features[l.offsets[leaf] + 1], 1u);
    EXPECT_NEAR(l.coeffs[l.offsets[leaf] + 1], -1.5, 1e-5);
  }
  EXPECT_EQ(l.offsets[4] - l.offsets[3], 1u);
  // A ridge penalty shrinks the coefficients but not the intercept's own term.
  RegTree ridge = sample_tree();
  fit_linear_leaves(ridge, d, grads, all, 50.0);
  EXPECT_LT(std::fabs(ridge.linear->coeffs[ridge.linear->offsets[5]]), 2.0);
}

TEST(LinearFit, FallbacksKeepTheLeafValue) {
  // One split on f0; the left leaf's rows decide each case.
  struct Case {
    const char* name;
    std::vector<float> x0;  // left rows (all below 10)
    std::vector<float> grad;
    std::vector<float> hess;
    bool fitted;
  };
  const std::vector<Case> cases = {
      {"one complete row for one feature", {1.0f, kNaN}, {1.0f, 1.0f}, {1.0f, 1.0f}, false},
      {"two rows", {1.0f, 2.0f}, {1.0f, 3.0f}, {1.0f, 1.0f}, true},
      {"constant feature, no ridge", {4.0f, 4.0f, 4.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}, false},
      {"zero hessians", {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = c.x0;
    values.push_back(20.0f);  // one row in the right leaf
    const std::uint64_t rows = values.size();
    std::vector<GradPair> grads;
    for (std::size_t i = 0; i < c.grad.size(); ++i) grads.push_back({c.grad[i], c.hess[i]});
    grads.push_back({1.0f, 1.0f});
    const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, 1);
    RegTree t = RegTree::with_root(1.0f);
    t.expand(0, numeric(0, 10.0f), 0.25f, 1.0f, -0.75f, 1.0f);
    std::vector<std::uint32_t> all(rows);
    for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
    fit_linear_leaves(t, d, grads, all, 0.0);
    const LinearLeaves& l = *t.linear;
    EXPECT_EQ(l.offsets[2] - l.offsets[1] == 1, c.fitted);
    if (!c.fitted) {
      EXPECT_EQ(l.intercepts[1], 0.25);
    }
    EXPECT_EQ(l.intercepts[2], -0.75);  // one row cannot fit one feature
  }
}

TEST(LinearFit, ConstantPathsAndDroppedCoefficients) {
  // A leaf whose path only splits categorically fits the unpenalised Newton step.
  RegTree t = RegTree::with_root(1.0f);
  TreeSplit cat;
  cat.feature = 0;
  const std::vector<std::uint32_t> codes = {1};
  cat.categories = std::span<const std::uint32_t>(codes);
  t.expand(0, cat, 0.25f, 1.0f, 0.5f, 1.0f);
  const DMatrix d = DMatrix::from_dense_vec({1.0f, 1.0f, 0.0f}, 3, 1);
  const std::vector<GradPair> grads = {{1.0f, 2.0f}, {2.0f, 2.0f}, {1.0f, 0.0f}};
  fit_linear_leaves(t, d, grads, std::vector<std::uint32_t>{0, 1, 2}, 5.0);
  EXPECT_EQ(t.linear->intercepts[1], -0.75);  // -(1 + 2) / (2 + 2)
  EXPECT_EQ(t.linear->intercepts[2], 0.5);  // hessian sum 0: singular, keeps its value
  EXPECT_TRUE(t.linear->features.empty());

  // Rows (x0, x1) = (0, 0), (1, 0), (0, 1) with gradients 0, -1e-36, -1: the f0 coefficient
  // (1e-36) is dropped, f1's stays.
  const std::optional<LeafModel> fit =
      fit_leaf(std::vector<std::uint32_t>{0, 1}, std::vector<std::uint32_t>{0, 1, 2},
               DMatrix::from_dense_vec({0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f}, 3, 2),
               std::vector<GradPair>{{0.0f, 1.0f}, {-1e-36f, 1.0f}, {-1.0f, 1.0f}}, 0.0);
  ASSERT_TRUE(fit);
  ASSERT_EQ(fit->terms.size(), 1u);
  EXPECT_EQ(fit->terms[0].first, 1u);
  EXPECT_NEAR(fit->terms[0].second, 1.0, 1e-12);
  EXPECT_NEAR(fit->intercept, 0.0, 1e-12);
}

TEST(LinearFit, SameResultForAnyThreadsAndLeafLists) {
  Rng rng(31);
  const std::uint64_t rows = 9000, cols = 4;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.05);
  testing::RandomTreeOptions o;
  o.depth = 4;
  const RegTree grown = testing::random_tree(rng, values, cols, o);
  std::vector<GradPair> grads(rows);
  for (GradPair& g : grads) g = {rng.next_f32() - 0.5f, 0.5f + rng.next_f32()};
  std::vector<std::uint32_t> sample;
  for (std::uint32_t r = 0; r < rows; r += 1 + static_cast<std::uint32_t>(r % 3)) sample.push_back(r);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
  RegTree serial = grown;
  fit_linear_leaves(serial, d, grads, sample, 0.1);
  RegTree parallel = grown;
  testing::pool_of(8)->install([&] { fit_linear_leaves(parallel, d, grads, sample, 0.1); });
  // The builder's leaf lists give the same fit as routing.
  std::vector<builder::LeafRows> lists(grown.nodes.size());
  for (std::size_t i = 0; i < lists.size(); ++i) lists[i].node = i;
  for (const std::uint32_t r : sample) {
    lists[grown.find_leaf([&](std::uint32_t f) { return d.get(r, f); })].rows.push_back(r);
  }
  RegTree listed = grown;
  fit_linear_leaves(listed, d, grads, {}, 0.1, &lists);
  for (const RegTree* other : {&parallel, &listed}) {
    EXPECT_EQ(other->linear->offsets, serial.linear->offsets);
    EXPECT_EQ(other->linear->intercepts, serial.linear->intercepts);
    EXPECT_EQ(other->linear->features, serial.linear->features);
    EXPECT_EQ(other->linear->coeffs, serial.linear->coeffs);
  }
  EXPECT_FALSE(serial.linear->features.empty());
  EXPECT_TRUE(serial.is_valid_for_features(cols));
  // A single leaf gets no linear model.
  RegTree leaf = RegTree::with_root(1.0f);
  fit_linear_leaves(leaf, d, grads, sample, 0.1);
  EXPECT_FALSE(leaf.linear);
}

}  // namespace
}  // namespace tervane::tree::linear
