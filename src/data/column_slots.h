#pragma once
// ColumnSlots: the columns a reader asks for (a forest's split columns, say), numbered
// 0, 1, ... in increasing order, and the way back from a column to its slot. Tables indexed
// by slot take room for the columns read, not for the widest of them, so a row declared
// 2^24 columns wide costs a forest of a few hundred split columns that many cells.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tervane::data {

class ColumnSlots {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  ColumnSlots() = default;
  // Any order, repeats allowed. A direct table is made only for columns below
  // `direct_reach` as well (a caller's own bound on its size).
  explicit ColumnSlots(std::vector<std::uint32_t> columns,
                       std::uint64_t direct_reach = std::numeric_limits<std::uint64_t>::max());

  std::uint64_t size() const noexcept { return columns_.size(); }
  // Column of each slot, ascending.
  std::span<const std::uint32_t> columns() const noexcept { return columns_; }

  // The slot of `column`, or kNone when it is not one of the columns.
  std::uint32_t slot(std::uint64_t column) const noexcept {
    if (!direct_.empty() || mask_ == 0) return column < direct_.size() ? direct_[column] : kNone;
    for (std::uint64_t i = (column * kHashFactor) >> shift_;; i = (i + 1) & mask_) {
      const Entry e = table_[i];
      if (e.slot == kNone || e.column == column) return e.slot;
    }
  }

 private:
  struct Entry {
    std::uint32_t column;
    std::uint32_t slot;  // kNone: an empty entry
  };
  static constexpr std::uint64_t kHashFactor = 0x9E3779B97F4A7C15ull;

  std::vector<std::uint32_t> columns_;
  // Columns reaching no further than 2^16, or than a multiple of their count, index a
  // table of slots directly; sparser ones probe an open-addressed table of twice their
  // count.
  std::vector<std::uint32_t> direct_;
  std::vector<Entry> table_;
  std::uint64_t mask_ = 0;
  unsigned shift_ = 0;
};

}  // namespace tervane::data
