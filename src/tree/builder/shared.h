#pragma once
// Small operations every tree builder shares: the gradient sums of a row list, the rows of a
// finished leaf, and the final leaf values of a grown tree.
#include <cstdint>
#include <span>
#include <vector>

#include "grad_pair.h"
#include "tree/gain.h"
#include "tree/grad_stats.h"
#include "tree/reg_tree.h"

namespace tervane::tree::builder {

// The training rows that reached one leaf.
struct LeafRows {
  std::vector<std::uint32_t> rows;
  std::uint64_t node = 0;
};

// Whether a feature with n_bins bins has any split for a histogram search to try. One bin
// still parts the rows that have a value from those that miss it, which only an index with
// missing cells can hold.
constexpr bool offers_split(std::uint64_t n_bins, bool dense) noexcept {
  return n_bins >= 2 || (n_bins == 1 && !dense);
}

// f64 sums of the listed rows' cells, added in list order. Panics on a row past the buffer.
GradStats sum_rows(std::span<const GradPair> gradients,
                   std::span<const std::uint32_t> rows);

// Sets the value of every leaf from its sums and bounds (both indexed by node id); inner
// nodes are left alone. Panics on short arrays and on an inverted or NaN bound pair.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats,
                          std::span<const Bounds> bounds, const SplitConstants& constants);

// Panics unless every id is below n_rows. One pass, ahead of the loops that index with them.
void check_row_ids(std::span<const std::uint32_t> rows, std::uint64_t n_rows);

}  // namespace tervane::tree::builder
