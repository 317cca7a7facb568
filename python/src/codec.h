#pragma once
// Model bytes across the Python boundary: a format chosen by its exact name, or detected
// from the bytes for "auto" when decoding; decoding and encoding run in the pool without the
// interpreter lock. A family of formats is a traits struct (see BoostedModels).
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "diffusion/format_kind.h"
#include "diffusion/method.h"
#include "diffusion/model.h"
#include "call.h"
#include "errors.h"
#include "model/io.h"
#include "model/model.h"

namespace tervane::py::codec {

// The formats of boosted models.
struct BoostedModels {
  using Model = model::BoostedModel;
  using Format = model::io::ModelFormat;

  static constexpr const char* kDescription =
      "tervane's binary and JSON formats, XGBoost's JSON and UBJSON, and LightGBM's text format";

  // The format of this exact name, or nothing.
  static std::optional<Format> find(std::string_view name);
  // The refusal of an unknown name.
  static std::string unknown(std::string_view name);
  static std::optional<Format> detect(std::string_view bytes) { return model::io::detect(bytes); }
  static Model decode(std::string_view bytes, Format format) { return model::io::decode(bytes, format); }
  static std::string encode(const Model& model, Format format) { return model.encode(format); }
};

// The formats of the generative models (diffusion and forest alike): names, detection and
// the refusal of an unknown name. A model family adds Model, decode and encode.
struct GenerativeFormats {
  using Format = tervane::diffusion::DiffusionFormat;

  static constexpr const char* kDescription = "the binary and JSON formats of diffusion and forest models";

  static std::optional<Format> find(std::string_view name) { return tervane::diffusion::format_named(name); }
  static std::string unknown(std::string_view name);
  static std::optional<Format> detect(std::string_view bytes) { return tervane::diffusion::detect(bytes); }
};

struct DiffusionModels : GenerativeFormats {
  using Model = tervane::diffusion::DiffusionModel;

  static Model decode(std::string_view bytes, Format format) { return Model::decode(bytes, format); }
  static std::string encode(const Model& model, Format format) { return model.encode(format); }
};

// The method as compact JSON (a str), or nullptr with TervaneError "cannot describe the
// diffusion method: {}" set.
PyObject* to_json(const tervane::diffusion::Method& method);

// Format::named: the format of the str `name`; TypeError naming "format" for another object,
// ValueError for an unknown name ("auto" included).
template <class Family>
std::optional<typename Family::Format> named(PyObject* name) {
  const auto text = args::str(name, "format");
  if (!text) return std::nullopt;
  const auto found = Family::find(*text);
  if (!found) PyErr_SetString(PyExc_ValueError, Family::unknown(*text).c_str());
  return found;
}

// A new model from the bytes object `data` (read in place) in the format named by `format`;
// "auto" detects it under the lock. Nothing, with the Python exception set, on failure.
template <class Family>
std::optional<typename Family::Model> decode(PyObject* data, PyObject* format) {
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, got %s", Py_TYPE(data)->tp_name);
    return std::nullopt;
  }
  const auto text = args::str(format, "format");
  if (!text) return std::nullopt;
  const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  std::optional<typename Family::Format> chosen;
  if (*text == "auto") {
    chosen = Family::detect(bytes);
    if (!chosen) {
      errors::raise(errors::LazyError(
          errors::Class::ModelFormatError,
          std::string("unrecognized model format: the bytes match none of ") + Family::kDescription +
              "; pass an explicit format to decode them as one"));
      return std::nullopt;
    }
  } else {
    chosen = named<Family>(format);
    if (!chosen) return std::nullopt;
  }
  return run_in_pool([&] { return Family::decode(bytes, *chosen); });
}

// The model encoded in the format named by `format`, as a new bytes object, or nullptr with
// the Python exception set.
template <class Family>
PyObject* encode(const typename Family::Model& model, PyObject* format) {
  const auto chosen = named<Family>(format);
  if (!chosen) return nullptr;
  const auto bytes = run_in_pool([&] { return Family::encode(model, *chosen); });
  if (!bytes) return nullptr;
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

}  // namespace tervane::py::codec
