/*
 * Adds the outputs of a range of trees into each row's margins, for forests whose leaves may hold
 * linear models. Each row is read through a getter that depends on the row source: a per-worker
 * scattered table for a sparse DMatrix, DMatrix::get for a dense one, or a flat float array in
 * which NaN means missing. For sparse input, the columns the trees read are collected first, so
 * each row table holds only those columns. Rows are walked serially or in parallel jobs, and each
 * row's trees are summed in tree order.
 */
#include "tree/linear.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "data/rows.h"
#include "data/scattered_row.h"
#include "parallel/parallel.h"
#include "tree/reg_tree.h"

namespace tervane::tree::linear {
namespace {

// At most this many rows, the walk stays on the calling thread.
constexpr std::uint64_t kSerialMaxRows = 1023;
// Minimum job size handed to parallel_for once the walk goes parallel.
constexpr std::uint64_t kJobRows = 256;

// The columns the trees read, in splits or in leaf models.
data::ColumnSlots columns_read(std::span<const RegTree> trees) {
  std::vector<std::uint32_t> columns;
  for (const RegTree& t : trees) {
    for (const Node& n : t.nodes) {
      // Only inner nodes are read; a leaf's split_feature defaults to 0 and would add column 0 for
      // nothing.
      if (!n.is_leaf()) columns.push_back(n.split_feature);
    }
    // leaf_output reads these features too, so their values must be in the scattered row as well.
    if (t.linear) columns.insert(columns.end(), t.linear->features.begin(), t.linear->features.end());
  }
  return data::ColumnSlots(std::move(columns));
}

}  // namespace

void accumulate_forest(std::span<const RegTree> trees, const data::Rows& rows,
                       std::span<float> margins, std::uint64_t tree_start, std::uint64_t tree_end,
                       const ForestLayout& layout, const WeightRule& weight) {
  TERVANE_CHECK(tree_start <= tree_end && tree_end <= trees.size(), "tree range outside the model");
  TERVANE_CHECK(layout.n_outputs != 0 && layout.num_parallel_tree != 0, "empty output layout");
  const std::uint64_t n_rows = rows.n_rows();
  const std::uint64_t k = layout.n_outputs;
  // A longer buffer is accepted; only the first n_rows * k entries are touched.
  TERVANE_CHECK(margins.size() >= n_rows * k, "margin buffer shorter than the rows");
  const data::DMatrix* matrix = rows.as_matrix();
  const std::span<const float> dense = rows.dense_values();
  const std::uint64_t n_cols = rows.n_cols();

  // A dense DMatrix skips the scatter and is read through get directly.
  const bool csr = matrix != nullptr && !matrix->is_dense();
  const data::ColumnSlots columns =
      csr ? columns_read(trees.subspan(tree_start, tree_end - tree_start)) : data::ColumnSlots();
  // CSR rows are scattered once over a cell per column read rather than searched at every
  // lookup, in one row table per worker: a load resets only what the last row set.
  using Cell = std::optional<float>;
  // At least one table. Each stays empty until its worker's first row, so unused workers build
  // nothing.
  std::vector<std::optional<data::ScatteredRow<Cell>>> tables(
      csr ? std::max<std::size_t>(parallel::current_num_threads(), 1) : 0);
  const auto run = [&](std::size_t lo, std::size_t hi) {
    // Run serially (one caller), any table serves: the worker index may pass a serial count.
    std::optional<data::ScatteredRow<Cell>>* scattered =
        csr ? &tables[std::min(parallel::current_worker_index(), tables.size() - 1)] : nullptr;
    if (csr && !*scattered) scattered->emplace(*matrix, columns, 1, std::nullopt);
    for (std::uint64_t r = lo; r < hi; ++r) {
      const std::span<const Cell> cells =
          csr ? (*scattered)->load(r, [](Cell* cell, Cell v) { *cell = v; }) : std::span<const Cell>();
      const auto get = [&](std::uint32_t f) -> std::optional<float> {
        if (csr) return cells[columns.slot(f)];
        if (matrix != nullptr) return matrix->get(r, f);
        TERVANE_CHECK(f < n_cols, "tree reads a feature beyond the row");
        const float v = dense[r * n_cols + f];
        if (std::isnan(v)) return std::nullopt;
        return v;
      };
      // Margins are row-major, so row r's k outputs start at r * k.
      float* m = margins.data() + r * k;
      for (std::uint64_t t = tree_start; t < tree_end; ++t) {
        const RegTree& tree = trees[t];
        const float out = tree.leaf_output(tree.find_leaf(get), get);
        // Example: num_parallel_tree 2 and k 3 send tree 5 to output (5 / 2) % 3 = 2, and tree 6
        // to output 0.
        const std::uint64_t slot = layout.vector_leaves ? 0 : (t / layout.num_parallel_tree) % k;
        // The product is rounded to float before the addition, as accumulate_forest promises.
        const float product = weight(t) * out;
        m[slot] = product + m[slot];
      }
    }
  };
  // Parallel only when there are more than 1023 rows and the pool has more than one thread.
  if (n_rows > kSerialMaxRows && parallel::current_num_threads() > 1) {
    parallel::parallel_for(0, n_rows, kJobRows, run);
  } else {
    run(0, n_rows);
  }
}

}  // namespace tervane::tree::linear
