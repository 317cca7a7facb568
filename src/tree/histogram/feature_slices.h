#pragma once
// Per-feature views of a histogram, so that tasks can own disjoint features' cells. Feature
// f's slice holds (cut_ptrs[f + 1] - cut_ptrs[f]) x cells_per_bin cells; the multi-output
// builder keeps several cells per bin.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "panic.h"

namespace tervane::tree::histogram {

template <class Cell>
struct FeatureSlice {
  std::uint64_t first_bin = 0;
  std::span<Cell> cells;
};

namespace detail {
[[noreturn]] void slices_not_contiguous(std::uint64_t feature, std::uint64_t lo, std::uint64_t expected);
[[noreturn]] void slices_overrun(std::uint64_t feature, std::uint64_t wanted, std::uint64_t left);
[[noreturn]] void slices_short(std::uint64_t left);
}  // namespace detail

// One slice per feature in feature order. Panics unless the cut pointers start at 0, chain,
// and cover hist exactly.
template <class Cell>
std::vector<FeatureSlice<Cell>> feature_slices(const data::GHistIndex& index, std::span<Cell> hist,
                                               std::uint64_t cells_per_bin) {
  const auto& cut_ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(cut_ptrs.size() > index.n_features, "cut pointers shorter than the features they bound");
  std::vector<FeatureSlice<Cell>> slices;
  slices.reserve(index.n_features);
  std::uint64_t expected = 0;
  std::span<Cell> rest = hist;
  for (std::uint64_t f = 0; f < index.n_features; ++f) {
    const std::uint64_t lo = cut_ptrs[f];
    const std::uint64_t hi = cut_ptrs[f + 1];
    if (lo != expected || hi < lo) detail::slices_not_contiguous(f, lo, expected);
    const unsigned __int128 wanted = static_cast<unsigned __int128>(hi - lo) * cells_per_bin;
    if (wanted > rest.size()) detail::slices_overrun(f, static_cast<std::uint64_t>(wanted), rest.size());
    const auto take = static_cast<std::size_t>(wanted);
    slices.push_back({lo, rest.first(take)});
    rest = rest.subspan(take);
    expected = hi;
  }
  if (!rest.empty()) detail::slices_short(rest.size());
  return slices;
}

}  // namespace tervane::tree::histogram
