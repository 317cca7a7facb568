/*
 * Builds FeatureRows from a row-major index: for each listed feature, the rows holding it, grouped
 * into blocks of 65536 rows, with optional local bins. lists_of gives eligible features slots,
 * counts codes per block and slot in parallel, turns the counts into slot-major offsets, then lets
 * each block write its own entries in row order. lists_for tries the multi-bin lists first when
 * each row's codes ascend, and falls back to one-bin features when that attempt is refused. Either
 * attempt returns an empty FeatureRows when the lists would exceed the memory of the row codes and
 * offsets.
 */
#include "data/feature_rows.h"

#include <algorithm>
#include <utility>

#include "data/ghist_index.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

template <class Code>
FeatureRows lists_of(const GHistIndex& index, std::span<const Code> codes, bool multi_bin) {
  const auto& ptrs = index.cuts.cut_ptrs;
  FeatureRows out;
  out.slot_of.assign(index.n_features, FeatureRows::kNoSlot);
  std::vector<std::uint32_t> slot_of_bin(index.total_bins(), FeatureRows::kNoSlot);
  std::vector<std::uint32_t> first_bin;  // of each slot's feature
  for (std::uint64_t f = 0; f < index.n_features && f + 1 < ptrs.size(); ++f) {
    // Features whose cut pointers are reversed or run past the bin count stay unlisted.
    if (ptrs[f + 1] < ptrs[f] || ptrs[f + 1] > slot_of_bin.size()) continue;
    const std::uint32_t n_bins = ptrs[f + 1] - ptrs[f];
    // Multi-bin lists admit up to kMaxBins bins so a local bin fits a byte; otherwise only one-bin
    // features, whose local bin is always 0.
    if (n_bins == 0 || n_bins > (multi_bin ? FeatureRows::kMaxBins : 1)) continue;
    // Slots are numbered in feature order among the listed features.
    const auto slot = static_cast<std::uint32_t>(first_bin.size());
    out.slot_of[f] = slot;
    first_bin.push_back(ptrs[f]);
    std::fill(slot_of_bin.begin() + ptrs[f], slot_of_bin.begin() + ptrs[f + 1], slot);
  }
  const auto n_slots = static_cast<std::uint32_t>(first_bin.size());
  const std::uint64_t n_rows = index.n_rows;
  // Rounds up; e.g. 100000 rows give 2 blocks.
  out.n_blocks = (n_rows + (std::uint64_t{1} << FeatureRows::kBlockBits) - 1) >> FeatureRows::kBlockBits;
  const std::uint64_t budget = codes.size_bytes() + index.row_offsets.size() * sizeof(std::uint64_t);
  const unsigned __int128 ptr_bytes =
      (static_cast<unsigned __int128>(n_slots) * out.n_blocks + 1) * sizeof(std::uint64_t) +
      out.slot_of.size() * sizeof(std::uint32_t);
  // The pointer table alone is checked first, before any counting.
  if (n_slots == 0 || ptr_bytes > budget) return FeatureRows{};

  const std::uint64_t n_blocks = out.n_blocks;
  const auto block_rows = [&](std::uint64_t b) {
    const std::uint64_t r0 = b << FeatureRows::kBlockBits;
    return std::pair{r0, std::min(n_rows, r0 + (std::uint64_t{1} << FeatureRows::kBlockBits))};
  };
  const auto slot_of_code = [&](Code c) {
    // Codes past the bin map belong to no slot.
    return c < slot_of_bin.size() ? slot_of_bin[c] : FeatureRows::kNoSlot;
  };
  // Counts per (block, slot), then slot-major offsets, then each block writes its own ranges.
  std::vector<std::vector<std::uint64_t>> counts = parallel::parallel_map(n_blocks, [&](std::size_t b) {
    std::vector<std::uint64_t> c(n_slots, 0);
    const auto [r0, r1] = block_rows(b);
    for (std::uint64_t k = index.row_offsets[r0]; k < index.row_offsets[r1]; ++k) {
      const std::uint32_t s = slot_of_code(codes[k]);
      if (s != FeatureRows::kNoSlot) ++c[s];
    }
    return c;
  });
  out.block_ptrs.assign(n_slots * n_blocks + 1, 0);
  std::uint64_t total = 0;
  for (std::uint32_t s = 0; s < n_slots; ++s) {
    for (std::uint64_t b = 0; b < n_blocks; ++b) {
      // Slot-major order keeps one slot's consecutive blocks contiguous, which entries() relies
      // on.
      out.block_ptrs[s * n_blocks + b] = total;
      total += counts[b][s];
    }
  }
  out.block_ptrs.back() = total;
  const std::uint64_t entry_bytes = sizeof(std::uint16_t) + (multi_bin ? sizeof(std::uint8_t) : 0);
  // Checked again once the entry count is known.
  if (ptr_bytes + total * entry_bytes > budget) return FeatureRows{};
  out.lows.resize(total);
  if (multi_bin) out.bins.resize(total);
  parallel::parallel_for(0, n_blocks, 1, [&](std::size_t b, std::size_t) {
    std::vector<std::uint64_t>& next = counts[b];
    // Each block's counts vector is reused as its write cursors, starting at its own range per
    // slot.
    for (std::uint32_t s = 0; s < n_slots; ++s) next[s] = out.block_ptrs[s * n_blocks + b];
    const auto [r0, r1] = block_rows(b);
    for (std::uint64_t r = r0; r < r1; ++r) {
      for (std::uint64_t k = index.row_offsets[r]; k < index.row_offsets[r + 1]; ++k) {
        const Code c = codes[k];
        const std::uint32_t s = slot_of_code(c);
        if (s == FeatureRows::kNoSlot) continue;
        const std::uint64_t at = next[s]++;
        // Rows are walked in order, so each block's lows ascend, and r - r0 < 65536 fits 16 bits.
        out.lows[at] = static_cast<std::uint16_t>(r - r0);
        if (multi_bin) out.bins[at] = static_cast<std::uint8_t>(c - first_bin[s]);
      }
    }
  });
  return out;
}

template <class Code>
FeatureRows lists_for(const GHistIndex& index, std::span<const Code> codes) {
  if (index.row_codes_ascending) {
    FeatureRows all = lists_of(index, codes, true);
    if (!all.slot_of.empty()) return all;
  }
  return lists_of(index, codes, false);
}

}  // namespace

FeatureRows FeatureRows::build(const GHistIndex& index) {
  TERVANE_CHECK(index.row_offsets.size() == index.n_rows + 1 &&
                    index.row_offsets.back() <= index.row_bins.size(),
                "row offsets do not match the binned rows");
  if (index.row_bins.width() == BinWidth::U16) return lists_for(index, index.row_bins.u16());
  return lists_for(index, index.row_bins.u32());
}

}  // namespace tervane::data
