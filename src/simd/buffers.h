#pragma once
// What the kernels of simd/ read and write: one bundle of buffers for the gradient, softmax
// and metric kernels, its weight view, the rule that reads a label as a class, and the
// size below which a kernel call stays scalar.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "grad_pair.h"

namespace tervane::simd {

// Weights of a cell array: cell i weighs weights[i / repeat], or 1 without weights.
struct CellWeights {
  std::optional<std::span<const float>> weights;
  std::uint64_t repeat = 1;

  // weights.size() * repeat equals n without overflow (always true without weights).
  bool fits(std::uint64_t n) const;
  float at(std::uint64_t cell) const { return weights ? (*weights)[cell / repeat] : 1.0f; }
};

// The buffers of one kernel call. Cell kernels pair preds[i] with labels[i] and cell i's
// weight; row kernels (softmax, the multiclass metrics) read num_class predictions per
// label and weigh row r by weights.at(r). The gradient kernels write `out`; the metric
// kernels leave it empty.
struct CellBuffers {
  std::span<const float> preds;
  std::span<const float> labels;
  CellWeights weights;
  std::span<GradPair> out;
};

// Below this many cells (rows for the multiclass metrics) a kernel call runs its scalar
// routine throughout.
inline constexpr std::size_t kMinBlockCells = 16;

// The class a label names: truncation toward zero; negative and NaN labels give class 0,
// labels beyond the index range no class (SIZE_MAX).
inline std::size_t class_index(float label) {
  if (!(label > 0.0f)) return 0;
  return label < 1.8446744e19f ? static_cast<std::size_t>(label)
                               : std::numeric_limits<std::size_t>::max();
}

}  // namespace tervane::simd
