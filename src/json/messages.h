#pragma once
// The reader's message texts, in serde's wording, shared by both reading paths and by
// code that reports on JSON values (parameter maps, document readers).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tervane::json {

// Descriptions of an offending value: "unit value", "boolean `true`", "integer `-1`",
// "floating point `3.0`", "string \"abc\"" (quoted, escaped), "sequence", "map".
std::string describe(const Value& value);
std::string describe_bool(bool b);
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);
std::string describe_string(std::string_view s);
inline constexpr std::string_view kUnitValue = "unit value";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected ..." or "..., there are no fields".
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." or "..., there are no variants".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

}  // namespace tervane::json
