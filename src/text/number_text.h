#pragma once
// Number text: the shortest decimal forms of floats used in messages and in JSON
// documents, and correctly rounded parsing of decimal text.
//
// All digit strings come from std::to_chars (shortest round trip at the value's own
// width: a float is formatted as a float, never as its widened double).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervane::text {

// ---- Message forms ---------------------------------------------------------------

// Shortest digits that read back to the same value, positional, never an exponent, no
// fraction for whole numbers: "2", "0.5", "0.0000001", "100000000000000000000".
// Non-finite: "NaN", "inf", "-inf". Negative zero keeps its sign: "-0".
std::string format_f64(double value);
// Same, shortest at float32 width (0.1f gives "0.1", not the digits of its widening).
std::string format_f32(float value);

// Exponent form: shortest digits with one before the point, then "e" and the decimal
// exponent without "+" or leading zeros: "1e4", "3e-1", "-2.5e-7", zero as "0e0".
// Non-finite values as in format_f64.
std::string format_f64_exp(double value);

// The float text of a value description ("floating point `{}`"): format_f64 with ".0"
// appended to finite values whose text has no point: "3.0", "0.5", "-0.0",
// "100000000000000000000.0"; "NaN", "inf", "-inf" unchanged.
std::string describe_f64(double value);
// The same at float32 width ("0.5", "1.0", "NaN").
std::string describe_f32(float value);
// A list of them in brackets, separated by ", ": "[0.5, NaN]".
std::string describe_f32_list(std::span<const float> values);

// ---- JSON float forms --------------------------------------------------------------
// NaN and infinities as null; zero as "0.0" / "-0.0"; otherwise the shortest digits
// d1..dn with exponent E (value = d1.d2..dn x 10^E): positional when E lies in
// [-5, 15] for f64 or [-6, 12] for f32 ("0.00125", "123.45", "3.0", "1000.0"),
// else scientific ("1e-7", "2.5e-7", "1e+16", "1.7976931348623157e+308").

// Longest text any of the writers below produce, with room to spare.
inline constexpr std::size_t kMaxNumberText = 32;

// Write into out[0 .. kMaxNumberText) and return the end; no allocation.
char* write_json_f64(char* out, double value);
char* write_json_f32(char* out, float value);
void append_json_f64(std::string& out, double value);
void append_json_f32(std::string& out, float value);

// ---- Parsing -----------------------------------------------------------------------

// What a magnitude beyond the target type's range gives.
enum class Overflow { kInfinity, kFail };

// Decimal text: optional sign, digits with an optional fraction ("1", "1.", ".5", "1.5";
// at least one digit), optional exponent ("e" or "E", optional sign, digits). The whole
// text must match; no whitespace is skipped. Correctly rounded to nearest (ties to
// even); float32 straight from the text, never through a double. Underflow gives a
// correctly rounded subnormal or a signed zero. nullopt for malformed text, and for
// overflow under Overflow::kFail.
std::optional<double> parse_f64(std::string_view text, Overflow overflow = Overflow::kInfinity);
std::optional<float> parse_f32(std::string_view text, Overflow overflow = Overflow::kInfinity);

// parse_f64 (overflow to infinity), plus "inf", "infinity" and "nan" in any letter case
// with an optional sign.
std::optional<double> parse_lenient_f64(std::string_view text);
std::optional<float> parse_lenient_f32(std::string_view text);

// Conversion of text already known to match the JSON number grammar (optional "-",
// digits, optional fraction, optional exponent with optional sign). nullopt when the
// magnitude overflows the target type.
std::optional<double> decimal_to_f64(std::string_view checked);
std::optional<float> decimal_to_f32(std::string_view checked);

}  // namespace tervane::text
