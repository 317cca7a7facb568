/*
 * Builds and applies the leaf kernel of a tree ensemble over its training rows. build numbers
 * every leaf across all trees, records each training row's leaf in each tree, and refuses rows
 * that reach a leaf fewer times than its hessian sum. It then stores one weight per leaf and a
 * compressed list of each leaf's rows. The add_ methods form a kernel row by adding each reached
 * leaf's weight at every training row in that leaf.
 */
#include "inference/kernel.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "model/model.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::inference {

LeafKernel LeafKernel::build(const model::BoostedModel& model,
                             std::span<const std::uint32_t> leaf_nodes, std::uint64_t n,
                             double s) {
  const auto& trees = model.trees();
  LeafKernel k;
  k.n_rows_ = n;
  k.n_trees_ = trees.size();
  const std::uint64_t t_count = k.n_trees_;
  TERVANE_CHECK(t_count == 0 || leaf_nodes.size() / t_count == n,
                "leaf kernel: leaf matrix is not rows x trees");
  // Training row ids are stored as u32 in leaf_rows_, so n must stay below kInnerNode.
  TERVANE_CHECK(n < kInnerNode, "leaf kernel: more training rows than u32 row ids");

  // Leaves numbered tree by tree, node by node.
  k.tree_starts_.reserve(t_count + 1);
  k.tree_starts_.push_back(0);
  // tree_starts_ holds running node counts, so node id of tree t maps to tree_starts_[t] + id in
  // node_leaf_.
  for (const auto& tree : trees) k.tree_starts_.push_back(k.tree_starts_.back() + tree.num_nodes());
  k.node_leaf_.reserve(k.tree_starts_.back());
  std::uint32_t leaves = 0;
  for (const auto& tree : trees) {
    for (const auto& node : tree.nodes) {
      if (node.is_leaf()) {
        TERVANE_CHECK(leaves < kInnerNode - 1, "leaf kernel: more leaves than u32 leaf ids");
        k.node_leaf_.push_back(leaves++);
      } else {
        // kInnerNode marks a split node, which is why leaf ids must stay below it.
        k.node_leaf_.push_back(kInnerNode);
      }
    }
  }

  std::vector<std::uint64_t> counts(leaves, 0);
  k.row_leaves_.resize(n * t_count);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t t = 0; t < t_count; ++t) {
      const std::uint32_t leaf = k.leaf_of(t, leaf_nodes[i * t_count + t]);
      TERVANE_CHECK(leaf != kInnerNode, "leaf kernel: a row ends in a split node");
      k.row_leaves_[i * t_count + t] = leaf;
      ++counts[leaf];
    }
  }

  // Fewer rows than the leaf's hessian sum: these are not the rows it was grown on.
  for (std::uint64_t t = 0; t < t_count; ++t) {
    const auto& nodes = trees[t].nodes;
    for (std::uint64_t id = 0; id < nodes.size(); ++id) {
      if (!nodes[id].is_leaf()) continue;
      const std::uint64_t count = counts[k.node_leaf_[k.tree_starts_[t] + id]];
      const double h = static_cast<double>(nodes[id].sum_hess);
      // Example: a leaf with hessian sum 12 that only 10 of these rows reach is rejected.
      if (static_cast<double>(count) < h) {
        throw TervaneError::invalid_data(
            "train", fmt::format("leaf {} of tree {} was grown on {} rows but only {} of these rows "
                                 "reach it: pass the rows the model was trained on (or refit on)",
                                 id, t, text::format_f32(nodes[id].sum_hess), count));
      }
    }
  }

  k.leaf_weights_.resize(leaves);
  const double tc = static_cast<double>(t_count);
  for (std::uint32_t l = 0; l < leaves; ++l) {
    // Example: s = 1, 4 rows in the leaf and 10 trees give 1 / ((1 + 4) * 10) = 0.02. An unreached
    // leaf gets weight 0.
    k.leaf_weights_[l] = counts[l] > 0 ? 1.0 / ((s + static_cast<double>(counts[l])) * tc) : 0.0;
  }
  k.leaf_row_starts_.resize(std::uint64_t{leaves} + 1);
  k.leaf_row_starts_[0] = 0;
  for (std::uint32_t l = 0; l < leaves; ++l) k.leaf_row_starts_[l + 1] = k.leaf_row_starts_[l] + counts[l];
  k.leaf_rows_.resize(n * t_count);
  // fill starts as each leaf's first slot and advances as rows are placed. Because i ascends, each
  // leaf lists its rows in increasing order, and every row appears once per tree.
  std::vector<std::uint64_t> fill(k.leaf_row_starts_.begin(), k.leaf_row_starts_.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t t = 0; t < t_count; ++t)
      k.leaf_rows_[fill[k.row_leaves_[i * t_count + t]]++] = static_cast<std::uint32_t>(i);
  }
  return k;
}

std::uint32_t LeafKernel::leaf_of(std::uint64_t tree, std::uint32_t node) const {
  const std::uint64_t at = tree_starts_[tree] + node;
  // The check compares against the next tree's start, so a node id past its own tree throws
  // instead of reading another tree's node.
  TERVANE_CHECK(at < tree_starts_[tree + 1], "leaf kernel: node index outside its tree");
  return node_leaf_[at];
}

void LeafKernel::add_leaf(std::uint32_t leaf, std::span<double> out) const {
  const double w = leaf_weights_[leaf];
  // Weight 0 means the leaf has no rows, so there is nothing to add.
  if (w == 0.0) return;
  const std::uint64_t end = leaf_row_starts_[leaf + 1];
  const std::uint64_t len = out.size();
  double* o = out.data();
  for (std::uint64_t p = leaf_row_starts_[leaf]; p < end; ++p) {
    const std::uint32_t j = leaf_rows_[p];
    // Rows at or beyond out.size() are skipped, so a shorter out receives only a prefix of the
    // kernel row.
    if (j < len) o[j] += w;
  }
}

void LeafKernel::add_row(std::uint64_t i, Scratch& /*scratch*/, std::span<double> out) const {
  TERVANE_CHECK(i < n_rows_, "leaf kernel: row outside the training rows");
  // The scratch is not used. The kernel row is the sum of the row's leaf in each tree.
  for (std::uint64_t t = 0; t < n_trees_; ++t) add_leaf(row_leaves_[i * n_trees_ + t], out);
}

void LeafKernel::add_leaf_nodes(std::span<const std::uint32_t> nodes, std::span<double> out) const {
  // nodes holds the leaf node reached in each tree by a row that need not be a training row.
  TERVANE_CHECK(nodes.size() == n_trees_, "leaf kernel: one leaf node per tree expected");
  for (std::uint64_t t = 0; t < n_trees_; ++t) {
    const std::uint32_t leaf = leaf_of(t, nodes[t]);
    TERVANE_CHECK(leaf != kInnerNode, "leaf kernel: a row ends in a split node");
    add_leaf(leaf, out);
  }
}

}  // namespace tervane::inference
