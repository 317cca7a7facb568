/*
 * Renders the display text of TervaneError from its variant and implements its named constructors.
 * Every constructor funnels into the private Variant constructor, which formats the text once
 * through display, so what() and text() return a stored string instead of formatting on each call.
 * The factories return plain variant structs, which convert to TervaneError through the
 * one-argument constructors.
 */
#include "error.h"

#include <fmt/format.h>

#include <ostream>
#include <type_traits>

namespace tervane {
namespace {

// Overloaded merges several lambdas into one visitor that has every one of their call operators.
// The deduction guide lets Overloaded{...} deduce its lambda types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One lambda per variant. std::visit does not compile if any alternative lacks a matching lambda,
// so a new variant needs a case here.
std::string display(const TervaneError::Variant& v) {
  using E = TervaneError;
  return std::visit(
      Overloaded{
          [](const E::DimensionMismatch& e) {
            return fmt::format("dimension mismatch: {} (expected {}, got {})", e.what, e.expected,
                               e.got);
          },
          [](const E::InvalidParameter& e) {
            return fmt::format("invalid parameter `{}`: {}", e.key, e.message);
          },
          [](const E::InvalidData& e) {
            // Example: invalid_data("labels", "NaN") named by in_dataset as "train" shows as:
            // invalid labels in dataset `train`: NaN.
            std::string out = fmt::format("invalid {}", e.what);
            if (e.dataset) out += fmt::format(" in dataset `{}`", *e.dataset);
            out += fmt::format(": {}", e.message);
            return out;
          },
          [](const E::IncompatibleModel& e) {
            return fmt::format("incompatible model for `{}`: {}", e.what, e.message);
          },
          [](const E::EmptyDataset& e) { return fmt::format("empty dataset: {}", e.what); },
          [](const E::FeatureIndexOutOfBounds& e) {
            return fmt::format("feature index {} out of bounds (num_features = {})", e.index,
                               e.num_features);
          },
          [](const E::UnknownName& e) {
            std::string out = fmt::format("unknown {} `{}`", e.kind, e.name);
            // A null suggestion adds no hint.
            if (e.suggestion != nullptr) out += fmt::format(" (did you mean `{}`?)", e.suggestion);
            return out;
          },
          [](const E::Parse& e) { return fmt::format("parse error at line {}: {}", e.line, e.message); },
          [](const E::ModelFormat& e) { return fmt::format("model format error: {}", e.message); },
          [](const E::GpuBackend& e) { return fmt::format("GPU backend error: {}", e.message); },
          [](const E::Io& e) { return e.message; },
          [](const E::Json& e) {
            const json::Error& j = e.error;
            // A line of 0 prints the message alone, with no position.
            if (j.line() == 0) return std::string(j.message());
            return fmt::format("{} at line {} column {}", j.message(), j.line(), j.column());
          },
      },
      v);
}

}  // namespace

// variant_ is declared before text_, so it is initialised first and display reads the moved-in
// value. Reordering these members would make display read variant_ before it is constructed.
TervaneError::TervaneError(Variant v) : variant_(std::move(v)), text_(display(variant_)) {}

// Keeps the error code, which gives the kind, and uses the exception's full what() text as the
// message.
TervaneError::TervaneError(const std::system_error& io)
    : TervaneError(Io{io.code(), std::string(io.what())}) {}

TervaneError::TervaneError(json::Error json) : TervaneError(Json{std::move(json)}) {}

TervaneError TervaneError::invalid_data(const char* what, std::string_view message) {
  return InvalidData{what, std::nullopt, std::string(message)};
}

TervaneError TervaneError::model_format(std::string_view message) {
  return ModelFormat{std::string(message)};
}

// Only an InvalidData with no dataset yet is rewritten, and on a copy. Any other error, including
// an InvalidData already named, comes back as passed, so callers further out cannot replace the
// innermost name.
TervaneError TervaneError::in_dataset(TervaneError error, std::string_view name) {
  const auto* data = error.get_if<InvalidData>();
  if (data == nullptr || data->dataset) return error;
  InvalidData named = *data;
  named.dataset = std::string(name);
  return named;
}

TervaneError TervaneError::dimension_mismatch(const char* what, std::uint64_t expected,
                                              std::uint64_t got) {
  return DimensionMismatch{what, expected, got};
}

TervaneError TervaneError::invalid_parameter(const char* key, std::string_view message) {
  return InvalidParameter{key, std::string(message)};
}

TervaneError TervaneError::incompatible_model(const char* what, std::string_view message) {
  return IncompatibleModel{what, std::string(message)};
}

TervaneError TervaneError::empty_dataset(const char* what) { return EmptyDataset{what}; }

TervaneError TervaneError::io(std::error_code code, std::string_view message) {
  return Io{code, std::string(message)};
}

std::ostream& operator<<(std::ostream& out, const TervaneError& error) {
  return out << error.text();
}

}  // namespace tervane
