/*
 * Picks the cell width a node's row count needs, reads single cells, converts whole histograms
 * between widths and forms a sibling as parent minus child. Every conversion unpacks each cell
 * into its (g, h) halves and repacks them in the target width, with std::visit choosing the source
 * alternative. subtract_child widens the parent first when the child is wider, then converts each
 * child cell to the parent's width before subtracting, so the result has the wider of the two
 * widths.
 */
#include "tree/histogram/quant_hist.h"

#include <utility>

#include "panic.h"

namespace tervane::tree::histogram {
namespace {

// A 32-bit cell has 16-bit signed halves, so sums must stay below 2^15. For example, 200 rows with
// bound 127 give 25400, which selects I32; 300 rows give 38100, which selects I64.
constexpr unsigned __int128 kI32Range = 1u << 15;
constexpr unsigned __int128 kI64Range = std::uint64_t{1} << 31;

template <PackedCell To, PackedCell From>
std::vector<To> converted(const std::vector<From>& from) {
  std::vector<To> out(from.size());
  for (std::size_t k = 0; k < from.size(); ++k) out[k] = convert_cell<To>(from[k]);
  return out;
}

template <PackedCell To>
std::vector<To> converted_any(const QuantHist& hist) {
  return std::visit([](const auto& v) { return converted<To>(v); }, hist.cells);
}

}  // namespace

QuantWidth quant_width(std::uint64_t n_rows, std::uint64_t bound) {
  // Both factors are 64-bit, so their product always fits the 128-bit range and cannot wrap.
  const unsigned __int128 range = static_cast<unsigned __int128>(n_rows) * bound;
  if (range < kI32Range) return QuantWidth::I32;
  if (range < kI64Range) return QuantWidth::I64;
  return QuantWidth::I128;
}

QuantPair QuantHist::at(std::size_t i) const {
  TERVANE_CHECK(i < size(), "histogram cell out of range");
  return std::visit([i](const auto& v) { return unpack(v[i]); }, cells);
}

QuantHist convert_hist(const QuantHist& hist, QuantWidth to) {
  switch (to) {
    case QuantWidth::I32: return QuantHist{converted_any<std::int32_t>(hist)};
    case QuantWidth::I64: return QuantHist{converted_any<std::int64_t>(hist)};
    case QuantWidth::I128: return QuantHist{converted_any<Int128>(hist)};
  }
  panic("unknown histogram width");
}

QuantHist subtract_child(QuantHist parent, const QuantHist& child) {
  TERVANE_CHECK(parent.size() == child.size(), "sibling histograms must have the same length");
  // Widening only the parent keeps the subtraction in the wider width; when the parent is already
  // at least as wide, its by-value buffer is reused and returned.
  if (parent.width() < child.width()) parent = convert_hist(parent, child.width());
  std::visit(
      [&](auto& p) {
        using Out = typename std::decay_t<decltype(p)>::value_type;
        std::visit(
            [&](const auto& c) {
              // convert_cell returns the cell unchanged when the widths match.
              for (std::size_t k = 0; k < p.size(); ++k) p[k] = subtract_halves(p[k], convert_cell<Out>(c[k]));
            },
            child.cells);
      },
      parent.cells);
  return parent;
}

}  // namespace tervane::tree::histogram
