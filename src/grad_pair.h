#pragma once
// One gradient cell. Gradient buffers are rows x n_outputs cells, row-major, so a buffer is a
// plain array of float32 pairs that kernels and the GPU upload read without conversion.
#include <type_traits>

namespace tervane {

struct GradPair {
  float grad = 0.0f;
  float hess = 0.0f;
};

static_assert(sizeof(GradPair) == 8 && alignof(GradPair) == 4);
static_assert(std::is_trivially_copyable_v<GradPair> && std::is_standard_layout_v<GradPair>);

}  // namespace tervane
