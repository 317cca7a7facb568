#pragma once
// json::Source: where a typed reader takes its values from, either JSON text (with
// positions, no intermediate tree) or a value tree (no positions). A record type is
// read by one function over a Source, which then serves both paths:
//
//   Node read_node(json::Source& src);                            // written once
//   auto node = json::read_text(text, read_node);                // from text
//   auto node2 = json::read_tree(value, read_node);              // from a tree
//
// Every value is consumed by exactly one read (read_*, skip_value, or a begin/next/end
// sequence). Containers: begin_array, then next_element() before each element until it
// returns false, then end_array(); begin_object, next_key(key) before each member
// value, end_object(). The helpers of json/typed.h (structs, sequences, enums, options)
// are built on these.
//
// Errors are json::Error. An error of any other std::exception type thrown by code
// inside a typed read (a validator) becomes a json::Error with its what() text, carrying
// the reader's position when it passes out of a container read on the text path.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/error.h"
#include "json/text_reader.h"
#include "json/tree_reader.h"
#include "json/value.h"

namespace tervane::json {

class Source {
 public:
  explicit Source(std::string_view text) noexcept : text_mode_(true), text_(text), tree_(null_) {}
  explicit Source(const Value& root) noexcept : text_mode_(false), text_({}), tree_(root) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool has_positions() const noexcept { return text_mode_; }
  // The next value itself on the tree path (nullptr on the text path), for readers that
  // want to look at a subtree without copying it.
  const Value* tree_value() const noexcept;

  // ---- the next value ----
  ValueType peek() { return text_mode_ ? text_.peek() : tree_.peek(); }
  // For optionals: consumes a null and returns true, else consumes nothing.
  bool read_null() { return text_mode_ ? text_.read_null() : tree_.read_null(); }
  // Null only: "invalid type: {}, expected unit".
  void read_unit() { text_mode_ ? text_.read_unit() : tree_.read_unit(); }
  // true/false only: "invalid type: {}, expected a boolean".
  bool read_bool() { return text_mode_ ? text_.read_bool() : tree_.read_bool(); }
  // Integer literals in range only: "invalid type: floating point `3.0`, expected u32",
  // "invalid value: integer `-1`, expected u32".
  std::uint64_t read_u64() { return unsigned_in_range(std::numeric_limits<std::uint64_t>::max(), "u64"); }
  std::uint32_t read_u32() {
    return static_cast<std::uint32_t>(unsigned_in_range(std::numeric_limits<std::uint32_t>::max(), "u32"));
  }
  std::size_t read_usize() {
    return static_cast<std::size_t>(unsigned_in_range(std::numeric_limits<std::size_t>::max(), "usize"));
  }
  std::int64_t read_i64() { return signed_in_range(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64"); }
  std::int32_t read_i32() {
    return static_cast<std::int32_t>(signed_in_range(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max(), "i32"));
  }
  // Any number: "invalid type: {}, expected f64". Text beyond the float64 range fails
  // with "number out of range".
  double read_f64() { return text_mode_ ? text_.read_f64() : tree_.read_f64(); }
  // Any number, rounded straight from its decimal text to float32 (beyond the float32
  // range: infinity). "invalid type: {}, expected f32".
  float read_f32() { return text_mode_ ? text_.read_f32() : tree_.read_f32(); }
  // "invalid type: {}, expected a string". The view lives until the next read.
  std::string_view read_str() { return text_mode_ ? text_.read_str() : tree_.read_str(); }
  std::string read_string() { return std::string(read_str()); }
  // Any value, as a tree.
  Value read_value() { return text_mode_ ? text_.read_value() : tree_.read_value(); }
  // Any value, dropped (text: still checked for syntax, UTF-8 and depth).
  void skip_value() { text_mode_ ? text_.skip_value() : tree_.skip_value(); }

  // ---- containers ----
  // `expected` names what the caller wanted, for "invalid type: {}, expected {}".
  void begin_array(std::string_view expected) {
    text_mode_ ? text_.begin_array(expected) : tree_.begin_array(expected);
  }
  bool next_element() { return text_mode_ ? text_.next_element() : tree_.next_element(); }
  // Text: "trailing characters" / "trailing comma" when elements remain; tree:
  // "invalid length {}, expected fewer elements in array".
  void end_array() { text_mode_ ? text_.end_array() : tree_.end_array(); }
  void begin_object(std::string_view expected) {
    text_mode_ ? text_.begin_object(expected) : tree_.begin_object(expected);
  }
  bool next_key(std::string_view& key) { return text_mode_ ? text_.next_key(key) : tree_.next_key(key); }
  void end_object() { text_mode_ ? text_.end_object() : tree_.end_object(); }

  // ---- errors ----
  // A custom error at the current position (text) or without one (tree).
  [[noreturn]] void fail(std::string message) const {
    if (text_mode_) text_.fail(std::move(message));
    tree_.fail(std::move(message));
  }
  // "invalid type: <the next value>, expected <expected>" (consumes a scalar).
  [[noreturn]] void invalid_type(std::string_view expected) {
    if (text_mode_) text_.invalid_type(expected);
    tree_.invalid_type(expected);
  }
  // Inside a catch block around the elements of an array / members of an object:
  // rethrows the exception in flight as a json::Error; one without a position gets
  // the position the reader reaches after the container's closing steps.
  [[noreturn]] void rethrow_from_array();
  [[noreturn]] void rethrow_from_object();

  // Only whitespace may follow the document (text): "trailing characters".
  void finish() {
    if (text_mode_) text_.finish();
  }

 private:
  std::uint64_t unsigned_in_range(std::uint64_t max, std::string_view name);
  std::int64_t signed_in_range(std::int64_t min, std::int64_t max, std::string_view name);

  static inline const Value null_{};
  bool text_mode_;
  TextReader text_;
  TreeReader tree_;
};

// Inside a catch block: rethrows a json::Error, tervane::Panic or std::bad_alloc as it
// is, and any other std::exception as a json::Error without position.
[[noreturn]] void rethrow_as_json_error();

// Reads one document from text with `read` (a callable taking Source&), then checks
// that only whitespace follows. Errors come out as json::Error; one raised by `read`
// after the top-level value was read (a validation of the whole record) has no position.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F&, Source&> {
  using R = std::invoke_result_t<F&, Source&>;
  Source src(text);
  if constexpr (std::is_void_v<R>) {
    try {
      read(src);
    } catch (...) {
      rethrow_as_json_error();
    }
    src.finish();
  } else {
    R result = [&]() -> R {
      try {
        return read(src);
      } catch (...) {
        rethrow_as_json_error();
      }
    }();
    src.finish();
    return result;
  }
}

// Reads one record from a value tree with `read`; errors come out as json::Error
// without position.
template <class F>
auto read_tree(const Value& root, F&& read) -> std::invoke_result_t<F&, Source&> {
  Source src(root);
  try {
    return read(src);
  } catch (...) {
    rethrow_as_json_error();
  }
}

}  // namespace tervane::json
