#pragma once
// Linear models in the leaves of a tree: per node an intercept and a run of (feature,
// coefficient) terms, stored compressed by node id; and the margin engine for forests
// with such leaves, which walks the trees node by node.
#include <cstdint>
#include <span>
#include <vector>

#include "panic.h"

namespace tervane::data {
class Rows;
}

namespace tervane::tree {

struct RegTree;

struct LinearLeaves {
  std::vector<std::uint32_t> offsets;  // node count + 1; node i's terms are [offsets[i], offsets[i+1])
  std::vector<double> intercepts;      // one per node
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;
};

namespace linear {

// The weight each tree of a forest is added with: 0 for a dropped tree (flag set), else
// its weight, or 1 without weights.
struct WeightRule {
  const std::vector<float>* weights = nullptr;
  std::span<const std::uint8_t> dropped;

  float operator()(std::uint64_t t) const {
    if (t < dropped.size() && dropped[t] != 0) return 0.0f;
    if (weights == nullptr) return 1.0f;
    TERVANE_CHECK(t < weights->size(), "tree weight index beyond the tree weights");
    return (*weights)[t];
  }
};

// Where trees feed: scalar tree t to output (t / num_parallel_tree) mod n_outputs, or to
// output 0 in a vector-leaf model.
struct ForestLayout {
  std::uint64_t n_outputs = 1;
  std::uint64_t num_parallel_tree = 1;
  bool vector_leaves = false;
};

// Adds trees [tree_start, tree_end) to the rows' margins (rows x n_outputs), each tree's
// output weighted and rounded to f32 before the f32 addition, in tree order. Rows run in
// parallel above 1023 rows on a pool of several threads, in jobs of at least 256 rows.
void accumulate_forest(std::span<const RegTree> trees, const data::Rows& rows,
                       std::span<float> margins, std::uint64_t tree_start, std::uint64_t tree_end,
                       const ForestLayout& layout, const WeightRule& weight);

}  // namespace linear
}  // namespace tervane::tree
