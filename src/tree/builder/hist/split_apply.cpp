// Applying a split: prepare_split commits it to the tree on the growth thread, one split at a
// time; build_children partitions the rows, builds the two histograms (one from rows, the
// other by subtraction) and searches both children, possibly for many splits at once.
#include <cmath>
#include <limits>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/hist/hist_builder.h"
#include "tree/builder/partition.h"

namespace tervane::tree::builder::hist {
namespace {

constexpr std::size_t kParallelChildRows = 4096;
constexpr double kHalfMaxDouble = 8.988465674311579e307;

std::vector<GradStats> dequantized(const tree::hist::QuantizedGradients& q,
                                   const tree::hist::QuantHist& h) {
  std::vector<GradStats> out;
  q.dequantize_into(h, out);
  return out;
}

}  // namespace

TreeSplit tree_split(const Condition& cond, std::uint32_t feature, bool default_left,
                     std::span<const float> cut_values) {
  TreeSplit split{feature, default_left, 0.0f, std::nullopt};
  if (const auto* bin = std::get_if<condition::Bin>(&cond)) {
    TERVANE_CHECK(bin->bin < cut_values.size(), "split bin past the end of the cut values");
    split.threshold = cut_values[bin->bin];
  } else if (const auto* value = std::get_if<condition::Value>(&cond)) {
    split.threshold = value->threshold;
  } else if (const auto* cats = std::get_if<condition::Categories>(&cond)) {
    split.categories = std::span<const std::uint32_t>(cats->codes);
  } else {
    split.threshold = std::numeric_limits<float>::lowest();
  }
  return split;
}

std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double wl, double wr,
                                       std::int8_t sign, bool swap_child_bounds) {
  if (sign == 0) return {parent, parent};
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
  if (!(sums.hess > 0.0)) return 0.0;
  return raw_weight(c, sums.grad, sums.hess);
}

std::optional<PendingSplit> HistTreeBuilder::prepare_split(RegTree& tree, NodeStore& store,
                                                           std::span<const float> cut_values,
                                                           ColumnSampler& sampler,
                                                           NodeEntry e) const {
  const BestSplit& b = e.best;
  const auto [left_bounds, right_bounds] = child_bounds(
      e.bounds, b.left_weight, b.right_weight, config.monotone_sign(b.feature), b.swap_child_bounds);
  const auto [left_id, right_id] = tree.expand(
      e.node_id, tree_split(b.condition, b.feature, b.default_left, cut_values), static_cast<float>(b.left_weight),
      static_cast<float>(b.left.hess), static_cast<float>(b.right_weight),
      static_cast<float>(b.right.hess));
  tree.nodes[e.node_id].split_gain = static_cast<float>(b.gain);
  if (reuse != nullptr) reuse->mark_split(b.feature, b.condition);
  TERVANE_CHECK(store.node_stats.size() == static_cast<std::size_t>(left_id) &&
                    store.node_bounds.size() == static_cast<std::size_t>(left_id),
                "node store out of step with the tree");
  store.node_stats.push_back(b.left);
  store.node_stats.push_back(b.right);
  store.node_bounds.push_back(left_bounds);
  store.node_bounds.push_back(right_bounds);

  const std::uint64_t depth = e.depth + 1;
  const std::uint64_t max_depth = params().max_depth;
  const bool at_limit = params().grow_policy == config::GrowPolicy::Depthwise && max_depth != 0 &&
                        max_depth <= depth;
  FeatureSet left_features = sampler.sample(depth);
  FeatureSet right_features = sampler.sample(depth);
  if (at_limit && !store.leaf_rows) return std::nullopt;
  return PendingSplit{std::move(e),
                      std::move(left_features),
                      std::move(right_features),
                      static_cast<std::uint64_t>(left_id),
                      static_cast<std::uint64_t>(right_id),
                      left_bounds,
                      right_bounds,
                      at_limit};
}

std::pair<NodeEntry, NodeEntry> HistTreeBuilder::build_children(
    const data::GHistIndex& index, std::span<const GradPair> gradients, PendingSplit p) const {
  NodeEntry& e = p.entry;
  const BestSplit& b = e.best;
  partition::RowPartition rows =
      partition::partition_rows(index, e.rows, b.condition, b.feature, b.default_left);
  e.rows = {};

  NodeEntry left;
  NodeEntry right;
  if (!p.at_max_depth) {
    if (e.quant) {
      const auto& q = *e.quant->grads;
      auto [lq, rq] =
          tree::hist::quant_child_histograms(q, index, rows.left, rows.right, std::move(e.quant->hist));
      left.hist = dequantized(q, lq);
      right.hist = dequantized(q, rq);
      left.quant = tree::hist::QuantNode{std::move(lq), e.quant->grads};
      right.quant = tree::hist::QuantNode{std::move(rq), e.quant->grads};
      e.quant.reset();
    } else {
      auto hists = partition::child_histograms(*backend, index, gradients, rows.left, rows.right,
                                               std::move(e.hist), hist_features);
      left.hist = std::move(hists.left);
      right.hist = std::move(hists.right);
    }
  }
  partition::recycle_histogram(e.hist);

  const std::span<const std::uint32_t> path =
      e.interaction ? std::span<const std::uint32_t>(e.interaction->path)
                    : std::span<const std::uint32_t>();
  right.interaction = config.next_allowed(path, b.feature);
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
  if (p.at_max_depth) return {std::move(left), std::move(right)};

  const auto search = [&](const NodeEntry& child, const FeatureSet& features,
                          const GradStats& sums, double parent_output) {
    std::optional<std::span<const std::uint32_t>> allowed;
    if (child.interaction) allowed = std::span<const std::uint32_t>(child.interaction->allowed);
    const SplitContext ctx{sums, child.bounds, child.node_id, child.rows.size(), parent_output,
                           child.tree_seed};
    return evaluate(index, child.hist, features.features(), allowed, ctx);
  };
  const auto search_left = [&] { return search(left, p.left_features, b.left, b.left_weight); };
  const auto search_right = [&] {
    return search(right, p.right_features, b.right, b.right_weight);
  };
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

}  // namespace tervane::tree::builder::hist
