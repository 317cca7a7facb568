// Growing one histogram tree: the root, depth-wise growth (breadth-first node ids, each
// level's children expanded in one pass), loss-guided growth (a best-first heap; where the
// best node alone would leave threads idle, the next best are expanded with it, ahead of
// their turn), and the leaf values at the end.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/hist/hist_builder.h"
#include "tree/builder/hist/hist_pool.h"
#include "tree/builder/hist/symmetric.h"
#include "tree/hist/quantized.h"
#include "tree/hist/range_build.h"
#include "tree/hist/row_ids.h"

namespace tervane::tree::builder::hist {
namespace {

// Loss-guided growth expands at most this many nodes in one pass, or one per thread.
constexpr std::uint64_t kSpeculationBatch = 8;
// Nodes expanded ahead of their turn hold both children's histograms where the frontier held
// one: at most this many such nodes per thread wait at once, so that more threads do not keep
// more histograms alive than a pass or two can use.
constexpr std::uint64_t kAheadPerThread = 2;
// Rough nanoseconds of one thread per bin of a split.
constexpr std::uint64_t kBinWork = 4;
// Nodes list the cells they set where a typical split holds fewer codes than the histogram
// has bins by this factor.
constexpr double kListedCodes = 2.0;
// The root is summed by feature blocks of at least this many bins per thread.
constexpr std::uint64_t kRootBlockBins = 4096;

// Sums of a quantized row list, exact in integers, then scaled.
GradStats quantized_sums(const tree::hist::QuantizedGradients& q,
                         std::span<const std::uint32_t> rows) {
  check_row_ids(rows, q.packed.size());
  std::int64_t g = 0;
  std::int64_t h = 0;
  for (const std::uint32_t r : rows) {
    const tree::hist::QuantPair pair = tree::hist::unpack(q.packed[r]);
    g += pair.g;
    h += pair.h;
  }
  return GradStats(static_cast<double>(g) * q.grad_step, static_cast<double>(h) * q.hess_step);
}

// The frontier of loss-guided growth: a binary max-heap on the gain's total order. Equal
// gains leave in the order this exact procedure gives, which the tree's node ids follow.
class Frontier {
 public:
  void push(NodeEntry e) {
    heap_.push_back(std::move(e));
    sift_up(heap_.size() - 1);
  }

  std::optional<NodeEntry> pop() {
    if (heap_.empty()) return std::nullopt;
    NodeEntry top = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) {
      std::swap(top, heap_.front());
      sift_down_to_bottom();
    }
    return top;
  }

  bool empty() const noexcept { return heap_.empty(); }
  std::vector<NodeEntry>& storage() noexcept { return heap_; }

 private:
  static bool greater(const NodeEntry& a, const NodeEntry& b) { return compare_gain(a, b) > 0; }

  void sift_up(std::size_t pos) {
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
  void sift_down_to_bottom() {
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

  std::vector<NodeEntry> heap_;
};

using Speculated = std::unordered_map<std::uint64_t, std::pair<NodeEntry, NodeEntry>>;

// What prepare_split needs of an entry whose rows and histogram went into a speculation batch.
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

}  // namespace

// The root's cells by blocks of features on the pool, beside the row sums: for row-major
// indexes, whose whole-node build would otherwise sum large nodes into a histogram-sized
// partial per block of rows. False where the backend's bits need its own build.
bool HistTreeBuilder::root_by_ranges(const data::GHistIndex& index,
                                     std::span<const GradPair> gradients,
                                     std::span<const std::uint32_t> rows, std::span<GradStats> hist,
                                     const HistPool::Stains& stains, GradStats& sums) const {
  const std::size_t threads = parallel::current_num_threads();
  if (!backend->builds_ranges() || !hist_features.empty() ||
      index.column_bins.layout == data::ColumnLayout::Dense || index.n_features == 0) {
    return false;
  }
  const tree::hist::RowScan scan = tree::hist::scan_rows_parallel(rows);
  const tree::hist::NodeSum sum = tree::hist::plan_node_sum(index, rows.size(), scan.run, threads, true);
  const tree::hist::SumOrder order = sum.order;
  // One thread summing in row order does no better than the backend's own walk.
  if (!sum.by_ranges || (threads < 2 && order == tree::hist::SumOrder::Rows)) return false;
  tree::hist::check_index_shape(index);
  tree::hist::check_row_ids(scan, index, gradients.size());
  const auto& cut = index.cuts.cut_ptrs;
  const std::uint64_t bins = index.total_bins();
  const std::size_t blocks = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      bins / kRootBlockBins, 1, std::min<std::uint64_t>(2 * threads, index.n_features)));
  std::vector<std::uint32_t> bounds{0};
  for (std::size_t k = 1; k < blocks; ++k) {
    const auto it = std::upper_bound(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(index.n_features + 1),
                                     bins * k / blocks);
    const auto f = static_cast<std::uint32_t>(it - cut.begin() - 1);
    if (f > bounds.back() && f < index.n_features) bounds.push_back(f);
  }
  bounds.push_back(static_cast<std::uint32_t>(index.n_features));
  // Piece 0 adds the sums up; the others each build one block.
  parallel::parallel_for(0, bounds.size(), 1, [&](std::size_t k, std::size_t) {
    if (k == 0) {
      sums = sum_rows(gradients, rows);
      return;
    }
    const std::uint32_t f0 = bounds[k - 1];
    const std::uint32_t f1 = bounds[k];
    stains.clear(hist, cut[f0], cut[f1]);
    tree::hist::build_range(index, rows, scan.run, gradients, f0, f1, order, hist);
  });
  return true;
}

HistTreeBuilder::Root HistTreeBuilder::root(const data::GHistIndex& index,
                                            std::span<const GradPair> gradients,
                                            std::span<const std::uint32_t> rows,
                                            ColumnSampler& sampler, const TreeWork& work) const {
  const SplitConstants& c = config.constants;
  NodeEntry e;
  GradStats sums;
  if (const auto& quant = params().use_quantized_grad) {
    auto q = std::make_shared<const tree::hist::QuantizedGradients>(
        tree::hist::QuantizedGradients::quantize(
            gradients, static_cast<std::uint32_t>(quant->num_grad_quant_bins),
            quant->stochastic_rounding, seed));
    tree::hist::QuantHist qh = q->build(index, rows);
    sums = quantized_sums(*q, rows);
    e.hist = work.pool->take(qh.size()).cells;
    q->dequantize_into(qh, e.hist);
    e.quant = tree::hist::QuantNode{std::move(qh), std::move(q)};
  } else {
    HistPool::Buffer buffer = work.pool->take(index.total_bins());
    e.hist = std::move(buffer.cells);
    if (!root_by_ranges(index, gradients, rows, e.hist, buffer.stains, sums)) {
      // The sums come with the histogram: a walk of the columns in row order adds them up on
      // the way instead of one thread spending a pass over the rows beside it.
      const tree::hist::HistJob job{rows, e.hist, &sums};
      backend->build_many(index, std::span<const tree::hist::HistJob>(&job, 1), gradients,
                          hist_features);
    }
  }
  const double output = root_output(c, sums);
  {
    const FeatureSet features = sampler.sample(0);
    const SplitContext ctx{sums, Bounds{}, 0, rows.size(), output, sampler.seed()};
    e.best = evaluate(index, e.hist, features.features(), std::nullopt, ctx);
  }
  e.rows.assign(rows.begin(), rows.end());
  e.tree_seed = sampler.seed();
  return Root{std::move(e), sums, output};
}

namespace {

// Whether every pair either adds to a hessian (hess > 0) or is all zero: then a built cell
// is non-empty exactly when a row falls in it that counts. Panics on a row id past the
// gradients, checked on the way.
bool pairs_mark_their_cells(std::span<const GradPair> gradients, std::span<const std::uint32_t> rows) {
  struct Seen {
    bool ok = true;
    bool in_range = true;
  };
  const Seen seen = parallel::parallel_reduce(
      std::size_t{0}, rows.size(), std::size_t{1} << 16, Seen{},
      [&](std::size_t lo, std::size_t hi) {
        Seen s;
        for (std::size_t i = lo; i < hi; ++i) {
          const bool in_range = rows[i] < gradients.size();
          s.in_range &= in_range;
          const GradPair& g = gradients[in_range ? rows[i] : 0];
          s.ok &= (g.hess > 0.0f) | ((g.grad == 0.0f) & (g.hess == 0.0f));
        }
        return s;
      },
      [](Seen a, Seen b) { return Seen{a.ok && b.ok, a.in_range && b.in_range}; });
  TERVANE_CHECK(seen.in_range, "row id past the end of the gradients");
  return seen.ok;
}

// Rough nanoseconds of one thread per bin of a split: found, subtracted and scanned for both
// children, numeric bins at kBinWork each, a categorical feature's at kCategoricalBinWork
// times that for its sweep's sort and scoring; averaged over the index's bins.
std::uint64_t bin_work(const data::GHistIndex& index) {
  std::uint64_t categorical = 0;
  for (std::uint64_t f = 0; f < index.n_features; ++f) {
    if (index.cuts.is_categorical(f)) categorical += index.cuts.cut_ptrs[f + 1] - index.cuts.cut_ptrs[f];
  }
  const std::uint64_t bins = std::max<std::uint64_t>(index.total_bins(), 1);
  return kBinWork + kBinWork * (kCategoricalBinWork - 1) * categorical / bins;
}

// Whether a tree's typical split, at a node of rows / sqrt(leaves) rows (between the root's
// and a leaf's), holds so few codes beside the histogram's bins that listing the cells its
// nodes set spares work: sparse tables, not dense ones, whose nodes set most of their
// features' bins long before they are small.
bool lists_may_pay(const data::GHistIndex& index, std::size_t rows, const config::TrainingParams& p) {
  std::uint64_t leaves = rows;
  if (p.max_leaves > 0) leaves = p.max_leaves;
  if (p.grow_policy == config::GrowPolicy::Depthwise && p.max_depth > 0 && p.max_depth < 32) {
    leaves = std::min<std::uint64_t>(leaves, std::uint64_t{1} << p.max_depth);
  }
  const std::uint64_t row_len = index.codes_per_row();
  const double node_rows = static_cast<double>(rows) / std::sqrt(static_cast<double>(std::max<std::uint64_t>(leaves, 1)));
  return node_rows * static_cast<double>(row_len) * kListedCodes < static_cast<double>(index.total_bins());
}

}  // namespace

BuiltTree HistTreeBuilder::build_inner(const data::GHistIndex& index,
                                       std::span<const GradPair> gradients,
                                       std::span<const std::uint32_t> rows,
                                       ColumnSampler& sampler, bool want_leaf_rows) const {
  backend->prepare(index, gradients);
  const config::TrainingParams& p = params();
  HistPool own_pool;
  HistPool& hists = pool != nullptr ? *pool : own_pool;
  if (p.grow_policy == config::GrowPolicy::Symmetric) {
    return SymmetricTreeBuilder{*this, index, gradients, hists}.build(rows, sampler, want_leaf_rows);
  }
  TreeWork work{&hists, false};
  work.live_bins = !p.use_quantized_grad && backend->zero_outside_rows() && hist_features.empty() &&
                   lists_may_pay(index, rows.size(), p) && pairs_mark_their_cells(gradients, rows);
  work.bin_work = bin_work(index);
  const bool renew = p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf;
  Root r = root(index, gradients, rows, sampler, work);
  RegTree tree = RegTree::with_root(static_cast<float>(r.sums.hess));
  NodeStore store{{r.sums}, {Bounds{}}, std::nullopt, work.pool};
  if (want_leaf_rows || renew) store.leaf_rows.emplace();
  switch (p.grow_policy) {
    case config::GrowPolicy::Depthwise:
      grow_depthwise(index, gradients, tree, store, sampler, std::move(r.entry), work);
      break;
    case config::GrowPolicy::Lossguide:
      grow_lossguide(index, gradients, tree, store, sampler, std::move(r.entry), work);
      break;
    case config::GrowPolicy::Symmetric:
      TERVANE_CHECK(false, "symmetric growth reached the depth-wise / loss-guided loop");
      break;
  }

  if (renew) {
    // Leaf values from the exact sums of each leaf's rows; splits keep the quantized ones.
    for (const LeafRows& leaf : *store.leaf_rows) {
      TERVANE_CHECK(leaf.node < store.node_stats.size(), "leaf node past the node statistics");
      store.node_stats[leaf.node] = sum_rows(gradients, leaf.rows);
    }
  }
  if (std::holds_alternative<StandardMode>(mode) || !(path_smooth > 0.0)) {
    finalize_leaf_values(tree.nodes, store.node_stats, store.node_bounds, config.constants);
  } else if (tree.nodes.size() == 1) {
    // Smoothed leaves keep the weights their split gave them; a lone root takes its own.
    tree.nodes[0].leaf_value = static_cast<float>(r.output);
  }
  BuiltTree out{std::move(tree), {}};
  if (want_leaf_rows) out.leaf_rows = std::move(*store.leaf_rows);
  return out;
}

void HistTreeBuilder::grow_depthwise(const data::GHistIndex& index,
                                     std::span<const GradPair> gradients, RegTree& tree,
                                     NodeStore& store, ColumnSampler& sampler,
                                     NodeEntry root_entry, const TreeWork& work) const {
  const config::TrainingParams& p = params();
  const double mcw = config.constants.min_child_weight;
  std::vector<NodeEntry> level;
  level.push_back(std::move(root_entry));
  std::uint64_t depth = 0;
  while (!level.empty() && (p.max_depth == 0 || depth < p.max_depth)) {
    std::vector<PendingSplit> pending;
    for (NodeEntry& e : level) {
      if (!splittable(e, p.gamma, mcw)) {
        store.record_leaf(std::move(e));
        continue;
      }
      auto split = prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      if (split) pending.push_back(std::move(*split));
    }
    const std::size_t n_splits = pending.size();
    std::vector<std::pair<NodeEntry, NodeEntry>> children =
        expand(index, gradients, std::move(pending), work);
    TERVANE_CHECK(children.size() == n_splits, "level expansion lost splits");
    level.clear();
    for (auto& [left, right] : children) {
      level.push_back(std::move(left));
      level.push_back(std::move(right));
    }
    ++depth;
  }
  for (NodeEntry& e : level) store.record_leaf(std::move(e));
}

bool HistTreeBuilder::speculates(const ColumnSampler& sampler) const {
  return reuse == nullptr && std::holds_alternative<StandardMode>(mode) &&
         !params().use_quantized_grad && parallel::current_num_threads() >= 2 &&
         sampler.colsample_bylevel() >= 1.0f && sampler.colsample_bynode() >= 1.0f;
}

void HistTreeBuilder::grow_lossguide(const data::GHistIndex& index,
                                     std::span<const GradPair> gradients, RegTree& tree,
                                     NodeStore& store, ColumnSampler& sampler,
                                     NodeEntry root_entry, const TreeWork& work) const {
  const config::TrainingParams& p = params();
  const double mcw = config.constants.min_child_weight;
  const std::uint64_t max_depth = p.max_depth;
  const std::uint64_t max_leaves = p.max_leaves;
  const auto below_depth_limit = [&](const NodeEntry& e) {
    return max_depth == 0 || e.depth < max_depth;
  };
  const bool speculation = speculates(sampler);
  Speculated cached;
  const bool keep_rows = store.leaf_rows.has_value();
  const std::size_t threads = parallel::current_num_threads();
  // Nodes below the last tree's lowest split seldom get split before the leaves run out: they
  // are not expanded ahead of their turn.
  const double floor = memo != nullptr ? memo->split_floor.load(std::memory_order_relaxed)
                                       : -std::numeric_limits<double>::infinity();
  // The pieces expanding e alone would give a pass, its smaller child taken as half its rows.
  // A child the backend sums before the pass, on every thread, leaves the pass one piece of
  // light work: such nodes fill a pass by the batch's length instead.
  const auto pieces_of = [&](const NodeEntry& e) -> std::size_t {
    const std::uint64_t live = e.live_bins ? e.live_bins->size() : index.total_bins();
    const BuildPlan plan = plan_build(index, e.rows.size() / 2, false, live, threads, work);
    return plan.in_pass || plan.whole ? plan.pieces : 1;
  };

  // The split of an entry expanded ahead of its turn, with the per-tree feature set. A popped
  // entry is consumed; a heap entry may still become a leaf, and then needs its rows: they
  // stay with it and the expansion reads them there (an entry moves between heap slots, its
  // rows do not, and it is dropped only once its children are back, or kept as a leaf).
  const auto speculative_split = [&](NodeEntry& e, bool consume) {
    unpack_histogram(*work.pool, e, index.total_bins());
    NodeEntry work_entry = split_record(e);
    std::optional<std::span<const std::uint32_t>> borrowed;
    if (consume || !keep_rows) {
      work_entry.rows = std::move(e.rows);
    } else {
      borrowed = std::span<const std::uint32_t>(e.rows);
    }
    work_entry.hist = std::move(e.hist);
    work_entry.live_bins = std::move(e.live_bins);
    e.live_bins.reset();
    const auto [lb, rb] = child_bounds(e.bounds, e.best.left_weight, e.best.right_weight,
                                       config.monotone_sign(e.best.feature),
                                       e.best.swap_child_bounds);
    const SharedFeatures& tree_set = sampler.tree_set();
    return PendingSplit{std::move(work_entry), FeatureSet(tree_set), FeatureSet(tree_set), 0, 0, lb, rb,
                        false, borrowed};
  };

  // Expands the popped entry, and with it, while the pass would leave threads idle, the best
  // expandable heap entries, without committing anything: with the per-tree feature set
  // shared by every node, the children do not depend on when they are built.
  const auto speculation_batch = [&](NodeEntry& popped, std::vector<NodeEntry>& heap,
                                     std::uint64_t leaves) {
    const std::uint64_t most = std::max<std::uint64_t>(kSpeculationBatch, threads);
    const std::uint64_t room = kAheadPerThread * threads > cached.size() ? kAheadPerThread * threads - cached.size() : 0;
    const std::uint64_t limit =
        std::min(max_leaves == 0 ? most : std::min(max_leaves - leaves, most), 1 + room);
    std::vector<NodeEntry*> batch{&popped};
    std::size_t pieces = pieces_of(popped);
    if (pieces < threads && limit > 1) {
      std::vector<NodeEntry*> candidates;
      for (NodeEntry& e : heap) {
        if (below_depth_limit(e) && splittable(e, p.gamma, mcw) && !cached.contains(e.node_id) &&
            !(e.best.gain < floor)) {
          candidates.push_back(&e);
        }
      }
      std::stable_sort(candidates.begin(), candidates.end(), [](const NodeEntry* a, const NodeEntry* b) {
        return compare_gain(*a, *b) > 0;
      });
      for (std::size_t i = 0; i < candidates.size() && batch.size() < limit && pieces < threads; ++i) {
        batch.push_back(candidates[i]);
        pieces += pieces_of(*candidates[i]);
      }
    }
    std::vector<PendingSplit> pending;
    pending.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      pending.push_back(speculative_split(*batch[i], i == 0));
    }
    std::vector<std::pair<NodeEntry, NodeEntry>> built =
        expand(index, gradients, std::move(pending), work);
    TERVANE_CHECK(built.size() == batch.size(), "speculation batch lost entries");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      pack_histogram(*work.pool, built[i].first);
      pack_histogram(*work.pool, built[i].second);
      cached.insert_or_assign(batch[i]->node_id, std::move(built[i]));
    }
  };

  Frontier frontier;
  std::uint64_t leaves = 1;
  double lowest_split = std::numeric_limits<double>::infinity();  // of the splits committed

  // The next entry to split in best-first order; the entries popped on the way that will not
  // be split are recorded as leaves, and so is the whole frontier once max_leaves is reached.
  const auto next_to_split = [&]() -> std::optional<NodeEntry> {
    while (auto popped = frontier.pop()) {
      NodeEntry e = std::move(*popped);
      if (max_leaves > 0 && leaves >= max_leaves) {
        store.record_leaf(std::move(e));
        for (NodeEntry& rest : frontier.storage()) store.record_leaf(std::move(rest));
        frontier.storage().clear();
        return std::nullopt;
      }
      if (below_depth_limit(e) && splittable(e, p.gamma, mcw)) return e;
      store.record_leaf(std::move(e));
    }
    return std::nullopt;
  };
  const auto push_children = [&](double gain, std::pair<NodeEntry, NodeEntry> children) {
    lowest_split = std::min(lowest_split, gain);
    pack_histogram(*work.pool, children.first);
    pack_histogram(*work.pool, children.second);
    frontier.push(std::move(children.first));
    frontier.push(std::move(children.second));
    ++leaves;
  };
  // Commits e's split, expanded ahead of its turn: the tree takes it now, in serial order, and
  // the children take the ids it gives them.
  const auto commit_speculated = [&](const NodeEntry& e, std::pair<NodeEntry, NodeEntry> children) {
    auto pending = prepare_split(tree, store, index.cuts.cut_values, sampler, split_record(e));
    TERVANE_CHECK(pending.has_value(), "loss-guided split reached a depth limit");
    children.first.node_id = pending->left_id;
    children.second.node_id = pending->right_id;
    push_children(e.best.gain, std::move(children));
  };

  frontier.push(std::move(root_entry));
  while (std::optional<NodeEntry> next = next_to_split()) {
    NodeEntry e = std::move(*next);
    if (auto node = cached.extract(e.node_id); !node.empty()) {
      commit_speculated(e, std::move(node.mapped()));
      continue;
    }
    if (!speculation) {
      unpack_histogram(*work.pool, e, index.total_bins());
      const double gain = e.best.gain;
      auto pending = prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      TERVANE_CHECK(pending.has_value(), "loss-guided split reached a depth limit");
      std::vector<PendingSplit> one;
      one.push_back(std::move(*pending));
      auto children = expand(index, gradients, std::move(one), work);
      TERVANE_CHECK(children.size() == 1, "loss-guided expansion lost its split");
      push_children(gain, std::move(children[0]));
      continue;
    }
    speculation_batch(e, frontier.storage(), leaves);
    auto node = cached.extract(e.node_id);
    TERVANE_CHECK(!node.empty(), "speculated children missing");
    commit_speculated(e, std::move(node.mapped()));
  }
  // A tree cut short by its leaves tells the next where splits stop; one that split all it
  // could, nothing.
  if (memo != nullptr) {
    memo->split_floor.store(max_leaves > 0 && leaves >= max_leaves ? lowest_split : -std::numeric_limits<double>::infinity(),
                            std::memory_order_relaxed);
  }
  // Children expanded ahead of a turn that never came.
  for (auto& [id, children] : cached) {
    release_histogram(work.pool, children.first);
    release_histogram(work.pool, children.second);
  }
}

}  // namespace tervane::tree::builder::hist
