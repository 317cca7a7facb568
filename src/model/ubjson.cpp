/*
 * Converts between JSON values and UBJSON bytes. The encoder writes every length as an 'L' int64,
 * every integer with the narrowest of the i, I, l and L markers, and every float as 'd' when it is
 * exact as f32 or 'D' otherwise. An array becomes a typed '[$t#' container when the policy picks
 * an element type for its key, and push refuses any element that does not convert exactly. The
 * decoder reads by position through take, which throws with the byte offset on short input. It
 * recurses through value_of and container up to kMaxDepth, decodes typed arrays in bulk into
 * packed arrays, and rejects non-finite floats, non-UTF-8 strings and trailing bytes.
 */
#include "model/ubjson.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "json/parse.h"
#include "json/writer.h"
#include "panic.h"
#include "text/number_text.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace tervane::model::ubjson {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// Untyped counted containers reserve at most this many elements up front: their declared
// count is only bounded by the bytes left, which every nested container may claim again.
constexpr std::uint64_t kMaxReserve = 4096;

// Writes v as sizeof(T) big-endian bytes, filling the buffer from the last byte. For example,
// int16 0x0102 appends 0x01 then 0x02. Shifting the unsigned copy keeps the shifts well defined
// for negative values.
template <class T>
void put_be(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[sizeof(T) - 1 - i] = static_cast<char>(u & 0xFF);
    u = static_cast<U>(u >> 8);
  }
  out.append(bytes, sizeof(T));
}

// Reverses the bytes of a 1-, 2-, 4- or 8-byte unsigned value. On little-endian hosts this turns
// native words into big-endian payload words and back again.
template <class U>
U byte_swap(U u) {
  if constexpr (sizeof(U) == 1) {
    return u;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(u);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(u);
  } else {
    return __builtin_bswap64(u);
  }
}

// The inverse of put_be: it reads the first sizeof(T) bytes as big-endian. bytes must hold at
// least that many, which take guarantees. For example, 0xFF 0xFE read as int16 is 0xFFFE, that is
// -2.
template <class T>
T get_be(std::string_view bytes) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    u = static_cast<U>((u << 8) | static_cast<unsigned char>(bytes[i]));
  }
  return static_cast<T>(u);
}

// Every length is written as 'L' plus 8 bytes whatever its size, so a length of 5 costs 9 bytes.
// The decoder accepts any integer marker for a length.
void put_length(std::string& out, std::uint64_t n) {
  out.push_back('L');
  put_be(out, static_cast<std::int64_t>(n));
}

// 'Z' is returned only for a value outside the enum.
char marker_of(ElementType type) {
  switch (type) {
    case ElementType::F32: return 'd';
    case ElementType::F64: return 'D';
    case ElementType::I8: return 'i';
    case ElementType::U8: return 'U';
    case ElementType::I16: return 'I';
    case ElementType::I32: return 'l';
    case ElementType::I64: return 'L';
  }
  return 'Z';
}

// An integer value as i64 when it has one (U64 above i64's range has none).
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (v.kind() == json::Value::Kind::I64) return v.as_i64();
  if (v.kind() == json::Value::Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(kI64Max)) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

// Floating values are excluded even when whole, so 3.0 stored as F64 never fills an integer typed
// array.
bool is_integer(const json::Value& v) {
  return v.kind() == json::Value::Kind::U64 || v.kind() == json::Value::Kind::I64;
}

// Size of one element of a typed container, 0 for a marker that cannot type one.
std::size_t element_size(char marker) {
  switch (marker) {
    case 'C': case 'U': case 'i': return 1;
    case 'I': return 2;
    case 'l': case 'd': return 4;
    case 'L': case 'D': return 8;
    default: return 0;
  }
}

std::string non_finite_text(double v) { return text::format_f64(v); }

}  // namespace

// Returns an empty name only for a value outside the enum.
std::string_view debug_name(ElementType type) noexcept {
  switch (type) {
    case ElementType::F32: return "F32";
    case ElementType::F64: return "F64";
    case ElementType::I8: return "I8";
    case ElementType::U8: return "U8";
    case ElementType::I16: return "I16";
    case ElementType::I32: return "I32";
    case ElementType::I64: return "I64";
  }
  return "";
}

// Appends the number's bytes only when it converts to the element type exactly. Every false return
// happens before anything is appended, which is how callers detect a misfit without cleaning up.
bool push(ElementType type, const json::Value& number, std::string& out) {
  if (!number.is_number()) return false;
  // Integer element types accept only integer kinds that also lie in lo ..= hi. A U64 above the
  // int64 range fails because as_i64 gives none.
  const auto in_range = [&](std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    if (!is_integer(number)) return std::nullopt;
    const std::optional<std::int64_t> k = as_i64(number);
    if (!k || *k < lo || *k > hi) return std::nullopt;
    return k;
  };
  switch (type) {
    case ElementType::F32: {
      float f;
      if (number.kind() == json::Value::Kind::F64) {
        const double d = number.as_f64();
        f = static_cast<float>(d);
        // Round-trip check: 0.1 rounds to a different float and is refused, while 0.5 is kept. NaN
        // also fails because it never compares equal to itself.
        if (static_cast<double>(f) != d) return false;
      } else if (number.kind() == json::Value::Kind::U64) {
        const std::uint64_t u = number.as_u64();
        // Large integers must also survive the round trip. 2^53 + 1 becomes the float 2^53, which
        // converts back to a different value, so it is refused.
        f = static_cast<float>(u);
        // 2^64 itself is a float but no u64: compare below it.
        if (f >= 18446744073709551616.0f || static_cast<std::uint64_t>(f) != u) return false;
      } else {
        const std::int64_t i = number.as_i64();
        f = static_cast<float>(i);
        if (f < -9223372036854775808.0f || static_cast<std::int64_t>(f) != i) return false;
      }
      put_be(out, std::bit_cast<std::uint32_t>(f));
      return true;
    }
    case ElementType::F64: {
      double d;
      if (number.kind() == json::Value::Kind::F64) {
        d = number.as_f64();
      } else if (number.kind() == json::Value::Kind::U64) {
        const std::uint64_t u = number.as_u64();
        d = static_cast<double>(u);
        // A double holds every integer only up to 2^53. Above that the value must convert back to
        // itself, and 2^64 is caught before the cast back, which it would overflow.
        if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != u) return false;
      } else {
        const std::int64_t i = number.as_i64();
        d = static_cast<double>(i);
        if (d < -9223372036854775808.0 || static_cast<std::int64_t>(d) != i) return false;
      }
      put_be(out, std::bit_cast<std::uint64_t>(d));
      return true;
    }
    case ElementType::I8: {
      const auto k = in_range(-128, 127);
      if (!k) return false;
      out.push_back(static_cast<char>(static_cast<std::int8_t>(*k)));
      return true;
    }
    case ElementType::U8: {
      const auto k = in_range(0, 255);
      if (!k) return false;
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(*k)));
      return true;
    }
    case ElementType::I16: {
      const auto k = in_range(-32768, 32767);
      if (!k) return false;
      put_be(out, static_cast<std::int16_t>(*k));
      return true;
    }
    case ElementType::I32: {
      const auto k = in_range(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!k) return false;
      put_be(out, static_cast<std::int32_t>(*k));
      return true;
    }
    case ElementType::I64: {
      const auto k = in_range(std::numeric_limits<std::int64_t>::min(), kI64Max);
      if (!k) return false;
      put_be(out, *k);
      return true;
    }
  }
  return false;
}

// ---- Encoder ----

void Encoder::integer(const json::Value& v) {
  // A U64 above the int64 maximum is refused. Every other integer kind has an i64 value, so the
  // dereference below always holds.
  if (v.kind() == json::Value::Kind::U64 && v.as_u64() > static_cast<std::uint64_t>(kI64Max)) {
    throw TervaneError::model_format(fmt::format("UBJSON: integer {} exceeds the int64 range", v.as_u64()));
  }
  const std::int64_t k = *as_i64(v);
  // Chooses the narrowest signed marker: 100 is written as 'i' plus 1 byte, 300 as 'I' plus 2
  // bytes, 70000 as 'l' plus 4 bytes. The unsigned 'U' marker is never written for integers.
  if (k >= -128 && k <= 127) {
    out_.push_back('i');
    out_.push_back(static_cast<char>(static_cast<std::int8_t>(k)));
  } else if (k >= -32768 && k <= 32767) {
    out_.push_back('I');
    put_be(out_, static_cast<std::int16_t>(k));
  } else if (k >= std::numeric_limits<std::int32_t>::min() && k <= std::numeric_limits<std::int32_t>::max()) {
    out_.push_back('l');
    put_be(out_, static_cast<std::int32_t>(k));
  } else {
    out_.push_back('L');
    put_be(out_, k);
  }
}

// Writes the header '[', '$', the element marker, '#' and the count, then each element through
// push. A misfit throws with key[i] and the element's JSON text, after the header and the earlier
// elements have already been appended to out_.
void Encoder::typed_array(std::string_view key, const json::Value& array, ElementType type) {
  out_.push_back('[');
  out_.push_back('$');
  out_.push_back(marker_of(type));
  out_.push_back('#');
  const std::size_t n = array.array_size();
  put_length(out_, n);
  const json::PackedArray* packed = array.packed();
  for (std::size_t i = 0; i < n; ++i) {
    // A packed array hands out elements by value, so element holds the copy and e refers to it; a
    // plain array is referenced in place. Both paths yield the same values to push.
    const json::Value element = packed != nullptr ? packed->at(i) : json::Value();
    const json::Value& e = packed != nullptr ? element : array.as_array()[i];
    if (!push(type, e, out_)) {
      throw TervaneError::model_format(fmt::format("UBJSON: `{}[{}]` = {} does not fit a {} typed array", key, i,
                                                   json::to_string(e), debug_name(type)));
    }
  }
}

// Object keys are written as a length followed by the raw bytes, with no 'S' marker, matching how
// the decoder reads keys.
void Encoder::key(std::string_view key) {
  put_length(out_, key.size());
  out_.append(key);
}

// The policy sees both the key and the object that holds it. Only an array it maps to a type
// becomes a typed container; everything else goes through value.
void Encoder::member(std::string_view key, const json::Value& holder, const json::Value& v) {
  this->key(key);
  if (v.is_array()) {
    if (const std::optional<ElementType> t = policy_(key, holder)) {
      typed_array(key, v, *t);
      return;
    }
  }
  value(v);
}

// Starts a counted untyped array without writing any ']' end marker. The caller must follow it
// with exactly n values, because the decoder stops after n elements.
void Encoder::begin_array(std::size_t n) {
  out_.push_back('[');
  out_.push_back('#');
  put_length(out_, n);
}

// Fills the payload with one resize and one memcpy per element instead of calling push. A
// non-finite value shrinks out_ back to the start of the payload and throws, leaving the key and
// the header already written.
void Encoder::f32_member(std::string_view key, std::span<const float> values) {
  this->key(key);
  out_.append("[$d#", 4);
  put_length(out_, values.size());
  const std::size_t at = out_.size();
  out_.resize(at + 4 * values.size());
  char* p = out_.data() + at;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      out_.resize(at);
      throw TervaneError::model_format(
          fmt::format("UBJSON: `{}[{}]` = null does not fit a {} typed array", key, i, debug_name(ElementType::F32)));
    }
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    if constexpr (std::endian::native == std::endian::little) bits = byte_swap(bits);
    std::memcpy(p + 4 * i, &bits, 4);
  }
}

// Every value is range-checked before out_ is resized, so a misfit throws with the key and header
// written but no payload bytes.
void Encoder::integer_member(std::string_view key, std::span<const std::int64_t> values, ElementType type) {
  this->key(key);
  out_.push_back('[');
  out_.push_back('$');
  out_.push_back(marker_of(type));
  out_.push_back('#');
  put_length(out_, values.size());
  const auto misfit = [&](std::size_t i) {
    throw TervaneError::model_format(
        fmt::format("UBJSON: `{}[{}]` = {} does not fit a {} typed array", key, i, values[i], debug_name(type)));
  };
  // Big-endian payloads of width W, after checking every value against lo ..= hi.
  const auto pack = [&]<class T>(T, std::int64_t lo, std::int64_t hi) {
    // The tag argument only selects T. lo and hi bound the values T can hold, so the narrowing
    // cast below never loses bits.
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] < lo || values[i] > hi) misfit(i);
    }
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T) * values.size());
    char* p = out_.data() + at;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Casting through T and then its unsigned type gives two's-complement bytes. For example, -2
      // as int16 becomes 0xFFFE and is written as FF FE.
      auto u = static_cast<std::make_unsigned_t<T>>(static_cast<T>(values[i]));
      if constexpr (std::endian::native == std::endian::little) u = byte_swap(u);
      std::memcpy(p + sizeof(T) * i, &u, sizeof(T));
    }
  };
  switch (type) {
    case ElementType::I8:
      return pack(std::int8_t{}, -128, 127);
    case ElementType::U8:
      return pack(std::uint8_t{}, 0, 255);
    case ElementType::I16:
      return pack(std::int16_t{}, -32768, 32767);
    case ElementType::I32:
      return pack(std::int32_t{}, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case ElementType::I64:
      return pack(std::int64_t{}, std::numeric_limits<std::int64_t>::min(), kI64Max);
    case ElementType::F32:
    case ElementType::F64:
      // Float element types go through push, which refuses integers that do not convert back to
      // themselves exactly.
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!push(type, json::Value(values[i]), out_)) misfit(i);
      }
      return;
  }
}

void Encoder::value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      out_.push_back('Z');
      return;
    case json::Value::Kind::Bool:
      out_.push_back(v.as_bool() ? 'T' : 'F');
      return;
    case json::Value::Kind::U64:
    case json::Value::Kind::I64:
      integer(v);
      return;
    case json::Value::Kind::F64: {
      const double d = v.as_f64();
      const float f = static_cast<float>(d);
      // A double that is exact as a float, such as 0.5, is written in 4 bytes as 'd'; 0.1 needs 8
      // bytes as 'D'. NaN never compares equal, so it always takes 'D'.
      if (static_cast<double>(f) == d) {
        out_.push_back('d');
        put_be(out_, std::bit_cast<std::uint32_t>(f));
      } else {
        out_.push_back('D');
        put_be(out_, std::bit_cast<std::uint64_t>(d));
      }
      return;
    }
    case json::Value::Kind::String: {
      const std::string& s = v.as_string();
      out_.push_back('S');
      put_length(out_, s.size());
      out_.append(s);
      return;
    }
    case json::Value::Kind::Array: {
      out_.push_back('[');
      out_.push_back('#');
      put_length(out_, v.array_size());
      // Nested arrays are written untyped here. Typing applies only to object members that the
      // policy selects.
      if (const json::PackedArray* p = v.packed()) {
        for (std::size_t i = 0; i < p->size(); ++i) value(p->at(i));
      } else {
        for (const json::Value& e : v.as_array()) value(e);
      }
      return;
    }
    case json::Value::Kind::Object: {
      out_.push_back('{');
      // Objects are written uncounted, so a closing '}' ends them. Members keep the order in which
      // as_object yields them.
      for (const json::Member& m : v.as_object()) {
        put_length(out_, m.key.size());
        out_.append(m.key);
        if (m.value.is_array()) {
          if (const std::optional<ElementType> t = policy_(m.key, v)) {
            typed_array(m.key, m.value, *t);
            continue;
          }
        }
        value(m.value);
      }
      out_.push_back('}');
      return;
    }
  }
}

// ---- Decoder ----

void Decoder::error(std::string_view message) const {
  // Every decoding failure goes through here, so each message carries the offset pos_ had when the
  // fault was found.
  throw TervaneError::model_format(fmt::format("UBJSON at byte {}: {}", pos_, message));
}

// Returns a view into input_ and advances pos_ past it. The view is valid only as long as the
// input bytes are.
std::string_view Decoder::take(std::size_t n) {
  if (n > remaining()) error(fmt::format("needs {} bytes, only {} remain", n, remaining()));
  const std::string_view out = input_.substr(pos_, n);
  pos_ += n;
  return out;
}

void Decoder::skip_noops() noexcept {
  while (pos_ < input_.size() && input_[pos_] == 'N') ++pos_;
}

char Decoder::marker() {
  if (pos_ >= input_.size()) error("unexpected end of input");
  return input_[pos_++];
}

// For a marker that is not an integer marker this returns nullopt and consumes nothing, so length
// can report that marker. 'C' is not accepted here.
std::optional<std::int64_t> Decoder::integer(char marker) {
  switch (marker) {
    case 'i':
      return static_cast<std::int8_t>(take(1)[0]);
    case 'U':
      // Reads the single unsigned byte directly. It must be checked against the end of input
      // first, like take does.
      if (pos_ >= input_.size()) error("unexpected end of input");
      return static_cast<unsigned char>(input_[pos_++]);
    case 'I':
      return get_be<std::int16_t>(take(2));
    case 'l':
      return get_be<std::int32_t>(take(4));
    case 'L':
      return get_be<std::int64_t>(take(8));
    default:
      return std::nullopt;
  }
}

// A length may use any integer marker but must not be negative. A huge 'L' value passes here and
// is bounded later, by take for strings and by the count check for containers.
std::uint64_t Decoder::length() {
  const char m = marker();
  const std::optional<std::int64_t> n = integer(m);
  if (!n) error(fmt::format("length must be an integer, found marker 0x{:02x}", static_cast<unsigned char>(m)));
  if (*n < 0) error(fmt::format("negative length {}", *n));
  return static_cast<std::uint64_t>(*n);
}

std::string Decoder::string() {
  const std::uint64_t n = length();
  // take rejects n when it exceeds the remaining bytes, so a declared length larger than the input
  // fails before any copy is made.
  const std::string_view bytes = take(static_cast<std::size_t>(n));
  if (const auto fault = text::find_utf8_fault(bytes)) {
    error(fmt::format("string is not UTF-8: {}", text::describe(*fault)));
  }
  return std::string(bytes);
}

json::Value Decoder::float_value(double v, bool narrow) const {
  // JSON has no non-finite numbers, so a decoded NaN or infinity fails. narrow keeps a 'd' value
  // as a float.
  if (!std::isfinite(v)) error(fmt::format("non-finite number {} has no JSON representation", non_finite_text(v)));
  return narrow ? json::Value(static_cast<float>(v)) : json::Value(v);
}

json::Value Decoder::value_of(char marker, std::uint32_t depth) {
  switch (marker) {
    case 'Z':
      return json::Value();
    case 'T':
      return json::Value(true);
    case 'F':
      return json::Value(false);
    case 'i': case 'U': case 'I': case 'l': case 'L':
      // Only integer markers reach this line, so integer always yields a value.
      return json::Value(*integer(marker));
    case 'C':
      if (pos_ >= input_.size()) error("unexpected end of input");
      // A 'C' value is one unsigned byte, stored as an integer from 0 to 255.
      return json::Value(static_cast<std::uint64_t>(static_cast<unsigned char>(input_[pos_++])));
    case 'd':
      return float_value(std::bit_cast<float>(get_be<std::uint32_t>(take(4))), true);
    case 'D':
      return float_value(std::bit_cast<double>(get_be<std::uint64_t>(take(8))), false);
    case 'S':
      return json::Value(string());
    case 'H': {
      // A high-precision number arrives as a string of digits and is parsed as JSON number text.
      // Text that does not parse as a number is an error.
      const std::string digits = string();
      std::optional<json::Value> number = json::parse_number(digits);
      if (!number) error(fmt::format("invalid high-precision number {}", text::quoted(digits)));
      return std::move(*number);
    }
    case '[':
      return container(depth, false);
    case '{':
      return container(depth, true);
    default:
      error(fmt::format("unknown marker 0x{:02x}", static_cast<unsigned char>(marker)));
  }
}

json::Value Decoder::container(std::uint32_t depth, bool object) {
  // Reads an optional '$' type header and an optional '#' count, then the elements. A '$' must be
  // followed by '#'. An uncounted container runs until its end marker. An untyped container keeps
  // size 1, so the count check bounds its count by the remaining bytes, since each element takes
  // at least one byte.
  if (depth >= kMaxDepth) error(fmt::format("containers nest deeper than {}", kMaxDepth));
  std::optional<char> typed;
  std::size_t size = 1;
  if (pos_ < input_.size() && input_[pos_] == '$') {
    ++pos_;
    const char m = marker();
    size = element_size(m);
    if (size == 0) {
      error(fmt::format("unsupported typed-container element marker 0x{:02x}", static_cast<unsigned char>(m)));
    }
    if (pos_ >= input_.size() || input_[pos_] != '#') error("typed container without a `#` count");
    typed = m;
  }
  std::optional<std::uint64_t> count;
  if (pos_ < input_.size() && input_[pos_] == '#') {
    ++pos_;
    const std::uint64_t n = length();
    std::uint64_t bytes;
    // An overflowing product, or a payload larger than what is left, fails before any allocation.
    // For example, a typed 'D' array counting 1000 elements needs 8000 remaining bytes.
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(size), &bytes) || bytes > remaining()) {
      error(fmt::format("count {} exceeds the {} remaining bytes", n, remaining()));
    }
    count = n;
  }
  const char end = object ? '}' : ']';
  // The next element's marker: typed containers have none; others may put "N" first.
  const auto next_marker = [&]() -> char {
    if (typed) return *typed;
    skip_noops();
    return marker();
  };
  // Whether another element follows; uncounted containers end at their end marker.
  std::uint64_t done = 0;
  const auto more = [&]() -> bool {
    if (count) return done < *count;
    skip_noops();
    if (pos_ >= input_.size()) error("unexpected end of input");
    if (input_[pos_] == end) {
      ++pos_;
      return false;
    }
    return true;
  };
  // A typed count is an exact byte bound, so it is reserved in full. An untyped count reserves at
  // most kMaxReserve elements.
  const std::uint64_t reserve = count ? (typed ? *count : std::min(*count, kMaxReserve)) : 0;
  // Typed arrays are decoded in bulk. A typed object still uses the loop below, with every value
  // read under the shared marker.
  if (!object && typed) return typed_elements(*typed, *count);
  if (!object) {
    json::Array elements;
    elements.reserve(static_cast<std::size_t>(reserve));
    for (; more(); ++done) elements.push_back(value_of(next_marker(), depth + 1));
    return json::Value(std::move(elements));
  }
  std::vector<json::Member> members;
  members.reserve(static_cast<std::size_t>(reserve));
  for (; more(); ++done) {
    // Keys are read as a length and bytes with no 'S' marker, and no-op markers may come before a
    // key.
    skip_noops();
    std::string key = string();
    json::Value v = value_of(next_marker(), depth + 1);
    members.push_back(json::Member{std::move(key), std::move(v)});
  }
  // Of repeated keys the first one stays (Value::object would keep the last).
  const auto not_before = [](const json::Member& a, const json::Member& b) { return !(a.key < b.key); };
  // adjacent_find stops at any pair that is not strictly ascending, so input that is already
  // sorted and free of duplicates skips the sort. Otherwise the members end up sorted by key.
  // stable_sort followed by unique keeps the first of each repeated key, so keys b, a, b become a,
  // b with the value of the first b.
  if (std::adjacent_find(members.begin(), members.end(), not_before) != members.end()) {
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    members.erase(std::unique(members.begin(), members.end(),
                              [](const json::Member& a, const json::Member& b) { return a.key == b.key; }),
                  members.end());
  }
  return json::Value::object(std::move(members));
}

namespace {

// One loop per element type: `read` turns the bytes of element i into its value.
template <class T, class Read>
std::vector<T> read_elements(std::uint64_t count, Read read) {
  // Every element is set by read before the vector is returned. count has already been bounded by
  // the remaining input.
  std::vector<T> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = read(i);
  return out;
}

}  // namespace

// Reads count elements straight from the buffer at pos_ and then moves pos_ past them all.
// container has already checked that count times the element size fits the remaining bytes.
json::Value Decoder::typed_elements(char marker, std::uint64_t count) {
  const char* const p = input_.data() + pos_;
  const std::size_t start = pos_;
  const auto be = [p](auto tag, std::size_t i) {
    using T = decltype(tag);
    using U = std::make_unsigned_t<T>;
    U u;
    std::memcpy(&u, p + i * sizeof(T), sizeof(T));
    // The payload is big-endian, so native little-endian words are swapped before the bits are
    // reinterpreted.
    if constexpr (std::endian::native == std::endian::little) u = byte_swap(u);
    return static_cast<T>(u);
  };
  // A non-finite element fails at the byte after it, as reading it alone does.
  const auto check_finite = [&](const auto& values, std::size_t size) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!std::isfinite(values[i])) {
        // Moving pos_ just past the bad element makes float_value's error name the same offset a
        // one-by-one read would. For example, element 2 of a 'd' array starting at byte 100
        // reports byte 112.
        pos_ = start + (i + 1) * size;
        float_value(values[i], false);
      }
    }
  };
  json::Value out;
  switch (marker) {
    case 'C': case 'U':
      // 'C' and 'U' elements are both single unsigned bytes, 0 to 255.
      out = json::Value(json::PackedArray::of_integers(read_elements<std::int64_t>(
          count, [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<unsigned char>(p[i])); })));
      break;
    case 'i':
      out = json::Value(json::PackedArray::of_integers(read_elements<std::int64_t>(
          count, [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<std::int8_t>(p[i])); })));
      break;
    case 'I':
      out = json::Value(json::PackedArray::of_integers(read_elements<std::int64_t>(
          count, [&](std::size_t i) { return static_cast<std::int64_t>(be(std::int16_t{}, i)); })));
      break;
    case 'l':
      out = json::Value(json::PackedArray::of_integers(read_elements<std::int64_t>(
          count, [&](std::size_t i) { return static_cast<std::int64_t>(be(std::int32_t{}, i)); })));
      break;
    case 'L':
      out = json::Value(json::PackedArray::of_integers(
          read_elements<std::int64_t>(count, [&](std::size_t i) { return be(std::int64_t{}, i); })));
      break;
    case 'd': {
      std::vector<float> values = read_elements<float>(
          count, [&](std::size_t i) { return std::bit_cast<float>(be(std::uint32_t{}, i)); });
      check_finite(values, 4);
      out = json::Value(json::PackedArray::of_f32(std::move(values)));
      break;
    }
    case 'D': {
      std::vector<double> values = read_elements<double>(
          count, [&](std::size_t i) { return std::bit_cast<double>(be(std::uint64_t{}, i)); });
      check_finite(values, 8);
      out = json::Value(json::PackedArray::of_f64(std::move(values)));
      break;
    }
    default:
      TERVANE_CHECK(false, "typed array of an untyped marker");
  }
  // pos_ is set past the whole payload here, after any error from check_finite has already thrown.
  pos_ = start + static_cast<std::size_t>(count) * element_size(marker);
  return out;
}

json::Value decode_document(std::string_view bytes) {
  // Decodes exactly one top-level value, with 'N' no-ops allowed before and after it. Any other
  // byte after the value fails.
  Decoder d(bytes);
  d.skip_noops();
  const char m = d.marker();
  json::Value v = d.value_of(m, 0);
  d.skip_noops();
  if (d.remaining() != 0) d.error("trailing bytes after the top-level value");
  return v;
}

}  // namespace tervane::model::ubjson
