/*
 * Exposes a GPU-laid-out trained model to Python as the GpuModel class, along with two static
 * device queries and the device-name parser that Booster.to_gpu shares. Every entry point parses
 * its arguments and runs its body inside errors::guarded. The device queries go through
 * context_unlocked, which fetches the shared GPU context with the interpreter lock released.
 * predict converts its three arguments, runs the prediction on the pool and hands the result to
 * NumPy. Instances come only from wrap, around a GpuModel the caller has already built.
 */
#include "gpu_model.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "args.h"
#include "booster_predict.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "data/dmatrix.h"
#include "errors.h"
#include "text/quote.h"

namespace tervane::py::gpu_model {
namespace {

const backend::GpuModel& core(PyObject* self) { return value_of<backend::GpuModel>(self); }

// The process context (nullptr when it failed or belongs to a parent process); creating it
// may take long, so the lock is released. Nothing, with the exception set, only for a
// failure that is not the GPU's (out of memory).
std::optional<const backend::Context*> context_unlocked() {
  // An empty result means run_unlocked failed with a Python exception pending. A result holding
  // anything other than a context pointer means no context could be made; that case becomes
  // nullptr, so callers answer "unavailable" instead of raising.
  const auto got = run_unlocked([] { return backend::Context::shared(); });
  if (!got) return std::nullopt;
  const auto* ctx = std::get_if<const backend::Context*>(&*got);
  return ctx != nullptr ? *ctx : nullptr;
}

// Metal always answers False here. For WebGPU the answer is True only when a context exists and
// its probe found nothing, so a context with any probe finding counts as unavailable. Only a
// failure to get the context raises.
PyObject* available(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "available", {"device"});
    if (!in) return nullptr;
    const auto device = parse_backend((*in)[0]);
    if (!device) return nullptr;
    switch (*device) {
      case Backend::Metal:
        Py_RETURN_FALSE;
      case Backend::Wgpu: {
        const auto ctx = context_unlocked();
        if (!ctx) return nullptr;
        return PyBool_FromLong(*ctx != nullptr && (*ctx)->probe_finding().empty());
      }
    }
    // Reached only for a Backend value outside the two enumerators.
    Py_RETURN_FALSE;
  });
}

PyObject* device_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "device_name", {"device"});
    if (!in) return nullptr;
    const auto device = parse_backend((*in)[0]);
    if (!device) return nullptr;
    switch (*device) {
      case Backend::Metal:
        Py_RETURN_NONE;
      case Backend::Wgpu: {
        const auto ctx = context_unlocked();
        if (!ctx) return nullptr;
        // A missing context (failed, or belonging to a parent process) gives None rather than an
        // error, matching the False that available reports.
        if (*ctx == nullptr) Py_RETURN_NONE;
        const std::string& name = (*ctx)->adapter_name();
        // The adapter name is copied into a new str using its explicit length, so no terminator is
        // needed.
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      }
    }
    Py_RETURN_NONE;
  });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "predict", {"data", "kind", "iteration_range"}, 2);
    if (!in) return nullptr;
    const auto [data_obj, kind_obj, range_obj] = *in;
    const backend::GpuModel& gpu = core(self);
    // Each conversion runs through `step`, and no result is dereferenced until step.ok() confirms
    // that all of them succeeded.
    args::Steps step;
    const auto matrix = step([&] { return booster::matrix_arg(data_obj, "data"); });
    const auto kind = step([&] { return args::str(kind_obj, "kind"); });
    // The iteration range is checked against the wrapped model, so the model is read before any
    // prediction starts.
    const auto iterations = step([&] { return booster::iteration_range(range_obj, gpu.model()); });
    if (!step.ok()) return nullptr;
    // Only "margin" and "value" are accepted. The kind is checked after the three conversions, so
    // a bad data argument is reported first.
    const bool margin = *kind == "margin";
    if (!margin && *kind != "value") {
      const std::string message = fmt::format("unknown prediction kind {}", text::quoted(*kind));
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    const tervane::data::DMatrix& d = **matrix;
    // Margins are always computed first on the pool; for "value" they are then moved through the
    // model's transform_margins.
    auto out = run_in_pool([&] {
      model::Predictions<float> p = gpu.predict_margin(d, *iterations);
      return margin ? std::move(p) : gpu.model().transform_margins(std::move(p));
    });
    if (!out) return nullptr;
    // One output per row gives a 1-D array of `rows`; otherwise the result is a rows-by-width
    // matrix, so 100 rows of 3 outputs become shape (100, 3).
    if (out->width == 1) return data::to_numpy(std::move(out->values), {out->rows});
    return data::to_numpy(std::move(out->values), {out->rows, out->width});
  });
}

PyObject* get_device(PyObject*, void*) { return PyUnicode_FromString("wgpu"); }

// The two device queries are static, so they can be called on the class itself; the table ends
// with the null sentinel that CPython expects.
PyMethodDef kMethods[] = {
    {"predict", method<predict>(), kKeywords,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`) shaped as XGBoost's Python\n"
     "package shapes them; bit-identical to the model's."},
    {"available", method<available>(), kKeywords | METH_STATIC,
     "available(device)\n--\n\n"
     "Whether `device` (`None`: the platform's default) predicts here: for\n"
     "Metal a device with working compute pipelines (never off macOS), for\n"
     "the WebGPU interface an adapter with 64-bit shader integers that passed\n"
     "the addition-order probe."},
    {"device_name", method<device_name>(), kKeywords | METH_STATIC,
     "device_name(device)\n--\n\n"
     "The name of the GPU device that would be picked, if any, for\n"
     "diagnostics and benchmarks."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, since no setter is given.
PyGetSetDef kAttributes[] = {
    {"device", get_device, nullptr, "The backend this model predicts on (`\"metal\"` or `\"wgpu\"`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<backend::GpuModel> g_class = {
    "tervane._tervane.GpuModel",
    "A trained model laid out for GPU batch prediction, on Metal or through WebGPU.",
    kMethods,
    kAttributes,
    nullptr,
};

}  // namespace

std::optional<Backend> parse_backend(PyObject* device) {
  // None selects WebGPU, the default.
  if (device == Py_None) return Backend::Wgpu;
  const auto name = args::str(device, "device");
  if (!name) return std::nullopt;
  if (*name == "wgpu") return Backend::Wgpu;
  if (*name == "metal") return Backend::Metal;
  // errors::raise leaves the exception pending, and the empty result tells the caller to return
  // nullptr.
  errors::raise(errors::refuse(
      fmt::format("unknown GPU device {}; expected \"metal\" or \"wgpu\"", text::quoted(*name))));
  return std::nullopt;
}

void raise_metal_unavailable() {
  errors::raise(errors::refuse(
      "Metal GPU prediction is only available on macOS; device=\"wgpu\" runs on Vulkan, Metal, or DirectX 12"));
}

PyObject* add_class(PyObject* module) { return g_class.add(module); }

PyObject* wrap(backend::GpuModel&& model) { return g_class.wrap(std::move(model)); }

}  // namespace tervane::py::gpu_model
