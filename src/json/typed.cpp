/*
 * Reads structs, sequences and externally tagged enums from a Source by driving its begin, next
 * and end calls, and raises serde-style messages. read_struct dispatches on peek. The object form
 * matches keys against the field table and records the members seen in a bitset; the array form
 * maps elements to fields by position. In both forms the caller's FieldReader consumes each
 * member. Enum reading is split into begin_variant, payload reading by the caller, and
 * end_variant, which closes the object form.
 */
#include "json/typed.h"

#include <bitset>
#include <cstring>

#include <fmt/format.h>

#include "json/messages.h"
#include "panic.h"

namespace tervane::json {
namespace {

// Cap on the table size so membership fits a fixed bitset; read_struct checks it before any
// reading.
constexpr std::size_t kMaxFields = 256;
// size_t(-1) is the largest size_t and cannot index a table capped at kMaxFields.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

bool same(std::string_view a, std::string_view b) {
  // The size check runs first, so memcmp never reads past the shorter view.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Documents usually hold the members in table order, so the member after the previous
// one is tried first.
std::size_t find_name(std::span<const Field> fields, std::string_view key, std::size_t hint) {
  // Example: fields a, b, c and a document a, b, c. After a is read the hint is 1, so b matches on
  // the first compare; a miss falls back to a full scan from 0.
  if (hint < fields.size() && same(fields[hint].name, key)) return hint;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (same(fields[i].name, key)) return i;
  }
  return kNotFound;
}

std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return kNotFound;
}

// Built only for the unknown-field message, which lists every expected name.
std::vector<std::string_view> field_names(const StructShape& shape) {
  std::vector<std::string_view> names;
  names.reserve(shape.fields.size());
  for (const Field& f : shape.fields) names.push_back(f.name);
  return names;
}

void read_object_form(Source& src, const StructShape& shape, FieldReader read_field) {
  // One bit per table index; the kMaxFields check in read_struct keeps every index in range.
  std::bitset<kMaxFields> seen;
  std::string_view key;
  std::size_t hint = 0;
  while (src.next_key(key)) {
    const std::size_t i = find_name(shape.fields, key, hint);
    if (i == kNotFound) {
      if (shape.unknown == UnknownFields::kDeny) {
        throw Error(unknown_field(key, field_names(shape)));
      }
      // The member's value is skipped so the Source can move on to the next key.
      src.skip_value();
      continue;
    }
    // A repeated key fails even if its first value was valid, and the check runs before
    // read_field, so the reader is never called twice for one index.
    if (seen[i]) throw Error(duplicate_field(shape.fields[i].name));
    seen[i] = true;
    // The next search starts at the field after the one just matched.
    hint = i + 1;
    read_field(src, i);
  }
  // Runs only after the object is exhausted, so the first absent required field in table order is
  // reported, not the first in document order; unset kOptional and kDefaulted fields pass.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == Presence::kRequired) {
      throw Error(missing_field(shape.fields[i].name));
    }
  }
}

void read_array_form(Source& src, const StructShape& shape, FieldReader read_field) {
  // Once next_element has returned false it is not called again; the remaining fields are only
  // checked for a default.
  bool ended = false;
  const std::size_t k = shape.fields.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (!ended && src.next_element()) {
      read_field(src, i);
      continue;
    }
    ended = true;
    // Example: shape Node with 3 fields, array [x], and field 1 not kDefaulted: i is 1, giving
    // invalid length 1, expected struct Node with 3 elements; kOptional fails here too.
    if (shape.fields[i].presence != Presence::kDefaulted) {
      throw Error(invalid_length(
          i, fmt::format("struct {} with {} element{}", shape.name, k, k == 1 ? "" : "s")));
    }
  }
}

}  // namespace

// Errors without position raised inside are stamped by rethrow_from_*: the unpositioned
// Error thrown here gets the position serde_json reports for a visitor's error.
void read_struct(Source& src, const StructShape& shape, FieldReader read_field) {
  // Guards the bitset in read_object_form.
  TERVANE_CHECK(shape.fields.size() <= kMaxFields, "json struct shape has too many fields");
  switch (src.peek()) {
    case ValueType::Object:
      // The empty expected text never shows, since peek has already confirmed an object.
      src.begin_object({});
      try {
        read_object_form(src, shape, read_field);
      } catch (...) {
        src.rethrow_from_object();
      }
      src.end_object();
      return;
    case ValueType::Array:
      src.begin_array({});
      try {
        read_array_form(src, shape, read_field);
      } catch (...) {
        src.rethrow_from_array();
      }
      src.end_array();
      return;
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Number:
    case ValueType::String:
      break;
  }
  // Reached for the four scalar kinds; the message names the struct, for example expected struct
  // Node.
  src.invalid_type(fmt::format("struct {}", shape.name));
}

std::vector<float> read_f32_vec(Source& src) {
  std::vector<float> out;
  // Each vector helper is read_seq with a one-element reader; the lambda captures out by reference
  // and appends in document order.
  read_seq(src, [&](Source& s) { out.push_back(s.read_f32()); });
  return out;
}

std::vector<double> read_f64_vec(Source& src) {
  std::vector<double> out;
  read_seq(src, [&](Source& s) { out.push_back(s.read_f64()); });
  return out;
}

std::vector<std::uint32_t> read_u32_vec(Source& src) {
  std::vector<std::uint32_t> out;
  read_seq(src, [&](Source& s) { out.push_back(s.read_u32()); });
  return out;
}

std::vector<std::uint64_t> read_u64_vec(Source& src) {
  std::vector<std::uint64_t> out;
  read_seq(src, [&](Source& s) { out.push_back(s.read_u64()); });
  return out;
}

std::vector<std::string> read_string_vec(Source& src) {
  std::vector<std::string> out;
  read_seq(src, [&](Source& s) { out.push_back(s.read_string()); });
  return out;
}

VariantTag begin_variant(Source& src, std::span<const std::string_view> names) {
  switch (src.peek()) {
    case ValueType::String: {
      // A bare string carries no payload, so has_payload is false and end_variant does nothing.
      const std::string_view name = src.read_str();
      const std::size_t i = find_name(names, name);
      // fail throws, so a name outside names never reaches VariantTag.
      if (i == kNotFound) src.fail(unknown_variant(name, names));
      return VariantTag{i, false};
    }
    case ValueType::Object: {
      // The tree knows the member count up front; text finds a second member at the end.
      if (const Value* v = src.tree_value(); v != nullptr && v->as_object().size() != 1) {
        src.fail(invalid_value(kMap, "map with a single key"));
      }
      src.begin_object({});
      try {
        std::string_view key;
        // Catches {} when the Source reads text.
        if (!src.next_key(key)) throw Error(invalid_value(kMap, "map with a single key"));
        const std::size_t i = find_name(names, key);
        if (i == kNotFound) throw Error(unknown_variant(key, names));
        // The object stays open on return, with the Source at the member's value; the caller reads
        // the payload and then must call end_variant.
        return VariantTag{i, true};
      } catch (...) {
        src.rethrow_from_object();
      }
    }
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Number:
    case ValueType::Array:
      break;
  }
  // Null, booleans, numbers and arrays end up here.
  src.invalid_type("string or map");
}

void read_unit_payload(Source& src, const VariantTag& tag) {
  // Only the object form has a payload to consume, and it must be null; a bare string has nothing
  // more to read.
  if (tag.has_payload) src.read_unit();
}

void require_payload(Source& src, const VariantTag& tag, std::string_view kind) {
  // Example: a struct variant given as the bare string "Circle" fails with invalid type: unit
  // variant, expected struct variant.
  if (!tag.has_payload) src.fail(invalid_type("unit variant", kind));
}

void end_variant(Source& src, const VariantTag& tag) {
  if (!tag.has_payload) return;
  try {
    std::string_view key;
    // Any further key means the object had more than one member; the first member's payload has
    // already been consumed.
    if (src.next_key(key)) throw Error(invalid_value(kMap, "map with a single key"));
  } catch (...) {
    src.rethrow_from_object();
  }
  // Closes the object opened by begin_variant.
  src.end_object();
}

std::size_t read_unit_variant(Source& src, std::span<const std::string_view> names) {
  // Order matters: begin opens the object form, the payload is read, then end_variant checks for
  // extra members and closes the object.
  const VariantTag tag = begin_variant(src, names);
  read_unit_payload(src, tag);
  end_variant(src, tag);
  return tag.index;
}

}  // namespace tervane::json
