/*
 * Builds the GPU copy of a boosted model and runs batch margin prediction on it. forest_layout
 * copies the compact forest, multiplies each weighted tree's leaves by its weight, and gives every
 * tree a PTree record with its root, margin column and vector flag. upload sends those four arrays
 * as storage buffers. predict_margin plans the call on the CPU and cuts the rows into blocks sized
 * by the adapter's storage binding limit. For each block it fills a pooled PredictBuffers set,
 * runs the kernel from the planned starting margins, and reads every margin back once at the end.
 * Sets return to a mutex-guarded pool of at most kMaxPooledSets only after a call that completed.
 */
#include "backend/wgpu.h"

#include <algorithm>
#include <bit>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "backend/shared.h"
#include "data/dmatrix.h"
#include "error.h"
#include "panic.h"

namespace tervane::backend {
namespace {

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span<const T>(values));
}

// Leaves of nodes [begin, end) times w, in single precision, on the layout's copies.
void fold_weight(ForestLayout& layout, std::uint64_t begin, std::uint64_t end, bool vector_leaves,
                 std::uint64_t width, float w) {
  // Nodes whose child index equals their own index are leaves and are scaled; all other nodes are
  // skipped.
  for (std::uint64_t i = begin; i < end; ++i) {
    tree::CNode& node = layout.nodes[i];
    if (node.child != i) continue;
    if (!vector_leaves) {
      // A scalar leaf keeps its value as float bits in extra. For example, 0.5f with weight 0.25
      // is stored back as the bits of 0.125f.
      node.extra = std::bit_cast<std::uint32_t>(std::bit_cast<float>(node.extra) * w);
      continue;
    }
    // For vector leaves, extra is an offset into leaf_vectors. The test is written as a
    // subtraction so that offset + width cannot overflow.
    TERVANE_CHECK(node.extra <= layout.leaf_vectors.size() && width <= layout.leaf_vectors.size() - node.extra,
                  "a leaf vector past the forest's values");
    for (std::uint64_t j = 0; j < width; ++j) layout.leaf_vectors[node.extra + j] *= w;
  }
}

}  // namespace

ForestLayout forest_layout(const model::BoostedModel& m) {
  if (m.linear) {
    throw TervaneError::incompatible_model("model", "gblinear models predict from their linear weights, not the tree forest");
  }
  const std::vector<tree::RegTree>& trees = m.trees();
  if (std::any_of(trees.begin(), trees.end(), [](const tree::RegTree& t) { return t.linear.has_value(); })) {
    throw TervaneError::incompatible_model(
        "model", "`linear_tree` models predict through per-leaf linear models, which the GPU forest does not hold");
  }
  const tree::CompactForest& forest = m.compact_forest();
  TERVANE_CHECK(forest.trees.size() == trees.size(), "the compact forest lays out every tree");
  // The layout holds its own vector copies, so folding the weights leaves the model's compact
  // forest unchanged.
  ForestLayout layout{forest.nodes, forest.categories, forest.leaf_vectors, {}};
  const std::uint64_t n_trees = trees.size();
  const auto& weights = m.tree_weights.weights;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    // A tree with no weight entry gets 1. Weight 1 is skipped, so those leaves stay bit-identical.
    const float w = weights && t < weights->size() ? (*weights)[t] : 1.0f;
    if (w == 1.0f) continue;
    const std::uint64_t begin = forest.trees[t].root;
    // A tree's nodes run from its root up to the next tree's root; the last tree runs to the end
    // of the node array.
    const std::uint64_t end = t + 1 < n_trees ? forest.trees[t + 1].root : forest.nodes.size();
    fold_weight(layout, begin, end, trees[t].size_leaf_vector >= 2, m.n_outputs, w);
  }
  const bool vector_model = m.has_vector_leaves();
  const std::uint64_t p = std::max<std::uint64_t>(m.num_parallel_tree, 1);
  const std::uint64_t k = std::max<std::uint64_t>(m.n_outputs, 1);
  layout.trees.reserve(n_trees);
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    // Each run of num_parallel_tree trees feeds one margin column. With p = 2 and k = 3, tree 7
    // goes to (7 / 2) % 3 = 0. Vector models use 0 because their leaves carry all k margins.
    const auto output = vector_model ? 0u : static_cast<std::uint32_t>((t / p) % k);
    layout.trees.push_back(PTree{forest.trees[t].root, output, trees[t].size_leaf_vector > 1 ? 1u : 0u, 0u});
  }
  return layout;
}

GpuModel GpuModel::upload(const model::BoostedModel& m, const Context& ctx, std::string_view finding) {
  // A non-empty probe finding refuses the upload before any buffer is made.
  if (!finding.empty()) throw gpu_error(std::string(finding));
  const ForestLayout layout = forest_layout(m);
  GpuModel out;
  scoped("uploading the forest", [&] {
    out.forest_.nodes = ctx.storage_init("forest nodes", bytes_of(layout.nodes));
    out.forest_.categories = ctx.storage_init("forest categories", bytes_of(layout.categories));
    out.forest_.leaf_vectors = ctx.storage_init("forest leaf vectors", bytes_of(layout.leaf_vectors));
    out.forest_.trees = ctx.storage_init("forest trees", bytes_of(layout.trees));
  });
  // make_shared copies the model, so the GpuModel does not depend on the caller's model staying
  // alive.
  out.model_ = std::make_shared<const model::BoostedModel>(m);
  out.context_ = &ctx;
  // std::mutex cannot move, so the pool sits behind a pointer to keep GpuModel movable and
  // returnable by value.
  out.pool_ = std::make_unique<Pool>();
  return out;
}

PredictBuffers GpuModel::checkout(const BlockShape& shape) const {
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    std::vector<PredictBuffers>& sets = pool_->sets;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const BlockShape& s = sets[i].shape;
      // First fit: any pooled set with at least as many block rows and at least the batch
      // capacity, and the same columns and k.
      if (s.rows_per_block >= shape.rows_per_block && s.columns == shape.columns && s.k == shape.k &&
          s.capacity >= shape.capacity) {
        PredictBuffers set = std::move(sets[i]);
        // Moves the last set into the hole so removal takes constant time.
        if (i + 1 != sets.size()) sets[i] = std::move(sets.back());
        sets.pop_back();
        return set;
      }
    }
  }
  // The lock is released before a new set is made, so allocation does not hold up other calls.
  return scoped("allocating prediction buffers", [&] { return PredictBuffers::create(*context_, forest_, shape); });
}

void GpuModel::checkin(PredictBuffers&& set) const {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  // A set beyond kMaxPooledSets is destroyed here rather than kept.
  if (pool_->sets.size() < kMaxPooledSets) pool_->sets.push_back(std::move(set));
}

std::size_t GpuModel::pooled_sets() const {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return pool_->sets.size();
}

model::Predictions<float> GpuModel::predict_margin(const data::DMatrix& data,
                                                   const model::Iterations& iterations) const {
  // A child forked after the upload must not touch the parent's device.
  if (!context_->usable()) {
    Context::get();
    throw gpu_error("the GPU context cannot be used after a fork");
  }
  const model::BoostedModel& m = *model_;
  shared::MarginPlan planned = shared::plan_margins(m, data, iterations);
  if (auto* done = std::get_if<model::Predictions<float>>(&planned)) return std::move(*done);
  shared::GpuPlan& plan = std::get<shared::GpuPlan>(planned);
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t cols = data.n_cols();
  const std::uint64_t k = m.n_outputs;
  const std::uint64_t limit = context_->limits().storage_binding;
  std::uint64_t block = std::min({rows, limit / 4 / std::max<std::uint64_t>(cols, 1),
                                  limit / 4 / std::max<std::uint64_t>(k, 1)});
  // Zero only when a single row or its margins exceed the limit; rows is nonzero here because
  // plan_margins returned early on empty data.
  if (block == 0) {
    throw TervaneError::invalid_data(
        "data", fmt::format("a row of {} features (or {} outputs) exceeds the wgpu adapter's storage binding limit",
                            cols, k));
  }
  block = std::min(block, kMaxBlockRows);
  // Capacity is the whole batch because the read-back buffer collects every block's margins.
  PredictBuffers set = checkout(BlockShape{block, cols, k, rows});
  // A set whose use failed may hold a half-written state: it is dropped, not pooled.
  for (std::uint64_t s = 0; s < rows; s += block) {
    const std::uint64_t n = std::min(block, rows - s);
    // The last block uses only the first n x cols floats of the host copy.
    const std::span<float> host = std::span<float>(set.host).first(n * cols);
    shared::materialize_rows(data, s, host);
    PredictArgs args;
    args.n_rows = static_cast<std::uint32_t>(n);
    args.n_cols = static_cast<std::uint32_t>(cols);
    args.k = static_cast<std::uint32_t>(k);
    args.tree_begin = static_cast<std::uint32_t>(plan.tree_begin);
    args.tree_end = static_cast<std::uint32_t>(plan.tree_end);
    // The block's starting margins begin at s x k, and run_block places its results in the
    // read-back buffer at row s.
    set.run_block(*context_, args, host, std::span<const float>(plan.margins).subspan(s * k, n * k), s);
  }
  set.read_margins(*context_, plan.margins);
  checkin(std::move(set));
  return {std::move(plan.margins), rows, k};
}

}  // namespace tervane::backend

namespace tervane::model {

backend::GpuModel BoostedModel::to_wgpu() const {
  auto got = backend::Context::shared();
  // Context::shared yields either the context or a failure text, which is thrown as a GPU error.
  if (auto* text = std::get_if<std::string>(&got)) throw backend::gpu_error(std::move(*text));
  const backend::Context& ctx = *std::get<const backend::Context*>(got);
  // The context's probe finding is passed through, so upload refuses when the probe found a
  // problem.
  return backend::GpuModel::upload(*this, ctx, ctx.probe_finding());
}

}  // namespace tervane::model
