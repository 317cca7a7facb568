#pragma once
// The integer histogram of one node in quantized training: one packed (sum g, sum h) cell
// per global bin, in the narrowest width whose halves cannot overflow for the node's rows.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "tree/histogram/quant_cells.h"

namespace tervane::tree::histogram {

enum class QuantWidth : std::uint8_t { I32, I64, I128 };

// For n rows of pairs bounded by `bound`, every partial sum is at most n x bound in each
// half: 32-bit cells below 2^15, 64-bit below 2^31, else 128-bit.
QuantWidth quant_width(std::uint64_t n_rows, std::uint64_t bound);

template <QuantWidth W>
using QuantCell = std::conditional_t<W == QuantWidth::I32, std::int32_t,
                                     std::conditional_t<W == QuantWidth::I64, std::int64_t, Int128>>;

struct QuantHist {
  // Alternatives in width order: the index is the QuantWidth.
  std::variant<std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<Int128>> cells;

  QuantWidth width() const noexcept { return static_cast<QuantWidth>(cells.index()); }
  std::size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, cells);
  }
  // Cell i unpacked; i must be below size() (checked).
  QuantPair at(std::size_t i) const;
};

// The sibling of a built child: parent minus child cell by cell, g and h separately, in the
// wider of the two widths (the parent's buffer is reused when it is the wider). Panics when
// the lengths differ.
QuantHist subtract_child(QuantHist parent, const QuantHist& child);

// The same cells in width `to` (a narrower width wraps).
QuantHist convert_hist(const QuantHist& hist, QuantWidth to);

}  // namespace tervane::tree::histogram
