#pragma once
// FAST: the feature pairs whose best four-quadrant split of the current model's gradients
// would lower the second-order loss the most, best first.
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "grad_pair.h"
#include "training/prepare.h"

namespace tervane::training::ebm::fast {

struct HessianSummary {
  bool screen = false;  // every hessian finite and >= 0
  double total = 0.0;
};

// The gain of splitting the (a, b) plane into its best four quadrants over not splitting.
double pair_gain(std::span<const std::uint32_t> col_a, std::span<const std::uint32_t> col_b,
                 std::uint64_t bins_a, std::uint64_t bins_b, std::span<const GradPair> gradients,
                 double lambda, std::vector<double>& table);

// Replaces every present bin of a categorical column by its rank by G / (H + lambda).
void order_categories(std::vector<std::uint32_t>& column, std::uint64_t bins, std::span<const GradPair> gradients,
                      double lambda);

// Up to k pairs [i, j], i < j, best first; ties to the lower pair.
std::vector<std::vector<std::uint32_t>> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                                   const Prepared& prepared, std::span<const GradPair> gradients,
                                                   std::uint64_t k);

}  // namespace tervane::training::ebm::fast
