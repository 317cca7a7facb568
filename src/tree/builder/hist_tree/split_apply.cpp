// Applying a split: prepare_split commits it to the tree on the growth thread, one split at a
// time; the children are then built by expand, or, in quantized training, by
// build_quantized_children: partition, the two integer histograms (one from rows, the other
// by subtraction) and both children's searches.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/pass_plan.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/partition.h"

namespace tervane::tree::builder::hist_tree {
namespace {

constexpr double kHalfMaxDouble = 8.988465674311579e307;

// The cells of an integer histogram in a pool's buffer: every cell is written.
std::vector<GradStats> dequantized(const tree::histogram::QuantizedGradients& q,
                                   const tree::histogram::QuantHist& h, HistPool& pool) {
  std::vector<GradStats> out = pool.take(h.size()).cells;
  q.dequantize_into(h, out);
  return out;
}

}  // namespace

TreeSplit tree_split(const Condition& cond, std::uint32_t feature, bool default_left,
                     std::span<const float> cut_values) {
  // The threshold starts at 0 with no categories, and the branch matching the condition fills in
  // its field.
  TreeSplit split{feature, default_left, 0.0f, std::nullopt};
  if (const auto* bin = std::get_if<condition::Bin>(&cond)) {
    // A bin condition's threshold is that bin's cut value; the index is checked against cut_values
    // first.
    TERVANE_CHECK(bin->bin < cut_values.size(), "split bin past the end of the cut values");
    split.threshold = cut_values[bin->bin];
  } else if (const auto* value = std::get_if<condition::Value>(&cond)) {
    split.threshold = value->threshold;
  } else if (const auto* cats = std::get_if<condition::Categories>(&cond)) {
    // The span views cats->codes without owning them, so it is read while b.condition lives, as in
    // prepare_split's tree.expand call.
    split.categories = std::span<const std::uint32_t>(cats->codes);
  } else {
    split.threshold = std::numeric_limits<float>::lowest();
  }
  return split;
}

std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double wl, double wr,
                                       std::int8_t sign, bool swap_child_bounds) {
  // A zero sign means the feature has no monotone constraint, so both children inherit the
  // parent's bounds.
  if (sign == 0) return {parent, parent};
  // When either weight exceeds kHalfMaxDouble in magnitude, each is halved before adding so the
  // sum cannot overflow. wl = wr = 1.5e308 would give infinity summed first, but 1.5e308 this way.
  const double mid = (std::abs(wl) > kHalfMaxDouble || std::abs(wr) > kHalfMaxDouble)
                         ? wl * 0.5 + wr * 0.5
                         : (wl + wr) * 0.5;
  const Bounds low{parent.lower, mid};
  const Bounds high{mid, parent.upper};
  // The categorical offer stores the category set, which its scorer saw on the right, as the
  // left child, so its children take the mirrored halves.
  const bool low_left = (sign > 0) != swap_child_bounds;
  return low_left ? std::pair{low, high} : std::pair{high, low};
}

double root_output(const SplitConstants& c, const GradStats& sums) {
  // A zero, negative or NaN hessian sum yields 0 instead of calling raw_weight.
  if (!(sums.hess > 0.0)) return 0.0;
  return raw_weight(c, sums.grad, sums.hess);
}

std::optional<PendingSplit> HistTreeBuilder::prepare_split(RegTree& tree, NodeStore& store,
                                                           std::span<const float> cut_values,
                                                           ColumnSampler& sampler,
                                                           NodeEntry e) const {
  const BestSplit& b = e.best;
  const auto [left_bounds, right_bounds] = child_bounds(
      e.bounds, b.left_weight, b.right_weight, config().monotone_sign(b.feature), b.swap_child_bounds);
  const auto [left_id, right_id] = tree.expand(
      e.node_id, tree_split(b.condition, b.feature, b.default_left, cut_values), static_cast<float>(b.left_weight),
      static_cast<float>(b.left.hess), static_cast<float>(b.right_weight),
      static_cast<float>(b.right.hess));
  tree.nodes[e.node_id].split_gain = static_cast<float>(b.gain);
  if (search.reuse != nullptr) search.reuse->mark_split(b.feature, b.condition);
  // node_stats and node_bounds are indexed by node id, so each must hold exactly left_id entries;
  // left then right are pushed to land at left_id and the index after it.
  TERVANE_CHECK(store.node_stats.size() == static_cast<std::size_t>(left_id) &&
                    store.node_bounds.size() == static_cast<std::size_t>(left_id),
                "node store out of step with the tree");
  store.node_stats.push_back(b.left);
  store.node_stats.push_back(b.right);
  store.node_bounds.push_back(left_bounds);
  store.node_bounds.push_back(right_bounds);

  const std::uint64_t depth = e.depth + 1;
  const std::uint64_t max_depth = params().max_depth;
  // Only the depthwise policy with a nonzero max_depth has a limit: max_depth 3 and parent depth 2
  // put the children at the limit.
  const bool at_limit = params().grow_policy == config::GrowPolicy::Depthwise && max_depth != 0 &&
                        max_depth <= depth;
  // Both feature sets are drawn before the early return, so every committed split samples twice
  // whether or not its children are built.
  FeatureSet left_features = sampler.sample(depth);
  FeatureSet right_features = sampler.sample(depth);
  // When leaf rows are collected, a split at the limit still goes on as pending so its rows are
  // partitioned into the leaves.
  if (at_limit && !store.leaf_rows) {
    // Leaves at the depth limit need no histograms: the parent's goes back for the next tree.
    release_histogram(store.pool, e);
    return std::nullopt;
  }
  return PendingSplit{std::move(e),
                      std::move(left_features),
                      std::move(right_features),
                      static_cast<std::uint64_t>(left_id),
                      static_cast<std::uint64_t>(right_id),
                      left_bounds,
                      right_bounds,
                      at_limit};
}

std::pair<NodeEntry, NodeEntry> HistTreeBuilder::children_of(PendingSplit& p,
                                                             partition::RowPartition rows,
                                                             std::vector<GradStats> left_hist,
                                                             std::vector<GradStats> right_hist) const {
  NodeEntry& e = p.entry;
  NodeEntry left;
  NodeEntry right;
  left.hist = std::move(left_hist);
  right.hist = std::move(right_hist);
  const std::span<const std::uint32_t> path =
      e.interaction ? std::span<const std::uint32_t>(e.interaction->path)
                    : std::span<const std::uint32_t>();
  // Both children get the same interaction state, computed once from the parent's path and split
  // feature.
  right.interaction = config().next_allowed(path, e.best.feature);
  left.interaction = right.interaction;

  const auto fill = [&](NodeEntry& child, std::vector<std::uint32_t> child_rows,
                        std::uint64_t id, const Bounds& bounds) {
    child.rows = std::move(child_rows);
    child.node_id = id;
    child.depth = e.depth + 1;
    child.bounds = bounds;
    child.tree_seed = e.tree_seed;
  };
  fill(left, std::move(rows.left), p.left_id, p.left_bounds);
  fill(right, std::move(rows.right), p.right_id, p.right_bounds);
  return {std::move(left), std::move(right)};
}

BestSplit HistTreeBuilder::search_child(const data::GHistIndex& index, const PendingSplit& p,
                                        const NodeEntry& child, bool is_left) const {
  // Each child is searched over its own sampled feature set, drawn in prepare_split.
  const FeatureSet& features = is_left ? p.left_features : p.right_features;
  return search.evaluate(index, child.hist, features.features(), allowed_of(child),
                         child_context(p.entry.best, child, is_left));
}

std::pair<NodeEntry, NodeEntry> HistTreeBuilder::build_quantized_children(
    const data::GHistIndex& index, PendingSplit p, HistPool& pool) const {
  NodeEntry& e = p.entry;
  const BestSplit& b = e.best;
  TERVANE_CHECK(e.quant.has_value(), "quantized expansion of a node without integer cells");
  partition::RowPartition rows =
      partition::partition_rows(index, p.rows(), b.condition, b.feature, b.default_left);
  // The parent's row list is dropped once the partition has moved the rows into the two children.
  e.rows = {};

  // The parent's cells go back before its children's are taken: splits expanded at once then
  // never hold more buffers than their children, whatever their order.
  release_histogram(&pool, e);
  std::vector<GradStats> left_hist;
  std::vector<GradStats> right_hist;
  std::optional<tree::histogram::QuantNode> left_quant;
  std::optional<tree::histogram::QuantNode> right_quant;
  // At the depth limit no integer histograms are built, so the children keep empty hist and no
  // quant.
  if (!p.at_max_depth) {
    const auto& q = *e.quant->grads;
    auto [lq, rq] =
        tree::histogram::quant_child_histograms(q, index, rows.left, rows.right, std::move(e.quant->hist));
    left_hist = dequantized(q, lq, pool);
    right_hist = dequantized(q, rq, pool);
    left_quant = tree::histogram::QuantNode{std::move(lq), e.quant->grads};
    right_quant = tree::histogram::QuantNode{std::move(rq), e.quant->grads};
  }
  e.quant.reset();

  auto [left, right] = children_of(p, std::move(rows), std::move(left_hist), std::move(right_hist));
  left.quant = std::move(left_quant);
  right.quant = std::move(right_quant);
  // Children at the limit return unsearched, with best left at its default.
  if (p.at_max_depth) return {std::move(left), std::move(right)};

  const auto search_left = [&] { return search_child(index, p, left, true); };
  const auto search_right = [&] { return search_child(index, p, right, false); };
  // The searches run serially below kParallelChildRows rows between the children or on fewer than
  // two threads: 3000 rows are searched serially.
  if (left.rows.size() + right.rows.size() < kParallelChildRows ||
      parallel::current_num_threads() < 2) {
    left.best = search_left();
    right.best = search_right();
  } else {
    auto [lb, rb] = parallel::join(search_left, search_right);
    left.best = std::move(lb);
    right.best = std::move(rb);
  }
  return {std::move(left), std::move(right)};
}

}  // namespace tervane::tree::builder::hist_tree
