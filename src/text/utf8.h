#pragma once
// UTF-8 validation: the length of one well-formed sequence, and the first fault of a text
// with the standard decoder's description of it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tervane::text {

// Length of the well-formed UTF-8 sequence of a non-ASCII lead byte at p (p < end), 0
// when it is not one (overlong forms, surrogates and code points above U+10FFFF are not).
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept;

// Where a text stops being UTF-8: the valid prefix length, and the length of the invalid
// sequence there (absent when the text ends inside a sequence that could still be valid).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept;
inline bool is_utf8(std::string_view text) noexcept { return !find_utf8_fault(text); }

// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 7".
std::string describe(const Utf8Fault& fault);

// The first at most `max_bytes` bytes of a valid UTF-8 text, cut back to a character
// boundary: how messages quote pieces of an input.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace tervane::text
