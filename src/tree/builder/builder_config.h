#pragma once
// The per-tree settings every tree builder derives from the training parameters: monotone
// signs, normalised interaction groups and the split-scoring constants at f32 precision;
// and the interaction rule that gives the features a split's children may still use.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "tree/gain.h"

namespace tervane::tree::builder {

// Interaction-constraint state of a node below the root.
struct InteractionState {
  std::vector<std::uint32_t> path;     // features split on from the root down, ascending
  std::vector<std::uint32_t> allowed;  // features the node and its subtree may split on
};

struct BuilderConfig {
  std::vector<std::int8_t> monotone;  // a feature past the end counts as 0
  std::optional<std::vector<std::vector<std::uint32_t>>> interactions;  // groups sorted, unique
  const config::TrainingParams* params = nullptr;  // outlives the config
  SplitConstants constants;

  explicit BuilderConfig(const config::TrainingParams& training);

  std::int8_t monotone_sign(std::uint32_t feature) const noexcept {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }

  // Follows a tree grown on the listed features only (ascending), each numbered by its place
  // in the list: monotone signs and interaction groups of the others are dropped.
  void renumber(std::span<const std::uint32_t> listed);

  // The state both children of a split on `feature` receive; `path` is the split node's
  // path (empty at the root). Nothing when no interaction groups are configured.
  std::optional<InteractionState> next_allowed(std::span<const std::uint32_t> path,
                                               std::uint32_t feature) const;
};

}  // namespace tervane::tree::builder
