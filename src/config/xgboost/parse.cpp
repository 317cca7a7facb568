/*
 * Turns the shortcut forms some keys accept into the list forms the Flat reader takes, and reads a
 * JSON object into a Flat through the field table. normalize picks a rewrite by canonical key. A
 * monotone_constraints string is split into integers by monotone_integers and then named by
 * monotone_names, while an array skips the split. An interaction_constraints string goes through
 * the JSON parser. flat_from drives read_flat through json::read_tree and turns any json::Error
 * into InvalidParameter under the given name.
 */
#include "config/xgboost/parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "config/xgboost/flat_fields.h"
#include "config/xgboost/unicode_text.h"
#include "error.h"
#include "json/error.h"
#include "json/messages.h"
#include "json/parse.h"
#include "json/writer.h"
#include "text/quote.h"

namespace tervane::config::xgboost {
namespace {

// An optional "+" or "-", then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // The limit depends on the sign: a negative value may reach 2^63 in magnitude, a positive one
  // only 2^63-1.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign and the empty text are both refused.
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // magnitude*10+digit stays within limit exactly when magnitude <= (limit-digit)/10. For a
    // positive value, magnitude 922337203685477580 with digit 8 gives (limit-8)/10 =
    // 922337203685477579, which is refused; digit 7 passes and yields exactly the maximum.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 has no positive twin; form it without overflowing.
  return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
}

// "(1, -1, 0)": white space and any number of enclosing parentheses around
// comma-separated integers; empty pieces are dropped.
json::Value monotone_integers(const std::string& text) {
  // Parentheses are removed only at the very ends after trimming, so "((1,2))" reads as [1,2], but
  // a space between two parentheses stops the stripping.
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  json::Array out;
  while (true) {
    const std::size_t comma = rest.find(',');
    // On the last piece comma is npos and substr takes the rest. Empty pieces from "1,,0" or a
    // trailing comma are skipped, so "()" gives an empty array.
    const std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::optional<std::int64_t> n = parse_i64(piece);
      if (!n) {
        throw TervaneError::invalid_parameter(
            "monotone_constraints",
            fmt::format("bad entry `{}` in {}", piece, text::quoted(text)));
      }
      out.emplace_back(*n);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return json::Value(std::move(out));
}

// -1, 0, 1 become names; names stay for the reader to check; anything else is refused.
json::Value monotone_names(json::Value value) {
  for (json::Value& item : value.as_array()) {
    if (item.is_string()) continue;
    // Only an unsigned 0 or 1 and a signed -1 become names; any other kind or value is refused,
    // while strings pass unchecked to the reader.
    if (item.kind() == json::Value::Kind::U64 && item.as_u64() <= 1) {
      item = json::Value(item.as_u64() == 0 ? "none" : "increasing");
    } else if (item.kind() == json::Value::Kind::I64 && item.as_i64() == -1) {
      item = json::Value("decreasing");
    } else {
      throw TervaneError::invalid_parameter(
          "monotone_constraints",
          fmt::format("entries must be -1, 0 or 1, got {}", json::to_string(item)));
    }
  }
  return value;
}

json::Value interaction_groups(const std::string& text) {
  try {
    // Only the JSON syntax is checked here; whether the value is a list of index lists is left to
    // the Flat reader.
    return json::parse(text);
  } catch (const json::Error& e) {
    // The parser's text keeps its " at line L column C".
    throw TervaneError::invalid_parameter(
        "interaction_constraints",
        fmt::format("{} is not a list of index lists: {}", text::quoted(text), e.what()));
  }
}

json::Value one_element_list(json::Value value) {
  json::Array out;
  out.push_back(std::move(value));
  return json::Value(std::move(out));
}

Flat read_flat(json::Source& src) {
  Flat flat;
  src.begin_object("struct Flat");
  try {
    std::string_view key;
    while (src.next_key(key)) {
      const std::optional<std::size_t> index = flat_key_index(key);
      if (!index) src.fail(json::unknown_field(key, kFlatKeys));
      const FlatField& field = kFlatFields[*index];
      // Each field's own set state detects a key repeated within one object.
      if (field.is_set(flat)) src.fail(json::duplicate_field(key));
      field.read(flat, src);
    }
  } catch (...) {
    src.rethrow_from_object();
  }
  src.end_object();
  return flat;
}

}  // namespace

json::Value normalize(std::string_view key, json::Value value) {
  if (key == "eval_metric" && value.is_string()) return one_element_list(std::move(value));
  if ((key == "quantile_alpha" || key == "expectile_alpha") && value.is_number()) {
    return one_element_list(std::move(value));
  }
  if (key == "monotone_constraints") {
    // The string goes through both steps, so "(1,-1,0)" becomes
    // ["increasing","decreasing","none"].
    if (value.is_string()) return monotone_names(monotone_integers(value.as_string()));
    if (value.is_array()) return monotone_names(std::move(value));
  }
  if (key == "interaction_constraints" && value.is_string()) {
    return interaction_groups(value.as_string());
  }
  return value;
}

Flat flat_from(const char* name, const json::Value& object) {
  try {
    // e.message() is used rather than e.what(), so the reported text carries no position, unlike
    // interaction_groups.
    return json::read_tree(object, read_flat);
  } catch (const json::Error& e) {
    throw TervaneError::invalid_parameter(name, e.message());
  }
}

}  // namespace tervane::config::xgboost
