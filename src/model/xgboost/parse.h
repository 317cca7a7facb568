#pragma once
// Readers that take numbers, counts and columns out of an XGBoost model document. Writers
// of those documents differ in number forms (counts as decimal strings, floats as numbers
// or strings, flags as booleans or 0 / 1, typed arrays as arrays of numbers); every reader
// accepts all of them and names the member in its ModelFormat errors. A holder that is
// not an object reads as an object without members.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tervane::model::xgboost {

// The numeric reading: a number as float64, a string parsed whole as a decimal float
// (inf, infinity and nan in any case accepted; no whitespace skipped), a boolean as 1 or
// 0; nothing for anything else.
std::optional<double> scalar_f64(const json::Value& v);

// A non-negative whole count: integer numbers as they are, plain digit strings exactly,
// and otherwise a whole numeric reading in [0, 2^53].
std::optional<std::uint64_t> scalar_count(const json::Value& v);

// The member read by scalar_count, or `fallback` when absent; "invalid `{key}` {json}".
std::uint64_t count_param(const json::Value& holder, std::string_view key, std::uint64_t fallback);

// The member, an array of either form: "missing `{}`", "`{}` is not an array", and with
// an expected length "`{}` has {} entries, not {}".
const json::Value& column(const json::Value& holder, std::string_view key, std::optional<std::size_t> expected);

// Elements rounded to the nearest float32 (infinities and NaN pass).
std::vector<float> float_column(const json::Value& holder, std::string_view key, std::optional<std::size_t> expected);

// Exactly `expected` whole elements in lo ..= hi, as T.
template <class T>
std::vector<T> integer_column(const json::Value& holder, std::string_view key, std::size_t expected, std::int64_t lo,
                              std::int64_t hi);

// Non-negative integers (2^64 read as its largest value); empty when the member is absent.
std::vector<std::uint64_t> strict_nonnegative_integer_array(const json::Value& holder, std::string_view key);

extern template std::vector<std::int32_t> integer_column<std::int32_t>(const json::Value&, std::string_view, std::size_t,
                                                                       std::int64_t, std::int64_t);
extern template std::vector<std::uint32_t> integer_column<std::uint32_t>(const json::Value&, std::string_view,
                                                                         std::size_t, std::int64_t, std::int64_t);
extern template std::vector<std::uint8_t> integer_column<std::uint8_t>(const json::Value&, std::string_view, std::size_t,
                                                                       std::int64_t, std::int64_t);

}  // namespace tervane::model::xgboost
