/*
 * Grows one regression tree best-first over a binned index, one gradient pair per row. Rows are
 * split into folds by row id modulo kFolds and summed into per-fold statistics. The frontier is a
 * heap whose front is the node with the largest key. Each pass pops that node, builds its
 * histogram over its span of `out.rows` and searches every feature for a split. A split rewrites
 * that span in place so the left child's rows come before the right child's, and both children are
 * pushed back onto the heap. Growth stops on the decrement threshold, the node limit or an empty
 * frontier, and whatever is still waiting becomes a leaf.
 */
#include "tree/builder/budget_grow.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/budget_histogram.h"
#include "tree/builder/partition.h"
#include "tree/categories.h"
#include "tree/gain.h"

namespace tervane::tree::builder::budget {
namespace {

constexpr const char* kInvalidRoot =
    "training produced an invalid model: the root's Hessian sum or leaf value is not a finite "
    "f32 (extreme labels or sample weights)";

void check_cut_pointers(const data::GHistIndex& index) {
  const auto& ptrs = index.cuts.cut_ptrs;
  // The pointers must start at 0, hold one more entry than there are features and never decrease;
  // for example {0, 4, 6, 11} gives features of 4, 2 and 5 bins.
  bool ordered = ptrs.size() == index.n_features + 1 && ptrs[0] == 0;
  for (std::size_t f = 0; ordered && f + 1 < ptrs.size(); ++f) ordered = ptrs[f] <= ptrs[f + 1];
  TERVANE_CHECK(ordered, "feature bin ranges must be contiguous and ordered");
  TERVANE_CHECK(ptrs.back() == index.total_bins(), "feature bin ranges must cover the histogram");
}

// Largest key first; equal keys to the smaller node id.
bool lower_priority(const Frontier& a, const Frontier& b) {
  // The std heap functions treat this as "less than", so the node with the largest key sits at the
  // front. On equal keys the larger node id ranks lower, so the smaller id is popped first.
  const std::int64_t ka = total_order_key(a.key), kb = total_order_key(b.key);
  if (ka != kb) return ka < kb;
  return a.node > b.node;
}

// Below the root every fold must have rows on both sides of a split, so a node with fewer than
// two rows in some fold can have none.
bool may_split_below_root(const FoldStats& stats) {
  return std::all_of(stats.count.begin(), stats.count.end(),
                     [](std::uint32_t c) { return c >= 2; });
}

std::optional<Candidate> best_split(const data::GHistIndex& index, const NodeHistogram& hist,
                                    const NodeCtx& ctx, bool parallel) {
  std::optional<Candidate> best;
  // Results are kept in feature order and replaced only on a strictly higher score, so on equal
  // scores the lower feature wins in both branches.
  const auto keep = [&best](std::optional<Candidate>&& c) {
    if (c && (!best || c->score > best->score)) best = std::move(c);
  };
  const auto n_features = static_cast<std::size_t>(index.n_features);
  if (parallel) {
    std::vector<std::optional<Candidate>> found =
        parallel::parallel_map(n_features, [&](std::size_t f) {
          const auto feature = static_cast<std::uint32_t>(f);
          return find_split(index, hist.bins(), ctx, feature, hist.filled(feature));
        });
    for (std::optional<Candidate>& c : found) keep(std::move(c));
  } else {
    for (std::size_t f = 0; f < n_features; ++f) {
      // A later feature must score above the best so far to be kept.
      const auto feature = static_cast<std::uint32_t>(f);
      // The first feature has nothing to beat.
      const double beat = best ? best->score : -std::numeric_limits<double>::infinity();
      keep(find_split(index, hist.bins(), ctx, feature, hist.filled(feature), beat));
    }
  }
  return best;
}

// The driver's running mean decrement, kept per row so that a row moving to a deeper leaf
// replaces its previous decrement.
struct Decrements {
  std::vector<double> by_row;
  double mean = 0.0;

  // Costs the rows of a new leaf and folds them into the mean, chunk after chunk.
  void update(const GrowSettings& settings, std::span<const std::uint32_t> rows, float value,
              bool parallel_pool) {
    // Ceiling division; for example, 0 rows give 0 chunks and no change.
    const std::size_t n_chunks = (rows.size() + kDecrementChunk - 1) / kDecrementChunk;
    const auto chunk = [&](std::size_t k) {
      const std::size_t lo = k * kDecrementChunk;
      // The last chunk holds whatever is left and may be shorter than kDecrementChunk.
      return rows.subspan(lo, std::min(kDecrementChunk, rows.size() - lo));
    };
    double delta = 0.0;
    const auto take = [&](const std::vector<RowDecrement>& pairs) {
      for (const RowDecrement& d : pairs) {
        // The change against the row's stored decrement, which is 0 the first time; a row moving
        // to a deeper leaf therefore replaces its old cost instead of adding to it.
        delta += d.decrement - by_row[d.row];
        by_row[d.row] = d.decrement;
      }
    };
    if (rows.size() >= kParallelRows && parallel_pool) {
      const std::vector<std::vector<RowDecrement>> parts = parallel::parallel_map(
          n_chunks,
          [&](std::size_t k) { return update_decrement(chunk(k), settings.decrement, value); });
      // Parts are taken in chunk order, so delta adds up in the same order as the sequential
      // branch.
      for (const auto& part : parts) take(part);
    } else {
      for (std::size_t k = 0; k < n_chunks; ++k) {
        take(update_decrement(chunk(k), settings.decrement, value));
      }
    }
    // The mean is over all rows, not just this leaf's. For example, with n = 4, two rows going
    // from 0 to 0.5 give delta 1.0 and raise the mean by 0.25.
    mean += delta / static_cast<double>(by_row.size());
  }
};

}  // namespace

GrownTree grow(const data::GHistIndex& index, std::span<const GradPair> gradients,
               const GrowSettings& settings) {
  const std::uint64_t n = index.n_rows;
  TERVANE_CHECK(gradients.size() == n, "budget growth needs one gradient pair per dataset row");
  // Row ids are stored as uint32 in `out.rows` and in the partitions.
  TERVANE_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "row ids must fit 32 bits");
  TERVANE_CHECK(!settings.stop_threshold || settings.decrement,
                "a stop threshold needs a decrement callback");
  check_cut_pointers(index);

  FoldStats root;
  for (std::uint64_t r = 0; r < n; ++r) root.add(r % kFolds, gradients[r]);
  const double root_hess = root.sum_hess();
  const float root_value = leaf_value(settings, root.sum_grad(), root_hess);
  // The hessian sum is checked after narrowing to f32, which is how the tree stores it.
  if (!std::isfinite(static_cast<float>(root_hess)) || !std::isfinite(root_value)) {
    throw TervaneError::model_format(kInvalidRoot);
  }

  GrownTree out;
  out.tree = RegTree::with_root(static_cast<float>(root_hess));
  out.tree.nodes[0].leaf_value = root_value;
  out.rows.resize(n);
  // The order starts as 0 … n-1, and every node owns one contiguous slice of it.
  std::iota(out.rows.begin(), out.rows.end(), std::uint32_t{0});
  Decrements decrements;
  // `by_row` is only allocated when `update` will run, which is only with a threshold.
  if (settings.stop_threshold) decrements.by_row.assign(n, 0.0);

  std::vector<Frontier> frontier;
  frontier.push_back({0, 0, n, 0, node_score(root.sum_grad(), root_hess), root});
  NodeHistogram hist(index);
  const bool parallel_pool = parallel::current_num_threads() >= 2;

  while (true) {
    // The threshold is checked before the node limit. When both hold, NodeLimit is reported.
    if (settings.stop_threshold && decrements.mean > *settings.stop_threshold) {
      out.stop_reason =
          out.tree.num_nodes() > kMaxNodes ? StopReason::NodeLimit : StopReason::Threshold;
      break;
    }
    if (out.tree.num_nodes() > kMaxNodes) {
      out.stop_reason = StopReason::NodeLimit;
      break;
    }
    // The frontier is never empty here: it starts with the root, gains two nodes per split, and
    // the loop breaks when a leaf empties it.
    std::pop_heap(frontier.begin(), frontier.end(), lower_priority);
    const Frontier node = std::move(frontier.back());
    frontier.pop_back();

    const NodeCtx ctx{settings, node.depth, node.end - node.start, node.key, node.stats,
                      node.node == 0};
    const std::span<std::uint32_t> node_rows =
        std::span<std::uint32_t>(out.rows).subspan(node.start, node.end - node.start);
    const bool parallel = ctx.n_rows >= kParallelRows && parallel_pool;
    std::optional<Candidate> best;
    // The root is searched whatever its fold counts; every deeper node needs at least two rows in
    // each fold.
    if (ctx.is_root || may_split_below_root(node.stats)) {
      hist.build(index, node_rows, gradients);
      best = best_split(index, hist, ctx, parallel);
    }
    // A node with no accepted split becomes a leaf with its row slice and stays out of the
    // frontier.
    if (!best) {
      out.leaves.push_back({node.node, node.start, node.end});
      if (frontier.empty()) {
        out.stop_reason = StopReason::FrontierEmpty;
        break;
      }
      continue;
    }

    const Candidate& c = *best;
    partition::RowPartition parts;
    std::vector<std::uint32_t> codes;
    TreeSplit split{c.feature, c.missing_left, 0.0f, std::nullopt};
    // Categorical: the left bins' cut values become sorted category codes. `codes` lives until the
    // end of this iteration, which covers the `expand` call that reads `split.categories`.
    if (index.cuts.is_categorical(c.feature)) {
      for (const std::uint64_t b : c.left_bins) {
        codes.push_back(category_code(index.cuts.cut_values.at(b)));
      }
      std::sort(codes.begin(), codes.end());
      split.categories = std::span<const std::uint32_t>(codes);
      parts = partition::partition_categorical(index, node_rows, c.feature, c.missing_left, codes);
    } else {
      // Numeric: the threshold is the cut value of the candidate's split bin.
      split.threshold = index.cuts.cut_values.at(c.split_bin);
      parts = partition::partition_rows(index, node_rows, condition::Bin{c.split_bin}, c.feature,
                                        c.missing_left);
    }
    TERVANE_CHECK(parts.left.size() + parts.right.size() == node_rows.size(),
                  "partition lost or duplicated rows");
    // Left rows, then right rows, are written back over the node's slice, so the left child owns
    // [start, mid) and the right owns [mid, end).
    std::copy(parts.left.begin(), parts.left.end(), node_rows.begin());
    std::copy(parts.right.begin(), parts.right.end(), node_rows.begin() + parts.left.size());

    // Child hessians and values come from the candidate's fold sums, not from a new pass over the
    // rows.
    const double hl = c.left.sum_hess(), hr = c.right.sum_hess();
    const float left_value = leaf_value(settings, c.left.sum_grad(), hl);
    const float right_value = leaf_value(settings, c.right.sum_grad(), hr);
    const auto [left_id, right_id] =
        out.tree.expand(node.node, split, left_value, static_cast<float>(hl), right_value,
                        static_cast<float>(hr));
    out.tree.nodes[node.node].split_gain = static_cast<float>(c.gain);

    // Each child, left first: its rows' decrements, its record, its place in the frontier.
    const auto add_child = [&](std::int32_t id, std::uint64_t start, std::uint64_t end,
                               float value, const FoldStats& stats,
                               const std::array<double, kFolds>& weights) {
      // The left child is costed before the right, so the next loop's threshold check sees both.
      if (settings.stop_threshold) {
        decrements.update(settings,
                          std::span<const std::uint32_t>(out.rows).subspan(start, end - start),
                          value, parallel_pool);
      }
      // Records follow creation order: one per child, left then right for each split.
      out.child_records.push_back({c.generalization, weights, end - start});
      frontier.push_back({static_cast<std::uint64_t>(id), start, end, node.depth + 1,
                          node_score(stats.sum_grad(), stats.sum_hess()), stats});
      std::push_heap(frontier.begin(), frontier.end(), lower_priority);
    };
    // For example, start = 100 with 30 left rows gives mid = 130.
    const std::uint64_t mid = node.start + parts.left.size();
    add_child(left_id, node.start, mid, left_value, c.left, c.left_weights);
    add_child(right_id, mid, node.end, right_value, c.right, c.right_weights);
  }
  // Nodes still waiting when growth stops join the leaves, after those finalised in the loop.
  for (const Frontier& f : frontier) out.leaves.push_back({f.node, f.start, f.end});
  return out;
}

void GrownTree::apply(std::span<float> margins) const {
  for (const LeafRange& leaf : leaves) {
    TERVANE_CHECK(leaf.node < tree.nodes.size() && leaf.start <= leaf.end &&
                      leaf.end <= rows.size(),
                  "leaf range outside the grown tree");
    const float v = tree.nodes[leaf.node].leaf_value;
    const std::span<const std::uint32_t> leaf_rows =
        std::span<const std::uint32_t>(rows).subspan(leaf.start, leaf.end - leaf.start);
    std::uint32_t max_row = 0;
    // The largest row id is found first so the bound is checked before any margin is written.
    for (const std::uint32_t r : leaf_rows) max_row = std::max(max_row, r);
    TERVANE_CHECK(leaf_rows.empty() || max_row < margins.size(), "leaf row past the margins");
    // The addition is done in f32, leaf value first.
    for (const std::uint32_t r : leaf_rows) margins[r] = v + margins[r];
  }
}

}  // namespace tervane::tree::builder::budget
