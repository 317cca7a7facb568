#pragma once
// Node histograms of the budget grower: one FoldStats per global bin, every row's gradient
// pair added to the cells of its bins in the row's fold (row id mod 5).
//
// Each (bin, fold) cell only ever receives rows of that fold, in the node's row order, so
// every way of filling gives the same sums: per feature from the index's complete
// feature-major columns, or in one pass over the rows' row-major bins. Large nodes sum into
// 32-byte cells first (gradient and hessian in one 16-byte lane pair, the count in another),
// copied out once per cell; small nodes, whose copies would cost more than their rows, add
// into the FoldStats directly.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/builder/budget_search.h"

namespace tervane::tree::builder::budget {

namespace detail {
typedef double V2d __attribute__((vector_size(16)));
// One (bin, fold) cell while summing: {gradient, hessian} and {rows, 0}.
struct alignas(32) FoldCell {
  V2d sums;
  V2d rows;
};
}  // namespace detail

// Features per task of the parallel histogram.
inline constexpr std::uint32_t kHistFeatureGroup = 4;
// Nodes below this many rows add into the FoldStats directly.
inline constexpr std::size_t kDirectRows = 2048;
// Indexes of more bins than this never use fold cells (64 MiB of them).
inline constexpr std::size_t kMaxCellBins = std::size_t{1} << 18;

// Overwrites the slices of features [first, last) in hist (one FoldStats per global bin of
// the index) with the sums of the rows, read from the index's complete feature-major columns.
// Panics on an index without complete columns, a feature range past the index's features, a
// histogram of the wrong length or a row id past the dataset's rows.
void build_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> gradients, std::uint32_t first, std::uint32_t last,
                     std::span<FoldStats> hist);

// The histogram of the node being split, kept from node to node. It remembers which bins the
// last node's rows filled: only those are cleared for the next node, and only those searched.
class NodeHistogram {
 public:
  explicit NodeHistogram(const data::GHistIndex& index);

  // Fills the histogram with the sums of the rows: per feature group in parallel from
  // complete feature-major columns for kParallelRows rows or more on a pool of two or more
  // threads, else in one pass over the rows' row-major bins. Panics on a row id past the
  // dataset's rows or the gradients.
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> gradients);

  std::span<const FoldStats> bins() const noexcept { return hist_; }

  // The local bins of the feature that hold rows, ascending.
  std::span<const std::uint32_t> filled(std::uint32_t feature) const;

 private:
  // Lists the filled bins of features [first, last) from their counts.
  void list_filled(std::uint32_t first, std::uint32_t last);

  std::vector<FoldStats> hist_;
  // Bin by bin, fold by fold; made on first use, all zero between builds.
  std::vector<detail::FoldCell> cells_;
  std::vector<std::uint8_t> touched_;    // one byte per bin; all zero between builds
  std::vector<std::uint32_t> cut_ptrs_;
  std::vector<std::uint32_t> filled_;    // feature f's list from cut_ptrs_[f]
  std::vector<std::uint32_t> n_filled_;  // per feature
};

}  // namespace tervane::tree::builder::budget
