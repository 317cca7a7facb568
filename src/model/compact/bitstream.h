#pragma once
// The bit stream of the compact model: unsigned fields of 0 to 32 bits, least significant
// bit first (stream bit k is bit k mod 8 of byte k div 8). Floats travel as their binary32
// bits; binary16 thresholds are widened exactly.
//
// Readers run over a buffer that ends in 8 zero bytes past the frame, so that any field
// can be read with one unaligned 8-byte load at the byte of its first bit.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace tervane::model::compact {

inline constexpr std::uint64_t kPadding = 8;

// "compact model: {}", a model-format error.
TervaneError format_error(std::string_view message);

// bitlen: significant bits of x (0 for 0).
inline std::uint32_t bitlen(std::uint64_t x) noexcept { return static_cast<std::uint32_t>(std::bit_width(x)); }
// Bits of an index into k items.
inline std::uint32_t index_width(std::uint64_t k) noexcept { return k == 0 ? 0 : bitlen(k - 1); }

// The w-bit field (w <= 32) at bit `pos` of a padded buffer: one 8-byte load.
inline std::uint32_t load_field(const unsigned char* bytes, std::uint64_t pos, std::uint32_t width) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes + (pos >> 3), 8);
  return static_cast<std::uint32_t>((word >> (pos & 7)) & ((std::uint64_t{1} << width) - 1));
}

// binary16 bits widened to the binary32 value they denote (subnormals, signed zeros,
// infinities and NaN kept).
float widen_binary16(std::uint16_t h) noexcept;
// The binary16 bits of v when the conversion is exact (widening them back gives v's bits).
std::optional<std::uint16_t> exact_binary16(float v) noexcept;

class BitReader {
 public:
  // `bytes` holds the frame followed by kPadding zero bytes; the reader covers the frame:
  // limit = 8 x frame length.
  BitReader(const unsigned char* bytes, std::uint64_t limit_bits, std::uint64_t position)
      : bytes_(bytes), limit_(limit_bits), pos_(position) {}

  std::uint64_t position() const noexcept { return pos_; }
  std::uint64_t remaining() const noexcept { return limit_ - pos_; }

  // "field width {} exceeds 32 bits", "truncated bit stream".
  std::uint32_t read(std::uint32_t width);
  bool read_bool();
  // ensure_fits(n, 32, name), then n binary32 values, each finite ("{}s must be finite").
  std::vector<float> read_finite_f32s(std::uint64_t n, std::string_view name);
  // count x width bits must remain: "{} count {} exceeds the data". Guards every count
  // from the stream before anything of its size is allocated.
  void ensure_fits(std::uint64_t count, std::uint64_t width, std::string_view name) const;
  // Moves past `bits` bits, which must remain ("truncated bit stream").
  void skip(std::uint64_t bits);

 private:
  const unsigned char* bytes_;
  std::uint64_t limit_;
  std::uint64_t pos_;
};

// The writer side: fields OR-ed into a zeroed buffer of the exact stream size, at the
// cursor or at any bit offset (heap slots are placed by position).
class BitWriter {
 public:
  explicit BitWriter(std::span<unsigned char> bytes) : bytes_(bytes) {}

  std::uint64_t position() const noexcept { return pos_; }
  // Appends value's low `width` bits (width <= 32, value below 2^width).
  void put(std::uint32_t value, std::uint32_t width) {
    put_at(pos_, value, width);
    pos_ += width;
  }
  void put_bool(bool b) { put(b ? 1u : 0u, 1); }
  void put_f32(float v) { put(std::bit_cast<std::uint32_t>(v), 32); }
  void skip(std::uint64_t bits) { pos_ += bits; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  void put_at(std::uint64_t pos, std::uint32_t value, std::uint32_t width);

 private:
  std::span<unsigned char> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace tervane::model::compact
