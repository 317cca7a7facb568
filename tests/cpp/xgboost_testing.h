#pragma once
// Comparing two models by what they predict: the leaf every row reaches in every tree, and
// the margins, on rows with missing values and whole category codes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "model/model.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane::testing {

// Rows x cols with NaN, zeros and the category codes 0..7 in every column, plus the
// thresholds of the model's numeric splits and their float32 neighbours.
inline std::vector<float> probe_rows(const model::BoostedModel& m, std::uint64_t rows, std::uint64_t seed) {
  Rng rng(seed);
  const std::uint64_t cols = m.n_features;
  std::vector<float> out = random_data(rng, rows, cols, 0.1);
  std::vector<float> thresholds;
  for (const tree::RegTree& t : m.trees()) {
    for (const tree::Node& n : t.nodes) {
      if (!n.is_leaf() && !n.is_categorical) thresholds.push_back(n.split_cond);
    }
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      float& v = out[r * cols + c];
      switch (rng.below(4)) {
        case 0:
          v = static_cast<float>(rng.below(8));
          break;
        case 1:
          if (!thresholds.empty()) {
            const float t = thresholds[rng.below(thresholds.size())];
            const float step[] = {std::nextafter(t, -INFINITY), t, std::nextafter(t, INFINITY)};
            v = step[rng.below(3)];
          }
          break;
        default:
          break;
      }
    }
  }
  return out;
}

// For every node of a tree, the ordinal of the leaf among the tree's leaves met depth first
// from the root, left child first: a numbering the order of the node array does not change.
inline std::vector<std::uint32_t> leaf_ordinals(const tree::RegTree& t) {
  std::vector<std::uint32_t> out(t.nodes.size(), 0);
  std::vector<std::int32_t> stack{0};
  std::uint32_t next = 0;
  while (!stack.empty()) {
    const std::int32_t i = stack.back();
    stack.pop_back();
    const tree::Node& n = t.nodes[static_cast<std::size_t>(i)];
    if (n.is_leaf()) {
      out[static_cast<std::size_t>(i)] = next++;
    } else {
      stack.push_back(n.right);
      stack.push_back(n.left);
    }
  }
  return out;
}

// The leaves rows reach (rows x trees node indices) as leaf ordinals.
inline std::vector<std::uint32_t> routed_leaves(const model::BoostedModel& m,
                                                const model::Predictions<std::uint32_t>& leaves) {
  std::vector<std::uint32_t> out = leaves.values;
  for (std::size_t t = 0; t < leaves.width; ++t) {
    const std::vector<std::uint32_t> ordinals = leaf_ordinals(m.trees()[t]);
    for (std::size_t k = t; k < out.size(); k += leaves.width) out[k] = ordinals[out[k]];
  }
  return out;
}

// Same routing in every used tree, and margins bit for bit (or within `tolerance`).
inline void expect_same_predictions(const model::BoostedModel& a, const model::BoostedModel& b,
                                    float tolerance = 0.0f) {
  ASSERT_EQ(a.n_features, b.n_features);
  ASSERT_EQ(a.n_outputs, b.n_outputs);
  const std::uint64_t rows = 200;
  std::vector<float> values = probe_rows(a, rows, 5);
  const data::DMatrix d = data::DMatrix::from_dense_vec(std::vector<float>(values), rows, a.n_features);
  const auto la = a.predict_leaf(d, model::Iterations::best());
  const auto lb = b.predict_leaf(d, model::Iterations::best());
  EXPECT_EQ(routed_leaves(a, la), routed_leaves(b, lb));
  const auto ma = a.margins_of(data::Rows::matrix(d), model::Iterations::best());
  const auto mb = b.margins_of(data::Rows::matrix(d), model::Iterations::best());
  ASSERT_EQ(ma.values.size(), mb.values.size());
  for (std::size_t i = 0; i < ma.values.size(); ++i) {
    if (tolerance == 0.0f) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(ma.values[i]), std::bit_cast<std::uint32_t>(mb.values[i]))
          << "margin " << i << ": " << ma.values[i] << " vs " << mb.values[i];
    } else {
      ASSERT_NEAR(ma.values[i], mb.values[i], tolerance * (1.0f + std::fabs(ma.values[i]))) << "margin " << i;
    }
  }
}

}  // namespace tervane::testing
