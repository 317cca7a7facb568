#pragma once
// The objective line of a LightGBM text model as a tervane objective with the same
// prediction transform, and the output layout that goes with it. LightGBM objectives whose
// transform tervane lacks are refused, never approximated.
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "objective/objective.h"

namespace tervane::model::lightgbm {

// The "parameters:" section: name to value text (slices of the model text).
using Parameters = std::unordered_map<std::string_view, std::string_view>;

struct MappedObjective {
  objective::Objective objective;
  double max_delta_step = 0.0;
  std::uint64_t num_class = 0;
  std::uint64_t n_outputs = 1;
  std::uint64_t n_targets = 1;
};

// `line`: the header's `objective` value, absent for a custom objective; `num_class`: the
// header's. Errors are "LightGBM model: ..." ModelFormat errors.
MappedObjective map_objective(std::optional<std::string_view> line, std::uint64_t num_class, const Parameters& params);

// A finite float parameter, or `fallback` when absent.
double parameter(const Parameters& params, std::string_view key, double fallback);

}  // namespace tervane::model::lightgbm
