#pragma once
// Gradient-based sampling: rows are kept with probabilities proportional to a regularised
// gradient magnitude, capped at 1, so that subsample x rows are kept on average; a kept
// row with p < 1 has its gradients scaled by 1 / p, so that sums over the sample estimate
// sums over all rows. One draw from the round generator seeds per-chunk generators, so the
// sample does not depend on the thread count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "grad_pair.h"
#include "rng.h"

namespace tervane::training {

struct GradientSample {
  std::vector<std::uint32_t> rows;    // ascending
  std::vector<GradPair> gradients;    // the input's layout; zero outside the sample
  std::vector<float> probabilities;   // per kept row; >= 1 marks a certain row
};

struct SamplingStatistics {
  std::vector<float> scores;  // one per row
  float threshold = 0.0f;
};

// Nothing when the sample would keep every row (no draw is made then).
std::optional<GradientSample> gradient_based_sample(double subsample, std::span<const GradPair> gradients,
                                                    std::uint64_t n_outputs, Rng& rng);

// Scores sqrt(sum over outputs of (s g)^2 + 0.1 (s h)^2) and the threshold that keeps
// `target` rows on average; nothing when a score or the threshold is not finite.
std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> gradients,
                                                      std::uint64_t n_outputs, std::uint64_t target,
                                                      float scale);

// The error of gradients that cannot be sampled.
TervaneError non_finite();

}  // namespace tervane::training
