#include "tree/builder/child_histograms.h"

#include <utility>

#include "panic.h"
#include "tree/builder/hist_tree/hist_pool.h"

namespace tervane::tree::builder::partition {
namespace {

// The sibling is derived cell by cell only where the built child's rows fall when they touch
// at most this share of the cells: each touched cell costs a bit test and a scattered store,
// about what four cells of the streaming subtraction do.
constexpr std::size_t kSparseShare = 4;

// The cells a subtraction has taken off, one bit each; all zero between uses.
thread_local std::vector<std::uint64_t> SEEN_CELLS;

// parent -= small over the cells of `rows` only, each once: every other cell of small is
// +0.0, and x - +0.0 is x bit for bit, so the result equals the full subtraction.
template <class Code>
void subtract_rows(std::span<const Code> bins, std::span<const std::uint64_t> offsets,
                   std::span<const std::uint32_t> rows, std::span<GradStats> parent,
                   std::span<const GradStats> small) {
  std::vector<std::uint64_t>& seen = SEEN_CELLS;
  const std::size_t words = (parent.size() + 63) / 64;
  if (seen.size() < words) seen.assign(words, 0);
  const std::size_t n = parent.size();
  for (const std::uint32_t r : rows) {
    for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      const std::size_t b = bins[k];
      TERVANE_CHECK(b < n, "bin code past the histogram");
      const std::uint64_t bit = std::uint64_t{1} << (b & 63);
      if (seen[b >> 6] & bit) continue;
      seen[b >> 6] |= bit;
      parent[b] -= small[b];
    }
  }
  for (const std::uint32_t r : rows) {
    for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) seen[bins[k] >> 6] = 0;
  }
}

bool subtract_sparse(const tree::histogram::HistogramBackend& backend, const data::GHistIndex& index,
                     std::span<const std::uint32_t> rows, std::span<GradStats> parent,
                     std::span<const GradStats> small) {
  if (!backend.zero_outside_rows() || index.n_features == 0 ||
      rows.size() > parent.size() / kSparseShare / index.n_features ||
      index.row_offsets.size() != index.n_rows + 1 ||
      index.row_offsets.back() > (index.row_bins.width() == data::BinWidth::U16
                                      ? index.row_bins.u16().size()
                                      : index.row_bins.u32().size())) {
    return false;
  }
  if (index.row_bins.width() == data::BinWidth::U16) {
    subtract_rows<std::uint16_t>(index.row_bins.u16(), index.row_offsets, rows, parent, small);
  } else {
    subtract_rows<std::uint32_t>(index.row_bins.u32(), index.row_offsets, rows, parent, small);
  }
  return true;
}

}  // namespace

void subtract_sibling(const tree::histogram::HistogramBackend& backend, const data::GHistIndex& index,
                      std::span<const std::uint32_t> small_rows, std::span<GradStats> parent,
                      std::span<const GradStats> small) {
  TERVANE_CHECK(parent.size() == small.size(), "sibling histograms of different lengths");
  if (!subtract_sparse(backend, index, small_rows, parent, small)) {
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= small[i];
  }
}

ChildHistograms child_histograms(const tree::histogram::HistogramBackend& backend,
                                 const data::GHistIndex& index,
                                 std::span<const GradPair> gradients,
                                 std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows,
                                 std::vector<GradStats> parent, hist_tree::HistPool& pool) {
  const bool build_left = builds_left(left_rows.size(), right_rows.size());
  // The build fills every cell, so the buffer's old contents do not matter.
  std::vector<GradStats> small = pool.take(parent.size()).cells;
  const auto rows = build_left ? left_rows : right_rows;
  backend.build(index, rows, gradients, small);
  subtract_sibling(backend, index, rows, parent, small);
  if (build_left) return {std::move(small), std::move(parent)};
  return {std::move(parent), std::move(small)};
}

}  // namespace tervane::tree::builder::partition
