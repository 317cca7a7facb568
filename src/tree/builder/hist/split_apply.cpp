// Applying a split: prepare_split commits it to the tree on the growth thread, one split at a
// time; build_children partitions the rows, builds the two histograms (one from rows, the
// other by subtraction) and searches both children, possibly for many splits at once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/hist/hist_builder.h"
#include "tree/builder/partition.h"

namespace tervane::tree::builder::hist {
namespace {

// Children (or, in a batch, parent rows in total) below this many rows are handled on the calling
// thread; at or above it, with two or more threads, the work is spread out.
constexpr std::size_t kParallelChildRows = 4096;
// Nodes expanded by feature blocks: up to this many rows (larger ones share their rows out),
// and with at least this much work, in rough nanoseconds of one thread, per block.
constexpr std::size_t kFeatureBlockMaxRows = std::size_t{1} << 17;
// The block count is work / kBlockWork, so a pass estimated at 60000 allows at most 10 blocks.
constexpr std::uint64_t kBlockWork = 6000;
// Half the largest finite double; weights above it in magnitude are halved before adding, so their
// sum cannot overflow.
constexpr double kHalfMaxDouble = 8.988465674311579e307;

// The features a child may split on under the interaction constraints, when they narrow them.
std::optional<std::span<const std::uint32_t>> allowed_of(const NodeEntry& child) {
  // A child with no constraint record is not narrowed, which nullopt tells the search.
  if (!child.interaction) return std::nullopt;
  return std::span<const std::uint32_t>(child.interaction->allowed);
}

// What the search of one child of `p` is told about it.
SplitContext child_context(const PendingSplit& p, const NodeEntry& child, bool is_left) {
  // The child's gradient sums and weight come from the side of the parent's best split that is
  // asked for.
  const BestSplit& b = p.entry.best;
  return SplitContext{is_left ? b.left : b.right,
                      child.bounds,
                      child.node_id,
                      child.rows.size(),
                      is_left ? b.left_weight : b.right_weight,
                      child.tree_seed};
}

// Expands a quantized histogram into plain gradient sums for the split search.
std::vector<GradStats> dequantized(const tree::hist::QuantizedGradients& q,
                                   const tree::hist::QuantHist& h) {
  std::vector<GradStats> out;
  q.dequantize_into(h, out);
  return out;
}

}  // namespace

// Turns a split condition into the tree's form: a bin becomes the cut value at that index, a value
// keeps its threshold, and a category set becomes a span over the condition's codes, so `cond`
// must outlive the returned split.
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

// Bounds for the two children under a monotone constraint: with sign 0 both inherit the parent's;
// otherwise the midpoint of the two weights cuts the parent's range. For parent [-1, 1], wl 0.2,
// wr 0.6 and sign +1, the left child gets [-1, 0.4] and the right gets [0.4, 1].
std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double wl, double wr,
                                       std::int8_t sign, bool swap_child_bounds) {
  if (sign == 0) return {parent, parent};
  // Adding two weights near the double limit could overflow to infinity, so large ones are halved
  // first.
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

// Written as !(hess > 0), so a NaN hessian, like a zero or negative one, yields 0 rather than a
// weight.
double root_output(const SplitConstants& c, const GradStats& sums) {
  if (!(sums.hess > 0.0)) return 0.0;
  return raw_weight(c, sums.grad, sums.hess);
}

// Commits e's best split: expands the node in the tree, records its gain, appends the children's
// stats and bounds to the store, and draws feature samples for both children. Returns nullopt,
// with the tree already expanded, when the children are at the depth limit and leaf_rows is not
// set.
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
  // Store vectors are indexed by node id, so the new left child's id must equal their current
  // length; the right child's entries are pushed right after it.
  TERVANE_CHECK(store.node_stats.size() == static_cast<std::size_t>(left_id) &&
                    store.node_bounds.size() == static_cast<std::size_t>(left_id),
                "node store out of step with the tree");
  store.node_stats.push_back(b.left);
  store.node_stats.push_back(b.right);
  store.node_bounds.push_back(left_bounds);
  store.node_bounds.push_back(right_bounds);

  const std::uint64_t depth = e.depth + 1;
  const std::uint64_t max_depth = params().max_depth;
  // Only the depthwise policy uses the limit, and max_depth 0 turns it off; with max_depth 6, a
  // split at depth 5 gives children at depth 6, which is at the limit.
  const bool at_limit = params().grow_policy == config::GrowPolicy::Depthwise && max_depth != 0 &&
                        max_depth <= depth;
  // Both samples are drawn before the depth check, so the sampler is called twice for every
  // committed split.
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

// Assembles both children from the partitioned rows and the given histograms, giving each the next
// depth, its id and bounds from p, and the parent's tree seed.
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
  // The allowed features follow from the parent's constraint path plus the split feature, so both
  // children share one result.
  right.interaction = config.next_allowed(path, e.best.feature);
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

// Searches one child with the features sampled for its side, any interaction narrowing, and what
// the parent's split says about that side.
BestSplit HistTreeBuilder::search_child(const data::GHistIndex& index, const PendingSplit& p,
                                        const NodeEntry& child, bool is_left) const {
  const FeatureSet& features = is_left ? p.left_features : p.right_features;
  return evaluate(index, child.hist, features.features(), allowed_of(child),
                  child_context(p, child, is_left));
}

// Builds both children by splitting the feature range into blocks; each block builds the smaller
// child's cells, derives the sibling's and prescans both children's features in its range. The
// early returns all come before the rows are partitioned, so the row-based path can take p over.
std::optional<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::build_children_by_features(
    const data::GHistIndex& index, std::span<const GradPair> gradients, PendingSplit& p) const {
  NodeEntry& e = p.entry;
  const std::size_t threads = parallel::current_num_threads();
  const std::uint64_t nf = index.n_features;
  if (threads < 2 || nf < 2 || p.at_max_depth || e.quant || reuse != nullptr ||
      !hist_features.empty() || !std::holds_alternative<StandardMode>(mode) ||
      p.rows().size() >= kFeatureBlockMaxRows) {
    return std::nullopt;
  }
  // Work of the pass: the smaller child's cells, the subtraction and two prescans per bin.
  const std::uint64_t bins = index.total_bins();
  // For example 10000 rows, 100 features and 2000 bins give 5000 * 100 + 16000 = 516000, allowing
  // 86 blocks before the thread and feature caps.
  const std::uint64_t work = p.rows().size() / 2 * nf + 8 * bins;
  const std::size_t blocks = static_cast<std::size_t>(
      std::min<std::uint64_t>({threads, nf, work / kBlockWork}));
  // Fewer than two blocks leaves nothing to run in parallel, so the row-based path is used.
  if (blocks < 2) return std::nullopt;
  // The backend's answer for an empty range says whether it builds ranges at all.
  if (!backend->build_feature_block(index, {}, gradients, 0, 0, e.hist)) return std::nullopt;

  const BestSplit& b = e.best;
  partition::RowPartition rows =
      partition::partition_rows(index, p.rows(), b.condition, b.feature, b.default_left);
  e.rows = {};
  const bool build_left = partition::builds_left(rows.left.size(), rows.right.size());
  // The smaller child gets a histogram from take_histogram; the larger keeps the parent's, which
  // the block pass turns into the sibling by subtraction.
  std::vector<GradStats> small = partition::take_histogram(e.hist.size());
  std::vector<GradStats> parent = std::move(e.hist);
  e.hist = {};
  auto [left, right] = build_left
                           ? children_of(p, std::move(rows), std::move(small), std::move(parent))
                           : children_of(p, std::move(rows), std::move(parent), std::move(small));
  NodeEntry& built = build_left ? left : right;
  NodeEntry& derived = build_left ? right : left;

  // Each list must be sorted because the block pass cuts it with lower_bound at the block edges.
  const std::vector<std::uint32_t> lists[2] = {
      search_list(index, p.left_features.features(), allowed_of(left)),
      search_list(index, p.right_features.features(), allowed_of(right))};
  for (const auto& list : lists) {
    TERVANE_CHECK(std::is_sorted(list.begin(), list.end()), "sampled features out of order");
  }
  const SplitContext contexts[2] = {child_context(p, left, true), child_context(p, right, false)};

  // Blocks of consecutive features with about equal bins, starting on even features: the
  // prescan takes features two at a time, and an odd one out scans alone, more slowly.
  const auto& cut_ptrs = index.cuts.cut_ptrs;
  // Block edges stay on even features: each search starts two past the last edge and steps by two
  // until the feature's first bin reaches the target share. With 1000 bins and 4 blocks the
  // targets are 250, 500 and 750; a target no even feature reaches adds no edge, so there may be
  // fewer blocks than planned.
  std::vector<std::uint32_t> bounds{0};
  for (std::size_t k = 1; k < blocks; ++k) {
    const std::uint64_t target = bins * k / blocks;
    std::uint32_t f = bounds.back() + 2;
    while (f < nf && cut_ptrs[f] < target) f += 2;
    if (f < nf) bounds.push_back(f);
  }
  bounds.push_back(static_cast<std::uint32_t>(nf));
  const std::size_t n_blocks = bounds.size() - 1;
  // Block k writes only slots 2k (left) and 2k + 1 (right), so the tasks need no locking.
  std::vector<std::vector<ScanResult>> slots(2 * n_blocks);
  const std::span<const std::uint32_t> small_rows = built.rows;
  parallel::parallel_for(0, n_blocks, 1, [&](std::size_t k, std::size_t) {
    const std::uint32_t f0 = bounds[k];
    const std::uint32_t f1 = bounds[k + 1];
    // Blocks cover disjoint feature ranges, so each task touches only bins cut_ptrs[f0] to
    // cut_ptrs[f1] of both histograms; the subtraction must follow the build for the same range.
    TERVANE_CHECK(backend->build_feature_block(index, small_rows, gradients, f0, f1, built.hist),
                  "backend stopped building feature blocks");
    for (std::uint64_t c = cut_ptrs[f0]; c < cut_ptrs[f1]; ++c) derived.hist[c] -= built.hist[c];
    for (std::size_t side = 0; side < 2; ++side) {
      const std::vector<std::uint32_t>& list = lists[side];
      // The sampled features inside [f0, f1) form one contiguous run of the sorted list.
      const auto lo = std::lower_bound(list.begin(), list.end(), f0);
      const auto hi = std::lower_bound(lo, list.end(), f1);
      const NodeEntry& child = side == 0 ? left : right;
      const std::span<const std::uint32_t> piece(list.data() + (lo - list.begin()),
                                                 static_cast<std::size_t>(hi - lo));
      slots[2 * k + side] = prescan_block(index, child.hist, piece, contexts[side]);
    }
  });
  // Joining block results in block order keeps them aligned with the sorted list passed beside
  // them; a child with no features keeps its default best split.
  for (const std::size_t side : {0, 1}) {
    std::vector<ScanResult> all;
    all.reserve(lists[side].size());
    for (std::size_t k = 0; k < n_blocks; ++k) {
      all.insert(all.end(), slots[2 * k + side].begin(), slots[2 * k + side].end());
    }
    NodeEntry& child = side == 0 ? left : right;
    if (!lists[side].empty()) {
      offer_scanned(index, child.hist, lists[side], contexts[side], all, child.best);
    }
  }
  return std::pair{std::move(left), std::move(right)};
}

// p goes by reference to the feature-block path, so when that path declines, the row path still
// receives it.
std::pair<NodeEntry, NodeEntry> HistTreeBuilder::build_children(
    const data::GHistIndex& index, std::span<const GradPair> gradients, PendingSplit p) const {
  if (auto by_features = build_children_by_features(index, gradients, p)) {
    return std::move(*by_features);
  }
  return build_children_by_rows(index, gradients, std::move(p));
}

// Partitions the rows, then builds the children's histograms unless they are at the depth limit: a
// quantized parent yields quantized child histograms, kept on the children and dequantized for the
// search; otherwise child_histograms builds them from the gradients and the parent's histogram.
std::pair<NodeEntry, NodeEntry> HistTreeBuilder::build_children_by_rows(
    const data::GHistIndex& index, std::span<const GradPair> gradients, PendingSplit p) const {
  NodeEntry& e = p.entry;
  const BestSplit& b = e.best;
  partition::RowPartition rows =
      partition::partition_rows(index, p.rows(), b.condition, b.feature, b.default_left);
  e.rows = {};

  std::vector<GradStats> left_hist;
  std::vector<GradStats> right_hist;
  std::optional<tree::hist::QuantNode> left_quant;
  std::optional<tree::hist::QuantNode> right_quant;
  if (!p.at_max_depth) {
    if (e.quant) {
      const auto& q = *e.quant->grads;
      auto [lq, rq] =
          tree::hist::quant_child_histograms(q, index, rows.left, rows.right, std::move(e.quant->hist));
      left_hist = dequantized(q, lq);
      right_hist = dequantized(q, rq);
      left_quant = tree::hist::QuantNode{std::move(lq), e.quant->grads};
      right_quant = tree::hist::QuantNode{std::move(rq), e.quant->grads};
      e.quant.reset();
    } else {
      auto hists = partition::child_histograms(*backend, index, gradients, rows.left, rows.right,
                                               std::move(e.hist), hist_features);
      left_hist = std::move(hists.left);
      right_hist = std::move(hists.right);
    }
  }
  // Runs on every path; at the depth limit e.hist was never moved into a child build.
  partition::recycle_histogram(e.hist);

  auto [left, right] = children_of(p, std::move(rows), std::move(left_hist), std::move(right_hist));
  left.quant = std::move(left_quant);
  right.quant = std::move(right_quant);
  // Children at the depth limit come back with empty histograms and no search.
  if (p.at_max_depth) return {std::move(left), std::move(right)};

  const auto search_left = [&] { return search_child(index, p, left, true); };
  const auto search_right = [&] { return search_child(index, p, right, false); };
  // With few rows or a single thread both children are searched here; otherwise the two searches
  // run through parallel::join.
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

// Builds children for many splits: one partition pass over all nodes, one backend call for every
// smaller-child histogram, then per-split sibling derivation and the searches. Batches with too
// few rows, a single thread, or any quantized split go through build_children one split at a time.
std::vector<std::pair<NodeEntry, NodeEntry>> HistTreeBuilder::build_children_batch(
    const data::GHistIndex& index, std::span<const GradPair> gradients,
    std::vector<PendingSplit> splits) const {
  const std::size_t n = splits.size();
  std::size_t total_rows = 0;
  bool quantized = false;
  for (const PendingSplit& s : splits) {
    total_rows += s.rows().size();
    quantized = quantized || s.entry.quant.has_value();
  }
  const bool parallel = total_rows >= kParallelChildRows && parallel::current_num_threads() > 1;
  if (!parallel || quantized) {
    const auto expand = [&](std::size_t i) {
      return build_children(index, gradients, std::move(splits[i]));
    };
    if (parallel && n >= 2) return parallel::parallel_map(n, expand);
    std::vector<std::pair<NodeEntry, NodeEntry>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(expand(i));
    return out;
  }

  std::vector<partition::NodeSplit> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const BestSplit& b = splits[i].entry.best;
    // Borrowed rows are passed without the entry's row vector; owned ones pass a pointer to it.
    nodes[i] = {splits[i].rows(), &b.condition, b.feature, b.default_left,
                splits[i].borrowed_rows ? nullptr : &splits[i].entry.rows};
  }
  std::vector<partition::RowPartition> rows = partition::partition_nodes(index, nodes);
  TERVANE_CHECK(rows.size() == n, "partition lost nodes");

  // The child with fewer rows (the left one on a tie) is built, its sibling derived.
  std::vector<std::vector<GradStats>> small(n);
  parallel::parallel_for(0, n, 1, [&](std::size_t i, std::size_t) {
    if (!splits[i].at_max_depth) small[i] = partition::take_histogram(splits[i].entry.hist.size());
  });
  std::vector<bool> build_left(n);
  std::vector<tree::hist::HistJob> jobs;
  // Every split gets a build side, but only splits below the depth limit add a job, so jobs and
  // splits need not line up by index.
  for (std::size_t i = 0; i < n; ++i) {
    build_left[i] = partition::builds_left(rows[i].left.size(), rows[i].right.size());
    if (splits[i].at_max_depth) continue;
    jobs.push_back({build_left[i] ? rows[i].left : rows[i].right, small[i]});
  }
  backend->build_many(index, jobs, gradients, hist_features);

  // With a split for every thread, each split's two searches run on its thread in the pass
  // that derives the siblings; otherwise the children are searched in a pass of their own,
  // each on one thread when there is a child for every thread.
  const std::size_t threads = parallel::current_num_threads();
  const bool search_here = n >= threads;
  std::vector<std::pair<NodeEntry, NodeEntry>> out(n);
  parallel::parallel_for(0, n, 1, [&](std::size_t i, std::size_t) {
    PendingSplit& p = splits[i];
    NodeEntry& e = p.entry;
    e.rows = {};
    std::vector<GradStats> left_hist;
    std::vector<GradStats> right_hist;
    if (!p.at_max_depth) {
      const bool left_built = build_left[i];
      // Subtracting the built child from the parent's histogram leaves the sibling in e.hist, so
      // the parent's buffer becomes the larger child's.
      partition::subtract_sibling(*backend, index, left_built ? rows[i].left : rows[i].right,
                                  e.hist, small[i]);
      left_hist = left_built ? std::move(small[i]) : std::move(e.hist);
      right_hist = left_built ? std::move(e.hist) : std::move(small[i]);
    }
    partition::recycle_histogram(e.hist);
    out[i] = children_of(p, std::move(rows[i]), std::move(left_hist), std::move(right_hist));
    if (search_here && !p.at_max_depth) {
      // Keeps the search's nested parallel work on this thread, since the outer loop already has a
      // split for every thread.
      const parallel::SerialScope serial;
      out[i].first.best = search_child(index, p, out[i].first, true);
      out[i].second.best = search_child(index, p, out[i].second, false);
    }
  });
  if (!search_here) {
    // Task k handles child k % 2 (0 left, 1 right) of split k / 2.
    parallel::parallel_for(0, 2 * n, 1, [&](std::size_t k, std::size_t) {
      const PendingSplit& p = splits[k / 2];
      if (p.at_max_depth) return;
      std::optional<parallel::SerialScope> serial;
      // With fewer children than threads, the searches are left free to use the spare threads.
      if (2 * n >= threads) serial.emplace();
      NodeEntry& child = k % 2 == 0 ? out[k / 2].first : out[k / 2].second;
      child.best = search_child(index, p, child, k % 2 == 0);
    });
  }
  return out;
}

}  // namespace tervane::tree::builder::hist
