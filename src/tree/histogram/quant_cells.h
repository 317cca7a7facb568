#pragma once
// Packed integer pairs of quantized training. A pair (g, h) lives in one two's-complement
// integer of width 2w as g * 2^w + h, h being the low half read as signed. Packed pairs add
// and subtract as plain integers while both halves stay in range, so a histogram cell is one
// integer add per row. All arithmetic here wraps (done in the unsigned type).
#include <cstdint>
#include <type_traits>

namespace tervane::tree::histogram {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// One unpacked cell. 64-bit halves hold every width's halves.
struct QuantPair {
  std::int64_t g = 0;
  std::int64_t h = 0;
  friend constexpr bool operator==(const QuantPair&, const QuantPair&) = default;
};

template <class Cell>
concept PackedCell = std::is_same_v<Cell, std::int32_t> || std::is_same_v<Cell, std::int64_t> ||
                     std::is_same_v<Cell, Int128>;

template <class Cell>
struct UnsignedOfT {
  using type = std::make_unsigned_t<Cell>;
};
template <>
struct UnsignedOfT<Int128> {
  using type = UInt128;
};
template <PackedCell Cell>
using UnsignedOf = typename UnsignedOfT<Cell>::type;

template <PackedCell Cell>
constexpr QuantPair unpack(Cell v) {
  if constexpr (std::is_same_v<Cell, std::int32_t>) {
    const auto h = static_cast<std::int16_t>(static_cast<std::uint32_t>(v));
    return {(static_cast<std::int64_t>(v) - h) >> 16, h};
  } else if constexpr (std::is_same_v<Cell, std::int64_t>) {
    const auto h = static_cast<std::int32_t>(static_cast<std::uint64_t>(v));
    const auto rest = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(std::int64_t{h}));
    return {rest >> 32, h};
  } else {
    const auto u = static_cast<UInt128>(v);
    const auto h = static_cast<std::int64_t>(static_cast<std::uint64_t>(u));
    // A negative low half borrowed one from the high word.
    const std::uint64_t high = static_cast<std::uint64_t>(u >> 64);
    return {static_cast<std::int64_t>(high + (static_cast<std::uint64_t>(h) >> 63)), h};
  }
}

// g * 2^w + h in the width of Cell; halves wider than w wrap.
template <PackedCell Cell>
constexpr Cell pack(std::int64_t g, std::int64_t h) {
  if constexpr (std::is_same_v<Cell, std::int32_t>) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(g) << 16) + static_cast<std::uint32_t>(h));
  } else if constexpr (std::is_same_v<Cell, std::int64_t>) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(g) << 32) + static_cast<std::uint64_t>(h));
  } else {
    return static_cast<Int128>((static_cast<UInt128>(static_cast<std::uint64_t>(g)) << 64) +
                               static_cast<UInt128>(static_cast<Int128>(h)));
  }
}

template <PackedCell Cell>
constexpr Cell pack(QuantPair p) {
  return pack<Cell>(p.g, p.h);
}

// The same pair in another width (a narrower target wraps).
template <PackedCell To, PackedCell From>
constexpr To convert_cell(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else {
    return pack<To>(unpack(v));
  }
}

template <PackedCell Cell>
constexpr Cell wrapping_add(Cell a, Cell b) {
  using U = UnsignedOf<Cell>;
  return static_cast<Cell>(static_cast<U>(a) + static_cast<U>(b));
}

// a - b half by half: the h difference wraps within its own half and never borrows from g.
template <PackedCell Cell>
constexpr Cell subtract_halves(Cell a, Cell b) {
  const QuantPair x = unpack(a);
  const QuantPair y = unpack(b);
  const std::uint64_t g = static_cast<std::uint64_t>(x.g) - static_cast<std::uint64_t>(y.g);
  const std::uint64_t dh = static_cast<std::uint64_t>(x.h) - static_cast<std::uint64_t>(y.h);
  std::int64_t h;
  if constexpr (std::is_same_v<Cell, std::int32_t>) {
    h = static_cast<std::int16_t>(dh);
  } else if constexpr (std::is_same_v<Cell, std::int64_t>) {
    h = static_cast<std::int32_t>(dh);
  } else {
    h = static_cast<std::int64_t>(dh);
  }
  return pack<Cell>(static_cast<std::int64_t>(g), h);
}

}  // namespace tervane::tree::histogram
