#include "text/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tervane::text {
namespace {

bool continuation(const char* p) noexcept { return (static_cast<unsigned char>(*p) & 0xC0) == 0x80; }

// Bytes of the longest prefix of a sequence at p that a well-formed sequence could start
// with (1 when the lead byte itself is bad), and the sequence's full length.
struct Prefix {
  std::size_t valid;
  std::size_t full;
};

Prefix sequence_prefix(const char* p, const char* end) noexcept {
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::size_t full = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    full = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    full = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    full = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1};
  }
  std::size_t n = 1;
  if (p + n < end) {
    const auto b1 = static_cast<unsigned char>(p[1]);
    if (b1 < lo || b1 > hi) return {1, full};
    ++n;
  }
  while (n < full && p + n < end && continuation(p + n)) ++n;
  return {n, full};
}

}  // namespace

std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
  const Prefix prefix = sequence_prefix(p, end);
  return prefix.valid == prefix.full ? prefix.full : 0;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    // Model texts are nearly all ASCII: skip eight such bytes at a time.
    std::uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Prefix prefix = sequence_prefix(p, end);
    if (prefix.valid == prefix.full) {
      p += prefix.full;
      continue;
    }
    Utf8Fault fault;
    fault.valid_up_to = static_cast<std::size_t>(p - begin);
    // A sequence cut short by the end of the text is incomplete, not invalid.
    if (prefix.valid == 0 || p + prefix.valid < end) fault.error_len = prefix.valid == 0 ? 1 : prefix.valid;
    return fault;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len, fault.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && continuation(text.data() + n)) --n;
  return text.substr(0, n);
}

}  // namespace tervane::text
