#pragma once
// The histogram tree builder: grows one single-output tree from binned data, depth-wise,
// best-first (loss-guided) or as a symmetric tree; its split search finds each node's best
// split from its gradient histogram.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/hist_tree/node_store.h"
#include "tree/builder/hist_tree/pass_plan.h"
#include "tree/builder/hist_tree/split_search.h"
#include "tree/builder/partition.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"
#include "tree/histogram/range_build.h"
#include "tree/reg_tree.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::hist_tree {

// A split committed to the tree whose children are not built yet.
struct PendingSplit {
  NodeEntry entry;
  FeatureSet left_features;
  FeatureSet right_features;
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
  Bounds left_bounds;
  Bounds right_bounds;
  bool at_max_depth = false;  // the children are neither given histograms nor searched
  // Set when the rows stay with a heap entry that may still become a leaf: read in place of
  // entry.rows, and valid until the expansion returns.
  std::optional<std::span<const std::uint32_t>> borrowed_rows;
  // Made by whoever chose the split for a pass (loss-guided growth), else by the pass.
  std::optional<SplitEstimate> estimate;

  std::span<const std::uint32_t> rows() const {
    return borrowed_rows ? *borrowed_rows : std::span<const std::uint32_t>(entry.rows);
  }
};

// What the expansions of one tree share.
struct TreeWork {
  HistPool* pool = nullptr;  // where node histograms come from and go back to
  // Every pair of the tree adds to a hessian or is all zero, and the backend leaves cells no
  // row falls in at +0.0: nodes then list the cells they may have set.
  bool live_bins = false;
  // Rough nanoseconds of one thread per live bin of a split (subtraction and both children's
  // search), categorical features' sweeps included.
  std::uint64_t bin_work = kBinWork;
};

// What loss-guided growth keeps from tree to tree of one training: the gain of the last
// tree's lowest split, when its leaves ran out. Only decides which nodes are expanded ahead
// of their turn, never the tree.
struct LossguideMemo {
  std::atomic<double> split_floor{-std::numeric_limits<double>::infinity()};
};

struct BuiltTree {
  RegTree tree;
  std::vector<LeafRows> leaf_rows;  // empty unless asked for
};

// The children's weight intervals of a split with monotone sign `sign` and child weights
// wl, wr on a node bounded by `parent`: both inherit it for sign 0, otherwise it is cut at
// the mean weight, the lower half going left for +1 (right when swapped).
std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double wl, double wr,
                                       std::int8_t sign, bool swap_child_bounds);

// The tree's form of a split condition: Bin thresholds become their bin's cut value, a
// missingness split the lowest finite f32.
TreeSplit tree_split(const Condition& cond, std::uint32_t feature, bool default_left,
                     std::span<const float> cut_values);

// The root's weight: soft threshold, L2 and step limit on the sums, 0 without hessian.
double root_output(const SplitConstants& c, const GradStats& sums);

struct HistTreeBuilder {
  SplitSearch search;  // prepare_split marks every split in its reuse penalties
  const tree::histogram::HistogramBackend* backend = nullptr;
  std::uint64_t seed = 0;  // gradient quantization only
  // The only features any node may split on, when few: histograms then sum just these.
  // Empty: every feature. Must outlive the builder.
  std::span<const std::uint32_t> hist_features;
  // Keeps node histograms from tree to tree when set (it must outlive the builder);
  // otherwise each tree keeps its own.
  HistPool* pool = nullptr;
  // Kept from tree to tree when set (it must outlive the builder).
  LossguideMemo* memo = nullptr;

  // The search's mode from the parameters. `params`, `backend` and `reuse` (when given) must
  // outlive the builder.
  HistTreeBuilder(const config::TrainingParams& params,
                  const tree::histogram::HistogramBackend& histogram_backend, HistReuse* reuse,
                  std::uint64_t quantization_seed)
      : search(params, reuse), backend(&histogram_backend), seed(quantization_seed) {}

  const BuilderConfig& config() const noexcept { return search.config; }
  const config::TrainingParams& params() const noexcept { return *search.config.params; }

  // Grows one tree over `rows` (dataset row ids into `gradients`). Reports no errors.
  BuiltTree grow_tree(const data::GHistIndex& index, std::span<const GradPair> gradients,
                        std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                        bool want_leaf_rows) const;

  // Commits the entry's best split to the tree and the store and draws the children's
  // features; nothing when the children lie at the depth limit and no leaf rows are kept.
  std::optional<PendingSplit> prepare_split(RegTree& tree, NodeStore& store,
                                            std::span<const float> cut_values,
                                            ColumnSampler& sampler, NodeEntry entry) const;

  // The children of committed splits, in their order, in one parallel pass over pieces: a
  // large split partitioned first and cut into blocks of features, each building the smaller
  // child's cells, deriving the sibling's and prescanning both; a small split whole on one
  // thread. Quantized splits go by expand_quantized, split by split.
  std::vector<std::pair<NodeEntry, NodeEntry>> expand(const data::GHistIndex& index,
                                                      std::span<const GradPair> gradients,
                                                      std::vector<PendingSplit> splits,
                                                      const TreeWork& work) const;
  // Whether the pass may sum nodes by feature ranges: the backend gives the same bits that
  // way, and the build is not narrowed to some features.
  bool ranges_allowed() const noexcept { return backend->builds_ranges() && hist_features.empty(); }
  std::vector<std::pair<NodeEntry, NodeEntry>> expand_quantized(
      const data::GHistIndex& index, std::vector<PendingSplit> splits, HistPool& pool) const;
  // One quantized split's children: partition, integer histograms and both searches, each
  // step sharing the node's rows out where it is large enough.
  std::pair<NodeEntry, NodeEntry> build_quantized_children(const data::GHistIndex& index,
                                                           PendingSplit pending,
                                                           HistPool& pool) const;

  // The children of a split from its partitioned rows and their histograms (none at the
  // depth limit), not yet searched.
  std::pair<NodeEntry, NodeEntry> children_of(PendingSplit& pending, partition::RowPartition rows,
                                              std::vector<GradStats> left_hist,
                                              std::vector<GradStats> right_hist) const;
  // The best split of one child of `pending`.
  BestSplit search_child(const data::GHistIndex& index, const PendingSplit& pending,
                         const NodeEntry& child, bool is_left) const;

  // Steps of grow_tree.
  struct Root {
    NodeEntry entry;
    GradStats sums;
    double output = 0.0;  // the root's weight, handed to split search as its parent output
  };
  Root root(const data::GHistIndex& index, std::span<const GradPair> gradients,
            std::span<const std::uint32_t> rows, ColumnSampler& sampler,
            const TreeWork& work) const;
  bool root_by_ranges(const data::GHistIndex& index, std::span<const GradPair> gradients,
                      std::span<const std::uint32_t> rows, std::span<GradStats> hist,
                      const HistPool::Written& written, GradStats& sums) const;
  void grow_depthwise(const data::GHistIndex& index, std::span<const GradPair> gradients,
                      RegTree& tree, NodeStore& store, ColumnSampler& sampler, NodeEntry root,
                      const TreeWork& work) const;
};

}  // namespace tervane::tree::builder::hist_tree
