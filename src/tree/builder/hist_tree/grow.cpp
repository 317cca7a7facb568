// Growing one histogram tree: the root, depth-wise growth (breadth-first node ids, each
// level's children expanded in one pass; loss-guided growth lives in lossguide.cpp), and the
// leaf values at the end.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/hist_tree/lossguide.h"
#include "tree/builder/hist_tree/pass_plan.h"
#include "tree/builder/hist_tree/symmetric.h"
#include "tree/histogram/quantized.h"
#include "tree/histogram/range_build.h"
#include "tree/histogram/row_ids.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// Nodes list the cells they set where a typical split holds fewer codes than the histogram
// has bins by this factor: a list entry costs about two bin visits (the store and its later
// walk), so a list under half the bins spares work.
constexpr double kLiveListCodes = 2.0;
// Gradient pairs are checked in chunks of this many rows on the pool, as rows are scanned.
constexpr std::size_t kPairCheckChunk = std::size_t{1} << 16;

// Sums of a quantized row list, exact in integers, then scaled.
GradStats quantized_sums(const tree::histogram::QuantizedGradients& q,
                         std::span<const std::uint32_t> rows) {
  check_row_ids(rows, q.packed.size());
  std::int64_t g = 0;
  std::int64_t h = 0;
  for (const std::uint32_t r : rows) {
    const tree::histogram::QuantPair pair = tree::histogram::unpack(q.packed[r]);
    g += pair.g;
    h += pair.h;
  }
  return GradStats(static_cast<double>(g) * q.grad_step, static_cast<double>(h) * q.hess_step);
}

}  // namespace

// The root's cells by blocks of features on the pool, beside the row sums: for row-major
// indexes, whose whole-node build would otherwise sum large nodes into a histogram-sized
// partial per block of rows. False where the backend's bits need its own build.
bool HistTreeBuilder::root_by_ranges(const data::GHistIndex& index,
                                     std::span<const GradPair> gradients,
                                     std::span<const std::uint32_t> rows, std::span<GradStats> hist,
                                     const HistPool::Written& written, GradStats& sums) const {
  const std::size_t threads = parallel::current_num_threads();
  if (!ranges_allowed() || index.column_bins.layout == data::ColumnLayout::Dense || index.n_features == 0) {
    return false;
  }
  const tree::histogram::RowScan scan = tree::histogram::scan_rows_parallel(rows);
  const tree::histogram::NodeSum sum = tree::histogram::plan_node_sum(index, rows.size(), scan.run, threads, true);
  const tree::histogram::SumOrder order = sum.order;
  // One thread summing in row order does no better than the backend's own walk.
  if (!sum.by_ranges || (threads < 2 && order == tree::histogram::SumOrder::Rows)) return false;
  tree::histogram::check_index_shape(index);
  tree::histogram::check_row_ids(scan, index, gradients.size());
  const auto& cut = index.cuts.cut_ptrs;
  const std::vector<std::uint32_t> bounds = feature_blocks(index, nullptr, root_blocks(index, threads));
  // Piece 0 adds the sums up; the others each build one block.
  parallel::parallel_for(0, bounds.size(), 1, [&](std::size_t k, std::size_t) {
    if (k == 0) {
      sums = sum_rows(gradients, rows);
      return;
    }
    const std::uint32_t f0 = bounds[k - 1];
    const std::uint32_t f1 = bounds[k];
    written.clear(hist, cut[f0], cut[f1]);
    tree::histogram::build_range(index, rows, scan.run, gradients, f0, f1, order, hist);
  });
  return true;
}

HistTreeBuilder::Root HistTreeBuilder::root(const data::GHistIndex& index,
                                            std::span<const GradPair> gradients,
                                            std::span<const std::uint32_t> rows,
                                            ColumnSampler& sampler, const TreeWork& work) const {
  const SplitConstants& c = config().constants;
  NodeEntry e;
  GradStats sums;
  if (const auto& quant = params().use_quantized_grad) {
    auto q = std::make_shared<const tree::histogram::QuantizedGradients>(
        tree::histogram::QuantizedGradients::quantize(
            gradients, static_cast<std::uint32_t>(quant->num_grad_quant_bins),
            quant->stochastic_rounding, seed));
    tree::histogram::QuantHist qh = q->build(index, rows);
    sums = quantized_sums(*q, rows);
    e.hist = work.pool->take(qh.size()).cells;
    q->dequantize_into(qh, e.hist);
    e.quant = tree::histogram::QuantNode{std::move(qh), std::move(q)};
  } else {
    HistPool::Buffer buffer = work.pool->take(index.total_bins());
    e.hist = std::move(buffer.cells);
    if (!root_by_ranges(index, gradients, rows, e.hist, buffer.written, sums)) {
      // The sums come with the histogram: a walk of the columns in row order adds them up on
      // the way instead of one thread spending a pass over the rows beside it.
      const tree::histogram::HistJob job{rows, e.hist, &sums};
      backend->build_many(index, std::span<const tree::histogram::HistJob>(&job, 1), gradients,
                          hist_features);
    }
  }
  const double output = root_output(c, sums);
  {
    const FeatureSet features = sampler.sample(0);
    const SplitContext ctx{sums, Bounds{}, 0, rows.size(), output, sampler.seed()};
    e.best = search.evaluate(index, e.hist, features.features(), std::nullopt, ctx);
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
      std::size_t{0}, rows.size(), kPairCheckChunk, Seen{},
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
  return node_rows * static_cast<double>(row_len) * kLiveListCodes < static_cast<double>(index.total_bins());
}

}  // namespace

BuiltTree HistTreeBuilder::grow_tree(const data::GHistIndex& index,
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
      LossguideGrowth(*this, index, gradients, tree, store, sampler, work).grow(std::move(r.entry));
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
  if (!search.smooths_leaves()) {
    finalize_leaf_values(tree.nodes, store.node_stats, store.node_bounds, config().constants);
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
  const double mcw = config().constants.min_child_weight;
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

}  // namespace tervane::tree::builder::hist_tree
