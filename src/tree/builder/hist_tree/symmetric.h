#pragma once
// Symmetric trees: every node of a level is split on one shared condition (feature, threshold
// position, missing direction) chosen by the sum of the gains it brings to the level's nodes.
// Nodes the shared split does not profit stay leaves.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::hist_tree {

struct LevelNode {
  std::vector<std::uint32_t> rows;
  std::vector<GradStats> hist;  // empty at the last level
  std::uint64_t node_id = 0;
  GradStats sums;
  Bounds bounds;
  float parent_gain = 0.0f;
};

enum class LevelDirection : std::uint8_t {
  MissingRight = 0,
  MissingLeft = 1,
};

// The best split of one feature for a whole level.
struct LevelSplit {
  std::uint64_t position = 0;  // within the feature's bins
  double score = 0.0;
  std::uint32_t feature = 0;
  LevelDirection direction = LevelDirection::MissingRight;
};

// A level node the shared split was applied to.
struct ExpandedNode {
  LevelNode node;
  GradStats left;
  GradStats right;
  Bounds left_bounds;
  Bounds right_bounds;
  double left_weight = 0.0;
  double right_weight = 0.0;
  float gain = 0.0f;
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
};

struct SymmetricTreeBuilder {
  const HistTreeBuilder& builder;  // configuration, parameters and histogram backend
  const data::GHistIndex& index;
  std::span<const GradPair> gradients;
  HistPool& pool;  // the level nodes' histograms

  // Grows the tree level by level from the root; every feature is treated as numeric.
  BuiltTree build(std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                  bool want_leaf_rows) const;

  // The best level split of one feature over the level's nodes; nothing when no position
  // profits any node.
  std::optional<LevelSplit> best_level_split(std::span<const LevelNode> level,
                                             std::uint32_t feature) const;

  // The best level split over the features, searched on the pool when `shares` and large.
  std::optional<LevelSplit> best_of_level(std::span<const LevelNode> level,
                                          std::span<const std::uint32_t> features, bool shares) const;

  // The two children of an expanded node; without histograms on the last level.
  std::pair<LevelNode, LevelNode> children(ExpandedNode expanded, const Condition& cond,
                                           std::uint32_t feature, bool default_left,
                                           bool last_level) const;
};

}  // namespace tervane::tree::builder::hist_tree
