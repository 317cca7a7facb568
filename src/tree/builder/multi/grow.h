#pragma once
// The growth state of one multi-output tree and the per-node operations its loop stands on:
// histograms with K gradient columns per bin, weights and gains summed over the columns,
// the split search of one node, the children of a split and the order nodes are taken in.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/reg_tree.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::multi {

// The split gradients (k cells per dataset row, row-major) choose every split and the
// growth-time weights; the optional leaf gradients (m cells per row) refit the leaf vectors.
// Without them k must equal m.
struct MultiGradients {
  std::span<const GradPair> split;
  std::uint64_t k = 0;
  std::optional<std::span<const GradPair>> leaf;
  std::uint64_t m = 0;
};

// total bins x k cells, bin-major: bin b, column t at b * k + t.
using Histogram = std::vector<GradStats>;

// The best split found for a node. Numeric conditions: `left` and `right` are the tree's
// children and missing_in_left the default direction. Categories: `right` holds the set's
// rows, which the tree sends left.
struct Candidate {
  std::vector<GradStats> left;
  std::vector<GradStats> right;
  Condition condition = condition::Missing{};  // Bin, Missing or Categories
  float gain = 0.0f;
  std::uint32_t feature = 0;
  bool missing_in_left = false;

  // Whether a candidate of this gain and feature replaces this one: an infinite or NaN gain
  // never; a smaller feature with a gain at least ours; any other with a strictly larger one.
  bool loses_to(float other_gain, std::uint32_t other_feature) const noexcept;
  // Keeps the better of the two in *this.
  void merge(Candidate&& other);
};

// A node waiting in the pool.
struct Entry {
  std::vector<std::uint32_t> rows;
  Histogram hist;
  Candidate best;
  std::optional<InteractionState> interaction;
  std::uint64_t node = 0;
  std::uint64_t order = 0;  // expansion key: the candidate-left child takes the smaller id
  std::uint64_t depth = 0;
};

// One child of a split node, in candidate order.
struct Child {
  std::uint64_t node = 0;
  std::vector<std::uint32_t> rows;
  std::vector<GradStats> stats;  // k cells
};

// A node just split, waiting for its children's evaluation.
struct Expanded {
  Child first;   // receives the candidate's left side
  Child second;  // receives its right side
  std::uint64_t depth = 0;  // the split node's
  std::uint32_t feature = 0;
  std::optional<InteractionState> interaction;  // the split node's
  Histogram hist;                               // the split node's, consumed
};

// Nodes at or above this many rows search their features, and split nodes' children are
// evaluated, in parallel.
inline constexpr std::uint64_t kParallelNodeRows = 16384;
// Histograms are built per feature in parallel from this many row x feature pairs.
inline constexpr std::uint64_t kParallelHistCells = 65536;
// A depth-wise batch hands out at most this many nodes.
inline constexpr std::size_t kBatchCap = 256;

struct Grow {
  RegTree tree;
  std::vector<GradStats> node_stats;  // k per node
  std::vector<double> node_gains;     // each node's own score
  std::vector<float> node_weights;    // k per node
  std::vector<float> lower_bounds;    // k per node; empty without monotone signs
  std::vector<float> upper_bounds;
  std::vector<LeafRows> leaves;
  const BuilderConfig& config;
  const data::GHistIndex& index;
  const MultiGradients& gradients;
  std::uint64_t n_leaves = 1;

  bool bounded() const noexcept { return !lower_bounds.empty(); }

  Histogram build_hist(std::span<const std::uint32_t> rows) const;

  // Weight of column t of `node` for sums (g, h), clamped to the node's bounds when any.
  float weight(std::uint64_t node, std::uint64_t t, double g, double h) const;
  // The two sides' weights of column t; with bounds, both take the weight of their union
  // when they break the feature's monotone sign.
  std::pair<float, float> side_weights(std::uint64_t node, std::uint64_t t, std::int8_t monotone,
                                       const GradStats& left, const GradStats& right) const;
  // Summed score of a split's two sides at `node`, or -infinity when a side's mean hessian
  // is not positive or below min_child_weight. The node's own score is not subtracted.
  double split_gain(std::uint64_t node, std::int8_t monotone, std::span<const GradStats> left,
                    std::span<const GradStats> right) const;
  // Score of k columns at their weights: the sum of -(2 alpha |w| + 2 g w + (h + lambda) w^2).
  double score(std::span<const GradStats> stats, std::span<const float> weights) const;

  // One direction of a numeric feature's scan of bins [lo, hi); forward reports whether the
  // node has rows without a bin in the feature.
  bool enumerate_numeric(std::uint64_t node, std::span<const GradStats> hist, std::uint32_t lo,
                         std::uint32_t hi, std::uint32_t feature, bool forward,
                         Candidate& best) const;
  // The best split of one feature, or the empty candidate.
  Candidate search_feature(std::uint64_t node, std::span<const GradStats> hist,
                           std::uint32_t feature) const;
  // The best split of a node over `features`, narrowed to `allowed` when given.
  Candidate evaluate(std::uint64_t node, std::span<const GradStats> hist,
                     std::span<const std::uint32_t> features,
                     const std::optional<InteractionState>& allowed, std::uint64_t n_rows) const;
  // Both children's histograms, interaction state and best split, in candidate order.
  std::pair<Entry, Entry> children(Expanded expanded, const FeatureSet& first_features,
                                   const FeatureSet& second_features) const;
  // Takes the next nodes to split out of the pool; nodes that will not be split become
  // leaves. An empty result ends growth.
  std::vector<Entry> pop(std::vector<Entry>& pool);

 private:
  void one_hot(std::uint64_t node, std::span<const GradStats> hist, std::uint32_t lo,
               std::uint32_t hi, std::uint32_t feature, Candidate& result) const;
  void partition(std::uint64_t node, std::span<const GradStats> hist, std::uint32_t lo,
                 std::uint32_t hi, std::uint32_t feature, Candidate& result) const;
};

// Weight of one column without bounds: soft threshold, L2 and step limit, as f32; 0 when
// the hessian sum is not positive.
float unbounded_weight(const SplitConstants& c, double g, double h);

}  // namespace tervane::tree::builder::multi
