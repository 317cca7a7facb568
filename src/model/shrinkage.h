#pragma once
// The record of a model trained with model shrinkage: one factor per round, by which the
// whole model so far is multiplied before that round's trees are added, and the unscaled
// intercepts. The equivalent per-tree weights and scaled intercepts are stored in the
// model itself and must match the record.
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::model {

struct ShrinkageScaling {
  std::vector<float> weights;     // rounds x trees per round
  std::vector<float> intercepts;  // one per base_score value
};

struct Shrinkage {
  std::vector<double> factors;   // one per round, in (0, 1], the first exactly 1
  std::vector<float> base_score;  // unscaled, one per output

  // Weights of R rounds of P trees (round r: the product of the later rounds' factors)
  // and the intercepts times all R factors. Panics when P is 0 or R exceeds the factors.
  ShrinkageScaling scaling(std::uint64_t rounds, std::uint64_t trees_per_round) const;

  // Throws ModelFormat when the record does not describe `rounds` rounds of `n_outputs`
  // outputs.
  void validate(std::uint64_t rounds, std::uint64_t n_outputs) const;

  // Whether weights (empty: all 1.0) and intercepts are bit for bit those of
  // scaling(factor count, trees_per_round).
  bool matches(std::span<const float> weights, std::span<const float> intercepts,
               std::uint64_t trees_per_round) const;
};

}  // namespace tervane::model
