#pragma once
// Loss-guided (best-first) growth of one histogram tree: a frontier of expandable nodes
// ordered by gain, split one at a time in that order. Where expanding the best node alone
// would leave threads idle, the next best are expanded with it, ahead of their turn: with
// one feature set for the whole tree their children do not depend on when they are built,
// so the tree equals the one-at-a-time tree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/node_store.h"
#include "tree/reg_tree.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::hist_tree {

// A binary max-heap on the gain's total order. Equal gains leave in the order this exact
// procedure gives, which the tree's node ids follow.
class Frontier {
 public:
  void push(NodeEntry e);
  std::optional<NodeEntry> pop();
  bool empty() const noexcept { return heap_.empty(); }
  std::vector<NodeEntry>& entries() noexcept { return heap_; }

 private:
  void sift_up(std::size_t pos);
  void sift_down_to_bottom();

  std::vector<NodeEntry> heap_;
};

class LossguideGrowth {
 public:
  LossguideGrowth(const HistTreeBuilder& builder, const data::GHistIndex& index,
                  std::span<const GradPair> gradients, RegTree& tree, NodeStore& store,
                  ColumnSampler& sampler, const TreeWork& work);

  // Grows the tree from its root until no node is worth splitting or the leaves run out.
  void grow(NodeEntry root);

 private:
  using Children = std::pair<NodeEntry, NodeEntry>;

  bool splits(const NodeEntry& e) const;
  // The next entry to split in best-first order; the entries popped on the way that will not
  // be split are recorded as leaves, and so is the whole frontier once max_leaves is reached.
  std::optional<NodeEntry> next_to_split();
  void push_children(double gain, Children children);
  // Expands e alone, committed first.
  void expand_alone(NodeEntry e);
  // Expands the popped entry together with the best heap entries a pass has room for,
  // committing nothing: their children wait in ahead_ for their turn.
  void expand_batch(NodeEntry& popped);
  std::vector<NodeEntry*> batch_for(NodeEntry& popped, std::vector<SplitEstimate>& estimates);
  // The split of an entry expanded ahead of its turn, with the per-tree feature set. A popped
  // entry is consumed; a heap entry may still become a leaf, and then needs its rows: they
  // stay with it and the expansion reads them there (an entry moves between heap slots, its
  // rows do not, and it is dropped only once its children are back, or kept as a leaf).
  PendingSplit split_ahead(NodeEntry& e, bool consume, const SplitEstimate& estimate);
  // Commits e's split, expanded ahead of its turn: the tree takes it now, in serial order,
  // and the children take the ids it gives them.
  void commit_ahead(const NodeEntry& e, Children children);
  SplitEstimate estimate_of(const NodeEntry& e) const;
  // The memo for the next tree, and the children expanded ahead of a turn that never came.
  void finish();

  const HistTreeBuilder& b_;
  const data::GHistIndex& index_;
  std::span<const GradPair> gradients_;
  RegTree& tree_;
  NodeStore& store_;
  ColumnSampler& sampler_;
  const TreeWork& work_;
  const std::size_t threads_;
  const bool ahead_of_turn_;  // whether nodes are expanded ahead of their turn at all
  const bool keep_rows_;
  // Nodes below the last tree's lowest split seldom get split before the leaves run out:
  // they are not expanded ahead of their turn.
  const double floor_;
  Frontier frontier_;
  std::unordered_map<std::uint64_t, Children> ahead_;  // by the parent's node id
  std::uint64_t leaves_ = 1;
  double lowest_split_;  // of the splits committed
};

}  // namespace tervane::tree::builder::hist_tree
