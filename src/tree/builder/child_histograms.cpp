#include "tree/builder/child_histograms.h"

#include <utility>

#include "panic.h"

namespace tervane::tree::builder::partition {
namespace {

// A tree's worth of histograms for tables of some 30 features: a tree grown on the calling
// thread then takes every buffer back from the last one.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
// The sibling is derived cell by cell only where the built child's rows fall when they touch
// at most this share of the cells.
constexpr std::size_t kSparseShare = 4;

struct HistCache {
  std::vector<std::vector<GradStats>> buffers;
  std::size_t bytes = 0;
  std::vector<std::uint64_t> seen;  // all zero between uses
};

thread_local HistCache HIST_CACHE;

// parent -= small over the cells of `rows` only, each once: every other cell of small is
// +0.0, and x - +0.0 is x bit for bit, so the result equals the full subtraction.
template <class Code>
void subtract_rows(std::span<const Code> bins, std::span<const std::uint64_t> offsets,
                   std::span<const std::uint32_t> rows, std::span<GradStats> parent,
                   std::span<const GradStats> small) {
  std::vector<std::uint64_t>& seen = HIST_CACHE.seen;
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

bool subtract_sparse(const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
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

std::vector<GradStats> take_histogram(std::size_t n) {
  HistCache& cache = HIST_CACHE;
  std::vector<GradStats> out;
  if (!cache.buffers.empty()) {
    out = std::move(cache.buffers.back());
    cache.buffers.pop_back();
    cache.bytes -= out.capacity() * sizeof(GradStats);
  }
  out.resize(n);
  return out;
}

void recycle_histogram(std::vector<GradStats>& hist) noexcept {
  HistCache& cache = HIST_CACHE;
  const std::size_t bytes = hist.capacity() * sizeof(GradStats);
  if (bytes == 0 || cache.bytes + bytes > kKeptBytes) {
    hist = {};
    return;
  }
  try {
    cache.buffers.push_back(std::move(hist));
    cache.bytes += bytes;
  } catch (...) {
    hist = {};
  }
}

void subtract_sibling(const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
                      std::span<const std::uint32_t> small_rows, std::span<GradStats> parent,
                      std::span<const GradStats> small) {
  TERVANE_CHECK(parent.size() == small.size(), "sibling histograms of different lengths");
  if (!subtract_sparse(backend, index, small_rows, parent, small)) {
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= small[i];
  }
}

ChildHistograms child_histograms(const tree::hist::HistogramBackend& backend,
                                 const data::GHistIndex& index,
                                 std::span<const GradPair> gradients,
                                 std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows,
                                 std::vector<GradStats> parent,
                                 std::span<const std::uint32_t> features) {
  const bool build_left = builds_left(left_rows.size(), right_rows.size());
  // The build fills every cell, so the buffer's old contents do not matter.
  std::vector<GradStats> small = take_histogram(parent.size());
  const auto rows = build_left ? left_rows : right_rows;
  if (features.empty()) {
    backend.build(index, rows, gradients, small);
  } else {
    backend.build_features(index, rows, gradients, features, small);
  }
  subtract_sibling(backend, index, rows, parent, small);
  if (build_left) return {std::move(small), std::move(parent)};
  return {std::move(parent), std::move(small)};
}

}  // namespace tervane::tree::builder::partition
