#pragma once
// The CPU side of GPU batch prediction: planning a call (shape checks, rounds, starting
// margins) and copying rows into the dense float blocks the forest kernel reads.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "model/model.h"
#include "model/predictions.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::backend::shared {

// Trees [tree_begin, tree_end) added onto `margins` (rows x n_outputs, row-major).
struct GpuPlan {
  std::uint64_t tree_begin = 0;
  std::uint64_t tree_end = 0;
  std::vector<float> margins;
};

// Finished margins when no GPU work is needed, else the GPU's work.
using MarginPlan = std::variant<model::Predictions<float>, GpuPlan>;

// The largest dense copy a call may make: 2^30 rows or cells (4 GiB of float32).
inline constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 30;

MarginPlan plan_margins(const model::BoostedModel& model, const data::DMatrix& data,
                        const model::Iterations& iterations);

// Rows first_row, first_row + 1, ... of the matrix, dense and row-major, into out
// (out.size() / n_cols rows). Missing, absent and out-of-range cells become the quiet NaN.
void materialize_rows(const data::DMatrix& data, std::uint64_t first_row, std::span<float> out);

}  // namespace tervane::backend::shared
