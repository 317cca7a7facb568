/*
 * Encodes and decodes the compact model's bit fields. The reader reads each
 * least-significant-bit-first field with load_field, and it checks the field width and the bits
 * left before any read, skip or allocation. The writer ORs each field into a zeroed buffer one
 * byte-sized piece at a time. Two float helpers widen binary16 to binary32 and test whether a
 * binary32 value survives the round trip to binary16, so a 16-bit threshold can be used only when
 * the value comes back unchanged. Every error goes through format_error, which adds the "compact
 * model: " prefix.
 */
#include "model/compact/bitstream.h"

#include <string>

#include <fmt/format.h>

#include "panic.h"

namespace tervane::model::compact {

TervaneError format_error(std::string_view message) {
  return TervaneError::model_format(fmt::format("compact model: {}", message));
}

float widen_binary16(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h >> 15) << 31;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  const std::uint32_t mant = h & 0x3FF;
  // Exponent 31 means infinity (mantissa 0) or NaN; the 10 mantissa bits move to the top of
  // binary32's 23, which keeps the NaN payload.
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  if (exp == 0) {
    // mant x 2^-24, exact in binary32.
    const float magnitude = static_cast<float>(mant) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  // Normal numbers: the exponent bias changes from 15 to 127 by adding 112. For example, 0x3C00
  // (exp 15, mant 0) becomes binary32 exponent 127, which is 1.0f.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

std::optional<std::uint16_t> exact_binary16(float v) noexcept {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const std::uint32_t exp32 = (u >> 23) & 0xFF;
  const std::uint32_t mant32 = u & 0x7FFFFF;
  std::uint32_t h;
  if (exp32 == 0xFF) {
    h = sign | 0x7C00u | (mant32 >> 13);
  } else if (exp32 == 0) {
    if (mant32 != 0) return std::nullopt;  // binary32 subnormals are below binary16's range
    h = sign;
  } else {
    const int e = static_cast<int>(exp32) - 127;
    // e above 15 is beyond binary16's largest normal exponent.
    if (e > 15) return std::nullopt;
    if (e >= -14) {
      h = sign | (static_cast<std::uint32_t>(e + 15) << 10) | (mant32 >> 13);
    } else {
      const int shift = -(e + 1);  // binary16 subnormal: significand x 2^(e + 1)
      if (shift > 24) return std::nullopt;
      // The mantissa bits shifted out are not checked here; the round trip below rejects any that
      // were lost.
      h = sign | ((0x800000u | mant32) >> shift);
    }
  }
  const auto half = static_cast<std::uint16_t>(h);
  // The round trip is the single exactness test: dropped mantissa bits, or NaN payload bits below
  // bit 13, make the bits differ.
  if (std::bit_cast<std::uint32_t>(widen_binary16(half)) != u) return std::nullopt;
  return half;
}

std::uint32_t BitReader::read(std::uint32_t width) {
  if (width > 32) throw format_error(fmt::format("field width {} exceeds 32 bits", width));
  // The remaining-bits check comes before the width-0 return, so a zero-width read never needs a
  // load.
  if (remaining() < width) throw format_error("truncated bit stream");
  if (width == 0) return 0;
  // The padding lets this 8-byte load run even when the field ends at the frame's last bit.
  const std::uint32_t value = load_field(bytes_, pos_, width);
  pos_ += width;
  return value;
}

bool BitReader::read_bool() { return read(1) != 0; }

void BitReader::ensure_fits(std::uint64_t count, std::uint64_t width, std::string_view name) const {
  std::uint64_t bits;
  // A count times width that overflows is treated as not fitting.
  if (__builtin_mul_overflow(count, width, &bits) || bits > remaining()) {
    throw format_error(fmt::format("{} count {} exceeds the data", name, count));
  }
}

void BitReader::skip(std::uint64_t bits) {
  if (remaining() < bits) throw format_error("truncated bit stream");
  pos_ += bits;
}

std::vector<float> BitReader::read_finite_f32s(std::uint64_t n, std::string_view name) {
  ensure_fits(n, 32, name);
  std::vector<float> out(n);
  for (float& v : out) {
    const std::uint32_t bits = read(32);
    // An all-ones exponent is infinity or NaN.
    if ((bits & 0x7F800000u) == 0x7F800000u) throw format_error(fmt::format("{}s must be finite", name));
    v = std::bit_cast<float>(bits);
  }
  return out;
}

void BitWriter::put_at(std::uint64_t pos, std::uint32_t value, std::uint32_t width) {
  // Fields are ORed in, so a value bit above the width would corrupt the next field.
  TERVANE_CHECK(width <= 32 && (width == 32 || (value >> width) == 0), "bit field value wider than its field");
  TERVANE_CHECK(width == 0 || (pos + width + 7) / 8 <= bytes_.size(), "bit field beyond the stream");
  std::uint64_t v = value;
  while (width > 0) {
    const std::uint32_t offset = static_cast<std::uint32_t>(pos & 7);
    // Each pass fills up to the end of the current byte. For example, pos 13 and width 10 put 3
    // bits at offset 5 of byte 1, then 7 bits at offset 0 of byte 2.
    const std::uint32_t take = std::min<std::uint32_t>(8 - offset, width);
    // OR rather than assign keeps the bits of fields that share the byte; this relies on the
    // buffer starting zeroed.
    bytes_[pos >> 3] |= static_cast<unsigned char>((v & ((1u << take) - 1)) << offset);
    v >>= take;
    pos += take;
    width -= take;
  }
}

}  // namespace tervane::model::compact
