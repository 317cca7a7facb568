#pragma once
// The start of every round: the round's random generator and its gradients. For `dart` it
// first drops existing trees at random; the gradients are then taken at the margins of the
// model without them, the round's new trees enter with weight 1 / (eta + k) and the k
// dropped trees are scaled by k / (eta + k) afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grad_pair.h"
#include "model/model.h"
#include "rng.h"
#include "training/margin_cache.h"
#include "training/trainer.h"

namespace tervane::training {

// The trees dropped in one round: mask[i] = 1 for a dropped tree i; k >= 1 of them.
struct DropSet {
  std::vector<std::uint8_t> mask;
  std::uint64_t k = 0;
};

struct RoundStart {
  Rng generator;  // after the drop draws; the round's later draws continue from it
  std::optional<DropSet> drops;
};

// The generator of round `iteration`: seed ^ (iteration x golden gamma) ^ the DART tag
// (when dart drops anything at all).
Rng round_generator(const config::TrainingParams& params, std::uint64_t iteration);

// Fills `gradients` (rows x n_outputs) for the round and decides its drops.
RoundStart round_gradients(const Run& run, const model::BoostedModel& model,
                           std::uint64_t iteration, std::span<const float> margins,
                           std::span<GradPair> gradients);

// The weight of the round's new trees: 1, or 1 / (eta + k) in float32 with drops.
float new_tree_weight(double eta, const std::optional<DropSet>& drops);

// Rescales the dropped trees and rebuilds every margin cache from the model.
void finish_dart(double eta, model::BoostedModel& model, const DropSet& drops,
                 MarginCaches& caches);

}  // namespace tervane::training
