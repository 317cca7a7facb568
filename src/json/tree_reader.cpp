/*
 * Walks an already-built Value tree one value at a time on behalf of typed readers. The pointer
 * next_ marks the value the next read may consume. Each read checks the type with peek, then take
 * clears next_, so a second read without advancing panics. begin_array and begin_object push a
 * frame holding the container and a cursor. next_element and next_key advance that cursor and
 * point next_ at the child, and the matching end call pops the frame. A type mismatch throws
 * Error, whose message is built from describe and the expected text.
 */
#include "json/tree_reader.h"

#include "json/error.h"
#include "json/messages.h"
#include "panic.h"

namespace tervane::json {

// Hands out the pending value and clears next_, so each value is consumed at most once; the
// reference points into the tree the reader was built on.
const Value& TreeReader::take() {
  TERVANE_CHECK(next_ != nullptr, "json tree reader: no value to read");
  const Value& v = *next_;
  next_ = nullptr;
  return v;
}

ValueType TreeReader::peek() const {
  TERVANE_CHECK(next_ != nullptr, "json tree reader: no value to read");
  // All three number kinds map to Number, so callers that must tell integers from floats look at
  // next_->kind() themselves.
  switch (next_->kind()) {
    case Value::Kind::Null:
      return ValueType::Null;
    case Value::Kind::Bool:
      return ValueType::Bool;
    case Value::Kind::U64:
    case Value::Kind::I64:
    case Value::Kind::F64:
      return ValueType::Number;
    case Value::Kind::String:
      return ValueType::String;
    case Value::Kind::Array:
      return ValueType::Array;
    case Value::Kind::Object:
      return ValueType::Object;
  }
  // Reached only if kind() yields a value outside the enumerators.
  return ValueType::Null;
}

void TreeReader::fail(std::string message) const { throw Error(std::move(message)); }

void TreeReader::invalid_type(std::string_view expected) const {
  TERVANE_CHECK(next_ != nullptr, "json tree reader: no value to read");
  throw Error(json::invalid_type(describe(*next_), expected));
}

bool TreeReader::read_null() {
  if (peek() != ValueType::Null) return false;
  take();
  return true;
}

void TreeReader::read_unit() {
  if (peek() != ValueType::Null) invalid_type("unit");
  take();
}

bool TreeReader::read_bool() {
  if (peek() != ValueType::Bool) invalid_type("a boolean");
  return take().as_bool();
}

Integer TreeReader::read_integer(std::string_view expected) {
  // F64 is rejected even when its value is whole, so 4.0 fails as an integer while 4 reads.
  if (peek() != ValueType::Number || next_->kind() == Value::Kind::F64) invalid_type(expected);
  const Value& v = take();
  // I64 fills only the signed slot and U64 only the unsigned one; the leading flag tells which
  // slot holds the value.
  if (v.kind() == Value::Kind::I64) return Integer{true, 0, v.as_i64()};
  return Integer{false, v.as_u64(), 0};
}

double TreeReader::read_f64() {
  if (peek() != ValueType::Number) invalid_type("f64");
  return take().to_f64();
}

float TreeReader::read_f32() {
  if (peek() != ValueType::Number) invalid_type("f32");
  return take().to_f32();
}

std::string_view TreeReader::read_str() {
  if (peek() != ValueType::String) invalid_type("a string");
  return take().as_string();
}

Value TreeReader::read_value() { return take(); }

void TreeReader::begin_array(std::string_view expected) {
  if (peek() != ValueType::Array) invalid_type(expected);
  // take() consumes the array itself and yields the container pointer kept in the frame; next_
  // stays null until next_element.
  frames_.push_back(Frame{&take(), 0});
}

bool TreeReader::next_element() {
  Frame& f = frames_.back();
  const Array& items = f.container->as_array();
  // An index equal to the size means every element was handed out; false is returned without
  // touching next_.
  if (f.index == items.size()) return false;
  next_ = &items[f.index++];
  return true;
}

void TreeReader::end_array() {
  const Frame f = frames_.back();
  const std::size_t size = f.container->as_array().size();
  // Example: [1,2,3] read with only two next_element calls leaves index 2 < 3, giving invalid
  // length 3; fail throws before pop_back, so the frame stays on the stack.
  if (f.index < size) fail(invalid_length(size, "fewer elements in array"));
  frames_.pop_back();
}

void TreeReader::begin_object(std::string_view expected) {
  if (peek() != ValueType::Object) invalid_type(expected);
  frames_.push_back(Frame{&take(), 0});
}

bool TreeReader::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  const Object& members = f.container->as_object();
  if (f.index == members.size()) return false;
  const Member& m = members[f.index++];
  key = m.key;
  // The key view points into the tree's member and lives as long as the tree.
  next_ = &m.value;
  return true;
}

void TreeReader::end_object() {
  const Frame f = frames_.back();
  const std::size_t size = f.container->as_object().size();
  if (f.index < size) fail(invalid_length(size, "fewer elements in map"));
  frames_.pop_back();
}

}  // namespace tervane::json
