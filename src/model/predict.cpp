// Batch prediction: starting margins, the forest margin engine (compact forest, linear
// leaves, gblinear), shrinkage-weighted margins, and the checked entry points.
#include "model/predict.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "error.h"
#include "model/model.h"
#include "model/traverse.h"
#include "parallel/parallel.h"
#include "tree/linear.h"

namespace tervane::model {
namespace {

// Batches with at least this many rows go through traverse_blocks; smaller ones run on the calling
// thread.
constexpr std::uint64_t kParallelRows = 16;
// gblinear batches run in parallel only from this many rows, and this is also the grain handed to
// parallel_for.
constexpr std::uint64_t kLinearJobRows = 256;

// rows times width; the check fails instead of wrapping when the product exceeds 64 bits.
std::uint64_t checked_cells(std::uint64_t rows, std::uint64_t width) {
  std::uint64_t n;
  TERVANE_CHECK(!__builtin_mul_overflow(rows, width, &n), "prediction size overflows");
  return n;
}

// Output count, trees per output per round and whether leaves are vectors, as the linear-leaf
// walker takes them.
tree::linear::ForestLayout layout_of(const BoostedModel& m) {
  return {m.n_outputs, m.num_parallel_tree, m.has_vector_leaves()};
}

// Points at the model's per-tree weights when it has them, else null; the dropped set starts
// empty.
tree::linear::WeightRule weights_of(const BoostedModel& m) {
  return {m.tree_weights.weights ? &*m.tree_weights.weights : nullptr, {}};
}

// The slot form of the model's forest when the rows are wide CSR rows, which walk on it.
const tree::SlotForest* slots_for(const BoostedModel& m, const data::Rows& rows) {
  // Any other form of rows walks without a slot forest.
  return RowBlock::form_of(rows) == RowBlock::Form::Wide ? &m.slot_forest() : nullptr;
}

// Stops at the first tree in [begin, end) that has linear leaves.
bool any_linear_leaves(const BoostedModel& m, std::uint64_t begin, std::uint64_t end) {
  const std::vector<tree::RegTree>& trees = m.trees();
  for (std::uint64_t t = begin; t < end; ++t) {
    if (trees[t].linear) return true;
  }
  return false;
}

// Margins times a round's factor in f64; a factor of exactly 1 leaves them alone.
void scale(std::span<float> values, double factor) {
  if (factor == 1.0) return;
  // Each product is taken in double and rounded once back to float.
  for (float& v : values) v = static_cast<float>(static_cast<double>(v) * factor);
}

// The margins of a gblinear model, added to `margins`.
void linear_margins(const LinearModel& lin, const data::Rows& rows, std::uint64_t k,
                    std::span<float> margins) {
  const std::uint64_t n_rows = rows.n_rows();
  const std::uint64_t n_cols = rows.n_cols();
  // Weights are feature-major with k per feature: feature f's weight for output o sits at f*k+o,
  // so at least n_cols*k are needed.
  TERVANE_CHECK(lin.weights.size() >= checked_cells(n_cols, k), "gblinear weights shorter than the columns");
  const data::DMatrix* matrix = rows.as_matrix();
  // There are three sources: loose dense values when there is no matrix, a matrix's dense storage,
  // or its CSR storage. dense stays null only for CSR.
  const data::CsrStorage* csr = matrix ? std::get_if<data::CsrStorage>(&matrix->storage()) : nullptr;
  const float* dense = matrix == nullptr ? rows.dense_values().data()
                       : csr == nullptr  ? std::get<data::DenseStorage>(matrix->storage()).values.data()
                                         : nullptr;
  // Without a matrix, NaN marks a missing value.
  const float missing = matrix ? matrix->missing() : std::numeric_limits<float>::quiet_NaN();
  // Adds x times feature f's weights to each of the row's k margins.
  const auto add_feature = [&](float* m, std::uint64_t f, float x) {
    const float* w = lin.weights.data() + f * k;
    for (std::uint64_t o = 0; o < k; ++o) {
      const float product = w[o] * x;
      m[o] = m[o] + product;
    }
  };
  const auto run = [&](std::size_t lo, std::size_t hi) {
    // Scratch for one job, cleared per row so its capacity is reused across the job's rows.
    std::vector<std::pair<std::uint32_t, float>> entries;
    for (std::uint64_t r = lo; r < hi; ++r) {
      float* m = margins.data() + r * k;
      // A bias shorter than k adds only to the first outputs; extra bias entries beyond k are
      // ignored.
      const std::uint64_t nb = std::min<std::uint64_t>(k, lin.bias.size());
      for (std::uint64_t o = 0; o < nb; ++o) m[o] = m[o] + lin.bias[o];
      if (csr == nullptr) {
        for (std::uint64_t f = 0; f < n_cols; ++f) {
          const float x = dense[r * n_cols + f];
          if (!data::matches_missing(x, missing)) add_feature(m, f, x);
        }
        continue;
      }
      // Features in column order, whatever order the row stores them in.
      entries.clear();
      // indptr[r] to indptr[r+1] bounds row r's stored entries.
      for (std::uint64_t e = csr->indptr[r]; e < csr->indptr[r + 1]; ++e) {
        entries.emplace_back(csr->indices[e], csr->values[e]);
      }
      // Sorting fixes the order of the float additions, so a row gives the same margins however
      // its entries are stored.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [f, x] : entries) {
        if (!data::matches_missing(x, missing)) add_feature(m, f, x);
      }
    }
  };
  // Example: 300 rows with two or more threads go to parallel_for with a grain of 256 rows, while
  // 200 rows run serially on the calling thread.
  if (n_rows >= kLinearJobRows && parallel::current_num_threads() >= 2) {
    parallel::parallel_for(0, n_rows, kLinearJobRows, run);
  } else {
    run(0, n_rows);
  }
}

// Trees [begin, end) added to every row through the compact forest, each with weight(t):
// serially below 16 rows, else over 256-row chunks. With round factors, a row's margins are
// scaled by the round's factor before the round's first tree.
template <class Weight>
void compact_margins(const BoostedModel& m, const data::Rows& rows, std::span<float> margins,
                     std::uint64_t begin, std::uint64_t end, Weight&& weight,
                     std::span<const double> round_factors = {}) {
  const tree::CompactForest& forest = m.compact_forest();
  // weight(t) is evaluated once per tree up front and indexed by t - begin.
  std::vector<float> weights(end - begin);
  for (std::uint64_t t = begin; t < end; ++t) weights[t - begin] = weight(t);
  RowBlock::ForestPass pass;
  pass.begin = begin;
  pass.end = end;
  pass.weights = weights;
  pass.num_parallel_tree = m.num_parallel_tree;
  pass.vector_leaves = m.has_vector_leaves();
  // Empty for ordinary passes, which add trees without any scaling.
  pass.round_factors = round_factors;
  pass.trees_per_round = m.trees_per_round();
  const std::uint64_t k = m.n_outputs;
  const std::uint64_t n_rows = rows.n_rows();
  const tree::SlotForest* slots = slots_for(m, rows);
  // Enough rows for blocked traversal; each block accumulates into its own cells of margins.
  if (n_rows >= kParallelRows) {
    traverse_blocks(rows, slots, margins, k, [&](RowBlock& block, std::span<float> cells, std::uint64_t n) {
      block.accumulate_pass(forest, pass, n, cells, k);
    });
    return;
  }
  // A few rows: on the calling thread, each walking the trees in lock-step groups of 16.
  RowBlock block(rows, slots);
  block.load(0, n_rows);
  block.accumulate_pass(forest, pass, n_rows, margins, k);
}

// The engine behind margin_from_trees, prefix_margins and dropout margins.
void accumulate_forest(const BoostedModel& m, const data::Rows& rows, std::span<float> margins,
                       std::uint64_t begin, std::uint64_t end, const tree::linear::WeightRule& weight) {
  TERVANE_CHECK(m.n_outputs != 0, "model without outputs");
  TERVANE_CHECK(begin <= end && end <= m.trees().size(), "tree range outside the model");
  // Only scalar-leaf models send linear-leaf trees through the linear walker; with vector leaves
  // every tree goes through the compact forest.
  if (!m.has_vector_leaves() && any_linear_leaves(m, begin, end)) {
    tree::linear::accumulate_forest(m.trees(), rows, margins, begin, end, layout_of(m), weight);
    return;
  }
  compact_margins(m, rows, margins, begin, end, weight);
}

}  // namespace

void check_feature_count(std::uint64_t n_features, std::uint64_t n_cols) {
  // Any difference throws, whether the data has more or fewer columns than the model.
  if (n_cols != n_features) throw TervaneError::dimension_mismatch("prediction feature count", n_features, n_cols);
}

TervaneError shrinkage_range_error(std::uint64_t start, std::uint64_t end) {
  return TervaneError::incompatible_model(
      "iterations", fmt::format("a model trained with model shrinkage rescales its earlier iterations every "
                                "iteration, so {}..{} has no meaning; use a range starting at 0",
                                start, end));
}

void check_base_margin(const data::Rows& rows, std::uint64_t k) {
  const data::DMatrix* matrix = rows.as_matrix();
  // Only a matrix carrying a base margin is checked; loose rows and matrices without one pass.
  if (matrix == nullptr || !matrix->base_margin()) return;
  const std::uint64_t n = rows.n_rows();
  const std::uint64_t c = matrix->base_margin()->size();
  std::uint64_t expected;
  const bool overflow = __builtin_mul_overflow(n, k, &expected);
  // Accepted lengths are n*k and n; for example, n=4 and k=3 accept 12 or 4. When n*k overflows,
  // only n is accepted and the error reports the largest u64 as expected.
  if ((!overflow && c == expected) || c == n) return;
  throw TervaneError::dimension_mismatch("prediction base_margin length",
                                         overflow ? std::numeric_limits<std::uint64_t>::max() : expected, c);
}

std::vector<float> initial_margins(std::span<const float> base_score, const data::Rows& rows) {
  // k is the width of base_score, one start value per output.
  const std::uint64_t k = base_score.size();
  check_base_margin(rows, k);
  const std::uint64_t n = rows.n_rows();
  const std::uint64_t cells = checked_cells(n, k);
  const data::DMatrix* matrix = rows.as_matrix();
  if (matrix != nullptr && matrix->base_margin()) {
    const std::vector<float>& bm = *matrix->base_margin();
    // A full rows x k base margin is returned as it is.
    if (bm.size() == cells) return bm;
    std::vector<float> out(cells);
    // Example: n=2, k=3, base margin [a, b] gives a,a,a,b,b,b.
    for (std::uint64_t r = 0; r < n; ++r) std::fill_n(out.begin() + r * k, k, bm[r]);
    return out;
  }
  std::vector<float> out(cells);
  // Without a base margin, base_score is repeated per row: [0.5, 0.2] over 2 rows gives
  // 0.5,0.2,0.5,0.2.
  for (std::uint64_t r = 0; r < n; ++r) std::copy(base_score.begin(), base_score.end(), out.begin() + r * k);
  return out;
}

std::vector<float> BoostedModel::margin_from_trees(const data::Rows& rows, std::uint64_t tree_start,
                                                   std::uint64_t tree_end) const {
  std::vector<float> margins = initial_margins(base_score, rows);
  // A gblinear model ignores the tree range and adds its linear margins to every row.
  if (linear) {
    linear_margins(*linear, rows, n_outputs, margins);
    return margins;
  }
  accumulate_forest(*this, rows, margins, tree_start, tree_end, weights_of(*this));
  return margins;
}

std::vector<float> BoostedModel::prefix_margins(const data::Rows& rows,
                                                std::span<const std::uint64_t> counts) const {
  // running holds the margins after the trees added so far, so each count extends it rather than
  // recomputing from the start.
  std::vector<float> running = initial_margins(base_score, rows);
  const std::uint64_t l = trees_per_round();
  std::vector<float> out;
  out.reserve(checked_cells(running.size(), counts.size()));
  std::uint64_t done = 0;
  // Counts are in rounds. With 3 trees per round, counts [2, 5] add trees [0, 6) then [6, 15) and
  // append two full rows x k snapshots. A repeated count adds no trees and repeats the snapshot; a
  // smaller one fails the check.
  for (const std::uint64_t c : counts) {
    TERVANE_CHECK(c >= done, "prefix counts must ascend");
    accumulate_forest(*this, rows, running, done * l, c * l, weights_of(*this));
    out.insert(out.end(), running.begin(), running.end());
    done = c;
  }
  return out;
}

std::vector<float> BoostedModel::predict_margin_dropout(const data::Rows& rows,
                                                        std::span<const std::uint8_t> dropped) const {
  std::vector<float> margins = initial_margins(base_score, rows);
  tree::linear::WeightRule rule = weights_of(*this);
  // The dropped flags travel in the weight rule for the walkers to apply; the walk covers every
  // tree in the model.
  rule.dropped = dropped;
  accumulate_forest(*this, rows, margins, 0, trees().size(), rule);
  return margins;
}

void BoostedModel::shrink_and_add(std::span<const double> factors, const data::Rows& rows,
                                  std::span<float> margins, std::uint64_t start,
                                  std::uint64_t end) const {
  TERVANE_CHECK(n_outputs != 0 && num_parallel_tree != 0, "empty output layout");
  const std::uint64_t l = trees_per_round();
  TERVANE_CHECK(start <= end && end * l <= trees().size(), "round range outside the trees");
  TERVANE_CHECK(end <= factors.size(), "a round without a shrinkage factor");
  const tree::linear::WeightRule unit;
  // The linear walker takes no factors, so each round is scaled and then its l trees are added,
  // one round at a time.
  if (!has_vector_leaves() && any_linear_leaves(*this, start * l, end * l)) {
    for (std::uint64_t r = start; r < end; ++r) {
      scale(margins, factors[r]);
      tree::linear::accumulate_forest(trees(), rows, margins, r * l, (r + 1) * l, layout_of(*this), unit);
    }
    return;
  }
  // Every tree weight is 1 here; the round factors do all the scaling.
  compact_margins(*this, rows, margins, start * l, end * l, [](std::uint64_t) { return 1.0f; }, factors);
}

Predictions<float> BoostedModel::margins_of(const data::Rows& rows, const Iterations& iterations) const {
  check_feature_count(n_features, rows.n_cols());
  check_base_margin(rows, n_outputs);
  const RoundRange range = resolve_iterations(iterations, "iterations");
  const std::uint64_t l = trees_per_round();
  const std::uint64_t n = rows.n_rows();
  // Without shrinkage any round range works, mapping to trees [start*l, end*l).
  if (!shrinkage) return {margin_from_trees(rows, range.start * l, range.end * l), n, n_outputs};
  if (range.start != 0) throw shrinkage_range_error(range.start, range.end);
  const data::DMatrix* matrix = rows.as_matrix();
  const bool base_margin = matrix != nullptr && matrix->base_margin().has_value();
  // With a caller's base margin, the shrunk sum starts from zeros. Otherwise the shrinkage base
  // score starts it and is scaled along with every round.
  std::vector<float> values = base_margin
                                  ? std::vector<float>(checked_cells(n, shrinkage->base_score.size()), 0.0f)
                                  : initial_margins(shrinkage->base_score, rows);
  shrink_and_add(shrinkage->factors, rows, values, 0, range.end);
  if (base_margin) {
    // A caller's base margin is added after the scaling; it is never shrunk.
    const std::vector<float> b = initial_margins(shrinkage->base_score, rows);
    // Adds elementwise over the shorter of the two lengths.
    const std::size_t common = std::min(b.size(), values.size());
    for (std::size_t i = 0; i < common; ++i) values[i] = b[i] + values[i];
  }
  return {std::move(values), n, n_outputs};
}

Predictions<float> BoostedModel::predict(const data::DMatrix& data, const Iterations& iterations) const {
  check_feature_count(n_features, data.n_cols());
  check_base_margin(data::Rows::matrix(data), n_outputs);
  Predictions<float> out = margins_of(data::Rows::matrix(data), iterations);
  // The transform may report a width other than n_outputs; values are cut to rows x width and
  // never lengthened.
  const std::uint64_t width = transform().apply(out.values, n_outputs);
  out.values.resize(std::min<std::uint64_t>(checked_cells(out.rows, width), out.values.size()));
  out.width = width;
  return out;
}

Predictions<std::uint32_t> BoostedModel::predict_leaf(const data::DMatrix& data,
                                                      const Iterations& iterations) const {
  check_feature_count(n_features, data.n_cols());
  const data::Rows rows = data::Rows::matrix(data);
  check_base_margin(rows, n_outputs);
  const RoundRange range = resolve_iterations(iterations, "iterations");
  const std::uint64_t l = trees_per_round();
  // Leaf ids are always taken for trees [0, h), so any range not starting at 0 is refused.
  if (range.start * l != 0) {
    throw TervaneError::invalid_parameter(
        "iterations", "leaf prediction supports only ranges starting at iteration 0; slice the model instead");
  }
  const std::uint64_t h = range.end * l;
  const std::uint64_t n = rows.n_rows();
  // Zero rounds give no values and width 0 without walking any tree.
  if (h == 0) return {{}, n, 0};
  // One leaf id per row per tree, with rows x h cells and width h.
  std::vector<std::uint32_t> values(checked_cells(n, h), 0u);
  const tree::CompactForest& forest = compact_forest();
  const tree::SlotForest* slots = slots_for(*this, rows);
  if (n >= kParallelRows) {
    traverse_blocks(rows, slots, std::span<std::uint32_t>(values), h,
                    [&](RowBlock& block, std::span<std::uint32_t> cells, std::uint64_t rows_in) {
                      block.original_leaf_ids(forest, h, rows_in, cells);
                    });
  } else {
    RowBlock block(rows, slots);
    block.load(0, n);
    block.original_leaf_ids(forest, h, n, values);
  }
  return {std::move(values), n, h};
}

}  // namespace tervane::model
