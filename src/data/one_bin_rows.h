#pragma once
// The rows holding each one-bin feature of a sparse index. A split on such a feature only
// asks which rows are present; reading that from the feature's own short list beats looking
// through every node row's codes, which miss the cache once the rows are scattered.
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::data {

struct GHistIndex;

struct OneBinRows {
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
  static constexpr unsigned kBlockBits = 16;  // rows per block: 65536

  std::vector<std::uint32_t> slot_of;     // per feature, kNoSlot when not listed
  std::vector<std::uint64_t> block_ptrs;  // per (slot, block), slot-major; slots * n_blocks + 1
  std::vector<std::uint16_t> lows;        // row id minus its block's first row, ascending
  std::uint64_t n_blocks = 0;

  // Row lows of one block of the slot.
  std::span<const std::uint16_t> block_lows(std::uint32_t slot, std::uint64_t block) const {
    const std::uint64_t k = slot * n_blocks + block;
    return std::span<const std::uint16_t>(lows).subspan(block_ptrs[k],
                                                         block_ptrs[k + 1] - block_ptrs[k]);
  }
  // The lists of a row-major index (row_bins, row_offsets and cuts set), or empty lists when
  // the index has no one-bin feature or the lists would take more memory than its row codes
  // and offsets. Runs on the caller's pool.
  static OneBinRows build(const GHistIndex& index);

  // Entries of the slot's blocks [first, last].
  std::uint64_t entries(std::uint32_t slot, std::uint64_t first, std::uint64_t last) const {
    return block_ptrs[slot * n_blocks + last + 1] - block_ptrs[slot * n_blocks + first];
  }
};

}  // namespace tervane::data
