#pragma once
// TervaneError: the one error of the core library, thrown as an exception. A closed set of
// twelve variants; the Python module picks its exception class by the variant and passes
// what() (the display text) unchanged, so both are observable behaviour.
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "json/error.h"

namespace tervane {

// Variant tags in declaration order; the value is the tag.
enum class ErrorKind : std::uint8_t {
  DimensionMismatch = 0,
  InvalidParameter = 1,
  InvalidData = 2,
  IncompatibleModel = 3,
  EmptyDataset = 4,
  FeatureIndexOutOfBounds = 5,
  UnknownName = 6,
  Parse = 7,
  ModelFormat = 8,
  GpuBackend = 9,
  Io = 10,
  Json = 11,
};

class TervaneError : public std::exception {
 public:
  // Fields typed `const char*` are static texts (string literals); std::string fields are owned.
  struct DimensionMismatch {
    const char* what;
    std::uint64_t expected;
    std::uint64_t got;
  };
  struct InvalidParameter {
    const char* key;
    std::string message;
  };
  struct InvalidData {
    const char* what;
    std::optional<std::string> dataset;
    std::string message;
  };
  struct IncompatibleModel {
    const char* what;
    std::string message;
  };
  struct EmptyDataset {
    const char* what;
  };
  struct FeatureIndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t num_features;
  };
  struct UnknownName {
    const char* kind;
    std::string name;
    const char* suggestion = nullptr;  // absent when null
  };
  struct Parse {
    std::uint64_t line;
    std::string message;
  };
  struct ModelFormat {
    std::string message;
  };
  struct GpuBackend {
    std::string message;
  };
  // A platform I/O failure: its kind (an errno-category code the module maps to an OSError
  // subclass) and its own text, shown unchanged.
  struct Io {
    std::error_code code;
    std::string message;
  };
  struct Json {
    json::Error error;
  };

  using Variant = std::variant<DimensionMismatch, InvalidParameter, InvalidData, IncompatibleModel,
                               EmptyDataset, FeatureIndexOutOfBounds, UnknownName, Parse,
                               ModelFormat, GpuBackend, Io, Json>;

  TervaneError(DimensionMismatch v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(InvalidParameter v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(InvalidData v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(IncompatibleModel v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(EmptyDataset v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(FeatureIndexOutOfBounds v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(UnknownName v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(Parse v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(ModelFormat v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(GpuBackend v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(Io v) : TervaneError(Variant(std::move(v))) {}
  TervaneError(Json v) : TervaneError(Variant(std::move(v))) {}

  // Conversions taking over the platform's I/O error and the JSON layer's error.
  explicit TervaneError(const std::system_error& io);
  explicit TervaneError(json::Error json);

  static TervaneError invalid_data(const char* what, std::string_view message);
  static TervaneError model_format(std::string_view message);
  // Names the dataset of an InvalidData that names none yet; every other error is unchanged.
  static TervaneError in_dataset(TervaneError error, std::string_view name);

  // Shorthands for the remaining variants.
  static TervaneError dimension_mismatch(const char* what, std::uint64_t expected,
                                         std::uint64_t got);
  static TervaneError invalid_parameter(const char* key, std::string_view message);
  static TervaneError incompatible_model(const char* what, std::string_view message);
  static TervaneError empty_dataset(const char* what);
  static TervaneError io(std::error_code code, std::string_view message);

  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(variant_.index()); }
  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant_);
  }

  // The display text.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  explicit TervaneError(Variant v);

  Variant variant_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const TervaneError& error);

}  // namespace tervane
