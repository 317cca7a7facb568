// Tree refresh: node statistics, refreshed node fields, and the refresh round.
#include "training/refresh.h"

#include <algorithm>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "training/grow_round.h"
#include "training/row_reader.h"
#include "tree/gain.h"

namespace tervane::training {
namespace {

// Rows per block. Each block sums into its own vector of one entry per node, and blocks merge in a
// fixed order; for example 10000 rows make 3 blocks of 4096, 4096 and 1808 rows.
constexpr std::uint64_t kBlockRows = 4096;
// A batch holds this many blocks per thread, so at most that many per-block vectors are alive at
// once, however many rows there are.
constexpr std::uint64_t kBlocksPerThread = 4;

// Rounds a value to float precision and widens it back, so the settings compute with the float32
// values of the parameters.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The unscaled leaf weight: 0 without hessian, else -T(G) / (H + lambda) within the bound.
double leaf_weight(const RefreshSettings& s, const tree::GradStats& st) {
  // A node whose hessian sum is zero or negative gets weight 0, whatever lambda is.
  if (st.hess <= 0.0) return 0.0;
  double w = -tree::soft_threshold(st.grad, s.alpha) / (st.hess + s.lambda);
  if (s.max_delta_step > 0.0) w = std::clamp(w, -s.max_delta_step, s.max_delta_step);
  return w;
}

// The objective reduction a node's statistics allow. Unbounded, it is T^2/(H+lambda); bounded, it
// is evaluated at the clamped weight. Example with G=-4, H=1, lambda=1, alpha=0: unbounded 16/2=8;
// with max_delta_step 1 the weight 2 clamps to 1 and the score is -(2*1 + 2*(-4)*1) = 6.
double score(const RefreshSettings& s, const tree::GradStats& st) {
  if (st.hess <= 0.0) return 0.0;
  const double t = tree::soft_threshold(st.grad, s.alpha);
  if (s.max_delta_step == 0.0) return t * t / (st.hess + s.lambda);
  const double w = leaf_weight(s, st);
  return -((st.hess + s.lambda) * (w * w) + 2.0 * t * w);
}

// Adds one block's rows to `sums`, each to every node on its path.
void block_stats(const tree::RegTree& tree, const MatrixRows& reader, std::span<const GradPair> gradients,
                 std::uint64_t lo, std::uint64_t hi, std::span<tree::GradStats> sums) {
  // Each row walks from the root (node 0) and adds its gradient to every node it passes, the leaf
  // included; a missing value is passed on as has_value false.
  const std::span<const std::uint32_t> categories = tree.categories;
  const std::uint64_t n_nodes = tree.nodes.size();
  for (std::uint64_t r = lo; r < hi; ++r) {
    const auto row = reader.row(r);
    const GradPair cell = gradients[r];
    std::uint64_t i = 0;
    for (;;) {
      sums[i].add(cell);
      const tree::Node& node = tree.nodes[i];
      if (node.is_leaf()) break;
      const std::optional<float> v = row(node.split_feature);
      const std::int32_t next =
          tree::RegTree::goes_left(categories, node, v.has_value(), v.value_or(0.0f)) ? node.left : node.right;
      // A child index must be positive, since the root is never a child, and within the node
      // array; a malformed tree stops here instead of looping or reading past the nodes.
      TERVANE_CHECK(next > 0 && static_cast<std::uint64_t>(next) < n_nodes, "refresh walk left the tree");
      i = static_cast<std::uint64_t>(next);
    }
  }
}

}  // namespace

RefreshSettings RefreshSettings::from_params(const config::TrainingParams& params) {
  RefreshSettings s;
  s.eta = params.eta;
  s.lambda = f32(params.lambda);
  s.alpha = f32(params.alpha);
  // The bound is 0 when max_delta_step_bound gives no bound, which leaf_weight and score read as
  // unbounded.
  s.max_delta_step = f32(params.max_delta_step_bound());
  s.num_parallel_tree = params.num_parallel_tree;
  s.refresh_leaf = params.process_type.refresh_leaf();
  return s;
}

std::vector<tree::GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& dtrain,
                                                std::span<const GradPair> gradients) {
  const std::uint64_t n_nodes = tree.nodes.size();
  const std::uint64_t rows = dtrain.n_rows();
  TERVANE_CHECK(gradients.size() == rows, "refresh gradients do not cover the rows");
  std::vector<tree::GradStats> totals(n_nodes);
  // An empty tree gets empty statistics without reading any row.
  if (n_nodes == 0) return totals;
  const MatrixRows reader(dtrain);
  // Ceiling division; the last block may be shorter.
  const std::uint64_t n_blocks = (rows + kBlockRows - 1) / kBlockRows;
  // The thread count is taken as at least 1, so the batch is never empty and the outer loop always
  // advances.
  const std::uint64_t per_batch = kBlocksPerThread * std::max<std::uint64_t>(parallel::current_num_threads(), 1);
  for (std::uint64_t first = 0; first < n_blocks; first += per_batch) {
    const std::uint64_t count = std::min(per_batch, n_blocks - first);
    const std::vector<std::vector<tree::GradStats>> blocks = parallel::parallel_map(count, [&](std::size_t b) {
      std::vector<tree::GradStats> sums(n_nodes);
      const std::uint64_t lo = (first + b) * kBlockRows;
      block_stats(tree, reader, gradients, lo, std::min(rows, lo + kBlockRows), sums);
      return sums;
    });
    // Blocks are merged in index order after each parallel batch, which keeps the floating-point
    // sums the same for any thread count.
    for (const std::vector<tree::GradStats>& block : blocks) {
      for (std::uint64_t i = 0; i < n_nodes; ++i) totals[i] += block[i];
    }
  }
  return totals;
}

void refresh_tree(tree::RegTree& tree, std::span<const tree::GradStats> stats, const RefreshSettings& settings) {
  TERVANE_CHECK(stats.size() == tree.nodes.size(), "node statistics do not match the tree");
  // Leaf values are scaled here, not in the model weight: with eta 0.3 and 3 parallel trees each
  // leaf gets 0.1 times its weight.
  const float factor = static_cast<float>(settings.eta) / static_cast<float>(settings.num_parallel_tree);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    tree::Node& node = tree.nodes[i];
    const tree::GradStats& st = stats[i];
    node.sum_hess = static_cast<float>(st.hess);
    // A split's gain is its children's scores minus its own. The children's statistics are read by
    // their indices, so the stats must be indexed like tree.nodes.
    if (!node.is_leaf()) {
      const double gain = score(settings, stats[static_cast<std::size_t>(node.left)]) +
                          score(settings, stats[static_cast<std::size_t>(node.right)]) - score(settings, st);
      node.split_gain = static_cast<float>(gain);
    } else if (settings.refresh_leaf) {
      // Without refresh_leaf, leaves keep their values and only their hessian sums change.
      node.leaf_value = factor * static_cast<float>(leaf_weight(settings, st));
    }
  }
}

void refresh_round(const Run& run, std::uint64_t t, std::vector<tree::RegTree>& old_trees,
                   model::BoostedModel& model, MarginCaches& caches, std::span<GradPair> gradients,
                   std::vector<GradPair>& column) {
  // Gradients are taken at the training margins, which already include every tree refreshed in
  // earlier rounds.
  run.loss->gradient_info_at(caches.training, run.info, gradients, t);
  reject_split_gradient(*run.loss, t, gradients);
  const RefreshSettings settings = RefreshSettings::from_params(run.params);
  const std::uint64_t n_outputs = run.loss->n_outputs();
  const std::uint64_t per_round = n_outputs * settings.num_parallel_tree;
  const std::uint64_t rows = run.dtrain.n_rows();
  for (std::uint64_t j = 0; j < per_round; ++j) {
    // The trees of one output are consecutive. With 2 outputs and 3 parallel trees, j 0..2 refresh
    // output 0 and j 3..5 refresh output 1.
    const std::uint64_t k = j / settings.num_parallel_tree;
    std::span<const GradPair> grads = gradients;
    if (n_outputs > 1) {
      column.resize(rows);
      // Gradients are stored row-major, as rows x n_outputs. One output's column is copied out so
      // the node sums see one cell per row.
      for (std::uint64_t r = 0; r < rows; ++r) column[r] = gradients[r * n_outputs + k];
      grads = column;
    }
    const std::uint64_t index = t * per_round + j;
    TERVANE_CHECK(index < old_trees.size(), "refresh past the model's trees");
    // The old tree is moved out, so each old tree is refreshed at most once.
    tree::RegTree tree = std::move(old_trees[index]);
    refresh_tree(tree, node_stats_batched(tree, run.dtrain, grads), settings);
    // The refreshed tree enters the margins before the next round's gradients are taken. Its model
    // weight is 1 because eta is already folded into the leaves.
    caches.add_tree(tree, false, k, nullptr);
    model.push_tree_weighted(std::move(tree), 1.0f);
  }
}

}  // namespace tervane::training
