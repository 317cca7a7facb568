#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/error.h"
#include "json/messages.h"
#include "json/parse.h"
#include "json/source.h"
#include "json/typed.h"
#include "json/value.h"
#include "json/writer.h"
#include "panic.h"

namespace tervane::json {
namespace {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string parse_error(std::string_view text) {
  return error_of([&] { parse(text); });
}

// A record with one member of each presence kind.
struct Pt {
  std::uint32_t a = 0;
  float b = 0;
  std::optional<std::uint64_t> c;
  std::vector<float> d;
};

constexpr Field kPtFields[] = {{"a"}, {"b"}, {"c", Presence::kOptional}, {"d", Presence::kDefaulted}};

Pt read_pt(Source& src) {
  Pt p;
  read_struct(src, {"Pt", kPtFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0:
        p.a = s.read_u32();
        break;
      case 1:
        p.b = s.read_f32();
        break;
      case 2:
        p.c = read_optional(s, [](Source& x) { return x.read_u64(); });
        break;
      case 3:
        p.d = read_f32_vec(s);
        break;
    }
  });
  return p;
}

void write_pt(Writer& w, const Pt& p) {
  w.begin_object();
  w.key("a");
  w.u64(p.a);
  w.key("b");
  w.f32(p.b);
  w.key("c");
  if (p.c) {
    w.u64(*p.c);
  } else {
    w.null();
  }
  w.key("d");
  w.begin_array();
  for (float x : p.d) w.f32(x);
  w.end_array();
  w.end_object();
}

// ---- value tree ---------------------------------------------------------------------------

TEST(JsonValue, NumberKinds) {
  using K = Value::Kind;
  const struct {
    const char* text;
    K kind;
    double value;
  } cases[] = {
      {"0", K::U64, 0},
      {"-0", K::F64, -0.0},
      {"-1", K::I64, -1},
      {"18446744073709551615", K::U64, 18446744073709551615.0},
      {"18446744073709551616", K::F64, 18446744073709551616.0},
      {"-9223372036854775808", K::I64, -9223372036854775808.0},
      {"-9223372036854775809", K::F64, -9223372036854775809.0},
      {"1.0", K::F64, 1.0},
      {"1e2", K::F64, 100.0},
      {"1E+2", K::F64, 100.0},
      {"-1.5e-3", K::F64, -1.5e-3},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.to_f64(), c.value) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615").as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808").as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(parse("-0").as_f64()));
  EXPECT_TRUE(std::signbit(parse("-0.0").as_f64()));
}

TEST(JsonValue, ComparesByKindAndSortsKeys) {
  EXPECT_FALSE(parse("4") == parse("4.0"));
  EXPECT_FALSE(parse("[4]") == parse("[4.0]"));
  EXPECT_TRUE(parse("[1, -2, \"x\", null]") == Value(Array{1, -2, "x", nullptr}));
  EXPECT_EQ(Value(4).kind(), Value::Kind::U64);
  EXPECT_EQ(Value(-4).kind(), Value::Kind::I64);

  const Value obj = parse(R"({"b":1,"a":2,"b":3})");  // a repeated key: the last one wins
  ASSERT_EQ(obj.as_object().size(), 2u);
  EXPECT_EQ(obj.as_object()[0].key, "a");
  EXPECT_EQ(*obj.find("b"), Value(3));
  EXPECT_EQ(obj.find("c"), nullptr);
  EXPECT_EQ(to_string(obj), R"({"a":2,"b":3})");

  Value built = Value::object({{"z", 1}, {"m", 2}});
  built.set("a", true);
  built.set("m", "x");
  EXPECT_EQ(to_string(built), R"({"a":true,"m":"x","z":1})");
}

TEST(JsonValue, FloatKeepsItsFloat32RoundingFromText) {
  // The double of this shortest float32 text lies exactly between two floats; the tree
  // still yields the float the text names.
  const Value v = parse("7.038531e-26");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v.to_f32()), 0x15ae43fdu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(parse("1.0000000596046447753906250001").to_f32()),
            std::bit_cast<std::uint32_t>(std::nextafter(1.0f, 2.0f)));
  EXPECT_EQ(parse("1.000000059604644775390625").to_f32(), 1.0f);
  EXPECT_EQ(Value(0.1f).to_f32(), 0.1f);
  EXPECT_EQ(parse("16777217").to_f32(), 16777216.0f);
}

TEST(JsonValue, DeepTreesAreDestroyedAndWrittenWithoutRecursion) {
  constexpr int kDepth = 1000000;
  Value v = Array{};
  for (int i = 0; i < kDepth; ++i) {
    Value outer = i % 2 == 0 ? Value(Array{}) : Value::empty_object();
    if (outer.is_array()) {
      outer.push_back(std::move(v));
    } else {
      outer.set("k", std::move(v));
    }
    v = std::move(outer);
  }
  const std::string text = to_string(v);
  EXPECT_EQ(text.size(), 2u + 2u * kDepth + 4u * (kDepth / 2));
  Value copy_target;
  copy_target = std::move(v);  // moving and dropping a deep value

  // Assigning a value's own descendant to it.
  Value chain = parse("[[[1]],2]");
  chain = std::move(chain.as_array()[0]);
  EXPECT_EQ(chain, parse("[[1]]"));
  chain = chain.as_array()[0];
  EXPECT_EQ(chain, parse("[1]"));
}

TEST(JsonValue, Describe) {
  const struct {
    const char* text;
    const char* description;
  } cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"3.0", "floating point `3.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.text)), c.description) << c.text;
}

// ---- syntax ------------------------------------------------------------------------------

TEST(JsonSyntax, ErrorPositions) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 x)", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({,"a":1})", "key must be a string at line 1 column 2"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\n  [1,\n  ]", "trailing comma at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1] ,", "trailing characters at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << '"' << c.text << '"';
}

TEST(JsonSyntax, ErrorKeepsMessageAndPosition) {
  try {
    parse("[1,]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "trailing comma");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 4u);
  }
  EXPECT_STREQ(Error("plain").what(), "plain");
}

TEST(JsonSyntax, Utf8AndEscapes) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud834\udd1e")", "\xf0\x9d\x84\x9e"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).as_string(), std::string(c.decoded)) << c.text;
  EXPECT_EQ(parse(R"("\u0000")").as_string(), std::string(1, '\0'));
  // Overlong, surrogate, beyond U+10FFFF, lone continuation, truncated: all refused,
  // also in keys and in skipped values.
  const std::string_view bad_sequences[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82",
                                            "\xf8\x88\x80\x80\x80"};
  auto wrap = [](std::string_view head, std::string_view bad, std::string_view tail) {
    std::string s(head);
    s.append(bad);
    s.append(tail);
    return s;
  };
  for (std::string_view bad : bad_sequences) {
    const std::string kInvalid = "invalid unicode code point";
    EXPECT_NE(parse_error(wrap("\"", bad, "\"")).find(kInvalid), std::string::npos);
    EXPECT_NE(parse_error(wrap("{\"", bad, "\":1}")).find(kInvalid), std::string::npos);
    const std::string doc = wrap(R"({"a":1,"b":2,"zz":")", bad, "\"}");
    EXPECT_NE(error_of([&] { read_text(doc, read_pt); }).find(kInvalid), std::string::npos);
  }
}

TEST(JsonSyntax, DepthLimitIs128Levels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(parse(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Skipped values spend the same budget: the record itself is level 1.
  const std::string ok = R"({"a":1,"b":2,"zz":)" + nested(126) + "}";
  EXPECT_NO_THROW(read_text(ok, read_pt));
  const std::string deep = R"({"a":1,"b":2,"zz":)" + nested(127) + "}";
  EXPECT_EQ(error_of([&] { read_text(deep, read_pt); }), "recursion limit exceeded at line 1 column 145");
}

TEST(JsonSyntax, ParseNumber) {
  EXPECT_EQ(parse_number("12")->kind(), Value::Kind::U64);
  EXPECT_EQ(parse_number("-12")->kind(), Value::Kind::I64);
  EXPECT_EQ(parse_number("1.5e3")->as_f64(), 1500.0);
  for (const char* bad : {"", " 1", "1 ", "+1", "01", "1.", "1e400", "nan", "[1]", "1,"}) {
    EXPECT_FALSE(parse_number(bad).has_value()) << bad;
  }
}

// ---- typed reading -----------------------------------------------------------------------

// One reader, both paths: the text path reports positions, the tree path does not.
TEST(JsonTyped, StructMessagesOnBothPaths) {
  const struct {
    const char* text;
    const char* text_error;  // "" when the document reads
    const char* tree_error;
  } cases[] = {
      {R"({"a":1,"b":2.5})", "", ""},
      {R"({"b":2.5,"a":1,"c":null,"d":[1,2]})", "", ""},
      {R"({"a":1,"b":2,"zz":{"x":[1,2,{"y":null}]},"q":"s"})", "", ""},
      {"[1,2.5,null]", "", ""},
      {"[1,2.5,7,[]]", "", ""},
      {R"({"b":2.5})", "missing field `a` at line 1 column 9", "missing field `a`"},
      {R"({"a":1})", "missing field `b` at line 1 column 7", "missing field `b`"},
      {R"({"a":1,"a":2,"b":1})", "duplicate field `a` at line 1 column 10", ""},
      {"[1,2.5]", "invalid length 2, expected struct Pt with 4 elements at line 1 column 7",
       "invalid length 2, expected struct Pt with 4 elements"},
      {"[1]", "invalid length 1, expected struct Pt with 4 elements at line 1 column 3",
       "invalid length 1, expected struct Pt with 4 elements"},
      {"[]", "invalid length 0, expected struct Pt with 4 elements at line 1 column 2",
       "invalid length 0, expected struct Pt with 4 elements"},
      {"[1,2.5,null,[],5]", "trailing characters at line 1 column 16",
       "invalid length 5, expected fewer elements in array"},
      {"[1,2.5,null,[],]", "trailing comma at line 1 column 16", ""},
      {R"("x")", "invalid type: string \"x\", expected struct Pt at line 1 column 3",
       "invalid type: string \"x\", expected struct Pt"},
      {"null", "invalid type: unit value, expected struct Pt at line 1 column 4",
       "invalid type: unit value, expected struct Pt"},
      {R"({"a":-1,"b":0})", "invalid value: integer `-1`, expected u32 at line 1 column 7",
       "invalid value: integer `-1`, expected u32"},
      {R"({"a":3.0,"b":0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 8",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"a":4294967296,"b":0})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":null,"b":0})", "invalid type: unit value, expected u32 at line 1 column 9",
       "invalid type: unit value, expected u32"},
      {R"({"a":[1],"b":0})", "invalid type: sequence, expected u32 at line 1 column 5",
       "invalid type: sequence, expected u32"},
      {R"({"a":1,"b":null})", "invalid type: unit value, expected f32 at line 1 column 15",
       "invalid type: unit value, expected f32"},
      {R"({"a":1,"b":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 14",
       "invalid type: string \"1\", expected f32"},
      {R"({"a":1,"b":1e400})", "number out of range at line 1 column 16", "number out of range at line 1 column 16"},
      {R"({"a":1,"b":0,"c":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 19",
       "invalid value: integer `-3`, expected u64"},
      {R"({"a":1,"b":0,"d":null})", "invalid type: unit value, expected a sequence at line 1 column 21",
       "invalid type: unit value, expected a sequence"},
      {R"({"a":1,"b":0,"d":{}})", "invalid type: map, expected a sequence at line 1 column 17",
       "invalid type: map, expected a sequence"},
      {R"({"a":1,"b":0,"d":[1,true]})", "invalid type: boolean `true`, expected f32 at line 1 column 24",
       "invalid type: boolean `true`, expected f32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { read_text(c.text, read_pt); }), *c.text_error ? c.text_error : "<no error>")
        << c.text;
    // The tree path sees what parse() built (a tree has no duplicate keys, so those
    // cases read on it; text that does not parse has no tree).
    Value tree;
    try {
      tree = parse(c.text);
    } catch (const Error&) {
      continue;
    }
    EXPECT_EQ(error_of([&] { read_tree(tree, read_pt); }), *c.tree_error ? c.tree_error : "<no error>")
        << c.text;
  }
}

TEST(JsonTyped, StructValuesAndDefaults) {
  for (const char* text : {R"({"d":[0.5,-2],"c":7,"b":0.1,"a":4294967295})", "[4294967295,0.1,7,[0.5,-2]]"}) {
    for (bool tree : {false, true}) {
      const Pt p = tree ? read_tree(parse(text), read_pt) : read_text(text, read_pt);
      EXPECT_EQ(p.a, 4294967295u);
      EXPECT_EQ(p.b, 0.1f);
      EXPECT_EQ(p.c, 7u);
      EXPECT_EQ(p.d, (std::vector<float>{0.5f, -2.0f}));
    }
  }
  const Pt p = read_text(R"({"a":1,"b":2})", read_pt);  // integer for a float member
  EXPECT_EQ(p.b, 2.0f);
  EXPECT_FALSE(p.c.has_value());
  EXPECT_TRUE(p.d.empty());
  EXPECT_NO_THROW(read_text(" \n\t[1,2,null] \r\n", read_pt));
  EXPECT_EQ(error_of([] { read_text("[1,2,null] x", read_pt); }), "trailing characters at line 1 column 12");
}

TEST(JsonTyped, UnknownFields) {
  constexpr Field two[] = {{"a"}, {"b"}};
  constexpr Field one[] = {{"a"}};
  auto deny = [](std::span<const Field> fields) {
    return [fields](Source& src) {
      read_struct(src, {"S", fields, UnknownFields::kDeny}, [](Source& s, std::size_t) { s.skip_value(); });
    };
  };
  EXPECT_EQ(error_of([&] { read_text(R"({"a":1, "q" :1})", deny(kPtFields)); }),
            "unknown field `q`, expected one of `a`, `b`, `c`, `d` at line 1 column 12");
  EXPECT_EQ(error_of([&] { read_text(R"({"q":1})", deny(two)); }),
            "unknown field `q`, expected `a` or `b` at line 1 column 4");
  EXPECT_EQ(error_of([&] { read_text(R"({"q":1})", deny(one)); }), "unknown field `q`, expected `a` at line 1 column 4");
  EXPECT_EQ(error_of([&] { read_tree(parse(R"({"q":1})"), deny({})); }), "unknown field `q`, there are no fields");
  EXPECT_EQ(error_of([&] { read_text("[1]", deny(one)); }), "<no error>");
  // A tree is read in key order: the first failing entry by key decides.
  EXPECT_EQ(error_of([&] { read_tree(parse(R"({"z":1,"b":1,"q":1})"), deny(two)); }),
            "unknown field `q`, expected `a` or `b`");
}

TEST(JsonTyped, IntegerRanges) {
  auto u32 = [](Source& s) { return s.read_u32(); };
  auto i32 = [](Source& s) { return s.read_i32(); };
  auto u64 = [](Source& s) { return s.read_u64(); };
  auto i64 = [](Source& s) { return s.read_i64(); };
  auto usz = [](Source& s) { return s.read_usize(); };
  auto boolean = [](Source& s) { return s.read_bool(); };
  auto f64 = [](Source& s) { return s.read_f64(); };
  auto str = [](Source& s) { return s.read_string(); };
  auto seq = [](Source& s) { return read_u32_vec(s); };
  const struct {
    std::function<void(Source&)> read;
    const char* text;
    const char* error;
  } cases[] = {
      {u32, "4294967295", ""},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u32, "-1", "invalid value: integer `-1`, expected u32"},
      {u32, "-0", "invalid type: floating point `-0.0`, expected u32"},
      {u32, "1e2", "invalid type: floating point `100.0`, expected u32"},
      {u32, "\"7\"", "invalid type: string \"7\", expected u32"},
      {i32, "-2147483648", ""},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {u64, "18446744073709551615", ""},
      {u64, "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {u64, "-1", "invalid value: integer `-1`, expected u64"},
      {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {i64, "-9223372036854775808", ""},
      {usz, "1.5", "invalid type: floating point `1.5`, expected usize"},
      {usz, "true", "invalid type: boolean `true`, expected usize"},
      {boolean, "1", "invalid type: integer `1`, expected a boolean"},
      {boolean, "null", "invalid type: unit value, expected a boolean"},
      {f64, "\"x\"", "invalid type: string \"x\", expected f64"},
      {f64, "false", "invalid type: boolean `false`, expected f64"},
      {str, "1", "invalid type: integer `1`, expected a string"},
      {str, "[]", "invalid type: sequence, expected a string"},
      {seq, "{}", "invalid type: map, expected a sequence"},
      {seq, "[1,-1]", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    const std::string tree = error_of([&] { read_tree(parse(c.text), c.read); });
    EXPECT_EQ(tree, *c.error ? c.error : "<no error>") << c.text;
    const std::string text = error_of([&] { read_text(c.text, c.read); });
    EXPECT_EQ(text.substr(0, text.find(" at line ")), *c.error ? c.error : "<no error>") << c.text;
  }
  EXPECT_EQ(error_of([&] { read_text("{}", seq); }), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonTyped, FloatMembersRoundFromText) {
  auto f32 = [](Source& s) { return s.read_f32(); };
  const float up = std::nextafter(1.0f, 2.0f);
  EXPECT_EQ(read_text("1.0000000596046447753906250001", f32), up);
  EXPECT_EQ(read_tree(parse("1.0000000596046447753906250001"), f32), up);
  EXPECT_EQ(read_text("1e39", f32), std::numeric_limits<float>::infinity());  // beyond f32, within f64
  EXPECT_EQ(read_text("-1e-50", f32), 0.0f);
  EXPECT_EQ(error_of([&] { read_text("1e39999", f32); }), "number out of range at line 1 column 7");
  EXPECT_EQ(read_text("16777217", f32), 16777216.0f);
}

TEST(JsonTyped, RandomBitsRoundTripThroughWriterAndReader) {
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<float> fs{-0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  std::vector<double> ds{-0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
  while (fs.size() < 20000) {
    const std::uint64_t bits = next();
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    const double d = std::bit_cast<double>(bits);
    if (std::isfinite(f)) fs.push_back(f);
    if (std::isfinite(d)) ds.push_back(d);
  }
  for (Layout layout : {Layout::kCompact, Layout::kPretty}) {
    std::string text;
    Writer w(text, layout);
    w.begin_array();
    w.begin_array();
    for (float f : fs) w.f32(f);
    w.end_array();
    w.begin_array();
    for (double d : ds) w.f64(d);
    w.end_array();
    w.end_array();
    auto read = [](Source& s) {
      std::pair<std::vector<float>, std::vector<double>> out;
      read_seq(s, [&, i = 0](Source& e) mutable {
        if (i++ == 0) {
          out.first = read_f32_vec(e);
        } else {
          out.second = read_f64_vec(e);
        }
      });
      return out;
    };
    for (bool tree : {false, true}) {
      const auto [f2, d2] = tree ? read_tree(parse(text), read) : read_text(text, read);
      ASSERT_EQ(f2.size(), fs.size());
      ASSERT_EQ(d2.size(), ds.size());
      for (std::size_t i = 0; i < fs.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(f2[i]), std::bit_cast<std::uint32_t>(fs[i])) << fs[i];
      }
      for (std::size_t i = 0; i < ds.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(d2[i]), std::bit_cast<std::uint64_t>(ds[i])) << ds[i];
      }
    }
  }
}

constexpr std::string_view kGradients[] = {"fisher", "hessian", "natural"};
constexpr std::string_view kProcess[] = {"default", "update"};

TEST(JsonTyped, UnitEnums) {
  auto gradient = [](Source& s) { return read_unit_variant(s, kGradients); };
  const struct {
    const char* text;
    std::size_t index;
    const char* error;
  } cases[] = {
      {R"("hessian")", 1, ""},
      {R"({"natural":null})", 2, ""},
      {R"({ "natural" : null })", 2, ""},
      {R"("Fisher")", 0, "unknown variant `Fisher`, expected one of `fisher`, `hessian`, `natural`"},
      {R"({"Fisher":null})", 0, "unknown variant `Fisher`, expected one of `fisher`, `hessian`, `natural`"},
      {"{}", 0, "invalid value: map, expected map with a single key"},
      {R"({"fisher":null,"hessian":null})", 0, "invalid value: map, expected map with a single key"},
      {R"({"fisher":1})", 0, "invalid type: integer `1`, expected unit"},
      {"3", 0, "invalid type: integer `3`, expected string or map"},
      {"null", 0, "invalid type: unit value, expected string or map"},
      {"[\"fisher\"]", 0, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    for (bool tree : {false, true}) {
      std::size_t got = 99;
      std::string err = error_of([&] { got = tree ? read_tree(parse(c.text), gradient) : read_text(c.text, gradient); });
      err = err.substr(0, err.find(" at line "));
      EXPECT_EQ(err, *c.error ? c.error : "<no error>") << c.text << (tree ? " (tree)" : " (text)");
      if (!*c.error) {
        EXPECT_EQ(got, c.index) << c.text;
      }
    }
  }
  EXPECT_EQ(error_of([&] { read_text(R"("Fisher")", gradient); }),
            "unknown variant `Fisher`, expected one of `fisher`, `hessian`, `natural` at line 1 column 8");
  EXPECT_EQ(error_of([&] { read_text(R"("x")", [](Source& s) { return read_unit_variant(s, kProcess); }); }),
            "unknown variant `x`, expected `default` or `update` at line 1 column 3");
  EXPECT_EQ(error_of([&] { read_tree(parse(R"({"GBTREE":null,"dart":null})"), gradient); }),
            "invalid value: map, expected map with a single key");
}

// An externally tagged enum with data: {"scaled": {"factor": x}} or "plain".
struct Scale {
  bool scaled = false;
  double factor = 1;
};

Scale read_scale(Source& src) {
  static constexpr std::string_view kTags[] = {"plain", "scaled"};
  static constexpr Field kScaled[] = {{"factor"}};
  Scale out;
  const VariantTag tag = begin_variant(src, kTags);
  if (tag.index == 0) {
    read_unit_payload(src, tag);
  } else {
    require_payload(src, tag, "struct variant");
    out.scaled = true;
    read_struct(src, {"Scaled", kScaled}, [&](Source& s, std::size_t) { out.factor = s.read_f64(); });
  }
  end_variant(src, tag);
  return out;
}

TEST(JsonTyped, TaggedEnumsWithData) {
  for (bool tree : {false, true}) {
    auto read = [&](const char* text) { return tree ? read_tree(parse(text), read_scale) : read_text(text, read_scale); };
    EXPECT_FALSE(read(R"("plain")").scaled);
    EXPECT_FALSE(read(R"({"plain":null})").scaled);
    const Scale s = read(R"({"scaled":{"factor":2.5}})");
    EXPECT_TRUE(s.scaled);
    EXPECT_EQ(s.factor, 2.5);
    EXPECT_EQ(read(R"({"scaled":[4]})").factor, 4.0);
    std::string err = error_of([&] { read(R"("scaled")"); });
    EXPECT_EQ(err.substr(0, err.find(" at line ")), "invalid type: unit variant, expected struct variant");
    err = error_of([&] { read(R"({"scaled":{}})"); });
    EXPECT_EQ(err.substr(0, err.find(" at line ")), "missing field `factor`");
  }
}

// ---- custom errors -----------------------------------------------------------------------

struct Checked {
  std::vector<std::uint32_t> values;
};

// Validates while reading (an element rule) and after reading (a record rule).
Checked read_checked(Source& src) {
  static constexpr Field kFields[] = {{"values"}};
  Checked out;
  read_struct(src, {"Checked", kFields}, [&](Source& s, std::size_t) {
    read_seq(s, [&](Source& e) {
      const std::uint32_t v = e.read_u32();
      if (v == 13) throw std::runtime_error("13 is unlucky");
      out.values.push_back(v);
    });
  });
  if (out.values.empty()) throw std::invalid_argument("no values");
  return out;
}

TEST(JsonTyped, ValidatorErrorsGetTheReadersPosition) {
  // Inside a container: the position after the container's closing steps.
  EXPECT_EQ(error_of([] { read_text(R"({"values":[1, 13, 2]})", read_checked); }),
            "13 is unlucky at line 1 column 18");
  EXPECT_EQ(error_of([] { read_text(R"({"values":[1, 13]})", read_checked); }), "13 is unlucky at line 1 column 17");
  // A record rule applied after the whole document was read: no position.
  EXPECT_EQ(error_of([] { read_text(R"({"values":[]})", read_checked); }), "no values");
  // Nested inside another record, the enclosing reader adds its position.
  auto list = [](Source& s) { return read_vec<Checked>(s, read_checked); };
  EXPECT_EQ(error_of([&] { read_text(R"([{"values":[1]}, {"values":[]}])", list); }), "no values at line 1 column 31");
  // The tree path has no positions.
  EXPECT_EQ(error_of([&] { read_tree(parse(R"([{"values":[1]}, {"values":[13]}])"), list); }), "13 is unlucky");
  // A positioned json::Error from Source::fail keeps its own position.
  auto nonzero = [](Source& s) {
    const std::uint64_t n = s.read_u64();
    if (n == 0) s.fail(invalid_value(describe_u64(n), "a nonzero u64"));
    return n;
  };
  EXPECT_EQ(error_of([&] { read_text(" [0 ]", [&](Source& s) { return read_vec<std::uint64_t>(s, nonzero); }); }),
            "invalid value: integer `0`, expected a nonzero u64 at line 1 column 3");
  // Internal failures are not turned into JSON errors.
  EXPECT_THROW(read_text("[1]", [](Source& s) { read_seq(s, [](Source&) { panic("broken"); }); }), Panic);
}

// ---- writers -----------------------------------------------------------------------------

TEST(JsonWriter, CompactAndPrettyLayouts) {
  const Value v = parse(R"({"b":{},"a":[1,-2,[],{"x":null}],"c":"\u0001q\"","d":[true,false,1.5]})");
  EXPECT_EQ(to_string(v), R"({"a":[1,-2,[],{"x":null}],"b":{},"c":"\u0001q\"","d":[true,false,1.5]})");
  // Pretty layout puts each element and member on its own line, indented two spaces per level,
  // with a space after each colon. Empty containers stay as a bare [] or {}.
  EXPECT_EQ(to_string(v, Layout::kPretty),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    [],\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": \"\\u0001q\\\"\",\n"
            "  \"d\": [\n"
            "    true,\n"
            "    false,\n"
            "    1.5\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_string(Value(Array{}), Layout::kPretty), "[]");
  EXPECT_EQ(to_string(Value(3.0)), "3.0");
  EXPECT_EQ(to_string(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_string(parse("-0")), "-0.0");
}

TEST(JsonWriter, FloatsAtTheirOwnWidth) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.f32(0.1f);
  w.f64(0.1f);
  w.f32(1e13f);
  w.f64(1e13);
  w.f32(std::numeric_limits<float>::infinity());
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.end_array();
  EXPECT_EQ(out, "[0.1,0.10000000149011612,1e+13,10000000000000.0,null,-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriter, DocumentsNestAtTheCurrentIndentation) {
  const Pt p1{1, 0.5f, std::nullopt, {}};
  const Pt p2{2, 3.0f, 9, {1.0f, 2.5f}};
  std::string out;
  Writer w(out, Layout::kPretty);
  w.begin_object();
  w.key("models");
  w.begin_array();
  write_pt(w, p1);
  write_pt(w, p2);
  w.end_array();
  w.key("n");
  w.u64(2);
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": 0.5,\n"
            "      \"c\": null,\n"
            "      \"d\": []\n"
            "    },\n"
            "    {\n"
            "      \"a\": 2,\n"
            "      \"b\": 3.0,\n"
            "      \"c\": 9,\n"
            "      \"d\": [\n"
            "        1.0,\n"
            "        2.5\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"n\": 2\n"
            "}");
  // A document written on its own at level 2 is the same text as where it was nested.
  std::string alone;
  Writer w2(alone, Layout::kPretty, 2);
  write_pt(w2, p2);
  EXPECT_NE(out.find(alone), std::string::npos);
  // And the nested documents read back through the same record reader.
  auto read_doc = [](Source& s) {
    std::vector<Pt> models;
    static constexpr Field kDoc[] = {{"models"}, {"n"}};
    read_struct(s, {"Doc", kDoc}, [&](Source& src, std::size_t i) {
      if (i == 0) {
        models = read_vec<Pt>(src, read_pt);
      } else {
        src.read_u64();
      }
    });
    return models;
  };
  const auto models = read_text(out, read_doc);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].d, p2.d);
  EXPECT_EQ(models[1].c, 9u);
}

TEST(JsonWriter, CompactRecordMatchesTheDocumentedForm) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("n_cols");
  w.u64(3);
  w.key("prior");
  w.f32(0.5f);
  w.key("columns");
  w.begin_array();
  w.begin_object();
  w.key("column");
  w.u64(1);
  w.key("categories");
  w.begin_array();
  w.u64(5);
  w.u64(7);
  w.end_array();
  w.key("values");
  w.begin_array();
  w.f32(0.625f);
  w.f32(0.75f);
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[5,7],"values":[0.625,0.75]}]})");
  // parse stores members sorted by key, so writing the tree back reorders the record while keeping
  // each value's text.
  EXPECT_EQ(to_string(parse(out), Layout::kCompact),
            R"({"columns":[{"categories":[5,7],"column":1,"values":[0.625,0.75]}],"n_cols":3,"prior":0.5})");
}

}  // namespace
}  // namespace tervane::json
