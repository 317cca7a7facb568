#pragma once
// Split search of the histogram tree builder: the best split of one node from its gradient
// histogram, by the standard scans (a numeric prescan, which feature blocks may share out,
// then the offers in list order) or by the path-smoothed / randomised search; and what the
// search of a split's child is told.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config/params.h"
#include "data/ghist_index.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/categorical.h"
#include "tree/builder/hist_tree/node_store.h"
#include "tree/builder/numeric_scan.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/reuse.h"

namespace tervane::tree::builder::hist_tree {

// How a node's split is searched. Alternatives in this order.
struct PathSmoothedMode {};
struct ExtraTreesMode {
  std::uint64_t extra_seed = 0;
};
struct StandardMode {};
using SplitMode = std::variant<PathSmoothedMode, ExtraTreesMode, StandardMode>;

// What the prescan found for one listed feature: a numeric scan (Declined: none ran), or a
// categorical sweep's proposals.
struct FeatureScan {
  ScanResult numeric{ScanOutcome::Declined, {}};
  // Kept apart: most features are numeric, and slots are many.
  std::unique_ptr<CategoricalProposals> categorical;  // set once the feature is swept
};

// What split search is told about a node.
struct SplitContext {
  GradStats sums;  // all the node's rows, missing values included
  Bounds bounds;
  std::uint64_t node_id = 0;
  std::uint64_t rows = 0;
  double parent_output = 0.0;  // the weight the parent's split gave this node
  std::uint64_t tree_seed = 0;
};

// The features a node may split on under the interaction constraints, when they narrow them.
std::optional<std::span<const std::uint32_t>> allowed_of(const NodeEntry& node);

// What the search of a child is told: its side's sums and weight in its parent's split, and
// its own bounds, id, rows and tree seed.
SplitContext child_context(const BestSplit& parent_split, const NodeEntry& child, bool is_left);

struct SplitSearch {
  SplitMode mode;
  double path_smooth = 0.0;
  BuilderConfig config;  // its params give every other parameter
  HistReuse* reuse = nullptr;  // Standard mode only; growth marks every applied split in it

  // Mode from the parameters: extra_trees, else path_smooth > 0, else standard. `params` and
  // `reuse` (when given) must outlive the search.
  SplitSearch(const config::TrainingParams& params, HistReuse* reuse);

  // The standard search without reuse penalties: the one that runs as prescan_block then
  // offer_scanned, and whose split of a node depends on nothing else the tree has done.
  bool plain_standard() const noexcept;
  // Whether leaves keep the weights the path-smoothed search gave them.
  bool smooths_leaves() const noexcept;

  // The features evaluate searches: `features` narrowed to `allowed`.
  std::vector<std::uint32_t> search_list(
      const data::GHistIndex& index, std::span<const std::uint32_t> features,
      std::optional<std::span<const std::uint32_t>> allowed) const;

  // The best split of one node over `features`, narrowed to `allowed` when given.
  BestSplit evaluate(const data::GHistIndex& index, std::span<const GradStats> hist,
                     std::span<const std::uint32_t> features,
                     std::optional<std::span<const std::uint32_t>> allowed,
                     const SplitContext& ctx) const;

  // The standard search in two steps, for callers that share the first out by feature blocks:
  // the prescan of a piece of the node's list on this thread, then the offers over the whole
  // list from the pieces' slots, in list order.
  // live: the bins whose cells may be other than +0.0 (ascending), when known.
  std::vector<FeatureScan> prescan_block(
      const data::GHistIndex& index, std::span<const GradStats> hist,
      std::span<const std::uint32_t> features, const SplitContext& ctx,
      std::optional<std::span<const std::uint32_t>> live = std::nullopt) const;
  void offer_scanned(const data::GHistIndex& index, std::span<const GradStats> hist,
                     std::span<const std::uint32_t> features, const SplitContext& ctx,
                     std::span<FeatureScan> slots, BestSplit& best) const;

  // The two searches behind evaluate, over the already narrowed feature list.
  void evaluate_standard(const data::GHistIndex& index, std::span<const GradStats> hist,
                         std::span<const std::uint32_t> features, const SplitContext& ctx,
                         BestSplit& best) const;
  void evaluate_alternative(const data::GHistIndex& index, std::span<const GradStats> hist,
                            std::span<const std::uint32_t> features, const SplitContext& ctx,
                            BestSplit& best) const;
};

}  // namespace tervane::tree::builder::hist_tree
