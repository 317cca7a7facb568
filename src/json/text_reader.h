#pragma once
// The JSON text reader: a single pass over UTF-8 text, no intermediate tree, positions
// and messages as serde_json reports them. Used through json::Source for typed reading
// and by json::parse for the value tree.
//
// Positions: line and column from 1 counting bytes; an error "at" a byte reports that
// byte's column, an error after consumed input reports the column of the last consumed
// byte, an error at the end of the text the column after the last byte.
//
// Nesting: every array or object entered spends one unit of a budget of 128; entering
// the container that would spend the last unit (the 128th level) fails with
// "recursion limit exceeded". After any error the reader is unusable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tervane::json {

// The JSON type of the next value, as seen from its first byte.
enum class ValueType : std::uint8_t { Null, Bool, Number, String, Array, Object };

inline constexpr int kDepthLimit = 128;

// An integer literal: U64 kind (non-negative) or I64 kind (negative).
struct Integer {
  bool negative;
  std::uint64_t u;  // when !negative
  std::int64_t i;   // when negative
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) noexcept;

  ValueType peek();
  bool read_null();  // true and consumed when the next value is null
  void read_unit();  // null, else "invalid type: {}, expected unit"
  bool read_bool();
  // An integer literal; anything else fails with "invalid type: {}, expected <expected>".
  Integer read_integer(std::string_view expected);
  double read_f64();
  float read_f32();
  std::string_view read_str();  // valid until the next read
  Value read_value();
  void skip_value();

  void begin_array(std::string_view expected);
  bool next_element();
  void end_array();
  void begin_object(std::string_view expected);
  bool next_key(std::string_view& key);  // key valid until the next read
  void end_object();
  // Closing steps after a failure inside the container, errors ignored; they move the
  // position reported for a custom error the way serde_json does.
  void abandon_array() noexcept;
  void abandon_object() noexcept;

  [[noreturn]] void fail(std::string message) const;  // at the current position
  [[noreturn]] void invalid_type(std::string_view expected);
  void finish();  // only whitespace may follow

 private:
  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind;
    std::uint64_t u;
    std::int64_t i;
    const char* first;  // the literal, for float conversion
    const char* last;
  };
  [[noreturn]] void error_at(const char* at, std::string_view message) const;
  [[noreturn]] void error_here(std::string_view message) const { error_at(cur_, message); }
  [[noreturn]] void error_peek(std::string_view message) const;
  void skip_ws() noexcept;
  int peek_byte();  // after whitespace and a pending colon; -1 at the end
  void parse_colon();
  void expect_ident(const char* rest);
  Number scan_number(bool check_range);
  double number_to_f64(const Number& n) const;
  float number_to_f32(const Number& n) const;
  std::string_view scan_string(bool keep);  // after the opening quote
  void parse_escape(std::string& out, bool keep);
  unsigned hex4();
  void enter();
  void leave() noexcept { ++remaining_depth_; }
  [[noreturn]] void fail_type_of_next(std::string_view expected);
  Value parse_value();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = kDepthLimit;
  bool colon_pending_ = false;
  bool first_ = false;  // no element or member read yet in the innermost container
  std::string scratch_;
};

}  // namespace tervane::json
