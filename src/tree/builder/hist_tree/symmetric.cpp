/*
 * Grows a symmetric tree one level at a time: at each depth, every node of the level takes the
 * same split, a feature with one bin position and a missing-value direction. Candidates are chosen
 * by adding up the profit (gain above gamma) that each candidate brings to every node where it
 * passes the gain floor. best_of_level runs best_level_split per feature, in parallel when the
 * level is large enough. build then expands each node whose own rescored split passes the floor
 * and turns the rest into leaves. children partitions each expanded node's rows and builds the
 * child histograms, except on the last level. The chosen feature narrows the next level's features
 * under the interaction constraints, and leaf values are finalized at the end from the per-node
 * sums and bounds.
 */
#include "tree/builder/hist_tree/symmetric.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/partition.h"
#include "tree/builder/shared.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// A level's per-feature search runs in parallel once level nodes times bins reaches this. For
// example, 4 nodes with 3000 bins make 12000 cells, which qualifies.
constexpr std::uint64_t kParallelLevelCells = 8192;

// One candidate's profit summed over the level's nodes, with `count` nodes contributing. A count
// of zero means no node can take the candidate.
struct Cell {
  double score = 0.0;
  std::uint32_t count = 0;
};

GradStats sum_of(std::span<const GradStats> bins) {
  GradStats s;
  for (const GradStats& b : bins) s += b;
  return s;
}

// Exact comparison. For a node's sums against the sum of a feature's bins, any difference means
// some rows have that feature missing.
bool differs(const GradStats& a, const GradStats& b) {
  return a.grad != b.grad || a.hess != b.hess;
}

// The profit a split brings to the level: its gain above gamma, when it passes the floor.
std::optional<double> profit(const SplitScorer& scorer, const GradStats& l, const GradStats& r,
                             double gamma) {
  const auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess);
  if (!s || !std::isfinite(s->gain) || !passes_gain_floor(s->gain, gamma)) return std::nullopt;
  // For example, a gain of 3.0 with gamma 1.0 brings a profit of 2.0.
  return static_cast<double>(s->gain) - gamma;
}

std::vector<std::uint32_t> narrowed(std::span<const std::uint32_t> features,
                                    const std::optional<InteractionState>& state) {
  if (!state) return {features.begin(), features.end()};
  const std::vector<std::uint32_t>& a = state->allowed;
  std::vector<std::uint32_t> out;
  for (const std::uint32_t f : features) {
    if (a.size() == 1 ? a[0] == f : std::binary_search(a.begin(), a.end(), f)) out.push_back(f);
  }
  return out;
}


// A node's left and right sums under the level's split at position pos of the feature's bins
// (missing rows left or right); nothing where the split does not apply to it.
std::optional<std::pair<GradStats, GradStats>> level_sides(const LevelNode& node,
                                                           std::span<const GradStats> bins,
                                                           std::uint64_t pos, bool missing_left,
                                                           bool dense) {
  const GradStats& s = node.sums;
  // Missing right: the left side holds bins 0..pos, and the rest of the node, missing rows
  // included, goes right.
  if (!missing_left) {
    const GradStats left = sum_of(bins.first(pos + 1));
    return std::pair{left, s - left};
  }
  // Missing left with missing rows present: the right side starts at bin pos, and the left side is
  // everything else, missing rows included.
  if (!dense && differs(s, sum_of(bins))) {
    const GradStats right = sum_of(bins.subspan(pos));
    return std::pair{s - right, right};
  }
  // With no missing rows, missing-left at pos means the right side starts at pos, so the left side
  // is bins 0..pos-1. At pos 0 every row would go right. For example, pos 3 puts bins 0, 1 and 2
  // on the left.
  if (pos == 0) return std::nullopt;
  const GradStats left = sum_of(bins.first(pos));
  return std::pair{left, s - left};
}

}  // namespace

std::optional<LevelSplit> SymmetricTreeBuilder::best_level_split(std::span<const LevelNode> level,
                                                                 std::uint32_t f) const {
  const std::uint32_t b0 = index.cuts.cut_ptrs[f];
  const std::uint32_t b1 = index.cuts.cut_ptrs[f + 1];
  const std::size_t n = b1 - b0;
  if (!offers_split(n, index.dense)) return std::nullopt;
  const double gamma = builder.params().gamma;
  const std::int8_t sign = builder.config().monotone_sign(f);
  // Sparse indexes only, since a dense index has no missing rows. fwd[i] is the split after bin i
  // with missing rows right; bwd[p] is the split where the right side starts at bin p with missing
  // rows left.
  const bool backward = !index.dense;
  std::vector<Cell> fwd(n);
  std::vector<Cell> bwd(backward ? n : 0);
  std::vector<std::optional<double>> outcome(backward ? n : 0);
  bool any_missing = false;
  const auto count = [](Cell& cell, const std::optional<double>& amount) {
    if (!amount) return;
    cell.score += *amount;
    ++cell.count;
  };
  for (const LevelNode& node : level) {
    TERVANE_CHECK(node.hist.size() == index.total_bins(), "level node histogram length differs");
    const SplitScorer scorer{builder.config().constants, node.bounds, node.parent_gain, sign};
    const std::span<const GradStats> bins(node.hist.data() + b0, n);
    const GradStats& s = node.sums;
    GradStats left;
    for (std::size_t i = 0; i < n; ++i) {
      left += bins[i];
      const auto amount = profit(scorer, left, s - left, gamma);
      count(fwd[i], amount);
      // Each node's forward profits are kept so that, when it has no missing rows, they can be
      // reused as its backward ones.
      if (backward) outcome[i] = amount;
    }
    if (!backward) continue;
    // After the loop `left` holds the sum of all the feature's bins, so a difference from the
    // node's sums means the node has missing rows.
    if (differs(s, left)) {
      any_missing = true;
      GradStats right;
      // Builds suffix sums from the last bin down.
      for (std::size_t p = n; p-- > 0;) {
        right += bins[p];
        count(bwd[p], profit(scorer, s - right, right, gamma));
      }
    } else {
      // Without missing rows, "right starts at i + 1" is the forward split after bin i.
      for (std::size_t i = 0; i + 1 < n; ++i) count(bwd[i + 1], outcome[i]);
    }
  }
  std::optional<LevelSplit> best;
  for (std::size_t i = 0; i < n; ++i) {
    // Strict comparison: on ties the lowest forward position wins.
    if (fwd[i].count != 0 && (!best || fwd[i].score > best->score)) {
      best = LevelSplit{i, fwd[i].score, f, LevelDirection::MissingRight};
    }
  }
  // Backward candidates are weighed only when some node had missing rows. Otherwise they are
  // forward splits shifted by one bin and add nothing. They replace the best only when strictly
  // better, so the forward candidate wins a tie.
  if (any_missing) {
    for (std::size_t p = n; p-- > 0;) {
      if (bwd[p].count != 0 && (!best || bwd[p].score > best->score)) {
        best = LevelSplit{p, bwd[p].score, f, LevelDirection::MissingLeft};
      }
    }
  }
  return best;
}

std::pair<LevelNode, LevelNode> SymmetricTreeBuilder::children(ExpandedNode x,
                                                               const Condition& cond,
                                                               std::uint32_t feature,
                                                               bool default_left,
                                                               bool last_level) const {
  partition::RowPartition rows =
      partition::partition_rows(index, x.node.rows, cond, feature, default_left);
  // The parent's rows are released once partitioned.
  x.node.rows = {};
  LevelNode left{std::move(rows.left), {}, x.left_id, x.left, x.left_bounds, 0.0f};
  LevelNode right{std::move(rows.right), {}, x.right_id, x.right, x.right_bounds, 0.0f};
  if (!last_level) {
    // The parent's histogram is handed to child_histograms. On the last level it goes back to the
    // pool instead, since leaves need no histograms.
    auto hists = partition::child_histograms(*builder.backend, index, gradients, left.rows,
                                             right.rows, std::move(x.node.hist), pool);
    left.hist = std::move(hists.left);
    right.hist = std::move(hists.right);
  } else {
    pool.give(std::move(x.node.hist), std::nullopt);
  }
  const SplitConstants& c = builder.config().constants;
  // Each child's parent gain is computed for the next level's scoring.
  left.parent_gain = parent_gain(c, left.bounds, left.sums);
  right.parent_gain = parent_gain(c, right.bounds, right.sums);
  return {std::move(left), std::move(right)};
}

std::optional<LevelSplit> SymmetricTreeBuilder::best_of_level(std::span<const LevelNode> level,
                                                               std::span<const std::uint32_t> features,
                                                               bool shares) const {
  const auto split_of = [&](std::size_t i) { return best_level_split(level, features[i]); };
  std::vector<std::optional<LevelSplit>> splits;
  // Parallel only when threads are shared and the level holds at least kParallelLevelCells cells.
  if (shares && level.size() * index.total_bins() >= kParallelLevelCells) {
    splits = parallel::parallel_map(features.size(), split_of);
    TERVANE_CHECK(splits.size() == features.size(), "level split search lost features");
  } else {
    for (std::size_t i = 0; i < features.size(); ++i) splits.push_back(split_of(i));
  }
  std::optional<LevelSplit> chosen;
  for (const auto& s : splits) {
    // Strict comparison: on ties the earliest feature in list order wins, so serial and parallel
    // runs choose alike.
    if (s && (!chosen || s->score > chosen->score)) chosen = s;
  }
  return chosen;
}

BuiltTree SymmetricTreeBuilder::build(std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                      bool want_leaf_rows) const {
  const config::TrainingParams& p = builder.params();
  const SplitConstants& c = builder.config().constants;
  const GradStats sums = sum_rows(gradients, rows);
  std::vector<GradStats> root_hist = pool.take(index.total_bins()).cells;
  builder.backend->build(index, rows, gradients, root_hist);

  // The root's sums, bounds and histogram start the first level. node_stats and node_bounds grow
  // by one pair for each expansion.
  RegTree tree = RegTree::with_root(static_cast<float>(sums.hess));
  std::vector<GradStats> node_stats{sums};
  std::vector<Bounds> node_bounds{Bounds{}};
  std::vector<LeafRows> leaf_rows;
  // Each leaf returns its histogram to the pool and, when asked, keeps its rows under its node id.
  const auto record_leaf = [&](LevelNode& node) {
    pool.give(std::move(node.hist), std::nullopt);
    if (want_leaf_rows) leaf_rows.push_back(LeafRows{std::move(node.rows), node.node_id});
  };

  std::vector<LevelNode> level;
  level.push_back(LevelNode{{rows.begin(), rows.end()}, std::move(root_hist), 0, sums, Bounds{},
                            parent_gain(c, Bounds{}, sums)});
  std::optional<InteractionState> interaction;
  // Decided once for the whole tree, for both the level search and the expansion.
  const bool shares = parallel::current_num_threads() >= 2;
  for (std::uint64_t depth = 0; depth < p.max_depth && !level.empty(); ++depth) {
    const FeatureSet sampled = sampler.sample(depth);
    // Features are sampled per depth and narrowed by the interaction path of the features chosen
    // so far.
    const std::vector<std::uint32_t> features = narrowed(sampled.features(), interaction);
    const std::optional<LevelSplit> chosen = best_of_level(level, features, shares);
    // With no candidate the growth stops, and the current level's nodes become leaves after the
    // loop.
    if (!chosen) break;

    const std::uint32_t f = chosen->feature;
    const std::uint32_t b0 = index.cuts.cut_ptrs[f];
    const std::size_t n = index.cuts.cut_ptrs[f + 1] - b0;
    const std::uint64_t pos = chosen->position;
    const bool missing_left = chosen->direction == LevelDirection::MissingLeft;
    // Missing right at pos gives Bin{b0 + pos}. Missing left at pos 0 gives Missing, so the left
    // side holds only missing rows. Any other missing-left pos gives Bin{b0 + pos - 1}; for
    // example, b0 = 10 and pos = 3 give Bin{12}.
    const Condition cond = !missing_left ? Condition{condition::Bin{b0 + pos}}
                           : pos == 0    ? Condition{condition::Missing{}}
                                         : Condition{condition::Bin{b0 + pos - 1}};
    const TreeSplit split = tree_split(cond, f, missing_left, index.cuts.cut_values);
    const std::int8_t sign = builder.config().monotone_sign(f);

    std::vector<ExpandedNode> expanded;
    std::size_t expanded_rows = 0;
    for (LevelNode& node : level) {
      const auto sides = level_sides(node, std::span<const GradStats>(node.hist.data() + b0, n), pos,
                                     missing_left, index.dense);
      const GradStats left = sides ? sides->first : GradStats{};
      const GradStats right = sides ? sides->second : GradStats{};
      const SplitScorer scorer{c, node.bounds, node.parent_gain, sign};
      const auto scored =
          sides ? scorer.loss_chg(left.grad, left.hess, right.grad, right.hess) : std::nullopt;
      // A node where the shared split does not apply, or where its own rescored gain is not finite
      // or fails the floor, becomes a leaf while the other nodes of the level split.
      if (!scored || !std::isfinite(scored->gain) || !passes_gain_floor(scored->gain, p.gamma)) {
        record_leaf(node);
        continue;
      }
      const auto [lb, rb] =
          child_bounds(node.bounds, scored->left_weight, scored->right_weight, sign, false);
      const auto [left_id, right_id] =
          tree.expand(node.node_id, split, scored->left_weight, static_cast<float>(left.hess),
                      scored->right_weight, static_cast<float>(right.hess));
      tree.nodes[node.node_id].split_gain = scored->gain;
      node_stats.push_back(left);
      node_stats.push_back(right);
      node_bounds.push_back(lb);
      node_bounds.push_back(rb);
      // The expanded nodes' total rows decide whether children are built in parallel.
      expanded_rows += node.rows.size();
      expanded.push_back(ExpandedNode{std::move(node), left, right, lb, rb, scored->left_weight,
                                      scored->right_weight, scored->gain,
                                      static_cast<std::uint64_t>(left_id),
                                      static_cast<std::uint64_t>(right_id)});
    }
    level.clear();
    // The chosen feature extends the interaction path for every later level, whichever nodes
    // expanded.
    interaction = builder.config().next_allowed(
        interaction ? std::span<const std::uint32_t>(interaction->path)
                    : std::span<const std::uint32_t>(),
        f);
    const bool last = depth + 1 == p.max_depth;
    // On the last level, when leaf rows are not wanted, the children need no partition, so the
    // histograms are returned and growth stops.
    if (last && !want_leaf_rows) {
      for (ExpandedNode& x : expanded) pool.give(std::move(x.node.hist), std::nullopt);
      break;
    }

    const auto grow = [&](std::size_t i) {
      return children(std::move(expanded[i]), cond, f, missing_left, last);
    };
    std::vector<std::pair<LevelNode, LevelNode>> kids;
    if (shares && expanded_rows >= kParallelChildRows) {
      kids = parallel::parallel_map(expanded.size(), grow);
      TERVANE_CHECK(kids.size() == expanded.size(), "level expansion lost nodes");
    } else {
      for (std::size_t i = 0; i < expanded.size(); ++i) kids.push_back(grow(i));
    }
    // The next level keeps each expanded node's left child before its right.
    for (auto& [l, r] : kids) {
      level.push_back(std::move(l));
      level.push_back(std::move(r));
    }
  }
  // Whatever level remains, whether the last level's children or the nodes left when no candidate
  // was found, becomes leaves.
  for (LevelNode& node : level) record_leaf(node);
  finalize_leaf_values(tree.nodes, node_stats, node_bounds, c);
  return BuiltTree{std::move(tree), std::move(leaf_rows)};
}

}  // namespace tervane::tree::builder::hist_tree
