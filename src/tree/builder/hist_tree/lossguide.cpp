#include "tree/builder/hist_tree/lossguide.h"

#include <algorithm>
#include <limits>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/hist_tree/pass_plan.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// At most this many nodes are expanded in one pass, or one per thread.
constexpr std::uint64_t kBatchMost = 8;
// Nodes expanded ahead of their turn hold both children's histograms where the frontier held
// one: at most this many such nodes per thread wait at once, so that more threads do not keep
// more histograms alive than a pass or two can use.
constexpr std::uint64_t kAheadPerThread = 2;

bool greater(const NodeEntry& a, const NodeEntry& b) { return compare_gain(a, b) > 0; }

// What prepare_split needs of an entry whose rows and histogram went into a batch.
NodeEntry split_record(const NodeEntry& e) {
  NodeEntry out;
  out.best = e.best;
  out.interaction = e.interaction;
  out.node_id = e.node_id;
  out.depth = e.depth;
  out.bounds = e.bounds;
  out.tree_seed = e.tree_seed;
  return out;
}

// Whether a tree's nodes may be expanded ahead of their turn: only where their children do
// not depend on when they are built (one feature set for the tree, no split reuse marks, no
// quantized state), and only with threads to fill.
bool expands_ahead(const HistTreeBuilder& b, const ColumnSampler& sampler) {
  return b.search.plain_standard() &&
         !b.params().use_quantized_grad && parallel::current_num_threads() >= 2 &&
         sampler.colsample_bylevel() >= 1.0f && sampler.colsample_bynode() >= 1.0f;
}

}  // namespace

void Frontier::push(NodeEntry e) {
  heap_.push_back(std::move(e));
  sift_up(heap_.size() - 1);
}

std::optional<NodeEntry> Frontier::pop() {
  if (heap_.empty()) return std::nullopt;
  NodeEntry top = std::move(heap_.back());
  heap_.pop_back();
  if (!heap_.empty()) {
    std::swap(top, heap_.front());
    sift_down_to_bottom();
  }
  return top;
}

void Frontier::sift_up(std::size_t pos) {
  NodeEntry elem = std::move(heap_[pos]);
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!greater(elem, heap_[parent])) break;
    heap_[pos] = std::move(heap_[parent]);
    pos = parent;
  }
  heap_[pos] = std::move(elem);
}

// The top moves down to the bottom level, always into the greater child (right on a tie),
// then back up while strictly greater than its parent.
void Frontier::sift_down_to_bottom() {
  const std::size_t end = heap_.size();
  NodeEntry elem = std::move(heap_[0]);
  std::size_t pos = 0;
  std::size_t child = 1;
  while (child + 1 < end) {
    if (compare_gain(heap_[child], heap_[child + 1]) <= 0) ++child;
    heap_[pos] = std::move(heap_[child]);
    pos = child;
    child = 2 * pos + 1;
  }
  if (child + 1 == end) {
    heap_[pos] = std::move(heap_[child]);
    pos = child;
  }
  heap_[pos] = std::move(elem);
  sift_up(pos);
}

LossguideGrowth::LossguideGrowth(const HistTreeBuilder& builder, const data::GHistIndex& index,
                                 std::span<const GradPair> gradients, RegTree& tree,
                                 NodeStore& store, ColumnSampler& sampler, const TreeWork& work)
    : b_(builder),
      index_(index),
      gradients_(gradients),
      tree_(tree),
      store_(store),
      sampler_(sampler),
      work_(work),
      threads_(parallel::current_num_threads()),
      ahead_of_turn_(expands_ahead(builder, sampler)),
      keep_rows_(store.leaf_rows.has_value()),
      floor_(builder.memo != nullptr ? builder.memo->split_floor.load(std::memory_order_relaxed)
                                     : -std::numeric_limits<double>::infinity()),
      lowest_split_(std::numeric_limits<double>::infinity()) {}

void LossguideGrowth::grow(NodeEntry root) {
  frontier_.push(std::move(root));
  while (std::optional<NodeEntry> next = next_to_split()) {
    NodeEntry e = std::move(*next);
    if (auto node = ahead_.extract(e.node_id); !node.empty()) {
      commit_ahead(e, std::move(node.mapped()));
    } else if (!ahead_of_turn_) {
      expand_alone(std::move(e));
    } else {
      expand_batch(e);
      auto built = ahead_.extract(e.node_id);
      TERVANE_CHECK(!built.empty(), "children expanded ahead missing");
      commit_ahead(e, std::move(built.mapped()));
    }
  }
  finish();
}

bool LossguideGrowth::splits(const NodeEntry& e) const {
  const config::TrainingParams& p = b_.params();
  return (p.max_depth == 0 || e.depth < p.max_depth) &&
         splittable(e, p.gamma, b_.config().constants.min_child_weight);
}

std::optional<NodeEntry> LossguideGrowth::next_to_split() {
  const std::uint64_t max_leaves = b_.params().max_leaves;
  while (auto popped = frontier_.pop()) {
    NodeEntry e = std::move(*popped);
    if (max_leaves > 0 && leaves_ >= max_leaves) {
      store_.record_leaf(std::move(e));
      for (NodeEntry& rest : frontier_.entries()) store_.record_leaf(std::move(rest));
      frontier_.entries().clear();
      return std::nullopt;
    }
    if (splits(e)) return e;
    store_.record_leaf(std::move(e));
  }
  return std::nullopt;
}

void LossguideGrowth::push_children(double gain, Children children) {
  lowest_split_ = std::min(lowest_split_, gain);
  pack_histogram(*work_.pool, children.first);
  pack_histogram(*work_.pool, children.second);
  frontier_.push(std::move(children.first));
  frontier_.push(std::move(children.second));
  ++leaves_;
}

void LossguideGrowth::expand_alone(NodeEntry e) {
  unpack_histogram(*work_.pool, e, index_.total_bins());
  const double gain = e.best.gain;
  auto pending = b_.prepare_split(tree_, store_, index_.cuts.cut_values, sampler_, std::move(e));
  TERVANE_CHECK(pending.has_value(), "loss-guided split reached a depth limit");
  std::vector<PendingSplit> one;
  one.push_back(std::move(*pending));
  auto children = b_.expand(index_, gradients_, std::move(one), work_);
  TERVANE_CHECK(children.size() == 1, "loss-guided expansion lost its split");
  push_children(gain, std::move(children[0]));
}

SplitEstimate LossguideGrowth::estimate_of(const NodeEntry& e) const {
  const std::uint64_t live = e.live_bins ? e.live_bins->size() : index_.total_bins();
  return estimate_split(index_, e.rows.size(), live, threads_, work_.bin_work, b_.ranges_allowed());
}

std::vector<NodeEntry*> LossguideGrowth::batch_for(NodeEntry& popped,
                                                   std::vector<SplitEstimate>& estimates) {
  const std::uint64_t max_leaves = b_.params().max_leaves;
  const std::uint64_t most = std::max<std::uint64_t>(kBatchMost, threads_);
  const std::uint64_t ahead_most = kAheadPerThread * threads_;
  const std::uint64_t room = ahead_most > ahead_.size() ? ahead_most - ahead_.size() : 0;
  const std::uint64_t limit =
      std::min(max_leaves == 0 ? most : std::min(max_leaves - leaves_, most), 1 + room);
  std::vector<NodeEntry*> batch{&popped};
  estimates.push_back(estimate_of(popped));
  // A child the backend sums before the pass, on every thread, leaves the pass one piece of
  // light work: such nodes fill a pass by the batch's length instead.
  std::size_t pieces = estimates.back().pass_pieces;
  if (pieces >= threads_ || limit <= 1) return batch;
  std::vector<NodeEntry*> candidates;
  for (NodeEntry& e : frontier_.entries()) {
    if (splits(e) && !ahead_.contains(e.node_id) && !(e.best.gain < floor_)) candidates.push_back(&e);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const NodeEntry* a, const NodeEntry* b) { return greater(*a, *b); });
  for (std::size_t i = 0; i < candidates.size() && batch.size() < limit && pieces < threads_; ++i) {
    batch.push_back(candidates[i]);
    estimates.push_back(estimate_of(*candidates[i]));
    pieces += estimates.back().pass_pieces;
  }
  return batch;
}

PendingSplit LossguideGrowth::split_ahead(NodeEntry& e, bool consume, const SplitEstimate& estimate) {
  unpack_histogram(*work_.pool, e, index_.total_bins());
  NodeEntry work_entry = split_record(e);
  std::optional<std::span<const std::uint32_t>> borrowed;
  if (consume || !keep_rows_) {
    work_entry.rows = std::move(e.rows);
  } else {
    borrowed = std::span<const std::uint32_t>(e.rows);
  }
  work_entry.hist = std::move(e.hist);
  work_entry.live_bins = std::move(e.live_bins);
  e.live_bins.reset();
  const auto [lb, rb] = child_bounds(e.bounds, e.best.left_weight, e.best.right_weight,
                                     b_.config().monotone_sign(e.best.feature),
                                     e.best.swap_child_bounds);
  const SharedFeatures& tree_set = sampler_.tree_set();
  PendingSplit out{std::move(work_entry), FeatureSet(tree_set), FeatureSet(tree_set), 0, 0, lb, rb,
                   false, borrowed};
  out.estimate = estimate;
  return out;
}

void LossguideGrowth::expand_batch(NodeEntry& popped) {
  std::vector<SplitEstimate> estimates;
  const std::vector<NodeEntry*> batch = batch_for(popped, estimates);
  std::vector<PendingSplit> pending;
  pending.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    pending.push_back(split_ahead(*batch[i], i == 0, estimates[i]));
  }
  std::vector<Children> built = b_.expand(index_, gradients_, std::move(pending), work_);
  TERVANE_CHECK(built.size() == batch.size(), "loss-guided batch lost entries");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    pack_histogram(*work_.pool, built[i].first);
    pack_histogram(*work_.pool, built[i].second);
    ahead_.insert_or_assign(batch[i]->node_id, std::move(built[i]));
  }
}

void LossguideGrowth::commit_ahead(const NodeEntry& e, Children children) {
  auto pending = b_.prepare_split(tree_, store_, index_.cuts.cut_values, sampler_, split_record(e));
  TERVANE_CHECK(pending.has_value(), "loss-guided split reached a depth limit");
  children.first.node_id = pending->left_id;
  children.second.node_id = pending->right_id;
  push_children(e.best.gain, std::move(children));
}

void LossguideGrowth::finish() {
  // A tree cut short by its leaves tells the next where splits stop; one that split all it
  // could, nothing.
  const std::uint64_t max_leaves = b_.params().max_leaves;
  if (b_.memo != nullptr) {
    b_.memo->split_floor.store(max_leaves > 0 && leaves_ >= max_leaves
                                   ? lowest_split_
                                   : -std::numeric_limits<double>::infinity(),
                               std::memory_order_relaxed);
  }
  for (auto& [id, children] : ahead_) {
    release_histogram(work_.pool, children.first);
    release_histogram(work_.pool, children.second);
  }
}

}  // namespace tervane::tree::builder::hist_tree
