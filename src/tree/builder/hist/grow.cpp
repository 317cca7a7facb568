// Growing one histogram tree: the root, depth-wise growth (breadth-first node ids, each
// level's children built in parallel), loss-guided growth (a best-first heap, optionally
// expanding up to 8 nodes ahead in one parallel batch, and once every node is small, either
// each thread expanding the best node not yet taken, or the nodes in turn, each shared out by
// feature blocks), and the leaf values at the end.
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/hist/hist_builder.h"
#include "tree/builder/hist/symmetric.h"
#include "tree/hist/quantized.h"

namespace tervane::tree::builder::hist {
namespace {

constexpr std::uint64_t kSpeculationBatch = 8;
// Once every frontier node is below kSmallNodeRows rows, batches give way: to a thread per node
// while the leaves still to grow average at least kRestLeafCells cells (rows x features) each,
// else to the nodes in turn, each shared out by feature blocks.
constexpr std::size_t kSmallNodeRows = std::size_t{1} << 16;
constexpr std::uint64_t kRestLeafCells = 96 * 1024;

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

HistTreeBuilder::Root HistTreeBuilder::root(const data::GHistIndex& index,
                                            std::span<const GradPair> gradients,
                                            std::span<const std::uint32_t> rows,
                                            ColumnSampler& sampler) const {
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
    q->dequantize_into(qh, e.hist);
    e.quant = tree::hist::QuantNode{std::move(qh), std::move(q)};
  } else {
    e.hist = partition::take_histogram(0);
    e.hist.assign(index.total_bins(), GradStats{});
    // The sums come with the histogram: a walk of the columns in row order adds them up on
    // the way instead of one thread spending a pass over the rows beside it.
    const tree::hist::HistJob job{rows, e.hist, &sums};
    backend->build_many(index, std::span<const tree::hist::HistJob>(&job, 1), gradients,
                        hist_features);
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

BuiltTree HistTreeBuilder::build_inner(const data::GHistIndex& index,
                                       std::span<const GradPair> gradients,
                                       std::span<const std::uint32_t> rows,
                                       ColumnSampler& sampler, bool want_leaf_rows) const {
  backend->prepare(index, gradients);
  const config::TrainingParams& p = params();
  if (p.grow_policy == config::GrowPolicy::Symmetric) {
    return SymmetricTreeBuilder{*this, index, gradients}.build(rows, sampler, want_leaf_rows);
  }
  const bool renew = p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf;
  Root r = root(index, gradients, rows, sampler);
  RegTree tree = RegTree::with_root(static_cast<float>(r.sums.hess));
  NodeStore store{{r.sums}, {Bounds{}}, std::nullopt};
  if (want_leaf_rows || renew) store.leaf_rows.emplace();
  switch (p.grow_policy) {
    case config::GrowPolicy::Depthwise:
      grow_depthwise(index, gradients, tree, store, sampler, std::move(r.entry));
      break;
    case config::GrowPolicy::Lossguide:
      grow_lossguide(index, gradients, tree, store, sampler, std::move(r.entry));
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
                                     NodeEntry root_entry) const {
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
        build_children_batch(index, gradients, std::move(pending));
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
                                     NodeEntry root_entry) const {
  const config::TrainingParams& p = params();
  const double mcw = config.constants.min_child_weight;
  const std::uint64_t max_depth = p.max_depth;
  const std::uint64_t max_leaves = p.max_leaves;
  const auto below_depth_limit = [&](const NodeEntry& e) {
    return max_depth == 0 || e.depth < max_depth;
  };
  bool speculation = speculates(sampler);
  Speculated cached;
  const bool keep_rows = store.leaf_rows.has_value();

  // The split of an entry expanded ahead of its turn, with the per-tree feature set. A popped
  // entry is consumed; a heap entry may still become a leaf, and then needs its rows: they
  // stay with it and the expansion reads them there (an entry moves between heap slots, its
  // rows do not, and it is dropped only once its children are back, or kept as a leaf).
  const auto speculative_split = [&](NodeEntry& e, bool consume) {
    NodeEntry work = split_record(e);
    std::optional<std::span<const std::uint32_t>> borrowed;
    if (consume || !keep_rows) {
      work.rows = std::move(e.rows);
    } else {
      borrowed = std::span<const std::uint32_t>(e.rows);
    }
    work.hist = std::move(e.hist);
    const auto [lb, rb] = child_bounds(e.bounds, e.best.left_weight, e.best.right_weight,
                                       config.monotone_sign(e.best.feature),
                                       e.best.swap_child_bounds);
    const SharedFeatures& tree_set = sampler.tree_set();
    return PendingSplit{std::move(work), FeatureSet(tree_set), FeatureSet(tree_set), 0, 0, lb, rb,
                        false, borrowed};
  };

  // Expands the popped entry and up to 7 of the best expandable heap entries ahead of time,
  // in one parallel batch, without committing anything: with the per-tree feature set shared
  // by every node, the children do not depend on when they are built.
  const auto speculation_batch = [&](NodeEntry& popped, std::vector<NodeEntry>& heap,
                                     std::uint64_t leaves) {
    const std::uint64_t limit =
        max_leaves == 0 ? kSpeculationBatch : std::min(max_leaves - leaves, kSpeculationBatch);
    std::vector<NodeEntry*> candidates;
    for (NodeEntry& e : heap) {
      if (below_depth_limit(e) && splittable(e, p.gamma, mcw) && !cached.contains(e.node_id)) {
        candidates.push_back(&e);
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const NodeEntry* a, const NodeEntry* b) { return compare_gain(*a, *b) > 0; });
    std::vector<NodeEntry*> batch{&popped};
    for (std::size_t i = 0; i + 1 < limit && i < candidates.size(); ++i) {
      batch.push_back(candidates[i]);
    }
    std::vector<PendingSplit> pending;
    pending.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      pending.push_back(speculative_split(*batch[i], i == 0));
    }
    // Node by node: measured end to end, the batched passes were slower here than one
    // expansion per node on the pool.
    std::vector<std::pair<NodeEntry, NodeEntry>> built =
        parallel::parallel_map(pending.size(), [&](std::size_t i) {
          return build_children_by_rows(index, gradients, std::move(pending[i]));
        });
    TERVANE_CHECK(built.size() == batch.size(), "speculation batch lost entries");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      cached.insert_or_assign(batch[i]->node_id, std::move(built[i]));
    }
  };

  Frontier frontier;
  std::uint64_t leaves = 1;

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
  const auto push_children = [&](std::pair<NodeEntry, NodeEntry> children) {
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
    push_children(std::move(children));
  };

  // Commits children in serial best-first order, from the popped entry `current` on, for as
  // long as each one's children are ready; sets finished when the tree is done. Returns
  // whether anything changed.
  const auto commit_ready = [&](std::optional<NodeEntry>& current, Speculated& ready,
                                bool& finished) {
    bool changed = false;
    for (;;) {
      if (!current) {
        current = next_to_split();
        if (!current) {
          finished = true;
          return true;
        }
        changed = true;
      }
      auto node = ready.extract(current->node_id);
      if (node.empty()) return changed;
      commit_speculated(*current, std::move(node.mapped()));
      current.reset();
      changed = true;
    }
  };

  // Once every frontier node is small, batches leave threads waiting on their largest node.
  // Instead every thread expands the best entry nobody has taken yet (the popped one first),
  // in a scope of its own, and whoever finishes one commits as far as serial order allows.
  // Which entries are expanded ahead of their turn changes nothing but the work done.
  const auto grow_rest = [&](NodeEntry popped) {
    std::mutex mu;
    std::atomic<std::uint64_t> version{0};
    bool finished = false;
    std::exception_ptr error;
    std::optional<NodeEntry> current = std::move(popped);
    std::unordered_set<std::uint64_t> taken;
    for (const auto& [id, children] : cached) taken.insert(id);
    Speculated ready = std::move(cached);
    cached.clear();
    const std::uint64_t first_leaves = leaves;
    // The best entry not taken yet; called with mu held. Entries ahead of their turn are
    // taken only while the leaves still to come outnumber those taken and not committed:
    // past that, most would never be split.
    const auto pick = [&]() -> std::optional<std::pair<std::uint64_t, PendingSplit>> {
      NodeEntry* best = nullptr;
      const std::uint64_t outstanding = taken.size() - (leaves - first_leaves);
      if (current && !taken.contains(current->node_id)) {
        best = &*current;
      } else if (max_leaves == 0 || outstanding < max_leaves - leaves) {
        for (NodeEntry& e : frontier.storage()) {
          if (!below_depth_limit(e) || !splittable(e, p.gamma, mcw) || taken.contains(e.node_id)) {
            continue;
          }
          if (best == nullptr || compare_gain(e, *best) > 0) best = &e;
        }
      }
      if (best == nullptr) return std::nullopt;
      taken.insert(best->node_id);
      const bool consume = current && best == &*current;
      return std::pair{best->node_id, speculative_split(*best, consume)};
    };
    const auto work = [&] {
      for (;;) {
        std::optional<std::pair<std::uint64_t, PendingSplit>> item;
        std::uint64_t seen = 0;
        {
          const std::lock_guard<std::mutex> lock(mu);
          if (!finished) {
            try {
              if (commit_ready(current, ready, finished)) version.fetch_add(1, std::memory_order_release);
              if (!finished) item = pick();
            } catch (...) {
              error = std::current_exception();
              finished = true;
              version.fetch_add(1, std::memory_order_release);
            }
          }
          if (finished) return;
          seen = version.load(std::memory_order_relaxed);
        }
        if (!item) {
          while (version.load(std::memory_order_acquire) == seen) std::this_thread::yield();
          continue;
        }
        std::optional<std::pair<NodeEntry, NodeEntry>> built;
        std::exception_ptr failed;
        try {
          const parallel::SerialScope serial;
          built = build_children(index, gradients, std::move(item->second));
        } catch (abi::__forced_unwind&) {
          // Never swallowed; the other threads must not wait for this one's node.
          {
            const std::lock_guard<std::mutex> lock(mu);
            finished = true;
          }
          version.fetch_add(1, std::memory_order_release);
          throw;
        } catch (...) {
          failed = std::current_exception();
        }
        {
          const std::lock_guard<std::mutex> lock(mu);
          if (failed) {
            if (!error) error = failed;
            finished = true;
          } else {
            ready.insert_or_assign(item->first, std::move(*built));
          }
        }
        version.fetch_add(1, std::memory_order_release);
      }
    };
    parallel::parallel_for(0, parallel::current_num_threads(), 1,
                           [&](std::size_t, std::size_t) { work(); });
    if (error) std::rethrow_exception(error);
  };
  const auto all_small = [&](const NodeEntry& popped) {
    if (popped.rows.size() >= kSmallNodeRows) return false;
    return std::all_of(frontier.storage().begin(), frontier.storage().end(),
                       [](const NodeEntry& e) { return e.rows.size() < kSmallNodeRows; });
  };

  // Once every node is small, one thread per node (grow_rest) pays only while the leaves still
  // to grow hold many rows each; on smaller nodes the speculation and the hand-offs cost more
  // than they bring, and the nodes are grown in serial order, each shared out by features.
  const auto rest_by_nodes = [&](const NodeEntry& popped) {
    std::uint64_t rows = popped.rows.size();
    for (const NodeEntry& e : frontier.storage()) rows += e.rows.size();
    const std::uint64_t remaining =
        max_leaves == 0 ? frontier.storage().size() + 1 : max_leaves - leaves;
    return rows * index.n_features >= kRestLeafCells * std::max<std::uint64_t>(remaining, 1);
  };

  frontier.push(std::move(root_entry));
  while (std::optional<NodeEntry> next = next_to_split()) {
    NodeEntry e = std::move(*next);
    if (auto node = cached.extract(e.node_id); !node.empty()) {
      commit_speculated(e, std::move(node.mapped()));
      continue;
    }
    if (speculation && all_small(e)) {
      if (rest_by_nodes(e)) {
        grow_rest(std::move(e));
        return;
      }
      speculation = false;  // the nodes only get smaller
    }
    if (!speculation) {
      auto pending = prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      TERVANE_CHECK(pending.has_value(), "loss-guided split reached a depth limit");
      push_children(build_children(index, gradients, std::move(*pending)));
      continue;
    }
    speculation_batch(e, frontier.storage(), leaves);
    auto node = cached.extract(e.node_id);
    TERVANE_CHECK(!node.empty(), "speculated children missing");
    commit_speculated(e, std::move(node.mapped()));
  }
}

}  // namespace tervane::tree::builder::hist
