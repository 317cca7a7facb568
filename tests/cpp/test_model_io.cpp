// Model formats by name: detection from the bytes, and encoding and decoding by format.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data_testing.h"
#include "model/io.h"
#include "tree_testing.h"

namespace tervane::model::io {
namespace {

// Pins each enumerator's integer value to its position, 0 to 4 in declaration order. `name` gives
// the lowercase, hyphenated spelling, and `debug_name` gives the enumerator's own spelling.
TEST(ModelFormat, Names) {
  const ModelFormat all[] = {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                             ModelFormat::XgboostUbjson, ModelFormat::LightgbmText};
  const char* names[] = {"binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"};
  const char* debug[] = {"Binary", "Json", "XgboostJson", "XgboostUbjson", "LightgbmText"};
  // The bound 5 must match the length of the three parallel arrays above.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(name(all[i]), names[i]);
    EXPECT_EQ(debug_name(all[i]), debug[i]);
  }
}

TEST(ModelFormat, Detect) {
  using F = ModelFormat;
  struct Case {
    std::string bytes;
    std::optional<F> format;
  };
  // Traced from the table. A three-letter prefix counts as Binary only with its NUL byte, and a
  // different letter prefix works too. Leading whitespace is skipped. "tree" marks LightGBM text
  // only when a line break follows it. A lone "{" or "{ \n" is undecided, but "{}" is JSON. "{"
  // directly followed by i, $, # or U is UBJSON. A JSON object becomes XgboostJson when the quoted
  // token "learner" appears anywhere, even as a value or after the object. It does not count
  // inside an escaped quote or as part of "learners".
  const Case cases[] = {
      {"", std::nullopt},
      {std::string("TVM", 3), std::nullopt},
      {std::string("TVM\0", 4), F::Binary},
      {std::string("QLM\0junk", 8), F::Binary},
      {"\x28\xB5\x2F\xFD", F::Binary},
      {" \t\r\n\f", std::nullopt},
      {"tree\nversion=v4", F::LightgbmText},
      {"\n tree\r", F::LightgbmText},
      {"tree", std::nullopt},
      {"tree version", std::nullopt},
      {"{}", F::Json},
      {"{", std::nullopt},
      {"  {\n}", F::Json},
      {"{ \n", std::nullopt},
      {"{i\x05learner", F::XgboostUbjson},
      {"{$", F::XgboostUbjson},
      {"{#", F::XgboostUbjson},
      {"{U", F::XgboostUbjson},
      {"{ x", std::nullopt},
      {"[1, 2]", std::nullopt},
      {R"({"trees": []})", F::Json},
      {R"({"learner": {}})", F::XgboostJson},
      {R"({"objective": "learner"})", F::XgboostJson},
      {R"({"objective": "say \"learner\" here"})", F::Json},
      {R"({"learners": {}})", F::Json},
      {R"({"a": 1} "learner")", F::XgboostJson},  // the search covers the whole input
  };
  // Streaming the bytes labels a failing case with its input.
  for (const Case& c : cases) EXPECT_EQ(detect(c.bytes), c.format) << c.bytes;
}

TEST(ModelFormat, Dispatch) {
  const BoostedModel m = testing::model_of({}, 3);
  for (const ModelFormat f : {ModelFormat::Binary, ModelFormat::Json}) {
    // Native formats round-trip through `detect`, so each encoding must be recognised from its own
    // bytes.
    const std::string bytes = m.encode(f);
    EXPECT_EQ(decode(bytes, *detect(bytes)).n_features, 3u);
  }
  // Binary decoding validates: a model valid to write but not to use is refused.
  BoostedModel bad = m;
  // One output but two base scores. `encode` accepts this, and decoding in either native format
  // refuses it with the same message.
  bad.base_score = {1.0f, 2.0f};
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: base_score must hold one finite value per output (1 outputs, got [1.0, 2.0])",
                       decode(bad.encode(ModelFormat::Binary), ModelFormat::Binary));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: base_score must hold one finite value per output (1 outputs, got [1.0, 2.0])",
                       decode(bad.encode(ModelFormat::Json), ModelFormat::Json));
  // The four header bytes alone pass detection as Binary, and the decoder then reports truncation.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: truncated native model",
                       decode(std::string("TVM\0", 4), *detect(std::string("TVM\0", 4))));
  const std::string text = m.encode(ModelFormat::Json);
  EXPECT_EQ(decode(text + "\n", ModelFormat::Json).n_features, 3u);
  EXPECT_TERVANE_ERROR(ErrorKind::Json, "trailing characters at line 33 column 1",
                       decode(text + "\n" + text, ModelFormat::Json));
}

// LightgbmText is refused on encode as a parameter error. Both text decoders check UTF-8 first and
// report byte offsets. In `{"learner": "\xff"}` the bad byte sits at index 13, after the opening
// quote at 12. In "tree\n\xe2\x82" the sequence starting at index 5 stops after two of its three
// bytes.
TEST(ModelFormat, RefusedFormatsAndUtf8) {
  const BoostedModel m = testing::model_of({}, 3);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, "
                       "but do not save",
                       m.encode(ModelFormat::LightgbmText));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: XgboostJson model is not UTF-8: invalid utf-8 sequence of 1 bytes from index 13",
                       decode("{\"learner\": \"\xff\"}", ModelFormat::XgboostJson));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: LightgbmText model is not UTF-8: incomplete utf-8 byte sequence from index 5",
                       decode("tree\n\xe2\x82", ModelFormat::LightgbmText));
}

// The XGBoost and LightGBM formats reach their own readers and writers; the XGBoost
// documents are recognised again from their bytes.
TEST(ModelFormat, InterchangeDispatch) {
  // A fixed seed makes the 32-row, 3-feature data and the random tree repeatable.
  Rng rng(3);
  const std::vector<float> data = testing::random_data(rng, 32, 3);
  const BoostedModel m = testing::model_of({testing::random_tree(rng, data, 3, testing::RandomTreeOptions{})}, 3);
  for (const ModelFormat f : {ModelFormat::XgboostJson, ModelFormat::XgboostUbjson}) {
    const std::string bytes = m.encode(f);
    // The writers' output must satisfy `detect`, so any change to either side is caught here.
    EXPECT_EQ(detect(bytes), f);
    const BoostedModel back = decode(bytes, *detect(bytes));
    EXPECT_EQ(back.trees().size(), 1u);
    EXPECT_EQ(back.n_features, 3u);
  }
  // A malformed XGBoost JSON document surfaces as a Json error, while UBJSON faults are wrapped as
  // ModelFormat.
  EXPECT_TERVANE_ERROR(ErrorKind::Json, "EOF while parsing an object at line 1 column 1",
                       decode("{", ModelFormat::XgboostJson));
  // Bytes 0 to 9 hold the marker, the length 7 and the seven key bytes, so the missing value is
  // reported at byte 10.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: UBJSON at byte 10: unexpected end of input",
                       decode("{i\x07learner", ModelFormat::XgboostUbjson));
  // LightGBM text is accepted only once an `end of trees` line is found.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: LightGBM model: truncated: no `end of trees` line",
                       decode("tree\nversion=v4\n", ModelFormat::LightgbmText));
}

}  // namespace
}  // namespace tervane::model::io
