#pragma once
// The objective-specific training parameters: which objectives read each key, and each
// key's value in the flat-map form. The flat-map reader and the parameter export iterate
// the table in row order.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "json/value.h"
#include "objective/objective.h"

namespace tervane::objective {

struct ObjectiveParam {
  std::string_view key;
  // Completes "applies only to {}".
  std::string_view applies_to;
  bool (*applies)(const Objective& objective);
  // nullopt: nothing to write (an unset split direction).
  std::optional<json::Value> (*value)(const ObjectiveParts& parts);
};

extern const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS;

namespace spec {
// A list of float64 as a JSON array; non-finite values as null.
json::Value json(std::span<const double> values);
}  // namespace spec

}  // namespace tervane::objective
