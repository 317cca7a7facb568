/*
 * Writes and reads the sections block. A Writer collects named payloads and, once finished,
 * appends the count, then the table of contents, then every payload in push order. parse walks the
 * same layout back, checking each length against the bytes left, and keeps views of the known
 * sections in a table that the typed getters read by name. An unknown section is skipped unless
 * bit 0 of its kind is set, in which case parsing fails. Every failure is thrown as a model-format
 * error built by the helpers at the end.
 */
#include "model/sections.h"

#include <fmt/format.h>

#include "panic.h"
#include "text/utf8.h"

namespace tervane::model::sections {
namespace {

// Caps how much of an unrecognised value unknown_value quotes, so that one long bad string cannot
// swell the error message.
constexpr std::size_t kMaxQuoted = 64;

// memcpy reads from any alignment, and the header's little-endian assertion makes native byte
// order the format's byte order.
template <class T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void append_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

[[noreturn]] void truncated() { throw format_error("truncated data"); }

struct TocEntry {
  std::string_view name;
  std::uint8_t kind;
  std::uint64_t length;
};

}  // namespace

// The 10 counts the name-length byte, the kind byte and the 8-byte payload length. A name "ab"
// with a 3-byte payload adds 2 + 3 + 10 = 15.
std::uint64_t Writer::entries_size() const noexcept {
  std::uint64_t n = 0;
  for (const Entry& e : entries_) n += e.name.size() + e.payload.size() + 10;
  return n;
}

// The table is written in full before any payload, so a reader finds each payload's offset by
// summing the lengths before it. The entries are cleared at the end, so a finished Writer holds
// nothing.
void Writer::finish(std::string& out) && {
  out.reserve(out.size() + 4 + entries_size());
  append_le(out, static_cast<std::uint32_t>(entries_.size()));
  for (const Entry& e : entries_) {
    // The name length is stored in a single byte.
    TERVANE_CHECK(e.name.size() <= 255, "section name longer than 255 bytes");
    out.push_back(static_cast<char>(e.name.size()));
    out.append(e.name);
    out.push_back(static_cast<char>(e.kind));
    append_le(out, static_cast<std::uint64_t>(e.payload.size()));
  }
  for (const Entry& e : entries_) out.append(e.payload);
  entries_.clear();
}

Sections::Parsed Sections::parse(std::string_view block, KnownName known) {
  // A block shorter than 4 bytes cannot hold even the count.
  if (block.size() < 4) truncated();
  const std::uint32_t count = read_le<std::uint32_t>(block.data());
  std::size_t pos = 4;
  // The table grows as entries arrive: the count alone sizes nothing.
  std::vector<TocEntry> toc;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos >= block.size()) truncated();
    const std::size_t name_len = static_cast<unsigned char>(block[pos++]);
    // Comparing against size - pos, with pos <= size holding here, avoids the overflow that pos +
    // name_len could reach.
    if (block.size() - pos < name_len) truncated();
    const std::string_view name = block.substr(pos, name_len);
    pos += name_len;
    if (!text::is_utf8(name)) throw format_error("section name is not UTF-8");
    // 9 bytes remain per entry: the kind byte and the u64 payload length.
    if (block.size() - pos < 9) truncated();
    const auto kind = static_cast<std::uint8_t>(block[pos]);
    const std::uint64_t length = read_le<std::uint64_t>(block.data() + pos + 1);
    pos += 9;
    toc.push_back(TocEntry{name, kind, length});
  }
  Parsed out;
  out.sections.table_.reserve(toc.size());
  // Payloads are taken in table order. The check e.length > size - pos rejects any u64 length,
  // however large, before substr or pos can overflow.
  for (const TocEntry& e : toc) {
    if (e.length > block.size() - pos) truncated();
    const std::string_view payload = block.substr(pos, e.length);
    pos += e.length;
    // Only known names enter the table, so a known name seen twice is an error, while a repeated
    // unknown one is only skipped or rejected by its kind.
    if (known(e.name)) {
      if (!out.sections.table_.emplace(e.name, payload).second) {
        throw format_error(fmt::format("section `{}` appears twice", e.name));
      }
    } else if ((e.kind & 1) != 0) {
      throw format_error(fmt::format("the data needs section `{}`, which this version cannot read", e.name));
    }
  }
  // Anything after the last payload is returned to the caller untouched.
  out.rest = block.substr(pos);
  return out;
}

std::string_view Sections::bytes(std::string_view name) const {
  const auto it = table_.find(name);
  if (it == table_.end()) throw format_error(fmt::format("missing section `{}`", name));
  return it->second;
}

// An absent expected size always ends in wrong_length, so a size the caller could not compute
// becomes a format error instead of a comparison.
std::string_view Sections::bytes_exact(std::string_view name, std::optional<std::uint64_t> expected) const {
  const std::string_view payload = bytes(name);
  if (!expected || payload.size() != *expected) throw wrong_length(name);
  return payload;
}

std::string_view Sections::str(std::string_view name) const {
  const std::string_view payload = bytes(name);
  if (!text::is_utf8(payload)) throw format_error(fmt::format("section `{}` is not UTF-8", name));
  return payload;
}

// The section's 8 bytes are reinterpreted bit for bit, with no numeric conversion.
double Sections::f64(std::string_view name) const {
  return std::bit_cast<double>(u64(name));
}

std::uint64_t Sections::u64(std::string_view name) const {
  const std::string_view payload = bytes(name);
  if (payload.size() != 8) throw format_error(fmt::format("section `{}` is not one value", name));
  return read_le<std::uint64_t>(payload.data());
}

TervaneError format_error(std::string_view message) { return TervaneError::model_format(message); }

TervaneError unknown_value(std::string_view section, std::string_view text) {
  return format_error(fmt::format("unknown `{}` value `{}`", section, text::utf8_prefix(text, kMaxQuoted)));
}

TervaneError wrong_length(std::string_view section) {
  return format_error(fmt::format("section `{}` has the wrong length", section));
}

namespace detail {
// Thrown by array when a payload's size is not a multiple of the element size.
void not_whole(std::string_view name) {
  throw format_error(fmt::format("section `{}` is not a whole number of values", name));
}
}  // namespace detail

}  // namespace tervane::model::sections
