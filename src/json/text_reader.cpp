/*
 * Implements TextReader as a byte cursor cur_ moving from begin_ towards end_. Typed reads,
 * container steps, skip_value and the tree builder parse_value all sit on small lexing helpers for
 * whitespace, identifiers, numbers, strings and escapes. Three fields are shared across calls:
 * remaining_depth_ budgets nesting, first_ marks that the innermost container has not yet yielded
 * an element or member, and colon_pending_ defers the ':' after a key until the next value is
 * looked at. Every error goes through error_at, which recomputes line and column by scanning from
 * begin_ and throws json::Error; decoded strings live in scratch_, which the next string scan
 * overwrites.
 */
#include "json/text_reader.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/error.h"
#include "json/messages.h"
#include "text/number_text.h"
#include "text/utf8.h"

namespace tervane::json {
namespace {

// Lookup table of the four JSON whitespace bytes, indexed by the byte as unsigned char so bytes
// above 0x7F stay in range.
constexpr std::array<bool, 256> kWhitespace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t['\t'] = t['\r'] = true;
  return t;
}();

// Bytes a string can hold without a closer look: printable ASCII but quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Covers 0x20 up to 0x7F; control bytes below 0x20 and all bytes from 0x80 up fall through to
  // the slower checks in scan_string.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex byte; hex4 turns it into "invalid escape".
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes; callers pass values up to 0x10FFFF from hex4 or a
// combined surrogate pair. Example: U+00E9 gives 0xC3 0xA9.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether x lies exactly halfway between two adjacent floats, where rounding the
// double to float can differ from rounding the decimal text to float.
bool is_float_midpoint(double x) {
  const float f = static_cast<float>(x);
  // A value that is exactly a float needs no rounding, so it cannot be a tie.
  if (static_cast<double>(f) == x) return false;
  const double ax = std::fabs(x);
  const float af = std::fabs(f);
  const double max = std::numeric_limits<float>::max();
  if (std::isinf(af)) return ax == max + std::ldexp(1.0, 103);  // half an ulp above FLT_MAX
  // Picks the float neighbour on the other side of ax, so af and other bracket the value. The
  // midpoint of two adjacent floats is exact in double, which makes the equality test an exact tie
  // check.
  const float other = static_cast<double>(af) < ax ? std::nextafter(af, std::numeric_limits<float>::infinity())
                                                   : std::nextafter(af, 0.0f);
  // Only when af is FLT_MAX and ax lies above it; the same boundary above FLT_MAX applies.
  if (std::isinf(other)) return ax == max + std::ldexp(1.0, 103);
  return ax == (static_cast<double>(af) + static_cast<double>(other)) / 2;
}

}  // namespace

TextReader::TextReader(std::string_view text) noexcept
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

// ---- errors ----------------------------------------------------------------------------

void TextReader::error_at(const char* at, std::string_view message) const {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  for (const char* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw Error(std::string(message), line, column);
}

void TextReader::error_peek(std::string_view message) const {
  // At the end there is no byte to name, so the column is the one after the last byte.
  error_at(cur_ < end_ ? cur_ + 1 : end_, message);
}

// Custom messages take the column of the last consumed byte.
void TextReader::fail(std::string message) const { error_here(message); }

void TextReader::invalid_type(std::string_view expected) { fail_type_of_next(expected); }

// Consumes a scalar to describe it (containers stay unread), as serde_json does.
void TextReader::fail_type_of_next(std::string_view expected) {
  // Because the scalar is scanned first, a malformed literal fails with its own syntax error, and
  // the type error then takes the position after the literal.
  const int b = peek_byte();
  std::string unexpected;
  switch (b) {
    case -1:
      // error_peek never returns, so control cannot fall into the next case.
      error_peek("EOF while parsing a value");
    case 'n':
      ++cur_;
      expect_ident("ull");
      unexpected = kUnitValue;
      break;
    case 't':
      ++cur_;
      expect_ident("rue");
      unexpected = describe_bool(true);
      break;
    case 'f':
      ++cur_;
      expect_ident("alse");
      unexpected = describe_bool(false);
      break;
    case '"':
      ++cur_;
      unexpected = describe_string(scan_string(true));
      break;
    case '[':
      unexpected = kSequence;
      break;
    case '{':
      unexpected = kMap;
      break;
    default: {
      if (b != '-' && !is_digit(b)) error_peek("expected value");
      const Number n = scan_number(true);
      switch (n.kind) {
        case Number::Kind::U64:
          unexpected = describe_u64(n.u);
          break;
        case Number::Kind::I64:
          unexpected = describe_i64(n.i);
          break;
        case Number::Kind::F64:
          // A float literal is described by its double value, and converting it can itself fail
          // with "number out of range".
          unexpected = describe_f64(number_to_f64(n));
          break;
      }
    }
  }
  error_here(json::invalid_type(unexpected, expected));
}

// ---- lexing ------------------------------------------------------------------------------

void TextReader::skip_ws() noexcept {
  while (cur_ < end_ && kWhitespace[static_cast<unsigned char>(*cur_)]) ++cur_;
}

// Every value read starts here, so a colon deferred by next_key is checked before the value, even
// by peek, which only wants the type.
int TextReader::peek_byte() {
  if (colon_pending_) parse_colon();
  skip_ws();
  return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
}

void TextReader::parse_colon() {
  // Cleared before checking, so each key's colon is consumed at most once.
  colon_pending_ = false;
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing an object");
  if (*cur_ != ':') error_peek("expected `:`");
  ++cur_;
}

void TextReader::expect_ident(const char* rest) {
  // Checks the rest of null, true or false after the caller consumed the first letter. cur_
  // advances before the compare, so a mismatch is reported at the column of the wrong byte.
  for (; *rest != 0; ++rest) {
    if (cur_ == end_) error_here("EOF while parsing a value");
    if (*cur_++ != *rest) error_here("expected ident");
  }
}

// At '-' or a digit. `check_range`: a positive exponent too large for 32 bits on a
// non-zero significand is "number out of range" (skipped values are not checked).
TextReader::Number TextReader::scan_number(bool check_range) {
  Number n{};
  n.first = cur_;
  // first and last span the whole literal including the sign, so float conversion re-reads the
  // exact text.
  const bool negative = *cur_ == '-';
  if (negative) {
    ++cur_;
    if (cur_ == end_) error_here("EOF while parsing a value");
  }
  bool is_float = false;
  bool nonzero = false;
  std::uint64_t sig = 0;
  const char c = *cur_++;
  // A leading zero cannot be followed by more digits: "01" is "invalid number", reported at the
  // column of the '1'.
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) error_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    while (cur_ < end_ && is_digit(*cur_)) {
      const auto d = static_cast<std::uint64_t>(*cur_ - '0');
      // Overflow is tested before multiplying. Example: 18446744073709551616 fails the test at its
      // last digit and becomes F64; 18446744073709551615 stays U64. Once the literal is a float,
      // sig is no longer read as an integer.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
      sig = sig * 10 + d;
      ++cur_;
    }
  } else {
    // Reached for anything but a digit after an optional '-', e.g. "-x".
    error_here("invalid number");
  }
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    is_float = true;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) {
      // nonzero records any non-zero significand digit, so "0.0e99999999999" stays a valid zero
      // while "1e99999999999" is out of range.
      nonzero |= *cur_ != '0';
      ++cur_;
    }
    // A '.' needs at least one digit after it: "1.x" is "invalid number", and "1." at the end of
    // the text is EOF.
    if (cur_ == digits) {
      if (cur_ < end_) error_peek("invalid number");
      error_peek("EOF while parsing a value");
    }
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    is_float = true;
    bool positive_exp = true;
    // The sign byte is consumed only when present; without one, as in "1e5", the exponent is
    // positive.
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) positive_exp = *cur_++ == '+';
    if (cur_ == end_) error_here("EOF while parsing a value");
    if (!is_digit(*cur_++)) error_here("invalid number");
    std::int64_t exp = cur_[-1] - '0';
    bool overflowed = false;
    while (cur_ < end_ && is_digit(*cur_)) {
      exp = exp * 10 + (*cur_++ - '0');
      if (!overflowed && exp > std::numeric_limits<std::int32_t>::max()) {
        overflowed = true;
        // A huge negative exponent only underflows towards zero, so only a positive one on a
        // non-zero significand is an error; skip_value scans with check_range false and never
        // raises it.
        if (check_range && nonzero && positive_exp) error_here("number out of range");
      }
      if (overflowed) exp = std::numeric_limits<std::int32_t>::max();
    }
  }
  n.last = cur_;
  if (is_float) {
    n.kind = Number::Kind::F64;
  } else if (!negative) {
    n.kind = Number::Kind::U64;
    n.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    n.kind = Number::Kind::F64;  // "-0" and integers below the signed range are floats
  } else {
    n.kind = Number::Kind::I64;
    // 0 - sig is computed in unsigned arithmetic and wraps, so converting it back gives the
    // negative value, e.g. sig = 5 gives -5.
    n.i = static_cast<std::int64_t>(0 - sig);
  }
  return n;
}

double TextReader::number_to_f64(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::U64:
      return static_cast<double>(n.u);
    case Number::Kind::I64:
      return static_cast<double>(n.i);
    case Number::Kind::F64:
      break;
  }
  // Float literals are converted from their decimal text, not from sig. An empty result is
  // reported as "number out of range" at the column of the literal's last byte.
  auto v = text::decimal_to_f64(std::string_view(n.first, static_cast<std::size_t>(n.last - n.first)));
  if (!v) error_at(n.last, "number out of range");
  return *v;
}

float TextReader::number_to_f32(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::U64:
      return static_cast<float>(n.u);
    case Number::Kind::I64:
      return static_cast<float>(n.i);
    case Number::Kind::F64:
      break;
  }
  const std::string_view text(n.first, static_cast<std::size_t>(n.last - n.first));
  if (auto f = text::decimal_to_f32(text)) return *f;
  // Beyond the float range: still a number when it fits a double.
  const double d = number_to_f64(n);
  return static_cast<float>(d);
}

// After the opening quote. `keep`: produce the decoded text (else only validate).
std::string_view TextReader::scan_string(bool keep) {
  // start marks the current run of unescaped bytes. A string without escapes is returned as a view
  // into the input; once an escape appears, runs and decoded escapes are gathered in scratch_.
  // Example: "a\nb" appends 'a', a newline byte, then 'b'.
  const char* start = cur_;
  bool copied = false;
  bool bad_utf8 = false;
  scratch_.clear();
  for (;;) {
    while (cur_ < end_ && kPlain[static_cast<unsigned char>(*cur_)]) ++cur_;
    if (cur_ == end_) error_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      // Invalid UTF-8 is reported once the string is complete, after its quote.
      if (bad_utf8) {
        ++cur_;
        error_here("invalid unicode code point");
      }
      std::string_view out(start, static_cast<std::size_t>(cur_ - start));
      // With keep false nothing is gathered; the view returned is only the last raw run, and
      // skip_value ignores it.
      if (copied && keep) {
        scratch_.append(out);
        out = scratch_;
      }
      ++cur_;
      return out;
    }
    if (c == '\\') {
      if (keep) scratch_.append(start, cur_);
      copied = true;
      ++cur_;
      parse_escape(scratch_, keep);
      start = cur_;
      continue;
    }
    // A raw control byte ends the scan at once; the error takes that byte's own column.
    if (c < 0x20) {
      ++cur_;
      error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Non-ASCII bytes are checked as whole UTF-8 sequences, and a zero length marks an invalid
    // one. Only one byte is skipped and scanning goes on, so escape, control-byte and EOF errors
    // met later still come before the UTF-8 error.
    const std::size_t len = text::utf8_sequence_length(cur_, end_);
    if (len == 0) {
      bad_utf8 = true;
      ++cur_;
    } else {
      cur_ += len;
    }
  }
}

void TextReader::parse_escape(std::string& out, bool keep) {
  if (cur_ == end_) error_here("EOF while parsing a string");
  char decoded;
  // cur_ is past the backslash; the escape letter is consumed here.
  switch (*cur_++) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      unsigned cp = hex4();
      // A trail surrogate with no lead before it is rejected.
      if (cp >= 0xDC00 && cp <= 0xDFFF) error_here("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (cur_ == end_) error_here("EOF while parsing a string");
          if (*cur_++ != expected) error_here("unexpected end of hex escape");
        }
        const unsigned low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) error_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (keep) put_utf8(out, cp);
      // The code point is already written, so the single-byte push at the end is skipped.
      return;
    }
    default:
      error_here("invalid escape");
  }
  if (keep) out.push_back(decoded);
}

unsigned TextReader::hex4() {
  // With fewer than four bytes left, cur_ moves to the end so the error reports the column after
  // the last byte.
  if (end_ - cur_ < 4) {
    cur_ = end_;
    error_here("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    // cur_ has advanced past the digit, so an invalid one is reported at its own column.
    const int h = hex_value(*cur_++);
    if (h < 0) error_here("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return v;
}

void TextReader::enter() {
  // The budget starts at kDepthLimit (128); the 128th nested container brings it to 0 and fails,
  // so at most 127 levels are open. The error names the bracket, which is not consumed yet. Each
  // successful enter is undone by leave in end_array or end_object.
  if (--remaining_depth_ == 0) error_peek("recursion limit exceeded");
  ++cur_;
  // The new container starts with no element or member read.
  first_ = true;
}

// ---- values ------------------------------------------------------------------------------

ValueType TextReader::peek() {
  const int b = peek_byte();
  switch (b) {
    case -1:
      // peek consumes only whitespace and a pending colon, never the value.
      error_peek("EOF while parsing a value");
    case 'n':
      return ValueType::Null;
    case 't':
    case 'f':
      return ValueType::Bool;
    case '"':
      return ValueType::String;
    case '[':
      return ValueType::Array;
    case '{':
      return ValueType::Object;
    default:
      if (b == '-' || is_digit(b)) return ValueType::Number;
      // error_peek never returns, so the end of the function is never reached.
      error_peek("expected value");
  }
}

bool TextReader::read_null() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  // Any other value is left unread for the caller.
  if (b != 'n') return false;
  ++cur_;
  expect_ident("ull");
  return true;
}

void TextReader::read_unit() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  // fail_type_of_next never returns, so the null is consumed only when the byte is 'n'.
  if (b != 'n') fail_type_of_next("unit");
  ++cur_;
  expect_ident("ull");
}

bool TextReader::read_bool() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b == 't') {
    ++cur_;
    expect_ident("rue");
    return true;
  }
  if (b == 'f') {
    ++cur_;
    expect_ident("alse");
    return false;
  }
  fail_type_of_next("a boolean");
}

Integer TextReader::read_integer(std::string_view expected) {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '-' && !is_digit(b)) fail_type_of_next(expected);
  const Number n = scan_number(true);
  switch (n.kind) {
    case Number::Kind::U64:
      return Integer{false, n.u, 0};
    case Number::Kind::I64:
      return Integer{true, 0, n.i};
    case Number::Kind::F64:
      break;
  }
  // Float literals are type errors named by their double value, e.g. "3.0" read as u32, positioned
  // after the literal.
  error_here(json::invalid_type(describe_f64(number_to_f64(n)), expected));
}

double TextReader::read_f64() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '-' && !is_digit(b)) fail_type_of_next("f64");
  return number_to_f64(scan_number(true));
}

float TextReader::read_f32() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '-' && !is_digit(b)) fail_type_of_next("f32");
  return number_to_f32(scan_number(true));
}

std::string_view TextReader::read_str() {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '"') fail_type_of_next("a string");
  ++cur_;
  return scan_string(true);
}

Value TextReader::read_value() { return parse_value(); }

Value TextReader::parse_value() {
  const int b = peek_byte();
  switch (b) {
    case -1:
      error_peek("EOF while parsing a value");
    case 'n':
      ++cur_;
      expect_ident("ull");
      return Value();
    case 't':
      ++cur_;
      expect_ident("rue");
      return Value(true);
    case 'f':
      ++cur_;
      expect_ident("alse");
      return Value(false);
    case '"':
      ++cur_;
      // The string is copied out, since the view into scratch_ would be overwritten by the next
      // string scan.
      return Value(std::string(scan_string(true)));
    case '[': {
      enter();
      Array items;
      while (next_element()) items.push_back(parse_value());
      end_array();
      return Value(std::move(items));
    }
    case '{': {
      enter();
      std::vector<Member> members;
      std::string_view key;
      while (next_key(key)) {
        // The key is copied before parse_value runs, because the value's strings may overwrite the
        // scratch_ the key view points into.
        std::string owned(key);
        members.push_back(Member{std::move(owned), parse_value()});
      }
      end_object();
      return Value::object(std::move(members));
    }
    default:
      break;
  }
  if (b != '-' && !is_digit(b)) error_peek("expected value");
  const Number n = scan_number(true);
  switch (n.kind) {
    case Number::Kind::U64:
      return Value(n.u);
    case Number::Kind::I64:
      return Value(n.i);
    case Number::Kind::F64:
      break;
  }
  const double d = number_to_f64(n);
  // Both roundings are kept. f is normally the double narrowed to float, but at an exact tie
  // between two floats that double rounding can differ from rounding the text, so f is then
  // rounded straight from the decimal text.
  const float f = is_float_midpoint(d) ? number_to_f32(n) : static_cast<float>(d);
  return Value::parsed_float(d, f);
}

void TextReader::skip_value() {
  const int b = peek_byte();
  switch (b) {
    case -1:
      error_peek("EOF while parsing a value");
    case 'n':
      ++cur_;
      expect_ident("ull");
      return;
    case 't':
      ++cur_;
      expect_ident("rue");
      return;
    case 'f':
      ++cur_;
      expect_ident("alse");
      return;
    case '"':
      ++cur_;
      scan_string(false);
      return;
    case '[':
      enter();
      while (next_element()) skip_value();
      end_array();
      return;
    case '{': {
      enter();
      std::string_view key;
      while (next_key(key)) skip_value();
      end_object();
      return;
    }
    default:
      break;
  }
  if (b != '-' && !is_digit(b)) error_peek("expected value");
  // Skipped numbers are syntax-checked but never range-checked.
  scan_number(false);
}

// ---- containers --------------------------------------------------------------------------

void TextReader::begin_array(std::string_view expected) {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '[') fail_type_of_next(expected);
  enter();
}

bool TextReader::next_element() {
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing a list");
  const char c = *cur_;
  // ']' ends the array even before a first element, so "[]" yields nothing.
  if (c == ']') return false;
  // The first element needs no comma; every later one needs exactly one, and a comma followed by
  // ']' is a trailing comma.
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') error_peek("expected `,` or `]`");
  ++cur_;
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing a value");
  if (*cur_ == ']') error_peek("trailing comma");
  return true;
}

void TextReader::end_array() {
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing a list");
  // On leaving, first_ is cleared for the enclosing container, which had already read this array
  // as an element.
  if (*cur_ == ']') {
    ++cur_;
    leave();
    first_ = false;
    return;
  }
  // The caller stopped while elements remain; the message depends on whether a comma leads to ']'
  // or to more values.
  if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ < end_ && *cur_ == ']') error_peek("trailing comma");
  }
  error_peek("trailing characters");
}

void TextReader::begin_object(std::string_view expected) {
  const int b = peek_byte();
  if (b == -1) error_peek("EOF while parsing a value");
  if (b != '{') fail_type_of_next(expected);
  enter();
}

bool TextReader::next_key(std::string_view& key) {
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing an object");
  char c = *cur_;
  if (c == '}') return false;
  if (!first_) {
    if (c != ',') error_peek("expected `,` or `}`");
    ++cur_;
    skip_ws();
    if (cur_ == end_) error_peek("EOF while parsing a value");
    c = *cur_;
    if (c == '}') error_peek("trailing comma");
  }
  first_ = false;
  // Keys must be strings. The colon is not read here but flagged, and peek_byte, abandon_object or
  // finish deals with it next.
  if (c != '"') error_peek("key must be a string");
  ++cur_;
  key = scan_string(true);
  colon_pending_ = true;
  return true;
}

void TextReader::end_object() {
  skip_ws();
  if (cur_ == end_) error_peek("EOF while parsing an object");
  // Same depth and first_ restore as in end_array.
  if (*cur_ == '}') {
    ++cur_;
    leave();
    first_ = false;
    return;
  }
  // A comma before more members means the caller stopped early; both messages name the byte at the
  // cursor.
  if (*cur_ == ',') error_peek("trailing comma");
  error_peek("trailing characters");
}

// After a failure inside the array, one closing bracket, or one comma and the whitespace after it,
// is consumed, so a custom error raised next is positioned past it; any other byte stays where it
// is.
void TextReader::abandon_array() noexcept {
  skip_ws();
  if (cur_ == end_) return;
  if (*cur_ == ']') {
    ++cur_;
  } else if (*cur_ == ',') {
    ++cur_;
    skip_ws();
  }
}

void TextReader::abandon_object() noexcept {
  // The pending colon is dropped unchecked, then a closing brace is consumed if it comes next.
  colon_pending_ = false;
  skip_ws();
  if (cur_ < end_ && *cur_ == '}') ++cur_;
}

void TextReader::finish() {
  // A colon still pending after a key is checked before the trailing-characters test.
  if (colon_pending_) parse_colon();
  skip_ws();
  if (cur_ != end_) error_peek("trailing characters");
}

}  // namespace tervane::json
