#pragma once
// Small binned problems for the tree-builder tests: an index whose cut values are the global
// bin numbers (categorical features: the local category codes), gradients that carry a
// signal in the first features, and helpers that route a row through a grown tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "test_hist_support.h"
#include "tree/reg_tree.h"

namespace tervane::builder_testing {

using hist_testing::LocalBins;

struct Problem {
  LocalBins cells;
  data::GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> rows;
};

// Gradients follow a step in feature 0, a smaller one in feature 1, plus noise; categorical
// features (by index in `categorical`) get cut values 0, 1, ... as their codes.
inline Problem make_problem(std::uint64_t n, const std::vector<std::uint32_t>& bins,
                            double missing_rate, std::uint64_t seed,
                            const std::vector<std::uint32_t>& categorical = {}) {
  Problem p;
  p.cells = hist_testing::random_bins(n, bins, missing_rate, seed);
  const auto layout = missing_rate > 0 ? data::ColumnLayout::Sparse : data::ColumnLayout::Dense;
  p.index = hist_testing::make_index(p.cells, bins, data::BinWidth::U16, layout);
  for (const std::uint32_t f : categorical) {
    p.index.cuts.feature_types[f] = 1;
    for (std::uint32_t b = 0; b < bins[f]; ++b) {
      p.index.cuts.cut_values[p.index.cuts.cut_ptrs[f] + b] = static_cast<float>(b);
    }
  }
  std::mt19937_64 gen(seed + 1);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_real_distribution<float> hess(0.5f, 1.5f);
  p.grads.resize(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    float g = noise(gen);
    const auto& c = p.cells[r];
    if (c[0]) g += *c[0] * 2 < bins[0] ? 1.0f : -1.0f;
    if (c.size() > 1 && c[1]) g += (*c[1] % 3 == 0) ? 0.5f : -0.25f;
    p.grads[r] = GradPair{g, hess(gen)};
  }
  p.rows = hist_testing::all_rows(n);
  return p;
}

// The leaf a row of bins reaches: numeric values are the bin's global index - 0.5, so that
// "value < cut value of bin b" holds exactly for bins up to b.
inline std::size_t leaf_of(const tree::RegTree& t, const data::GHistIndex& index,
                           const std::vector<std::optional<std::uint32_t>>& row) {
  std::size_t i = 0;
  while (!t.nodes[i].is_leaf()) {
    const tree::Node& node = t.nodes[i];
    const std::uint32_t f = node.split_feature;
    const auto& cell = row[f];
    float value = 0.0f;
    if (cell) {
      value = index.cuts.is_categorical(f)
                  ? static_cast<float>(*cell)
                  : static_cast<float>(index.cuts.cut_ptrs[f] + *cell) - 0.5f;
    }
    const bool left = tree::RegTree::goes_left(t.categories, node, cell.has_value(), value);
    i = static_cast<std::size_t>(left ? node.left : node.right);
  }
  return i;
}

inline void expect_same_tree(const tree::RegTree& a, const tree::RegTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.categories, b.categories);
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const tree::Node& x = a.nodes[i];
    const tree::Node& y = b.nodes[i];
    EXPECT_TRUE(x.split_feature == y.split_feature && x.left == y.left && x.right == y.right &&
                x.default_left == y.default_left && x.is_categorical == y.is_categorical &&
                x.cat_begin == y.cat_begin && x.cat_end == y.cat_end &&
                std::memcmp(&x.split_cond, &y.split_cond, 4) == 0 &&
                std::memcmp(&x.leaf_value, &y.leaf_value, 4) == 0 &&
                std::memcmp(&x.sum_hess, &y.sum_hess, 4) == 0 &&
                std::memcmp(&x.split_gain, &y.split_gain, 4) == 0)
        << "node " << i;
  }
}

inline std::size_t count_leaves(const tree::RegTree& t) {
  std::size_t n = 0;
  for (const tree::Node& node : t.nodes) n += node.is_leaf();
  return n;
}

inline std::vector<std::uint64_t> node_depths(const tree::RegTree& t) {
  std::vector<std::uint64_t> depth(t.nodes.size(), 0);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (t.nodes[i].is_leaf()) continue;
    depth[static_cast<std::size_t>(t.nodes[i].left)] = depth[i] + 1;
    depth[static_cast<std::size_t>(t.nodes[i].right)] = depth[i] + 1;
  }
  return depth;
}

}  // namespace tervane::builder_testing
