/*
 * Grows one multi-output tree. It checks the gradient shapes, sums the root's k columns, evaluates
 * the root and puts it in a pool. Each round, Grow::pop hands out a batch; expand writes each
 * split into the tree and into the per-node arrays (indexed node * k + t, resized as nodes appear)
 * and divides the rows. Grow::children then builds the children's histograms and best splits, in
 * parallel over the batch. Children with a positive gain return to the pool and the others become
 * leaves. Finally fill_leaf_vectors writes each leaf's m values.
 */
#include "tree/builder/multi/multi_builder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/partition.h"

namespace tervane::tree::builder::multi {
namespace {

// The root's bounds span the whole float range, so it starts unconstrained.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

// For example, with k = 3 and 100 rows, the split gradients must hold exactly 300 pairs.
void check_gradients(const MultiGradients& g, std::uint64_t n_rows) {
  TERVANE_CHECK(g.k >= 1, "multi-output gradients need at least one column");
  TERVANE_CHECK(g.m >= 2, "vector leaves need at least two values");
  TERVANE_CHECK(g.split.size() % g.k == 0 && g.split.size() / g.k == n_rows,
                "split gradients do not hold k cells per row");
  if (g.leaf) {
    TERVANE_CHECK(g.leaf->size() % g.m == 0 && g.leaf->size() / g.m == n_rows,
                  "leaf gradients do not hold m cells per row");
  } else {
    TERVANE_CHECK(g.k == g.m, "without leaf gradients the leaf width must equal the split width");
  }
}

// A node's cover: the f32 sum of its columns' hessian sums, each rounded to f32.
float cover(std::span<const GradStats> stats) {
  // Each column's hessian sum is rounded to f32 before adding, so the result can differ from
  // rounding the double total once.
  float c = 0.0f;
  for (const GradStats& s : stats) c += static_cast<float>(s.hess);
  return c;
}


// Splits the entry's node in the tree, records its children's statistics, weights, scores
// and bounds, and divides its rows. The children are handed back for evaluation when they
// may split further.
std::optional<Expanded> expand(Grow& grow, Entry& entry) {
  const Candidate& x = entry.best;
  const config::TrainingParams& p = *grow.config.params;
  const std::uint64_t k = grow.gradients.k;
  const std::uint64_t node = entry.node;
  // The children may be split further only if depth + 1 stays below max_depth and the leaf count,
  // already raised by pop for this split, is below max_leaves. With max_depth 3 and entry depth 2,
  // both children become leaves.
  const bool can_grow = (p.max_depth == 0 || entry.depth + 1 < p.max_depth) &&
                        (p.max_leaves == 0 || grow.n_leaves < p.max_leaves);
  const std::int8_t monotone = grow.config.monotone_sign(x.feature);
  TERVANE_CHECK(x.left.size() == k && x.right.size() == k, "split candidate without its sides");

  std::vector<float> first_weights(k);
  std::vector<float> second_weights(k);
  for (std::uint64_t t = 0; t < k; ++t) {
    std::tie(first_weights[t], second_weights[t]) =
        grow.side_weights(node, t, monotone, x.left[t], x.right[t]);
  }

  // The tree sends a category set left; the candidate holds it on its right side.
  const auto* cats = std::get_if<condition::Categories>(&x.condition);
  const bool categorical = cats != nullptr;
  // The candidate's sides are swapped for a category set, so its missing direction is flipped too.
  TreeSplit split{x.feature, categorical ? !x.missing_in_left : x.missing_in_left, 0.0f,
                  std::nullopt};
  if (categorical) {
    split.categories = std::span<const std::uint32_t>(cats->codes);
  } else if (const auto* bin = std::get_if<condition::Bin>(&x.condition)) {
    TERVANE_CHECK(bin->bin < grow.index.cuts.cut_values.size(), "split bin past the cut values");
    split.threshold = grow.index.cuts.cut_values[bin->bin];
  } else {
    // A Missing condition has no cut value, so the threshold is the lowest float.
    split.threshold = kLowest;
  }
  const std::vector<GradStats>& tree_left = categorical ? x.right : x.left;
  const std::vector<GradStats>& tree_right = categorical ? x.left : x.right;
  // The tree's covers come from the sides in tree order, which are swapped for categories.
  const auto [left_id, right_id] =
      grow.tree.expand(node, split, 0.0f, cover(tree_left), 0.0f, cover(tree_right));
  // The parent's hessian sum is recorded over every column of both sides.
  double both = 0.0;
  for (std::uint64_t t = 0; t < k; ++t) both += x.left[t].hess + x.right[t].hess;
  grow.tree.nodes[node].sum_hess = static_cast<float>(both);
  grow.tree.nodes[node].split_gain = x.gain;

  // first_id is always the tree child that receives the candidate's left side.
  const auto first_id = static_cast<std::uint64_t>(categorical ? right_id : left_id);
  const auto second_id = static_cast<std::uint64_t>(categorical ? left_id : right_id);
  const std::uint64_t n_nodes = grow.tree.num_nodes();
  // The arrays grow to the new node count. New cells are written by record below before they are
  // read.
  grow.node_stats.resize(n_nodes * k);
  grow.node_weights.resize(n_nodes * k, 0.0f);
  grow.node_gains.resize(n_nodes, 0.0);
  const auto record = [&](std::uint64_t id, const std::vector<GradStats>& stats,
                          const std::vector<float>& weights) {
    std::copy(stats.begin(), stats.end(), grow.node_stats.begin() + id * k);
    std::copy(weights.begin(), weights.end(), grow.node_weights.begin() + id * k);
    grow.node_gains[id] = grow.score(stats, weights);
  };
  record(first_id, x.left, first_weights);
  record(second_id, x.right, second_weights);
  if (grow.bounded()) {
    grow.lower_bounds.resize(n_nodes * k);
    grow.upper_bounds.resize(n_nodes * k);
    for (std::uint64_t t = 0; t < k; ++t) {
      const float lower = grow.lower_bounds[node * k + t];
      const float upper = grow.upper_bounds[node * k + t];
      float first_lower = lower, first_upper = upper, second_lower = lower, second_upper = upper;
      // For example, with weights 0.2 and 0.6 the midpoint is 0.4. An increasing sign caps the
      // first side at 0.4 and floors the second at 0.4; a decreasing sign does the reverse.
      const float mid = first_weights[t] + (second_weights[t] - first_weights[t]) * 0.5f;
      if (monotone > 0) {
        first_upper = mid;
        second_lower = mid;
      } else if (monotone < 0) {
        first_lower = mid;
        second_upper = mid;
      }
      grow.lower_bounds[first_id * k + t] = first_lower;
      grow.upper_bounds[first_id * k + t] = first_upper;
      grow.lower_bounds[second_id * k + t] = second_lower;
      grow.upper_bounds[second_id * k + t] = second_upper;
    }
  }

  // Rows go by the tree's default direction, and the first and second sides are then picked from
  // the parts, swapped for categories.
  partition::RowPartition parts =
      partition::partition_rows(grow.index, entry.rows, x.condition, x.feature, split.default_left);
  // The parent's rows now live in the parts.
  entry.rows = {};
  std::vector<std::uint32_t>& first_rows = categorical ? parts.right : parts.left;
  std::vector<std::uint32_t>& second_rows = categorical ? parts.left : parts.right;
  // Without further growth, the children become leaves at once and no histogram work is done for
  // them.
  if (!can_grow) {
    grow.leaves.push_back({std::move(first_rows), first_id});
    grow.leaves.push_back({std::move(second_rows), second_id});
    return std::nullopt;
  }
  return Expanded{{first_id, std::move(first_rows), x.left},
                  {second_id, std::move(second_rows), x.right},
                  entry.depth,
                  x.feature,
                  std::move(entry.interaction),
                  std::move(entry.hist)};
}

// Writes every leaf's vector: the growth-time weights, or the weights of the leaf
// gradients' sums over the leaf's rows (without bounds).
void fill_leaf_vectors(Grow& grow) {
  const MultiGradients& g = grow.gradients;
  const std::uint64_t m = g.m;
  // Leaves are written in node id order.
  std::stable_sort(grow.leaves.begin(), grow.leaves.end(),
                   [](const LeafRows& a, const LeafRows& b) { return a.node < b.node; });
  std::vector<GradStats> sums(m);
  for (const LeafRows& leaf : grow.leaves) {
    float* out = grow.tree.leaf_vectors.data() + leaf.node * m;
    if (!g.leaf) {
      // Without leaf gradients k equals m, so the node's k growth-time weights are the leaf
      // vector.
      std::copy_n(grow.node_weights.begin() + leaf.node * g.k, m, out);
      continue;
    }
    std::fill(sums.begin(), sums.end(), GradStats{});
    for (std::uint32_t r : leaf.rows) {
      for (std::uint64_t t = 0; t < m; ++t) sums[t].add((*g.leaf)[std::size_t{r} * m + t]);
    }
    for (std::uint64_t t = 0; t < m; ++t) {
      // Refit weights ignore the growth-time bounds.
      out[t] = unbounded_weight(grow.config.constants, sums[t].grad, sums[t].hess);
    }
  }
}

}  // namespace

MultiTreeBuilder::MultiTreeBuilder(const config::TrainingParams& params) : config_(params) {}

MultiTree MultiTreeBuilder::build(const data::GHistIndex& index, const MultiGradients& gradients,
                                  std::span<const std::uint32_t> rows,
                                  ColumnSampler& sampler) const {
  check_gradients(gradients, index.n_rows);
  check_row_ids(rows, index.n_rows);
  const std::uint64_t k = gradients.k;

  std::vector<GradStats> root(k);
  for (std::uint32_t r : rows) {
    for (std::uint64_t t = 0; t < k; ++t) root[t].add(gradients.split[std::size_t{r} * k + t]);
  }
  // The root's statistics seed node_stats, and the leaf count starts at 1.
  Grow grow{RegTree::with_root(cover(root), gradients.m), root, {}, {}, {}, {}, {},
            config_, index, gradients, 1};
  const bool any_monotone = std::any_of(config_.monotone.begin(), config_.monotone.end(),
                                        [](std::int8_t s) { return s != 0; });
  // Bounds are kept only when some feature has a monotone sign; bounded() tests for them.
  if (any_monotone) {
    grow.lower_bounds.assign(k, kLowest);
    grow.upper_bounds.assign(k, kHighest);
  }
  grow.node_weights.resize(k);
  for (std::uint64_t t = 0; t < k; ++t) grow.node_weights[t] = grow.weight(0, t, root[t].grad, root[t].hess);
  grow.node_gains.push_back(grow.score(root, grow.node_weights));

  std::vector<Entry> pool;
  {
    Histogram hist = grow.build_hist(rows);
    const FeatureSet features = sampler.sample(0);
    Candidate best = grow.evaluate(0, hist, features.features(), std::nullopt, rows.size());
    // The root is node 0, with order key 0 and depth 0.
    pool.push_back({{rows.begin(), rows.end()}, std::move(hist), std::move(best), std::nullopt, 0, 0, 0});
  }

  for (;;) {
    std::vector<Entry> batch = grow.pop(pool);
    if (batch.empty()) break;
    std::vector<Expanded> expanded;
    std::vector<std::pair<FeatureSet, FeatureSet>> features;
    for (Entry& e : batch) {
      std::optional<Expanded> x = expand(grow, e);
      if (!x) continue;
      // Both samples are drawn in batch order on this thread, before any parallel work.
      FeatureSet first = sampler.sample(x->depth + 1);
      FeatureSet second = sampler.sample(x->depth + 1);
      features.emplace_back(std::move(first), std::move(second));
      expanded.push_back(std::move(*x));
    }
    const auto run = [&](std::size_t i) {
      return grow.children(std::move(expanded[i]), features[i].first, features[i].second);
    };
    std::vector<std::pair<Entry, Entry>> children;
    if (expanded.size() >= 2 && parallel::current_num_threads() >= 2) {
      children = parallel::parallel_map(expanded.size(), run);
    } else {
      for (std::size_t i = 0; i < expanded.size(); ++i) children.push_back(run(i));
    }
    for (auto& [first, second] : children) {
      for (Entry* child : {&first, &second}) {
        // This uses the same 1e-6 threshold as expandable; children below it never enter the pool.
        if (child->best.gain > 1e-6f) {
          pool.push_back(std::move(*child));
        } else {
          grow.leaves.push_back({std::move(child->rows), child->node});
        }
      }
    }
  }
  // Entries still in the pool when growth stops become leaves. pop can return an empty batch while
  // some remain, for example when the single lossguide entry it takes is not expandable.
  for (Entry& e : pool) grow.leaves.push_back({std::move(e.rows), e.node});

  fill_leaf_vectors(grow);
  return {std::move(grow.tree), std::move(grow.leaves)};
}

}  // namespace tervane::tree::builder::multi
