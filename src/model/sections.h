#pragma once
// The sections block of the binary formats: a u32 count, a table of contents (per section
// a u8 name length, the name, a kind byte whose bit 0 is the must-understand flag, a u64
// payload length), then the payloads back to back. All integers little-endian, no padding.
//
// Bytes are held in std::string / std::string_view: the formats hand them to Python and
// to the JSON reader as they are.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace tervane::model::sections {

static_assert(std::endian::native == std::endian::little, "the binary formats assume a little-endian host");

// Kind bytes.
inline constexpr std::uint8_t kSkippable = 0;
inline constexpr std::uint8_t kRequired = 1;

// The little-endian bytes of an array of plain numbers.
template <class T>
std::string pack(std::span<const T> values) {
  static_assert(std::is_arithmetic_v<T>);
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

template <class T>
std::string pack_one(T value) {
  return pack(std::span<const T>(&value, 1));
}

class Writer {
 public:
  struct Entry {
    std::string_view name;  // a fixed text of the format's code
    std::uint8_t kind;
    std::string payload;
  };

  void push(std::string_view name, std::uint8_t kind, std::string payload) {
    entries_.push_back(Entry{name, kind, std::move(payload)});
  }
  // A kind-1 section of the values, little-endian.
  template <class T>
  void array(std::string_view name, std::span<const T> values) {
    push(name, kRequired, pack(values));
  }
  // A kind-1 section of one T per item: project(item).
  template <class T, class Range, class F>
  void array_of(std::string_view name, const Range& items, F&& project) {
    std::string payload(std::size(items) * sizeof(T), '\0');
    char* p = payload.data();
    for (const auto& item : items) {
      const T v = project(item);
      std::memcpy(p, &v, sizeof(T));
      p += sizeof(T);
    }
    push(name, kRequired, std::move(payload));
  }

  // Σ (name length + payload length + 10): the block's size less its 4-byte count.
  std::uint64_t entries_size() const noexcept;
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Appends the block to out (its exact size reserved first).
  void finish(std::string& out) &&;

 private:
  std::vector<Entry> entries_;
};

// Whether a section name is known to the format.
using KnownName = bool (*)(std::string_view name);

// The parsed table: known sections only, as views into the parsed bytes.
class Sections {
 public:
  struct Parsed;
  // The table and the bytes after the last payload. Throws ModelFormat.
  static Parsed parse(std::string_view block, KnownName known);

  bool has(std::string_view name) const { return table_.contains(name); }
  // "missing section `{}`".
  std::string_view bytes(std::string_view name) const;
  // The payload, which must be `expected` bytes long (absent: the caller's size overflowed).
  std::string_view bytes_exact(std::string_view name, std::optional<std::uint64_t> expected) const;
  std::string_view str(std::string_view name) const;  // UTF-8
  double f64(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::uint64_t usize(std::string_view name) const { return u64(name); }
  template <class T>
  std::vector<T> array(std::string_view name) const;
  template <class T>
  std::vector<T> array_exact(std::string_view name, std::optional<std::uint64_t> count) const;

 private:
  std::unordered_map<std::string_view, std::string_view> table_;
};

struct Sections::Parsed {
  Sections sections;
  std::string_view rest;
};

TervaneError format_error(std::string_view message);
// "unknown `{}` value `{}`"; the text shows at most its first 64 bytes.
TervaneError unknown_value(std::string_view section, std::string_view text);
// "section `{}` has the wrong length".
TervaneError wrong_length(std::string_view section);

namespace detail {
[[noreturn]] void not_whole(std::string_view name);
}

template <class T>
std::vector<T> copy_values(std::string_view payload) {
  std::vector<T> out(payload.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
std::vector<T> Sections::array(std::string_view name) const {
  static_assert(std::is_arithmetic_v<T>);
  const std::string_view payload = bytes(name);
  if (payload.size() % sizeof(T) != 0) detail::not_whole(name);
  return copy_values<T>(payload);
}

template <class T>
std::vector<T> Sections::array_exact(std::string_view name, std::optional<std::uint64_t> count) const {
  static_assert(std::is_arithmetic_v<T>);
  std::optional<std::uint64_t> size;
  std::uint64_t n = 0;
  if (count && !__builtin_mul_overflow(*count, sizeof(T), &n)) size = n;
  return copy_values<T>(bytes_exact(name, size));
}

}  // namespace tervane::model::sections
