// UBJSON: the encoder's bytes (narrowest integers, float32 where exact, counted arrays,
// typed arrays by policy), the decoder's grammar (no-ops, counted, uncounted and typed
// containers, every number marker) and its messages with their byte offsets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data_testing.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/ubjson.h"

namespace tervane::model::ubjson {
namespace {

using json::Value;

// Each int is cast to char, so byte values above 127, such as 0xFF, land as the same raw byte.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (const int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// Eight bytes, most significant first: be64(2) is seven zero bytes and then 0x02. The tests use it
// for 'L' lengths and counts.
std::string be64(std::uint64_t n) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// The policy ignores both path and value and returns the same answer for every array. nullopt
// writes plain arrays; a type writes every array as a typed array of that type.
std::string encode(const Value& v, std::optional<ElementType> typed = std::nullopt) {
  const auto policy = [&](std::string_view, const Value&) { return typed; };
  Encoder e(policy);
  e.value(v);
  return std::move(e).take();
}

// Decodes to a json::Value and prints it, so cases compare against JSON text.
std::string decoded(const std::string& in) { return json::to_string(decode_document(in)); }

// Integers take the smallest marker that holds them: 127 and -128 fit 'i', 128 needs 'I', -32769
// falls just below int16 into 'l', and 2147483648 just above int32 into 'L'. 0.5 and -0.0 are
// exact in float32 and take 4-byte 'd', while 0.1 takes 8-byte 'D'. Arrays carry an 'L' count and
// no closing bracket, but an empty object is just "{}". Keys given as b, a are written as a, b.
TEST(Ubjson, WritesNarrowestForms) {
  struct Case {
    Value value;
    std::string out;
  };
  const Case cases[] = {
      {Value(), "Z"},
      {Value(true), "T"},
      {Value(127), bytes({'i', 127})},
      {Value(-128), bytes({'i', 0x80})},
      {Value(128), bytes({'I', 0x00, 0x80})},
      {Value(-32769), bytes({'l', 0xFF, 0xFF, 0x7F, 0xFF})},
      {Value(std::uint64_t{2147483648}), "L" + be64(2147483648)},
      {Value(std::uint64_t{9223372036854775807}), "L" + be64(9223372036854775807)},
      {Value(0.5), bytes({'d', 0x3F, 0x00, 0x00, 0x00})},
      {Value(-0.0), bytes({'d', 0x80, 0x00, 0x00, 0x00})},
      {Value(0.1), bytes({'D', 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A})},
      {Value("ab"), "SL" + be64(2) + "ab"},
      {Value(json::Array{}), "[#L" + be64(0)},
      {Value(json::Array{Value(1), Value("x")}), "[#L" + be64(2) + bytes({'i', 1}) + "SL" + be64(1) + "x"},
      {Value::empty_object(), "{}"},
      {Value::object({{"b", Value(1)}, {"a", Value(false)}}), "{L" + be64(1) + "aFL" + be64(1) + "b" + bytes({'i', 1}) + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.value), c.out) << json::to_string(c.value);
  // 9223372036854775808 = 2^63 is one past the int64 maximum, which the case before it writes.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: UBJSON: integer 9223372036854775808 exceeds the int64 range",
                       encode(Value(std::uint64_t{9223372036854775808u})));
}

// typed() wraps the element as {"k": [element]} and applies the given type to that array, so each
// refusal names the element `k[0]`.
TEST(Ubjson, TypedArraysFollowThePolicy) {
  const auto typed = [](ElementType t, Value element) {
    return encode(Value::object({{"k", Value(json::Array{std::move(element)})}}), t);
  };
  const std::string head = "{L" + be64(1) + "k[$";
  // 16777216 = 2^24 is exact in F32, while 16777217 in the refusals below is not.
  EXPECT_EQ(typed(ElementType::F32, Value(16777216)), head + "d#L" + be64(1) + bytes({0x4B, 0x80, 0, 0}) + "}");
  EXPECT_EQ(typed(ElementType::U8, Value(255)), head + "U#L" + be64(1) + bytes({0xFF}) + "}");
  // -2 is written as its 64-bit two's-complement pattern.
  EXPECT_EQ(typed(ElementType::I64, Value(-2)), head + "L#L" + be64(1) + be64(0xFFFFFFFFFFFFFFFEu) + "}");
  // A one-element F64 array takes the head, three bytes for the 'D', '#' and 'L' markers, an
  // eight-byte count, an eight-byte value and the closing '}'.
  EXPECT_EQ(typed(ElementType::F64, Value(0.1)).size(), head.size() + 3 + 8 + 8 + 1);
  struct Refusal {
    ElementType type;
    Value element;
    const char* text;
  };
  // Refusals depend on the value as well as its kind: I32 refuses 1.0 though it is integral, I8
  // refuses 128, U8 refuses -1, and F64 refuses a string.
  const Refusal refusals[] = {
      {ElementType::I32, Value(1.0), "`k[0]` = 1.0 does not fit a I32 typed array"},
      {ElementType::F32, Value(16777217), "`k[0]` = 16777217 does not fit a F32 typed array"},
      {ElementType::F32, Value(0.1), "`k[0]` = 0.1 does not fit a F32 typed array"},
      {ElementType::I8, Value(128), "`k[0]` = 128 does not fit a I8 typed array"},
      {ElementType::U8, Value(-1), "`k[0]` = -1 does not fit a U8 typed array"},
      {ElementType::I64, Value(std::uint64_t{9223372036854775808u}),
       "`k[0]` = 9223372036854775808 does not fit a I64 typed array"},
      {ElementType::F64, Value("1"), "`k[0]` = \"1\" does not fit a F64 typed array"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: UBJSON: ") + r.text,
                         typed(r.type, r.element));
  }
}

// Covers 'N' no-ops at top level and between elements, and counted arrays and objects that need no
// closing marker. It also covers typed containers and a repeated key where the first value wins.
// 'H' numbers keep their decimal text, even 18446744073709551615, and 'C' reads as the number 65.
TEST(Ubjson, ReadsTheWholeGrammar) {
  struct Case {
    std::string in;
    const char* json;
  };
  const Case cases[] = {
      {"NNZN", "null"},
      {bytes({'[', '$', 'i', '#', 'i', 3, 1, 0xFF, 'N'}), "[1,-1,78]"},  // "N" inside a typed array is payload
      {bytes({'[', 'N', 'T', 'N', 'F', ']'}), "[true,false]"},
      {bytes({'[', '#', 'U', 2, 'N', 'C', 0x41, 'U', 200}), "[65,200]"},
      {bytes({'{', 'N', 'i', 1, 'a', 'N', 'I', 0x01, 0x00, '}'}), R"({"a":256})"},
      {bytes({'{', '#', 'i', 1, 'i', 1, 'a', 'N', 'd', 0x3F, 0xC0, 0, 0}), R"({"a":1.5})"},
      {bytes({'{', '$', 'l', '#', 'i', 1, 'i', 1, 'a', 0xFF, 0xFF, 0xFF, 0xFE}), R"({"a":-2})"},
      {bytes({'{', 'i', 1, 'a', 'i', 1, 'i', 1, 'a', 'i', 2, '}'}), R"({"a":1})"},  // first of a repeated key
      {bytes({'H', 'i', 4}) + "1e-2", "0.01"},
      {bytes({'H', 'i', 20}) + "18446744073709551615", "18446744073709551615"},
      {"SL" + be64(3) + "\xc3\xa9!", "\"\xc3\xa9!\""},
      {bytes({'[', '$', 'D', '#', 'i', 1, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), "[3.141592653589793]"},
      {bytes({'[', '$', 'd', '#', 'i', 2, 0x3F, 0xC0, 0, 0, 0xBE, 0, 0, 0}), "[1.5,-0.125]"},
      {bytes({'[', '$', 'I', '#', 'i', 2, 0xFF, 0xFE, 0x01, 0x00}), "[-2,256]"},
      {bytes({'[', '$', 'U', '#', 'i', 2, 0xFF, 0x00}), "[255,0]"},
      {bytes({'[', '$', 'C', '#', 'i', 1, 0x41}), "[65]"},
      {bytes({'[', '$', 'L', '#', 'i', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}), "[-3]"},
      {bytes({'[', '$', 'l', '#', 'i', 0}), "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.in), c.json);
    // Typed arrays stay packed, equal to their values and encoded as those are.
    const Value v = decode_document(c.in);
    // Only typed arrays are checked for packed storage. Decoded, they must still equal the parsed
    // JSON and re-encode exactly as the plain value does.
    if (c.in.starts_with("[$")) {
      EXPECT_NE(v.packed(), nullptr) << c.json;
      const Value plain = json::parse(c.json);
      EXPECT_EQ(v, plain) << c.json;
      EXPECT_EQ(encode(v), encode(plain)) << c.json;
    }
  }
  // A document written by the encoder reads back as the same value.
  const Value doc = json::parse(R"({"a": [1, -70000, 0.5, 0.1, "s", null, {"b": []}], "c": {}})");
  // The document mixes small integers, one outside int16, floats exact and not exact in float32, a
  // string, null and nested containers.
  EXPECT_EQ(decode_document(encode(doc)), doc);
  // 128 nested arrays read; 129 do not.
  EXPECT_NO_THROW(decode_document(std::string(128, '[') + std::string(128, ']')));
  // The 129th '[' ends at byte 129, where the depth limit of 128 is reported.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: UBJSON at byte 129: containers nest deeper than 128",
                       decode_document(std::string(129, '[') + std::string(129, ']')));
}

// Offsets are the byte position where reading stopped, so "i" fails at 1 with none of the 1 needed
// bytes left. Counts are checked against the remaining bytes before elements are read. "[#L" +
// be64(1000) ends its count at byte 11 with 10 bytes left. A typed 'l' array of 3 elements needs
// 12 bytes against 11. 0xFFFFFFFFFFFFFFFF reads as signed -1. A count of 2 over 'N', 'N' passes
// that check, but the no-ops leave no element by byte 6.
TEST(Ubjson, MessagesAndOffsets) {
  struct Case {
    std::string in;
    const char* text;
  };
  const Case cases[] = {
      {"", "UBJSON at byte 0: unexpected end of input"},
      {"NNN", "UBJSON at byte 3: unexpected end of input"},
      {"ZNNx", "UBJSON at byte 3: trailing bytes after the top-level value"},
      {"U", "UBJSON at byte 1: unexpected end of input"},
      {"i", "UBJSON at byte 1: needs 1 bytes, only 0 remain"},
      {bytes({'l', 1, 2}), "UBJSON at byte 1: needs 4 bytes, only 2 remain"},
      {"SZ", "UBJSON at byte 2: length must be an integer, found marker 0x5a"},
      {"SC", "UBJSON at byte 2: length must be an integer, found marker 0x43"},
      {bytes({'S', 'i', 0xFF}), "UBJSON at byte 3: negative length -1"},
      {bytes({'S', 'i', 2, 'a'}), "UBJSON at byte 3: needs 2 bytes, only 1 remain"},
      {bytes({'S', 'i', 1, 0xFF}), "UBJSON at byte 4: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({'d', 0x7F, 0x80, 0, 0}), "UBJSON at byte 5: non-finite number inf has no JSON representation"},
      {bytes({'D', 0xFF, 0xF8, 0, 0, 0, 0, 0, 0}), "UBJSON at byte 9: non-finite number NaN has no JSON representation"},
      {bytes({'[', '$', 'd', '#', 'i', 3, 0, 0, 0, 0, 0xFF, 0x80, 0, 0, 0, 0, 0, 0}),
       "UBJSON at byte 14: non-finite number -inf has no JSON representation"},
      {bytes({'H', 'i', 3}) + "1.x", "UBJSON at byte 6: invalid high-precision number \"1.x\""},
      {"N?", "UBJSON at byte 2: unknown marker 0x3f"},
      {bytes({'[', 'N', '[', 'N'}), "UBJSON at byte 4: unexpected end of input"},
      {bytes({'[', '$', 'S'}), "UBJSON at byte 3: unsupported typed-container element marker 0x53"},
      {bytes({'[', '$', '['}), "UBJSON at byte 3: unsupported typed-container element marker 0x5b"},
      {bytes({'[', '$', 'i', ']'}), "UBJSON at byte 3: typed container without a `#` count"},
      {bytes({'[', '$'}), "UBJSON at byte 2: unexpected end of input"},
      {"[#L" + be64(1000) + std::string(10, 'Z'), "UBJSON at byte 11: count 1000 exceeds the 10 remaining bytes"},
      {bytes({'[', '$', 'l', '#', 'i', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "UBJSON at byte 6: count 3 exceeds the 11 remaining bytes"},
      {"[#L" + be64(0x2000000000000000u), "UBJSON at byte 11: count 2305843009213693952 exceeds the 0 remaining bytes"},
      {"[#L" + be64(0xFFFFFFFFFFFFFFFFu), "UBJSON at byte 11: negative length -1"},
      {bytes({'[', '#', 'i', 2, 'Z'}), "UBJSON at byte 4: count 2 exceeds the 1 remaining bytes"},
      {bytes({'[', '#', 'i', 2, 'N', 'N'}), "UBJSON at byte 6: unexpected end of input"},
      {bytes({'{', 'S'}), "UBJSON at byte 2: length must be an integer, found marker 0x53"},
      {bytes({'{', 'i', 1, 'a'}), "UBJSON at byte 4: unexpected end of input"},
      {bytes({'[', 'N', 'N'}), "UBJSON at byte 3: unexpected end of input"},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text, decode_document(c.in));
  }
}

}  // namespace
}  // namespace tervane::model::ubjson
