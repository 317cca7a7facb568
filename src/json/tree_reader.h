#pragma once
// Typed reading from a value tree: the same primitives as TextReader, with serde's
// value-deserializer messages and no positions. Objects are visited in key order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_reader.h"
#include "json/value.h"

namespace tervane::json {

class TreeReader {
 public:
  explicit TreeReader(const Value& root) noexcept : next_(&root) {}

  ValueType peek() const;
  bool read_null();
  void read_unit();
  bool read_bool();
  Integer read_integer(std::string_view expected);
  double read_f64();
  float read_f32();
  std::string_view read_str();
  Value read_value();
  void skip_value() noexcept { next_ = nullptr; }
  const Value* next() const noexcept { return next_; }

  void begin_array(std::string_view expected);
  bool next_element();
  // Elements left unread fail with "invalid length {}, expected fewer elements in array".
  void end_array();
  void begin_object(std::string_view expected);
  bool next_key(std::string_view& key);
  void end_object();

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void invalid_type(std::string_view expected) const;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value& take();

  const Value* next_;
  std::vector<Frame> frames_;
};

}  // namespace tervane::json
