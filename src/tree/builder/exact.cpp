/*
 * Grows a regression tree level by level with an exact split search over presorted columns. Each
 * row holds the id of the node it sits in; each level maps rows to their frontier node's slot,
 * scans the sampled features for every slot's best split, applies the splits that clear gamma and
 * the child-weight floor, and moves rows down to the new children. Growth keeps statistics,
 * monotone bounds and interaction state per node id, and apply_splits extends them as the tree
 * expands. Leaf values are finalised once growth stops, and each leaf's rows can be returned on
 * request.
 */
#include "tree/builder/exact.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/exact_scan.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/categories.h"

namespace tervane::tree::builder::exact {
namespace {

// The tree and its per-node records, all indexed by node id.
struct Growth {
  RegTree tree;
  std::vector<GradStats> stats;
  std::vector<Bounds> bounds;
  std::vector<std::optional<InteractionState>> interactions;
};

// Parallel row loops need both enough rows and at least two threads; otherwise the loop runs
// inline.
bool use_pool(std::uint64_t n_rows) {
  return n_rows >= kParallelRows && parallel::current_num_threads() >= 2;
}

// Chunk results replace the running best in chunk order under the keep-best rule, so the
// outcome is that of one serial scan.
void merge_best(BestSplit& best, BestSplit& candidate) {
  const auto gain = static_cast<float>(candidate.gain);
  // A candidate needs a positive gain (NaN fails this test) and must beat the running best under
  // loses_to, which also sees the feature.
  if (!(gain > 0.0f) || !best.loses_to(gain, candidate.feature)) return;
  best = std::move(candidate);
}

std::vector<BestSplit> scan_level(const Level& level, std::span<const std::uint32_t> features,
                                  std::uint64_t n_rows) {
  const std::size_t n_slots = level.slots.size();
  std::vector<BestSplit> bests(n_slots);
  // Runs serially with one thread, a single feature, or too little work (rows times features) to
  // pay for the chunking.
  if (parallel::current_num_threads() < 2 || features.size() < 2 ||
      n_rows * features.size() < kParallelScanCells) {
    ScanScratch scratch;
    for (std::uint32_t f : features) level.scan_feature(f, bests, scratch);
    return bests;
  }
  const std::size_t threads = parallel::current_num_threads();
  // Features are split into contiguous chunks, about one per thread: 10 features on 4 threads
  // gives per_chunk 3 and n_chunks 4, holding 3, 3, 3 and 1 features.
  const std::size_t per_chunk = (features.size() + threads - 1) / threads;
  const std::size_t n_chunks = (features.size() + per_chunk - 1) / per_chunk;
  auto parts = parallel::parallel_map(n_chunks, [&](std::size_t k) {
    // Each chunk keeps its own best per slot and its own scratch, so chunks share no mutable state
    // until the merge.
    std::vector<BestSplit> part(n_slots);
    ScanScratch scratch;
    const std::size_t end = std::min(features.size(), (k + 1) * per_chunk);
    for (std::size_t i = k * per_chunk; i < end; ++i) level.scan_feature(features[i], part, scratch);
    return part;
  });
  // Parts are merged in chunk order, and so in feature order, which keeps the result equal to a
  // serial scan.
  for (auto& part : parts) {
    for (std::size_t s = 0; s < n_slots; ++s) merge_best(bests[s], part[s]);
  }
  return bests;
}

bool worth_splitting(const BestSplit& b, double gamma, double min_child_weight) {
  // The strict hessian tests reject an empty or zero-weight child even when min_child_weight is 0.
  return passes_gain_floor(b.gain, gamma) && b.left.hess >= min_child_weight &&
         b.right.hess >= min_child_weight && b.left.hess > 0.0 && b.right.hess > 0.0;
}

// Applies the splits worth making, frontier node by frontier node; returns the next
// frontier (each split's left child, then its right).
std::vector<std::uint64_t> apply_splits(Growth& g, std::span<const std::uint64_t> frontier,
                                        std::span<const BestSplit> bests,
                                        const BuilderConfig& config,
                                        std::optional<ReuseSet>& reuse) {
  const SplitConstants& c = config.constants;
  std::vector<std::uint64_t> next;
  for (std::size_t s = 0; s < frontier.size(); ++s) {
    const std::uint64_t n = frontier[s];
    const BestSplit& b = bests[s];
    if (!worth_splitting(b, config.params->gamma, c.min_child_weight)) continue;

    // Children inherit the parent's bounds, narrowed by the feature's monotone sign and the child
    // weights; swap_child_bounds is set for categorical splits, whose category set goes left.
    const auto [left_bounds, right_bounds] =
        hist_tree::child_bounds(g.bounds[n], b.left_weight, b.right_weight,
                           config.monotone_sign(b.feature), b.swap_child_bounds);
    TreeSplit split{b.feature, b.default_left, 0.0f, std::nullopt};
    const auto* cats = std::get_if<condition::Categories>(&b.condition);
    if (cats != nullptr) {
      split.categories = std::span<const std::uint32_t>(cats->codes);
    } else if (const auto* value = std::get_if<condition::Value>(&b.condition)) {
      split.threshold = value->threshold;
    } else {
      panic("exact search records value-space thresholds");
    }
    // expand takes the leaf values and hessians of both children and returns their node ids.
    const auto [left, right] = g.tree.expand(
        n, split, static_cast<float>(b.left_weight), static_cast<float>(b.left.hess),
        static_cast<float>(b.right_weight), static_cast<float>(b.right.hess));
    g.tree.nodes[n].split_gain = static_cast<float>(b.gain);

    // The reuse record marks the feature and remembers the exact split: a canonical category set,
    // or the threshold's bit pattern, so +0.0 and -0.0 count as different thresholds.
    if (reuse) {
      reuse->feature_used.at(b.feature) = 1;
      if (cats != nullptr) {
        reuse->category_sets[b.feature].insert(canonical_categories(cats->codes));
      } else {
        reuse->thresholds[b.feature].insert(std::bit_cast<std::uint32_t>(split.threshold));
      }
    }

    // Growth's vectors are indexed by node id, so these appends must keep the same left-then-right
    // order as the new nodes.
    g.stats.push_back(b.left);
    g.stats.push_back(b.right);
    g.bounds.push_back(left_bounds);
    g.bounds.push_back(right_bounds);
    const auto& state = g.interactions[n];
    std::optional<InteractionState> child = config.next_allowed(
        state ? std::span<const std::uint32_t>(state->path) : std::span<const std::uint32_t>(),
        b.feature);
    // Both children get the same interaction state: the left receives a copy and the right the
    // moved original.
    g.interactions.push_back(child);
    g.interactions.push_back(std::move(child));
    next.push_back(static_cast<std::uint64_t>(left));
    next.push_back(static_cast<std::uint64_t>(right));
  }
  return next;
}

// Moves every row of a node split this level to the child its value routes it to.
template <class ValueOf>
void move_rows(const RegTree& tree, std::span<std::int32_t> positions, const ValueOf& value_of) {
  const auto body = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const std::int32_t p = positions[r];
      // Rows outside the sampled rows hold -1, and rows at leaves stay put; only rows of a node
      // split this level move one step down.
      if (p < 0) continue;
      const Node& node = tree.nodes[static_cast<std::size_t>(p)];
      if (node.is_leaf()) continue;
      const std::optional<float> v = value_of(r, node.split_feature);
      // A missing value is passed as has_value false, and goes_left then routes it by the node's
      // rule; the 0.0 is not read as a value.
      const bool left = RegTree::goes_left(tree.categories, node, v.has_value(), v.value_or(0.0f));
      positions[r] = left ? node.left : node.right;
    }
  };
  const std::size_t n = positions.size();
  if (!use_pool(n)) {
    body(0, n);
    return;
  }
  // Aims for about four chunks per thread, never smaller than kParallelRows rows per chunk.
  const std::size_t chunk = std::max<std::size_t>(
      kParallelRows, n / (parallel::current_num_threads() * 4) + 1);
  parallel::parallel_for(0, n, chunk, body);
}

void move_rows(const RegTree& tree, const data::DMatrix& matrix,
               std::span<std::int32_t> positions) {
  const auto* dense = std::get_if<data::DenseStorage>(&matrix.storage());
  if (dense == nullptr) {
    move_rows(tree, positions, [&](std::size_t r, std::uint32_t f) { return matrix.get(r, f); });
    return;
  }
  // The cell read of DMatrix::get without its per-call dispatch.
  const float* values = dense->values.data();
  const std::uint64_t n_cols = matrix.n_cols();
  const float missing = matrix.missing();
  // Shape and split features are checked once up front, so the per-cell read below can index
  // values directly without bounds checks.
  TERVANE_CHECK(dense->values.size() == matrix.n_rows() * n_cols, "dense cells short of the shape");
  for (const Node& node : tree.nodes) {
    TERVANE_CHECK(node.is_leaf() || node.split_feature < n_cols, "split feature out of range");
  }
  move_rows(tree, positions, [&](std::size_t r, std::uint32_t f) -> std::optional<float> {
    const float v = values[r * n_cols + f];
    if (data::matches_missing(v, missing)) return std::nullopt;
    return v;
  });
}

// Each row's slot in the level: its node's slot, -1 when it has no node on the frontier.
void fill_slot_map(std::span<const std::int32_t> positions,
                   std::span<const std::int32_t> node_slot, std::size_t n_slots, SlotMap& map) {
  const std::size_t n = positions.size();
  const auto write = [&](auto& ids) {
    using Id = typename std::decay_t<decltype(ids)>::value_type;
    ids.resize(n);
    const auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const std::int32_t p = positions[r];
        // Rows at nodes off the frontier, leaves included, get -1 because node_slot is reset to -1
        // for every node each level.
        ids[r] = static_cast<Id>(p < 0 ? -1 : node_slot[static_cast<std::size_t>(p)]);
      }
    };
    if (use_pool(n)) {
      parallel::parallel_for(0, n, 16384, body);
    } else {
      body(0, n);
    }
  };
  // Fewer than 128 slots use the variant's first id vector, otherwise the second; emplace runs
  // only when the kind changes, so the buffer is reused from level to level.
  if (n_slots < 128) {
    if (map.ids.index() != 0) map.ids.emplace<0>();
    write(std::get<0>(map.ids));
  } else {
    if (map.ids.index() != 1) map.ids.emplace<1>();
    write(std::get<1>(map.ids));
  }
}

std::vector<LeafRows> leaf_rows(std::span<const std::int32_t> positions, std::uint64_t n_nodes) {
  std::vector<LeafRows> leaves;
  // entry maps a node id to its index in leaves; leaves appear in the order of their first row,
  // and rows within each leaf are ascending.
  std::vector<std::int32_t> entry(n_nodes, -1);
  for (std::size_t r = 0; r < positions.size(); ++r) {
    const std::int32_t p = positions[r];
    if (p < 0) continue;
    std::int32_t& e = entry[static_cast<std::size_t>(p)];
    if (e < 0) {
      e = static_cast<std::int32_t>(leaves.size());
      leaves.push_back({{}, static_cast<std::uint64_t>(p)});
    }
    leaves[static_cast<std::size_t>(e)].rows.push_back(static_cast<std::uint32_t>(r));
  }
  return leaves;
}

}  // namespace

ExactTreeBuilder::ExactTreeBuilder(const config::TrainingParams& params,
                                   std::optional<ReuseSet> reuse)
    : config_(params), reuse_(std::move(reuse)) {}

ExactTree ExactTreeBuilder::build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                                        std::span<const GradPair> gradients,
                                        std::span<const std::uint32_t> rows,
                                        ColumnSampler& sampler, bool keep_leaf_rows) {
  const std::uint64_t n_rows = matrix.n_rows();
  TERVANE_CHECK(columns.n_rows == n_rows && columns.n_features() == matrix.n_cols(),
                "sorted columns and matrix differ in shape");
  TERVANE_CHECK(gradients.size() == n_rows, "one gradient pair per dataset row");
  TERVANE_CHECK(!reuse_ || reuse_->feature_used.size() == matrix.n_cols(),
                "reuse record and matrix differ in features");
  check_row_ids(rows, n_rows);

  // Only the listed rows start at the root (node 0); every other row stays at -1 and never takes
  // part.
  std::vector<std::int32_t> positions(n_rows, -1);
  for (std::uint32_t r : rows) positions[r] = 0;

  const GradStats root = sum_rows(gradients, rows);
  Growth g{RegTree::with_root(static_cast<float>(root.hess)), {root}, {Bounds{}}, {std::nullopt}};
  std::vector<std::uint64_t> frontier{0};
  SlotMap row_slot;
  std::vector<std::int32_t> node_slot;
  std::vector<SlotNode> slots;
  const std::uint64_t max_depth = config_.params->max_depth;

  // A max_depth of 0 means no depth limit; growth also stops when a level makes no split.
  for (std::uint64_t depth = 0; !frontier.empty() && (max_depth == 0 || depth < max_depth);
       ++depth) {
    const FeatureSet features = sampler.sample(depth);
    // Sized to the current node count, since the previous level added nodes.
    node_slot.assign(g.tree.num_nodes(), -1);
    slots.clear();
    for (std::size_t s = 0; s < frontier.size(); ++s) {
      const std::uint64_t n = frontier[s];
      node_slot[n] = static_cast<std::int32_t>(s);
      const auto& state = g.interactions[n];
      // Each slot carries the node's parent gain, computed once here from its bounds and stats,
      // and its interaction state, null when none is recorded for the node (as at the root).
      slots.push_back({g.stats[n], g.bounds[n], parent_gain(config_.constants, g.bounds[n], g.stats[n]),
                       state ? &*state : nullptr});
    }
    fill_slot_map(positions, node_slot, slots.size(), row_slot);
    const Level level{config_,   columns, matrix.feature_types(),       row_slot,
                      gradients, slots,   reuse_ ? &*reuse_ : nullptr, prune};
    const std::vector<BestSplit> bests = scan_level(level, features.features(), n_rows);
    frontier = apply_splits(g, frontier, bests, config_, reuse_);
    // Rows only need moving when some split was made, that is, when the new frontier is non-empty.
    if (!frontier.empty()) move_rows(g.tree, matrix, positions);
  }

  // Leaf values are finalised only after growth stops, from the final stats and bounds.
  finalize_leaf_values(g.tree.nodes, g.stats, g.bounds, config_.constants);
  ExactTree out{std::move(g.tree), {}};
  if (keep_leaf_rows) out.leaves = leaf_rows(positions, out.tree.num_nodes());
  return out;
}

}  // namespace tervane::tree::builder::exact
