#pragma once
// The Python class GpuModel: a trained model laid out for GPU batch prediction, made only
// by Booster.to_gpu, with the device queries `available` and `device_name`. The device
// names are read by parse_backend, shared with Booster.to_gpu.
#include <Python.h>

#include <cstdint>
#include <optional>

#include "backend/wgpu.h"

namespace tervane::py::gpu_model {

// The GPU interface a device argument names. Metal is recognised but never built here.
enum class Backend : std::uint8_t { Metal, Wgpu };

// `device` (None: the platform's default, WebGPU here; "metal"; "wgpu"), or nothing with
// TypeError naming the argument, or TervaneError for an unknown name.
std::optional<Backend> parse_backend(PyObject* device);

// The refusal of Metal off macOS.
void raise_metal_unavailable();

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// A new GpuModel around `model`, or nullptr with a Python exception set.
PyObject* wrap(backend::GpuModel&& model);

}  // namespace tervane::py::gpu_model
