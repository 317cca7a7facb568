/*
 * Reads numbers and numeric columns from XGBoost document values, where a number may be a JSON
 * number, a boolean, a numeric string, or an element of a packed typed array. scalar_f64 and
 * scalar_count read single values. column checks that an array member is present and has the right
 * length, and float_column, integer_column and strict_nonnegative_integer_array convert its
 * elements. The converting functions take a direct path when the packed array already has the
 * wanted form. Every refusal throws a ModelFormat error that names the key.
 */
#include "model/xgboost/parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error.h"
#include "json/writer.h"
#include "text/number_text.h"

namespace tervane::model::xgboost {
namespace {

using Kind = json::Value::Kind;

// Bounds for double-to-integer conversion: counts read from doubles stop at 2^53, beyond which a
// double no longer holds every whole number, and the 2^63 and 2^64 bounds keep the casts in range.
constexpr double kTwoPow53 = 9007199254740992.0;
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

[[noreturn]] void fail(std::string message) { throw TervaneError::model_format(message); }

[[noreturn]] void non_numeric(std::string_view key) {
  fail(fmt::format("`{}` contains a non-numeric entry", key));
}

// Infinities and NaN fail isfinite, so they never count as whole.
bool is_whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Decimal digits only, read exactly; nothing on overflow.
std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report wraparound, so "18446744073709551616", one past the largest uint64,
    // gives nullopt instead of a wrapped value.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace

// Numbers convert directly, booleans become 1.0 and 0.0, and strings go through parse_lenient_f64;
// null, arrays and objects give nullopt.
std::optional<double> scalar_f64(const json::Value& v) {
  switch (v.kind()) {
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      return v.to_f64();
    case Kind::String:
      return text::parse_lenient_f64(v.as_string());
    case Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case Kind::Null:
    case Kind::Array:
    case Kind::Object:
      return std::nullopt;
  }
  // Reached only for a kind outside the enumerators listed above.
  return std::nullopt;
}

// U64 values are taken as they are and any I64 is refused. A string of digits with an optional
// leading '+' is read exactly, so "+12" gives 12 and values above 2^53 keep full precision. Other
// strings and numbers fall back to scalar_f64 and must be whole, non-negative and at most 2^53, so
// "1.0" gives 1 while "1.5" and "-1" give nullopt.
std::optional<std::uint64_t> scalar_count(const json::Value& v) {
  if (v.kind() == Kind::U64) return v.as_u64();
  if (v.kind() == Kind::I64) return std::nullopt;
  if (v.is_string()) {
    std::string_view s = v.as_string();
    // Empty strings and bare signs are refused outright instead of being passed to the lenient
    // float parse.
    if (s.empty() || s == "+" || s == "-") return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    if (const std::optional<std::uint64_t> n = digits_u64(s)) return n;
  }
  const std::optional<double> x = scalar_f64(v);
  if (!x || !is_whole(*x) || *x < 0.0 || *x > kTwoPow53) return std::nullopt;
  return static_cast<std::uint64_t>(*x);
}

// Returns the fallback only when the key is absent; a member that is present but unreadable throws
// rather than defaulting.
std::uint64_t count_param(const json::Value& holder, std::string_view key, std::uint64_t fallback) {
  const json::Value* member = holder.find(key);
  if (member == nullptr) return fallback;
  const std::optional<std::uint64_t> n = scalar_count(*member);
  if (!n) fail(fmt::format("invalid `{}` {}", key, json::to_string(*member)));
  return *n;
}

namespace {

// Calls f(i, element) for every element of either form of array.
template <class F>
void for_each_element(const json::Value& array, F f) {
  // Handles both storage forms with one callback; i is the element's position, which callers use
  // as the index of their output slot.
  if (const json::PackedArray* p = array.packed()) {
    for (std::size_t i = 0; i < p->size(); ++i) f(i, p->at(i));
  } else {
    const json::Array& elements = array.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) f(i, elements[i]);
  }
}

}  // namespace

// Checks that the member is present, is an array (packed or plain) and, when expected is given,
// has exactly that length. The returned reference points into holder.
const json::Value& column(const json::Value& holder, std::string_view key, std::optional<std::size_t> expected) {
  const json::Value* member = holder.find(key);
  if (member == nullptr) fail(fmt::format("missing `{}`", key));
  if (!member->is_array()) fail(fmt::format("`{}` is not an array", key));
  const std::size_t size = member->array_size();
  if (expected && size != *expected) {
    fail(fmt::format("`{}` has {} entries, not {}", key, size, *expected));
  }
  return *member;
}

std::vector<float> float_column(const json::Value& holder, std::string_view key, std::optional<std::size_t> expected) {
  const json::Value& array = column(holder, key, expected);
  // A packed float32 array is returned as it is, without per-element checks; other packed forms
  // and plain arrays are converted element by element.
  if (const json::PackedArray* p = array.packed(); p != nullptr && p->form() == json::PackedArray::Form::F32) {
    return p->f32();
  }
  std::vector<float> out(array.array_size());
  for_each_element(array, [&](std::size_t i, const json::Value& e) {
    switch (e.kind()) {
      case Kind::U64:
      case Kind::I64:
      case Kind::F64:
        out[i] = e.to_f32();
        break;
      case Kind::Bool:
        out[i] = e.as_bool() ? 1.0f : 0.0f;
        break;
      case Kind::String: {
        const std::optional<float> f = text::parse_lenient_f32(e.as_string());
        // non_numeric throws, so *f is read only after a successful parse.
        if (!f) non_numeric(key);
        out[i] = *f;
        break;
      }
      case Kind::Null:
      case Kind::Array:
      case Kind::Object:
        non_numeric(key);
    }
  });
  return out;
}

// The caller's [lo, hi] is first clamped to T's range, so a uint8 column with lo = -1 and hi =
// 1000 is checked against [0, 255], and every accepted value fits T without wrapping.
template <class T>
std::vector<T> integer_column(const json::Value& holder, std::string_view key, std::size_t expected, std::int64_t lo,
                              std::int64_t hi) {
  lo = std::max<std::int64_t>(lo, std::numeric_limits<T>::min());
  hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(std::numeric_limits<T>::max()));
  const json::Value& array = column(holder, key, expected);
  std::vector<T> out(array.array_size());
  const auto invalid = [&](double x) { fail(fmt::format("`{}` contains an invalid entry {}", key, text::format_f64(x))); };
  // Packed integer arrays are range-checked directly on their int64 values.
  if (const json::PackedArray* p = array.packed(); p != nullptr && p->form() == json::PackedArray::Form::Integer) {
    const std::vector<std::int64_t>& k = p->integers();
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (k[i] < lo || k[i] > hi) invalid(static_cast<double>(k[i]));
      out[i] = static_cast<T>(k[i]);
    }
    return out;
  }
  for_each_element(array, [&](std::size_t i, const json::Value& e) {
    std::optional<std::int64_t> k;
    double x;
    // Each element is kept as a double x for the error message and, when it has one, as an exact
    // int64 k. A U64 above the int64 maximum has no k and is refused.
    if (e.kind() == Kind::U64) {
      x = static_cast<double>(e.as_u64());
      if (e.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        k = static_cast<std::int64_t>(e.as_u64());
      }
    } else if (e.kind() == Kind::I64) {
      x = static_cast<double>(e.as_i64());
      k = e.as_i64();
    } else {
      const std::optional<double> r = scalar_f64(e);
      if (!r) non_numeric(key);
      x = *r;
      // Floats and numeric strings must be whole and inside int64 range, so 3.0 and "3" give 3
      // while 3.5 is refused; the upper bound excludes 2^63, which would overflow the cast.
      if (is_whole(x) && x >= -kTwoPow63 && x < kTwoPow63) k = static_cast<std::int64_t>(x);
    }
    if (!k || *k < lo || *k > hi) invalid(x);
    out[i] = static_cast<T>(*k);
  });
  return out;
}

// Explicit instantiations for the three element types, since the template body is defined only in
// this file.
template std::vector<std::int32_t> integer_column<std::int32_t>(const json::Value&, std::string_view, std::size_t,
                                                                std::int64_t, std::int64_t);
template std::vector<std::uint32_t> integer_column<std::uint32_t>(const json::Value&, std::string_view, std::size_t,
                                                                  std::int64_t, std::int64_t);
template std::vector<std::uint8_t> integer_column<std::uint8_t>(const json::Value&, std::string_view, std::size_t,
                                                                std::int64_t, std::int64_t);

// An absent key gives an empty vector rather than an error. Elements must be non-negative whole
// numbers up to 2^64, so 1000.0 gives 1000 while -1 and 2.5 are refused. Exactly 2^64 maps to the
// largest uint64, because no double holds 2^64 - 1.
std::vector<std::uint64_t> strict_nonnegative_integer_array(const json::Value& holder, std::string_view key) {
  const json::Value* member = holder.find(key);
  if (member == nullptr) return {};
  if (!member->is_array()) fail(fmt::format("`{}` is not an array", key));
  std::vector<std::uint64_t> out(member->array_size());
  const auto read = [&](std::size_t i, const json::Value& e) {
    if (e.kind() == Kind::U64) {
      out[i] = e.as_u64();
      return;
    }
    const std::optional<double> x = scalar_f64(e);
    if (!x) non_numeric(key);
    // Written as !(x >= 0.0) so that NaN is refused too.
    if (!(*x >= 0.0) || !is_whole(*x) || *x > kTwoPow64) {
      fail(fmt::format("`{}` contains an invalid integer {}", key, text::format_f64(*x)));
    }
    out[i] = *x == kTwoPow64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*x);
  };
  if (const json::PackedArray* p = member->packed(); p != nullptr && p->form() == json::PackedArray::Form::Integer) {
    const std::vector<std::int64_t>& k = p->integers();
    for (std::size_t i = 0; i < k.size(); ++i) {
      // Negative packed integers go through read, which refuses them with the invalid-integer
      // message.
      if (k[i] >= 0) {
        out[i] = static_cast<std::uint64_t>(k[i]);
      } else {
        read(i, p->at(i));
      }
    }
    return out;
  }
  for_each_element(*member, read);
  return out;
}

}  // namespace tervane::model::xgboost
