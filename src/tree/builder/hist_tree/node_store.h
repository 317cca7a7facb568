#pragma once
// The nodes of a growing histogram tree: an expandable node with its rows, histogram and best
// split; the per-tree statistics kept beside the tree; and the tests every growth policy
// applies before splitting a node.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/builder/builder_config.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/histogram/quantized.h"

namespace tervane::tree::builder::hist_tree {

struct NodeEntry {
  std::optional<tree::histogram::QuantNode> quant;  // quantized training only
  std::vector<std::uint32_t> rows;             // in the order of the tree's row list
  std::vector<GradStats> hist;                 // empty for nodes made at the depth limit
  // The bins whose cells of hist may be other than +0.0, ascending; absent: any of them.
  std::optional<std::vector<std::uint32_t>> live_bins;
  // A waiting node's histogram in the size of its live cells, hist then empty: the cell of
  // live_bins[k] is live_cells[k], every other cell +0.0.
  std::optional<std::vector<GradStats>> live_cells;
  BestSplit best;
  std::optional<InteractionState> interaction;  // absent at the root and without groups
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  Bounds bounds;
  std::uint64_t tree_seed = 0;
};

// Entries are ranked by their best gain alone, under the IEEE total order.
inline std::strong_ordering compare_gain(const NodeEntry& a, const NodeEntry& b) {
  return std::strong_order(a.best.gain, b.best.gain);
}

// A node is split only when its best gain passes the floor and both sides carry a positive
// hessian sum of at least min_child_weight; NaN fails.
inline bool splittable(const NodeEntry& e, double gamma, double min_child_weight) {
  const auto side_ok = [&](double h) { return h > 0.0 && h >= min_child_weight; };
  return passes_gain_floor(e.best.gain, gamma) && side_ok(e.best.left.hess) &&
         side_ok(e.best.right.hess);
}

class HistPool;

struct NodeStore {
  std::vector<GradStats> node_stats;  // by node id: the root's, then left and right per split
  std::vector<Bounds> node_bounds;    // by node id, in the same order
  std::optional<std::vector<LeafRows>> leaf_rows;  // when leaf rows are collected
  HistPool* pool = nullptr;  // takes the leaves' histograms back, when set

  // Hands off a node that will not be split: its rows are kept when leaf rows are collected,
  // its histogram goes back to the pool, everything else is released.
  void record_leaf(NodeEntry entry);
};

// Hands a node's histogram back to the pool (or frees it without one), leaving it empty.
void release_histogram(HistPool* pool, NodeEntry& entry);

// A node that waits its turn keeps only its live cells when they are few beside the
// histogram's bins, its buffer going back to the pool: the frontier of a sparse index then
// holds what its nodes touch, not a whole histogram each.
void pack_histogram(HistPool& pool, NodeEntry& entry);
// The whole histogram back, in a buffer of `bins` cells from the pool, where it was packed.
void unpack_histogram(HistPool& pool, NodeEntry& entry, std::size_t bins);

}  // namespace tervane::tree::builder::hist_tree
