/*
 * Tests the number text routines: message forms (shortest positional, exponent, and a description
 * form that adds ".0"), JSON forms that write null for non-finite values and switch to exponent
 * notation outside a magnitude band, the strict and lenient parsers with their overflow modes and
 * rounding, and the JSON string quoting rule. The two helpers wrap the appending JSON writers into
 * fresh strings. A randomized test ties writers and parsers together by requiring every finite bit
 * pattern it draws to read back unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "text/number_text.h"
#include "text/quote.h"

namespace tervane::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Appending to an empty string makes the result exactly the text the writer adds for v.
std::string json64(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}

std::string json32(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

TEST(NumberTextMessage, F64IsShortestPositional) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Digits are the fewest that read back to the same double, so 0.1 + 0.2 needs 17 of them while
  // 2.0 needs one; large and tiny magnitudes are still written without an exponent.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  // Extremes stay positional: 309 integer digits, 324 fraction digits.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::max()).size(), 309u);
  // The shortest digits for the smallest subnormal are a single 5, so 323 zeros precede it after
  // the point.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(NumberTextMessage, F32IsShortestAtItsOwnWidth) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"}, {16777216.0f, "16777216"}, {1e-7f, "0.0000001"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
      {-0.0f, "-0"}, {kInfF, "inf"},
  };
  // Shortest is judged at float width, so 0.1f prints as 0.1 rather than its longer double
  // expansion, and the float maximum keeps 8 significant digits padded with zeros to 39 integer
  // digits.
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(NumberTextMessage, ExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {10000.0, "1e4"},   {0.3, "3e-1"},       {1.5e-7, "1.5e-7"}, {-2.5, "-2.5e0"},
      {0.0, "0e0"},       {-0.0, "-0e0"},      {kNaN, "NaN"},      {kInf, "inf"},
      {-kInf, "-inf"},    {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // The mantissa keeps its shortest digits, and the exponent has no plus sign or padding and is
  // written even when zero, as in -2.5e0.
  for (const auto& c : cases) EXPECT_EQ(format_f64_exp(c.value), c.text) << c.text;
}

TEST(NumberTextMessage, DescriptionFormAppendsPointZero) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3.0"}, {1e20, "100000000000000000000.0"}, {-0.0, "-0.0"}, {0.5, "0.5"},
      {1e-7, "0.0000001"}, {kNaN, "NaN"}, {-kInf, "-inf"},
  };
  // ".0" is added only to finite values whose positional text has no point, so 3 and 1e20 gain it,
  // 0.5 and 1e-7 do not, and NaN and infinities stay bare.
  for (const auto& c : cases) EXPECT_EQ(describe_f64(c.value), c.text) << c.text;
}

TEST(NumberTextJson, F64Forms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {1000.0, "1000.0"},
      {123.45, "123.45"},
      {0.00125, "0.00125"},
      {0.000015, "0.000015"},
      {0.0000015, "1.5e-6"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-2.5e16, "-2.5e+16"},
      {1e-7, "1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  // From the cases, values from 1e-5 up to 1e15 stay positional and whole ones gain ".0", while
  // 1.5e-6 and 1e-7 below and 1e16 above switch to exponent form with an explicit sign on positive
  // exponents; every non-finite value becomes null.
  for (const auto& c : cases) EXPECT_EQ(json64(c.value), c.text) << c.text;
}

TEST(NumberTextJson, F32FormsUseFloatDigitsAndRange) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},       {3.0f, "3.0"},          {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},     {2.5e-7f, "2.5e-7"},    {1e-6f, "0.000001"},
      {1e12f, "1000000000000.0"},                  {1e13f, "1e+13"},
      {-0.0f, "-0.0"},     {0.0f, "0.0"},          {3.4028235e38f, "3.4028235e+38"},
      {kInfF, "null"},     {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  // The float form has its own band: 1e12f stays positional but 1e13f switches, and 1e-6f stays
  // positional while 1e-7f switches; digits are the shortest for float, so the smallest subnormal
  // prints as 1e-45.
  for (const auto& c : cases) EXPECT_EQ(json32(c.value), c.text) << c.text;
}

TEST(NumberTextJson, LongestFormsFitTheBuffer) {
  const double doubles[] = {-1.2345678901234567e-300, -1.2345678901234567e-5, -1.2345678901234567e15,
                            -std::numeric_limits<double>::denorm_min()};
  // Negative values with 17 significant digits and long exponents or long positional runs give the
  // widest texts; each must stay strictly below kMaxNumberText.
  for (double d : doubles) EXPECT_LT(json64(d).size(), kMaxNumberText) << json64(d);
  EXPECT_LT(json32(-1.2345678e-38f).size(), kMaxNumberText);
}

TEST(NumberTextParse, F64Grammar) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},       {"-1.5", -1.5},   {"+2", 2.0},       {"1.", 1.0},      {".5", 0.5},
      {"1e5", 1e5},     {"1E+5", 1e5},    {"2.5e-3", 2.5e-3}, {"007", 7.0},
      {"", std::nullopt},  {".", std::nullopt},   {"e5", std::nullopt},  {"1e", std::nullopt},
      {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},  {"inf", std::nullopt},
      {"nan", std::nullopt}, {"0x10", std::nullopt}, {"--1", std::nullopt}, {"1.5.2", std::nullopt},
  };
  // The grammar takes an optional sign, digits on at least one side of an optional point, and an
  // exponent that must have digits; leading zeros are fine, while surrounding spaces, words, hex
  // and repeated signs or points give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberTextParse, F64RangeEdges) {
  EXPECT_EQ(parse_f64("1e400"), kInf);
  EXPECT_EQ(parse_f64("-1e400"), -kInf);
  // By default overflow becomes a signed infinity; Overflow::kFail returns nullopt instead, though
  // the largest finite double still parses under it.
  EXPECT_EQ(parse_f64("1e400", Overflow::kFail), std::nullopt);
  EXPECT_EQ(parse_f64("1.7976931348623157e308", Overflow::kFail), std::numeric_limits<double>::max());
  // Underflow rounds correctly: to the smallest subnormal just above half of it, to
  // zero just below, keeping the sign.
  EXPECT_EQ(parse_f64("2.4703282292062328e-324"), std::numeric_limits<double>::denorm_min());
  auto below = parse_f64("2.4703282292062327e-324");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(*below, 0.0);
  auto neg = parse_f64("-1e-400");
  ASSERT_TRUE(neg.has_value());
  EXPECT_TRUE(*neg == 0.0 && std::signbit(*neg));
  // A zero mantissa stays zero however large its exponent, and an exponent too large for any
  // 64-bit integer still parses to zero when negative.
  EXPECT_EQ(parse_f64("0e999999999999999999"), 0.0);
  EXPECT_EQ(parse_f64("1e-99999999999999999999"), 0.0);
  // The nonzero mantissa takes only six places off the vast exponent, so the value still overflows
  // and kFail refuses it.
  EXPECT_EQ(parse_f64("0.000001e999999999999999999", Overflow::kFail), std::nullopt);
}

TEST(NumberTextParse, F32RoundsStraightFromText) {
  // Just above the midpoint between 1 and its successor: through a double the text
  // lands exactly on the midpoint and ties to 1.0; correctly rounded it goes up.
  const float up = std::nextafter(1.0f, 2.0f);
  const char* above = "1.0000000596046447753906250001";
  EXPECT_EQ(parse_f32(above), up);
  EXPECT_EQ(static_cast<float>(*parse_f64(above)), 1.0f);  // the double-rounding result
  EXPECT_EQ(parse_f32("1.000000059604644775390625"), 1.0f);  // exact midpoint: ties to even
  // Just below the midpoint rounds down to 1.
  EXPECT_EQ(parse_f32("1.0000000596046447753906249999"), 1.0f);
  // A shortest float32 text whose double lies on a float midpoint.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*parse_f32("7.038531e-26")), 0x15ae43fdu);
  // Rounding first to double and then to float gives different bits, which is why parse_f32 has to
  // round from the text directly.
  EXPECT_NE(std::bit_cast<std::uint32_t>(static_cast<float>(*parse_f64("7.038531e-26"))), 0x15ae43fdu);
}

TEST(NumberTextParse, F32RangeEdges) {
  EXPECT_EQ(parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
  // 3.4028235e38 is the float maximum; 3.4028236e38 lies past the midpoint above it, so it rounds
  // to infinity.
  EXPECT_EQ(parse_f32("3.4028236e38"), kInfF);
  EXPECT_EQ(parse_f32("1e39", Overflow::kFail), std::nullopt);
  EXPECT_EQ(parse_f32("-1e39"), -kInfF);
  // Half the smallest float subnormal is about 7.0e-46, so 1e-46 rounds to zero while 7.1e-46
  // rounds up to the subnormal.
  EXPECT_EQ(parse_f32("1e-46"), 0.0f);
  EXPECT_EQ(parse_f32("7.1e-46"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(parse_f32("1.4e-45"), std::numeric_limits<float>::denorm_min());
}

TEST(NumberTextParse, Lenient) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"inf", kInf},         {"-Infinity", -kInf},     {"+INF", kInf},   {"iNfInItY", kInf},
      {"1e3", 1000.0},       {"-0.5", -0.5},           {"1e999", kInf},
      {"", std::nullopt},    {"+", std::nullopt},      {"in", std::nullopt},
      {"infx", std::nullopt}, {" inf", std::nullopt},  {"nanx", std::nullopt}, {"++1", std::nullopt},
  };
  // Lenient parsing also takes inf, infinity and nan in any case with an optional sign, and
  // overflow becomes infinity; partial words, trailing text, a leading space and doubled signs
  // still fail.
  for (const auto& c : cases) EXPECT_EQ(parse_lenient_f64(c.text), c.value) << '"' << c.text << '"';
  // NaN is checked with isnan because it never compares equal, so it cannot be a row of the table
  // above.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_lenient_f64(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

// Each draw is tested as a double and a slice of it as a float, and the parse of each JSON text,
// and of the float's message form, must give back the same bits, sign of zero and subnormals
// included.
TEST(NumberTextRoundTrip, RandomBitPatternsThroughJsonForms) {
  // An xorshift step on a zero state stays zero, so the state starts from a fixed nonzero value,
  // which also makes every run see the same patterns.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = next();
    const double d = std::bit_cast<double>(bits);
    // Non-finite values are skipped because the JSON forms write them as null.
    if (std::isfinite(d)) {
      auto back = parse_f64(json64(d));
      ASSERT_TRUE(back.has_value()) << json64(d);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), bits) << json64(d);
    }
    // Shifting right by 17 and keeping 32 bits takes bits 17 to 48 of the same draw as the float's
    // pattern.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 17));
    if (std::isfinite(f)) {
      auto back = parse_f32(json32(f));
      ASSERT_TRUE(back.has_value()) << json32(f);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << json32(f);
      auto msg = parse_f32(format_f32(f));
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*msg), std::bit_cast<std::uint32_t>(f));
    }
  }
}

TEST(NumberTextQuote, JsonEscapeRule) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out);
}

}  // namespace
}  // namespace tervane::text
