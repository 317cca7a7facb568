/*
 * Formats the reader's error messages. describe picks a wording by the value's kind through the
 * per-kind helpers, and the fixed texts come from the header's constants. one_of joins backquoted
 * names, and both unknown_field and unknown_variant use it, each with its own wording for an empty
 * list. The remaining functions place the given texts into fixed templates, so the texts stay the
 * same wherever they are built.
 */
#include "json/messages.h"

#include <fmt/format.h>

#include "text/number_text.h"
#include "text/quote.h"

namespace tervane::json {

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return std::string(kUnitValue);
    case Value::Kind::Bool:
      return describe_bool(value.as_bool());
    case Value::Kind::U64:
      return describe_u64(value.as_u64());
    case Value::Kind::I64:
      return describe_i64(value.as_i64());
    case Value::Kind::F64:
      return describe_f64(value.as_f64());
    case Value::Kind::String:
      return describe_string(value.as_string());
    case Value::Kind::Array:
      return std::string(kSequence);
    case Value::Kind::Object:
      return std::string(kMap);
  }
  // Reached only if kind() returns a value outside the listed kinds; the result is then an empty
  // description.
  return {};
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_u64(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_i64(std::int64_t v) { return fmt::format("integer `{}`", v); }
// The number's text comes from text::describe_f64 and is placed in backquotes after "floating
// point".
std::string describe_f64(double v) { return fmt::format("floating point `{}`", text::describe_f64(v)); }
// The string goes through text::quoted, so it appears in double quotes with its contents escaped.
std::string describe_string(std::string_view s) { return "string " + text::quoted(s); }

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    // For an empty list the result is empty, which is why unknown_field and unknown_variant check
    // for that case first.
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  // For three or more names, {"a", "b", "c"} becomes "one of `a`, `b`, `c`", with no "or" before
  // the last name.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

}  // namespace tervane::json
