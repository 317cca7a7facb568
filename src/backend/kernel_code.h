#pragma once
// The compute kernels as SPIR-V, compiled from the GLSL sources in kernels/ and embedded at
// build time, with the facts the host needs about each: its name and binding count.
#include <cstdint>
#include <span>
#include <string_view>

#include "backend/context.h"

namespace tervane::backend {

std::span<const std::uint32_t> kernel_code(Kernel kernel);

std::string_view kernel_name(Kernel kernel);

// Bindings 0 .. n - 1 of bind group 0: binding 0 the uniform arguments, the rest storage.
std::uint32_t kernel_bindings(Kernel kernel);

}  // namespace tervane::backend
