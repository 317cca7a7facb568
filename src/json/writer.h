#pragma once
// JSON writers appending to a std::string: compact (no whitespace) or pretty (two
// spaces per nesting level, one member or element per line, ": " after keys, "{}" and
// "[]" for empty containers, no final line feed). Strings use the escape rule of
// text/quote.h; floats the JSON float forms of text/number_text.h at their own width
// (non-finite as null). Numbers are formatted without allocation.
//
// Documents nest: a function that writes a record into a Writer can be called for the
// value of a member or an element of an enclosing document and lines up with it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tervane::json {

enum class Layout : std::uint8_t { kCompact, kPretty };

class Writer {
 public:
  // `level`: nesting level the first value is written at (pretty layout), for text that
  // is spliced into an enclosing pretty document.
  explicit Writer(std::string& out, Layout layout = Layout::kCompact, std::size_t level = 0);

  void begin_object();
  void key(std::string_view key);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);  // shortest float32 text, not that of its widening
  void string(std::string_view s);
  void value(const Value& v);  // iterative: any depth
  // Whole arrays of numbers, as begin_array(), one element call each, end_array() write
  // them: float32 values as f64() of their widening (non-finite as null), integers as i64().
  void f64_array(std::span<const float> values);
  void i64_array(std::span<const std::int64_t> values);

  std::string& out() noexcept { return out_; }

 private:
  void packed(const PackedArray& p);  // the elements
  template <class T, class Put>
  void number_array(std::span<const T> values, Put put);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t level);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::size_t base_level_;
  std::vector<bool> has_items_;  // one per open container
};

// A value as compact or pretty text.
std::string to_string(const Value& v, Layout layout = Layout::kCompact);

}  // namespace tervane::json
