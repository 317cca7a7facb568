/*
 * Turns floats into text and decimal text back into floats. For formatting, decompose splits
 * std::to_chars' shortest scientific output into a digit string and a decimal exponent, and
 * put_positional and put_scientific then lay those digits out. message_form always writes them
 * positionally, while json_form picks the form by an exponent window. NaN, infinities and zeros
 * are handled before decompose, so it only sees finite non-zero values. Parsing checks the grammar
 * with well_formed, converts with std::from_chars in decimal_to, and on an out-of-range report
 * asks magnitude_overflows whether to fail (or give infinity) or to give a signed zero.
 */
#include "text/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tervane::text {
namespace {

// A finite non-zero value as shortest digits d1..dn and exponent E, value = d1.d2..dn x 10^E.
struct Decimal {
  bool negative = false;
  // Room for the at most 17 significant digits of a shortest double.
  char digits[24];
  int n = 0;
  int exp = 0;
};

// Digits from to_chars' shortest scientific form ("-1.2345e+02").
template <class T>
Decimal decompose(T value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // For example -123.45 gives "-1.2345e+02": negative, digits 12345, n 5, exp 2.
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.n++] = *p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  // The sign after 'e' is skipped unconditionally, since scientific to_chars output always carries
  // one.
  ++p;  // sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp = neg_exp ? -e : e;
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;  // to_chars never pads, but be exact
  return d;
}

char* put_zeros(char* out, int count) {
  std::memset(out, '0', static_cast<std::size_t>(count));
  return out + count;
}

// Positional digits (no sign). `point_zero`: ".0" after whole numbers.
char* put_positional(char* out, const Decimal& d, bool point_zero) {
  // A value below 1 is written as "0.", then -exp-1 zeros, then the digits: digits 125 with exp -3
  // give 0.00125.
  if (d.exp < 0) {
    *out++ = '0';
    *out++ = '.';
    out = put_zeros(out, -d.exp - 1);
    std::memcpy(out, d.digits, static_cast<std::size_t>(d.n));
    return out + d.n;
  }
  // A whole number is all the digits followed by exp-n+1 zeros: digits 1 with exp 3 give 1000, or
  // 1000.0 with point_zero.
  if (d.exp >= d.n - 1) {
    std::memcpy(out, d.digits, static_cast<std::size_t>(d.n));
    out = put_zeros(out + d.n, d.exp - d.n + 1);
    if (point_zero) {
      *out++ = '.';
      *out++ = '0';
    }
    return out;
  }
  // Here the point falls inside the digits: the first exp+1 digits, a point, then the rest, so
  // digits 12345 with exp 2 give 123.45.
  std::memcpy(out, d.digits, static_cast<std::size_t>(d.exp + 1));
  out += d.exp + 1;
  *out++ = '.';
  std::memcpy(out, d.digits + d.exp + 1, static_cast<std::size_t>(d.n - d.exp - 1));
  return out + (d.n - d.exp - 1);
}

// d1[.d2..dn]e<sign><exp>; `plus`: write "+" for non-negative exponents.
char* put_scientific(char* out, const Decimal& d, bool plus) {
  *out++ = d.digits[0];
  // A single digit gets no point, so 1e16 is written 1e+16 rather than 1.e+16.
  if (d.n > 1) {
    *out++ = '.';
    std::memcpy(out, d.digits + 1, static_cast<std::size_t>(d.n - 1));
    out += d.n - 1;
  }
  *out++ = 'e';
  if (d.exp < 0) {
    *out++ = '-';
  } else if (plus) {
    *out++ = '+';
  }
  // Only the exponent's magnitude is written here, since its sign is already out.
  return std::to_chars(out, out + 8, d.exp < 0 ? -d.exp : d.exp).ptr;
}

// Writes the text of NaN or an infinity into out and reports whether it did; a NaN's sign is not
// shown.
template <class T>
bool special(T value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class T>
std::string message_form(T value) {
  std::string out;
  if (special(value, out)) return out;
  // Zero is handled here because Decimal only holds non-zero values; the sign bit is kept.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  Decimal d = decompose(value);
  // Up to 309 integer digits for doubles, 327 fraction digits for subnormals.
  char buf[400];
  char* p = buf;
  if (d.negative) *p++ = '-';
  p = put_positional(p, d, false);
  return std::string(buf, p);
}

template <class T>
char* json_form(char* out, T value, int min_exp, int max_exp) {
  // Every non-finite value becomes null, as JSON has no literal for it.
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  Decimal d = decompose(value);
  if (d.negative) *out++ = '-';
  // The exponent window picks the form. With the f64 window [-5, 15], 1e16 has exp 16 and goes
  // scientific as 1e+16, while 0.00125 has exp -3 and stays positional.
  if (d.exp >= min_exp && d.exp <= max_exp) return put_positional(out, d, true);
  return put_scientific(out, d, true);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether text whose conversion reported out-of-range overflowed (true) or
// underflowed (false): the decimal exponent of its first non-zero digit decides.
bool magnitude_overflows(std::string_view t) {
  // After an optional sign, the mantissa digits are counted up to the exponent marker, noting the
  // index of the first non-zero one and how many lie before the point.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::int64_t int_digits = 0;
  std::int64_t first_nonzero = -1;  // index among mantissa digits
  std::int64_t index = 0;
  bool in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (first_nonzero < 0 && t[i] != '0') first_nonzero = index;
    if (!in_fraction) ++int_digits;
    ++index;
  }
  // An all-zero mantissa is never treated as overflow.
  if (first_nonzero < 0) return false;
  std::int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Growth stops past 2^40 so a very long exponent cannot overflow the int64; any exponent
      // that large already decides the result.
      if (exp < (std::int64_t{1} << 40)) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // This is the decimal exponent of the first non-zero digit. For 1234e5 it is 4 - 1 - 0 + 5 = 8,
  // so overflow; for 0.00123e-400 it is 1 - 1 - 3 - 400 = -403, so underflow.
  return int_digits - 1 - first_nonzero + exp >= 0;
}

template <class T>
std::optional<T> decimal_to(std::string_view t) {
  T value{};
  auto res = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  const bool negative = !t.empty() && t[0] == '-';
  // An out-of-range report is settled by magnitude: overflow gives nullopt, anything else a zero
  // carrying the text's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(t)) return std::nullopt;
    return negative ? -T(0) : T(0);
  }
  // Any other error, or any text left unconsumed, fails.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

// The decimal grammar of parse_f64: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
bool well_formed(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) ++i, ++digits;
  }
  // Digits before and after the point both count, so "." alone fails while "1." and ".5" pass.
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Anything left over, whitespace included, fails.
  return i == n;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text, Overflow overflow) {
  // The grammar is checked first, so from_chars never receives words such as inf or nan.
  if (!well_formed(text)) return std::nullopt;
  const bool negative = text[0] == '-';
  if (text[0] == '+') text.remove_prefix(1);  // from_chars takes no '+'
  auto v = decimal_to<T>(text);
  // With the grammar already checked, a nullopt here is taken as overflow, and kInfinity turns it
  // into an infinity with the text's sign.
  if (!v && overflow == Overflow::kInfinity) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  return v;
}

// Folds ASCII upper case in text only, so lower must already be lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string format_f64(double value) { return message_form(value); }
std::string format_f32(float value) { return message_form(value); }

std::string format_f64_exp(double value) {
  std::string out;
  if (special(value, out)) return out;
  if (value == 0) return std::signbit(value) ? "-0e0" : "0e0";
  Decimal d = decompose(value);
  char buf[48];
  char* p = buf;
  if (d.negative) *p++ = '-';
  p = put_scientific(p, d, false);
  return std::string(buf, p);
}

std::string describe_f64(double value) {
  std::string out = format_f64(value);
  // format_f64 never writes an exponent, so finite text without a point is a whole number: 3
  // becomes 3.0 and -0 becomes -0.0.
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_f32(float value) {
  std::string out = format_f32(value);
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_f32_list(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += describe_f32(values[i]);
  }
  out += ']';
  return out;
}

char* write_json_f64(char* out, double value) { return json_form(out, value, -5, 15); }
char* write_json_f32(char* out, float value) { return json_form(out, value, -6, 12); }

void append_json_f64(std::string& out, double value) {
  // The buffer holds kMaxNumberText bytes, the bound the JSON writers keep.
  char buf[kMaxNumberText];
  out.append(buf, write_json_f64(buf, value));
}

void append_json_f32(std::string& out, float value) {
  char buf[kMaxNumberText];
  out.append(buf, write_json_f32(buf, value));
}

std::optional<double> parse_f64(std::string_view text, Overflow overflow) {
  return parse_decimal<double>(text, overflow);
}

std::optional<float> parse_f32(std::string_view text, Overflow overflow) {
  return parse_decimal<float>(text, overflow);
}

namespace {

template <class T>
std::optional<T> parse_lenient(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is stripped only for the keyword check; parse_decimal still receives the full text.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (equals_lower(body, "nan")) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // "-nan" gives a quiet NaN with its sign bit set.
    return negative ? -nan : nan;
  }
  // Decimal text here overflows to a signed infinity, never to failure.
  return parse_decimal<T>(text, Overflow::kInfinity);
}

}  // namespace

std::optional<double> parse_lenient_f64(std::string_view text) { return parse_lenient<double>(text); }
std::optional<float> parse_lenient_f32(std::string_view text) { return parse_lenient<float>(text); }

// There is no grammar check and no '+' stripping here, so the text must already match the JSON
// number grammar.
std::optional<double> decimal_to_f64(std::string_view checked) { return decimal_to<double>(checked); }
std::optional<float> decimal_to_f32(std::string_view checked) { return decimal_to<float>(checked); }

}  // namespace tervane::text
