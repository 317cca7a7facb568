#pragma once
// The training recipe of compare_train.py with this library's generator, shared by bench_train
// and gpu_train: 32 normal float32 columns, a smooth label plus noise (thresholded at 0.5 for
// "bin"), and depth 6, eta 0.1, 256 bins, hist.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "config/params.h"
#include "objective/objective.h"
#include "rng.h"

namespace tervane::bench {

inline constexpr std::uint64_t kRecipeCols = 32;

inline void generate(std::uint64_t rows, std::vector<float>& x, std::vector<float>& y) {
  Rng rng(0);
  x.resize(rows * kRecipeCols);
  y.resize(rows);
  const auto normal = [&] { return static_cast<float>(rng.normal_pair().first); };
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * kRecipeCols;
    for (std::uint64_t c = 0; c < kRecipeCols; ++c) row[c] = normal();
    y[r] = std::sin(row[0]) + row[1] * row[2] + (row[3] > 0.0f ? 1.0f : 0.0f) + 0.5f * row[4] + 0.3f * normal();
  }
}

// Labels of `task`: as generated for "reg", 0 / 1 for "bin".
inline void labels_for(const std::string& task, std::vector<float>& y) {
  if (task == "bin") {
    for (float& v : y) v = v > 0.5f ? 1.0f : 0.0f;
  }
}

inline config::TrainingParams recipe_params(const std::string& task, std::uint64_t threads) {
  config::TrainingParams params;
  params.nthread = threads;
  params.max_depth = 6;
  params.eta = 0.1;
  params.max_bin = 256;
  params.tree_method = config::TreeMethod::Hist;
  if (task == "bin") {
    params.objective = *objective::Objective::from_parts("binary:logistic", {});
  }
  params.validate();
  return params;
}

}  // namespace tervane::bench
