/*
 * Escapes text into a double-quoted literal using a 256-entry table built at compile time. The
 * table maps each byte to the letter after its backslash, or to 0 to copy it. append_quoted copies
 * each unescaped run in one append and writes escapes in place, while quoted reserves room and
 * delegates.
 */
#include "text/quote.h"

#include <array>
#include <cstdint>

namespace tervane::text {
namespace {

// 0: copy; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // Every control byte is marked 'u' first; the entries set next override it for the five that
  // have a short letter.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char e = kEscape[static_cast<std::uint8_t>(text[i])];
    if (e == 0) continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<std::uint8_t>(text[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace tervane::text
