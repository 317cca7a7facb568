#pragma once
// RowBlock: the scratch through which the CPU forest walks read their rows. A run of rows
// is loaded once as the compact forest's order-preserving keys, lane-major by groups of 16
// rows (per group and feature 32 keys: 16 lanes of key(x), then 16 of key(0 - x)), so that
// every tree then runs on integer compares, 16 rows in lock step. Rows past the last full
// group are walked row-major.
//
// Forms: Borrowed (dense rows whose only missing value is NaN: tail rows read in place),
// Owned (a dense matrix with another marker, or CSR with at most 4096 columns: tail rows
// copied), Wide (CSR with more columns: no group keys; a row's stored entries are scattered
// over keys per split column of the forest's slot form, reset after it, and the row walks
// every tree of a pass before the next, so a row costs its entries and its walks, and the
// table the forest's split columns, not the width). A block serves one task at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/column_slots.h"
#include "data/rows.h"
#include "data/scattered_row.h"
#include "tree/compact.h"
#include "tree/slot_forest.h"

namespace tervane::model {

class RowBlock {
 public:
  enum class Form : std::uint8_t { Borrowed, Owned, Wide };
  static constexpr std::uint64_t kLanes = 16;
  static constexpr std::uint64_t kMaxKeyedColumns = 4096;

  // Wide blocks walk trees on `slots`, the slot form of the forests they are given, and
  // panic without it; other forms ignore it.
  explicit RowBlock(const data::Rows& rows, const tree::SlotForest* slots = nullptr);

  static Form form_of(const data::Rows& rows) noexcept;
  Form form() const noexcept { return form_; }

  // Stages rows [start, start + n).
  void load(std::uint64_t start, std::uint64_t n);

  // For each of the first n staged rows r: out[r * stride] += weight x the leaf value it
  // reaches in tree `tree` (product rounded to f32, then added).
  void accumulate(const tree::CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                  std::span<float> out, std::uint64_t stride, float weight);
  // The same for a vector-leaf tree of `stride` outputs: out[r * stride + c] += weight x
  // leaf vector[c].
  void accumulate_vector(const tree::CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                         std::span<float> out, std::uint64_t stride, float weight);
  // The margin engines' pass: trees [begin, end) over the first n staged rows. Tree t adds weights[t -
  // begin] x its leaf to output (t / num_parallel_tree) mod stride, or its leaf vector to
  // every output; with round factors, a row's outputs are first scaled by
  // factors[t / trees_per_round] (in f64, unless the factor is 1) where t starts a round.
  // Every cell receives its trees in increasing order, exactly as one accumulate call per
  // tree would leave it.
  struct ForestPass {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::span<const float> weights;  // one per tree of the range
    std::uint64_t num_parallel_tree = 1;
    bool vector_leaves = false;
    std::span<const double> round_factors;  // empty: no scaling
    std::uint64_t trees_per_round = 1;
  };
  void accumulate_pass(const tree::CompactForest& forest, const ForestPass& pass, std::uint64_t n,
                       std::span<float> out, std::uint64_t stride);

  // out[r * n_trees + t] = the RegTree node id of the leaf row r < n reaches in tree
  // t < n_trees.
  void original_leaf_ids(const tree::CompactForest& forest, std::uint64_t n_trees, std::uint64_t n,
                         std::span<std::uint32_t> out);
  // Staged row r as row-major values, missing as NaN (Borrowed: as the input has them).
  // Owned blocks have it for tail rows only; Wide blocks not at all (a row as wide as the
  // matrix is what they avoid).
  std::span<const float> row(std::uint64_t r);

  // Wide blocks, for readers that keep their own dense rows feature-major, by slot (or by
  // column when slots is null): staged row r's stored entries of columns with a slot s
  // written into values[s * stride + lane] (missing ones as NaN), and put back to NaN, so
  // that cells no row sets stay NaN at the cost of the entries alone.
  void put_stored(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values, std::uint64_t stride,
                  std::uint64_t lane) const;
  void clear_stored(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values,
                    std::uint64_t stride, std::uint64_t lane) const;

 private:
  template <class OnLeaf>
  void walk_tree(const tree::CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                 OnLeaf&& on_leaf);
  // Checks trees [begin, end) against the row width, and a Wide block's slot form against
  // the forest.
  void check_columns(const tree::CompactForest& forest, std::uint64_t begin, std::uint64_t end) const;
  // leaves[t - begin] = the compact leaf staged row `row` reaches in tree t of [begin, end),
  // trees that check_columns passed: consecutive groups of 16 shallow numeric trees walk in
  // lock step.
  void leaves_for_row(const tree::CompactForest& forest, std::uint64_t row, std::uint64_t begin,
                      std::uint64_t end, std::span<std::uint32_t> leaves);
  template <class OnLeaf>
  void walk_groups(const tree::CompactForest& forest, std::uint64_t tree, std::uint64_t keyed,
                   OnLeaf&& on_leaf);
  template <class Put>
  void stored_cells(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values,
                    std::uint64_t stride, std::uint64_t lane, Put&& put) const;
  void load_keys_csr();
  void check_rows(std::uint64_t n) const;
  std::uint64_t full_rows() const noexcept { return n_ / kLanes * kLanes; }
  // The first rows of n that walk as lane groups; the rest walk one by one.
  std::uint64_t keyed_rows(std::uint64_t n) const noexcept;

  Form form_;
  data::Rows rows_;
  std::uint64_t n_cols_;
  std::uint64_t start_ = 0;
  std::uint64_t n_ = 0;
  std::vector<std::uint32_t> keys_;  // full groups: (g * n_cols + f) * 32 + lane
  std::vector<float> tail_;          // Owned: tail rows, row-major
  // Wide: the slot form the trees walk on, and the row as its keys (key(x), key(0 - x) per
  // slot, 0 for missing).
  const tree::SlotForest* slots_ = nullptr;
  std::optional<data::ScatteredRow<std::uint32_t>> wide_keys_;
  std::vector<std::uint32_t> row_leaves_;              // a pass's leaves for one row
  std::vector<std::uint64_t> row_slots_;               // and the output slot of each tree
};

}  // namespace tervane::model
