/*
 * Converts a Booster's model into other forms for Python: a GPU layout, the bit-packed compact
 * layout and a size comparison. Each function reads the model through core(self) and runs the
 * conversion in run_in_pool. It then either wraps the result in its own Python class or, for the
 * report, builds a dict, and an empty result returns nullptr.
 */
#include "booster_convert.h"

#include <array>
#include <cstdint>
#include <utility>

#include "booster.h"
#include "call.h"
#include "args.h"
#include "compact_model.h"
#include "gpu_model.h"
#include "errors.h"
#include "model/compact/encode.h"
#include "ref.h"

namespace tervane::py::booster {

PyObject* to_gpu(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "to_gpu", {"device"});
    if (!in) return nullptr;
    const auto device = gpu_model::parse_backend((*in)[0]);
    if (!device) return nullptr;
    // Only the WebGPU backend is converted; Metal raises at once. With no default case, the
    // compiler can flag a new backend that is left unhandled.
    switch (*device) {
      case gpu_model::Backend::Metal:
        gpu_model::raise_metal_unavailable();
        return nullptr;
      case gpu_model::Backend::Wgpu:
        break;
    }
    const model::BoostedModel& m = core(self);
    // The conversion may refuse the model, which leaves gpu empty and returns nullptr.
    auto gpu = run_in_pool([&] { return m.to_wgpu(); });
    return gpu ? gpu_model::wrap(std::move(*gpu)) : nullptr;
  });
}

PyObject* to_compact(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const model::BoostedModel& m = core(self);
    auto compact = run_in_pool([&] { return m.to_compact(); });
    return compact ? compact_model::wrap(std::move(*compact)) : nullptr;
  });
}

PyObject* size_report(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const model::BoostedModel& m = core(self);
    const auto report = run_in_pool([&] { return m.size_report(); });
    if (!report) return nullptr;
    const std::array<std::pair<const char*, std::uint64_t>, 8> entries = {{
        {"native_bytes", report->native_bytes},
        {"compact_bytes", report->compact_bytes},
        {"trees", report->trees},
        {"splits", report->splits},
        {"leaves", report->leaves},
        {"used_features", report->used_features},
        {"thresholds", report->thresholds},
        {"leaf_values", report->leaf_values},
    }};
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : entries) {
      const Ref item(PyLong_FromUnsignedLongLong(value));
      // Any failed int or insertion returns nullptr. release() hands the dict to the caller only
      // after all eight keys are set.
      if (!item || PyDict_SetItemString(dict.get(), key, item.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}

}  // namespace tervane::py::booster
