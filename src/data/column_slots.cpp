#include "data/column_slots.h"

#include <algorithm>
#include <bit>

#include "panic.h"

namespace tervane::data {
namespace {

// A direct table costs 4 bytes per column up to the largest: allowed up to 256 KiB, or up
// to this many entries per column read, so that past a fixed size it stays in proportion
// to the columns. Sparser columns are hashed, which on rows of a dozen entries through ten
// shallow trees takes about two thirds longer than a table.
constexpr std::uint64_t kDirectEntries = std::uint64_t{1} << 16;
constexpr std::uint64_t kDirectPerColumn = 128;

}  // namespace

ColumnSlots::ColumnSlots(std::vector<std::uint32_t> columns, std::uint64_t direct_reach)
    : columns_(std::move(columns)) {
  std::sort(columns_.begin(), columns_.end());
  columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
  if (columns_.empty()) return;
  TERVANE_CHECK(columns_.size() < kNone, "more columns than slots");
  const std::uint64_t reach = std::uint64_t{columns_.back()} + 1;
  if (reach <= std::max(kDirectEntries, kDirectPerColumn * columns_.size()) && reach <= direct_reach) {
    direct_.assign(reach, kNone);
    for (std::size_t s = 0; s < columns_.size(); ++s) direct_[columns_[s]] = static_cast<std::uint32_t>(s);
    return;
  }
  const std::uint64_t entries = std::bit_ceil(2 * columns_.size());
  table_.assign(entries, Entry{0, kNone});
  mask_ = entries - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(entries));
  for (std::size_t s = 0; s < columns_.size(); ++s) {
    std::uint64_t i = (columns_[s] * kHashFactor) >> shift_;
    while (table_[i].slot != kNone) i = (i + 1) & mask_;
    table_[i] = Entry{columns_[s], static_cast<std::uint32_t>(s)};
  }
}

}  // namespace tervane::data
