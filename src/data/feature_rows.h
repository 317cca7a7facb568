#pragma once
// The rows holding each feature of a sparse index, with the feature's local bin in each. A
// split only asks, of the node's rows, where the split feature's bin sends them; reading that
// from the feature's own short list of rows beats looking through every node row's codes,
// which miss the cache once the rows are scattered.
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::data {

struct GHistIndex;

struct FeatureRows {
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
  static constexpr unsigned kBlockBits = 16;  // rows per block: 65536
  // Features of more bins than this are not listed: a local bin is one byte.
  static constexpr std::uint32_t kMaxBins = 256;

  std::vector<std::uint32_t> slot_of;     // per feature, kNoSlot when not listed
  std::vector<std::uint64_t> block_ptrs;  // per (slot, block), slot-major; slots * n_blocks + 1
  std::vector<std::uint16_t> lows;        // row id minus its block's first row, ascending
  // The local bin of each entry; empty when only one-bin features are listed (bin 0).
  std::vector<std::uint8_t> bins;
  std::uint64_t n_blocks = 0;

  // Row lows of one block of the slot, and their local bins (empty: all 0).
  std::span<const std::uint16_t> block_lows(std::uint32_t slot, std::uint64_t block) const {
    const std::uint64_t k = slot * n_blocks + block;
    return std::span<const std::uint16_t>(lows).subspan(block_ptrs[k],
                                                         block_ptrs[k + 1] - block_ptrs[k]);
  }
  std::span<const std::uint8_t> block_bins(std::uint32_t slot, std::uint64_t block) const {
    if (bins.empty()) return {};
    const std::uint64_t k = slot * n_blocks + block;
    return std::span<const std::uint8_t>(bins).subspan(block_ptrs[k],
                                                       block_ptrs[k + 1] - block_ptrs[k]);
  }
  // The lists of a row-major index (row_bins, row_offsets, cuts and row_codes_ascending set):
  // every feature of at most kMaxBins bins when each row holds a feature at most once
  // (ascending codes), else only the one-bin features; then only the one-bin features when
  // the lists would take more memory than the index's row codes and offsets, and none when
  // even those would. Runs on the caller's pool.
  static FeatureRows build(const GHistIndex& index);

  // Entries of the slot's blocks [first, last].
  std::uint64_t entries(std::uint32_t slot, std::uint64_t first, std::uint64_t last) const {
    return block_ptrs[slot * n_blocks + last + 1] - block_ptrs[slot * n_blocks + first];
  }
};

}  // namespace tervane::data
