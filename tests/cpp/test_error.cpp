/*
 * Checks that each TervaneError variant renders its expected message, reports a kind whose integer
 * value equals its variant index, and streams the same text as what(). It also checks that
 * in_dataset names only an InvalidData that lacks a dataset, and that std::system_error and
 * json::Error convert into the Io and Json kinds. Finally, a validator error thrown inside a typed
 * JSON read must surface as a json::Error carrying its line and column.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "data_testing.h"
#include "error.h"
#include "json/source.h"
#include "json/typed.h"

namespace tervane {
namespace {

using E = TervaneError;

// One table row holds the error, its kind, the kind's integer tag and its full text.
struct DisplayCase {
  TervaneError error;
  ErrorKind kind;
  int tag;
  const char* text;
};

TEST(Error, DisplayTextAndTagOfEveryVariant) {
  // Tags run 0 to 11 in variant order. InvalidData, UnknownName and Json each appear twice, with
  // and without their optional part (dataset, suggestion, position). An Io error shows only its
  // own text, with no prefix.
  const std::vector<DisplayCase> cases = {
      {E::DimensionMismatch{"weights", 5, 0}, ErrorKind::DimensionMismatch, 0,
       "dimension mismatch: weights (expected 5, got 0)"},
      {E::InvalidParameter{"eta", "must be >= 0, got -1"}, ErrorKind::InvalidParameter, 1,
       "invalid parameter `eta`: must be >= 0, got -1"},
      {E::invalid_data("weights", "weights must be finite and non-negative"),
       ErrorKind::InvalidData, 2, "invalid weights: weights must be finite and non-negative"},
      {E::InvalidData{"labels", std::string("dvalid"), "all labels must be finite"},
       ErrorKind::InvalidData, 2, "invalid labels in dataset `dvalid`: all labels must be finite"},
      {E::IncompatibleModel{"iteration_range", "the model has 3 rounds"},
       ErrorKind::IncompatibleModel, 3,
       "incompatible model for `iteration_range`: the model has 3 rounds"},
      {E::EmptyDataset{"conformal calibration set has no rows"}, ErrorKind::EmptyDataset, 4,
       "empty dataset: conformal calibration set has no rows"},
      {E::FeatureIndexOutOfBounds{7, 5}, ErrorKind::FeatureIndexOutOfBounds, 5,
       "feature index 7 out of bounds (num_features = 5)"},
      {E::UnknownName{"parameter", "etaa", "eta"}, ErrorKind::UnknownName, 6,
       "unknown parameter `etaa` (did you mean `eta`?)"},
      {E::UnknownName{"metric", "rmsee"}, ErrorKind::UnknownName, 6, "unknown metric `rmsee`"},
      {E::Parse{3, "expected a number"}, ErrorKind::Parse, 7,
       "parse error at line 3: expected a number"},
      {E::model_format("section `trees` is not one value"), ErrorKind::ModelFormat, 8,
       "model format error: section `trees` is not one value"},
      {E::GpuBackend{"no adapter"}, ErrorKind::GpuBackend, 9, "GPU backend error: no adapter"},
      {E::io(std::make_error_code(std::errc::io_error), "zstd: dst buffer too small"),
       ErrorKind::Io, 10, "zstd: dst buffer too small"},
      {E(json::Error("expected `,` or `]`", 3, 14)), ErrorKind::Json, 11,
       "expected `,` or `]` at line 3 column 14"},
      {E(json::Error("missing field `trees`")), ErrorKind::Json, 11, "missing field `trees`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    // The kind's value and the variant index must agree, so reordering either list breaks this
    // check.
    EXPECT_EQ(static_cast<int>(c.error.variant().index()), c.tag);
    EXPECT_EQ(std::string(c.error.what()), c.text);
    std::ostringstream sink;
    // operator<< writes the same text as what().
    sink << c.error;
    EXPECT_EQ(sink.str(), c.text);
  }
}

TEST(Error, InDatasetNamesOnlyAnUnnamedInvalidData) {
  // in_dataset fills in the dataset only where none is set yet.
  const std::vector<std::pair<TervaneError, const char*>> cases = {
      {E::invalid_data("weights", "weights must be finite and non-negative"),
       "invalid weights in dataset `dtrain`: weights must be finite and non-negative"},
      // The first name stays.
      {E::InvalidData{"weights", std::string("dvalid"), "at least one weight must be positive"},
       "invalid weights in dataset `dvalid`: at least one weight must be positive"},
      // Other variants are unchanged.
      {E::DimensionMismatch{"weights", 4, 3}, "dimension mismatch: weights (expected 4, got 3)"},
      {E::EmptyDataset{"from_dense: zero rows or columns"},
       "empty dataset: from_dense: zero rows or columns"},
  };
  for (const auto& [error, text] : cases) {
    const TervaneError named = E::in_dataset(error, "dtrain");
    // in_dataset never changes the kind.
    EXPECT_EQ(named.kind(), error.kind());
    EXPECT_EQ(std::string(named.what()), text);
  }
  // An empty name is present: nothing between the backticks.
  EXPECT_EQ(std::string(E::in_dataset(E::invalid_data("labels", "x"), "").what()),
            "invalid labels in dataset ``: x");
}

TEST(Error, IoConversionKeepsKindAndText) {
  // ENOENT plus a message builds a standard system_error, whose what() text the conversion must
  // keep unchanged.
  const std::system_error io(ENOENT, std::generic_category(), "open model.bin");
  const TervaneError error(io);
  ASSERT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_EQ(std::string(error.what()), io.what());
  // The stored code compares equal to the portable errc value for ENOENT.
  EXPECT_EQ(error.get_if<E::Io>()->code, std::errc::no_such_file_or_directory);
}

TEST(Error, IsThrownAsOneExceptionClass) {
  try {
    // A TervaneError is caught through std::exception, with what() giving the same message.
    throw E::invalid_parameter("max_depth", "must be >= 0, got -1");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `max_depth`: must be >= 0, got -1");
  }
}

// A validator throwing inside a typed JSON read comes back as a Json error with a position.
TEST(Error, ValidatorErrorInsideTypedJsonReadCarriesThePosition) {
  // The element reader rejects a negative weight by throwing a TervaneError from inside read_vec.
  auto read_weights = [](json::Source& src) {
    return json::read_vec<float>(src, [](json::Source& s) {
      const float w = s.read_f32();
      if (w < 0.0f) throw E::invalid_data("weights", "weights must be finite and non-negative");
      return w;
    });
  };
  try {
    json::read_text("[1.5,\n -2]", read_weights);
    FAIL() << "expected an error";
  } catch (const json::Error& j) {
    const TervaneError error(j);
    EXPECT_EQ(error.kind(), ErrorKind::Json);
    // The message keeps the validator's text, and the position is appended only in what().
    EXPECT_EQ(j.message(), "invalid weights: weights must be finite and non-negative");
    EXPECT_EQ(j.line(), 2u);
    EXPECT_EQ(std::string(error.what()),
              "invalid weights: weights must be finite and non-negative at line 2 column " +
                  std::to_string(j.column()));
  }
}

}  // namespace
}  // namespace tervane
