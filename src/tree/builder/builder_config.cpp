/*
 * Turns training parameters into the tree builder's settings: monotone constraints become signs
 * -1, 0 or 1, interaction groups become sorted lists without duplicates, and the regularisation
 * constants are rounded to f32 precision. renumber then rewrites the signs and groups in terms of
 * places in an ascending list of kept features. next_allowed takes a branch's feature path and
 * works out which features a split below it may use, with binary searches that need every group
 * sorted.
 */
#include "tree/builder/builder_config.h"

#include <algorithm>

namespace tervane::tree::builder {
namespace {

double to_f32_precision(double v) { return static_cast<double>(round_to_f32(v)); }

std::int8_t sign_of(config::Monotone m) {
  switch (m) {
    case config::Monotone::None:
      return 0;
    case config::Monotone::Increasing:
      return 1;
    case config::Monotone::Decreasing:
      return -1;
  }
  // Reached only for a value outside the three enumerators, which is treated as unconstrained.
  return 0;
}

}  // namespace

BuilderConfig::BuilderConfig(const config::TrainingParams& training) : params(&training) {
  monotone.reserve(training.monotone_constraints.size());
  for (config::Monotone m : training.monotone_constraints) monotone.push_back(sign_of(m));
  if (!training.interaction_constraints.empty()) {
    auto& groups = interactions.emplace();
    groups.reserve(training.interaction_constraints.size());
    for (const auto& g : training.interaction_constraints) {
      // Sorting and deduplicating lets later binary searches work: the group {3, 1, 3} becomes {1,
      // 3}.
      std::vector<std::uint32_t> sorted(g.begin(), g.end());
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      groups.push_back(std::move(sorted));
    }
  }
  constants.lambda = to_f32_precision(training.lambda);
  constants.alpha = to_f32_precision(training.alpha);
  constants.max_delta_step = to_f32_precision(training.max_delta_step_bound());
  constants.min_child_weight = to_f32_precision(training.min_child_weight);
}

void BuilderConfig::renumber(std::span<const std::uint32_t> listed) {
  // The place of feature f in the list, when listed.
  const auto place = [&](std::uint32_t f) -> std::optional<std::uint32_t> {
    const auto at = std::lower_bound(listed.begin(), listed.end(), f);
    if (at == listed.end() || *at != f) return std::nullopt;
    return static_cast<std::uint32_t>(at - listed.begin());
  };
  std::vector<std::int8_t> signs;
  // `listed` must be ascending for the lower_bound above. So once one listed feature is past the
  // constraints, all later ones are too. Example: 4 signs and listed {1, 3, 7} give {m[1], m[3]}.
  for (std::uint32_t i = 0; i < listed.size() && listed[i] < monotone.size(); ++i) {
    signs.push_back(monotone[listed[i]]);
  }
  monotone = std::move(signs);
  if (!interactions) return;
  // Places grow with the features, so each group stays sorted. Example: listed {2, 9} turns the
  // group {2, 5, 9} into {0, 1}.
  for (std::vector<std::uint32_t>& group : *interactions) {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t f : group) {
      if (const auto i = place(f)) kept.push_back(*i);
    }
    group = std::move(kept);
  }
}

std::optional<InteractionState> BuilderConfig::next_allowed(std::span<const std::uint32_t> path,
                                                            std::uint32_t feature) const {
  if (!interactions) return std::nullopt;
  InteractionState state;
  state.path.assign(path.begin(), path.end());
  // `path` must be ascending. The feature is inserted only when absent, so the path stays sorted
  // and has no duplicates.
  const auto at = std::lower_bound(state.path.begin(), state.path.end(), feature);
  if (at == state.path.end() || *at != feature) state.path.insert(at, feature);

  state.allowed = state.path;
  // A group adds its features only when it holds the whole path. Example: path {1, 4} with groups
  // {1, 4, 6} and {1, 2} allows {1, 4, 6}.
  for (const auto& group : *interactions) {
    if (group.empty()) continue;
    const bool holds_path = std::all_of(state.path.begin(), state.path.end(), [&](std::uint32_t f) {
      return std::binary_search(group.begin(), group.end(), f);
    });
    if (holds_path) state.allowed.insert(state.allowed.end(), group.begin(), group.end());
  }
  std::sort(state.allowed.begin(), state.allowed.end());
  state.allowed.erase(std::unique(state.allowed.begin(), state.allowed.end()),
                      state.allowed.end());
  return state;
}

}  // namespace tervane::tree::builder
