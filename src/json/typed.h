#pragma once
// Typed reading helpers over json::Source: structs with a field table (object form or
// array form), sequences, optionals and enums, with serde's messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/function_ref.h"
#include "json/source.h"

namespace tervane::json {

// ---- structs -------------------------------------------------------------------------

// Whether a member may be left out. A member left out keeps whatever the caller put in
// the record beforehand (its default), and its reader is not called, so a reader can
// tell "absent" from "present". Null is the member reader's business: a required member
// that may be null is kRequired read with read_optional; an optional one that may be
// null is kOptional or kDefaulted read with read_optional.
enum class Presence : std::uint8_t {
  kRequired,   // both forms: "missing field `x`" / "invalid length i, expected ..."
  kOptional,   // object form may omit it; the array form must hold its element
  kDefaulted,  // both forms may omit it; an array form may end before it
};

struct Field {
  std::string_view name;
  Presence presence = Presence::kRequired;
};

enum class UnknownFields : std::uint8_t {
  kSkip,  // value read as any JSON value and dropped
  kDeny,  // "unknown field `x`, expected one of `a`, `b`, ..."
};

struct StructShape {
  std::string_view name;  // "Node" gives "struct Node" and "struct Node with 11 elements"
  std::span<const Field> fields;
  UnknownFields unknown = UnknownFields::kSkip;
};

// Called with the Source positioned at the member's value and the member's index in
// the table; must consume exactly that value.
using FieldReader = FunctionRef<void(Source&, std::size_t)>;

// Reads a struct given as a JSON object (members in any order, each at most once:
// "duplicate field `x`"; after the object the first absent required member in table
// order fails with "missing field `x`") or as a JSON array of the members in table
// order (a missing member without default: "invalid length i, expected struct X with
// K elements"; elements after the last member: "trailing characters" / "trailing
// comma"). Any other value: "invalid type: {}, expected struct X".
void read_struct(Source& src, const StructShape& shape, FieldReader read_field);

// ---- sequences, optionals ------------------------------------------------------------

// Reads a JSON array, calling read_element(src) once per element; any other value
// fails with "invalid type: {}, expected a sequence".
template <class F>
void read_seq(Source& src, F&& read_element) {
  src.begin_array("a sequence");
  try {
    while (src.next_element()) read_element(src);
  } catch (...) {
    src.rethrow_from_array();
  }
  src.end_array();
}

template <class T, class F>
std::vector<T> read_vec(Source& src, F&& read_element) {
  std::vector<T> out;
  read_seq(src, [&](Source& s) { out.push_back(read_element(s)); });
  return out;
}

std::vector<float> read_f32_vec(Source& src);
std::vector<double> read_f64_vec(Source& src);
std::vector<std::uint32_t> read_u32_vec(Source& src);
std::vector<std::uint64_t> read_u64_vec(Source& src);
std::vector<std::string> read_string_vec(Source& src);

// Null gives nullopt; any other value is read by read(src).
template <class F>
auto read_optional(Source& src, F&& read) -> std::optional<std::invoke_result_t<F&, Source&>> {
  if (src.read_null()) return std::nullopt;
  return read(src);
}

// ---- enums (externally tagged) --------------------------------------------------------

// A variant is a JSON string naming it, or an object with exactly one member whose key
// names it and whose value is the variant's payload (null for a variant without data).
// Messages: "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`"),
// "invalid value: map, expected map with a single key", "invalid type: {}, expected
// string or map".
struct VariantTag {
  std::size_t index;
  bool has_payload;  // object form: the Source is positioned at the member's value
};

VariantTag begin_variant(Source& src, std::span<const std::string_view> names);
// For a variant without data: the payload of the object form must be null ("invalid
// type: {}, expected unit").
void read_unit_payload(Source& src, const VariantTag& tag);
// For a variant with data given as a bare string: "invalid type: unit variant,
// expected <kind>" (kind: "struct variant", "newtype variant").
void require_payload(Source& src, const VariantTag& tag, std::string_view kind);
// Closes the object form: "invalid value: map, expected map with a single key" when
// another member follows.
void end_variant(Source& src, const VariantTag& tag);

// A unit-only enum: returns the index of the name read.
std::size_t read_unit_variant(Source& src, std::span<const std::string_view> names);

}  // namespace tervane::json
