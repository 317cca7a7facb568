#pragma once
// The "objective" object of an XGBoost model document and the "base_score" text. The
// model keeps base scores as margins; the document keeps them on the output scale
// (probabilities, means), except for the multiclass objectives, which write margins.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/objective.h"

namespace tervane::objective {
class Loss;
}

namespace tervane::model::xgboost {

// {"name": ..., and the objective's parameter block, all values as strings}.
json::Value objective_to_json(const ModelObjective& objective, double max_delta_step);

// The margins on the loss's output scale as a list text "[v,...]" of shortest float32
// decimals without exponent.
std::string format_base_score(std::span<const float> margins, const objective::Loss& loss);

// A parameter member of a block of the objective value; nullptr when absent (also when
// the objective is no object or lacks the block). A block that is no object is refused.
const json::Value* objective_param(const json::Value& objective, std::string_view block, std::string_view member);

// The parameter record of an objective value (or of none: the defaults for `name`).
StoredObjectiveParams objective_params_from_json(std::string_view name, const json::Value* objective);

// The loss of an objective with the model's max_delta_step and target count; nullptr for
// an objective known only by name.
std::shared_ptr<const objective::Loss> build_objective(const ModelObjective& objective, double max_delta_step,
                                                       std::uint64_t n_targets);

// A "base_score" text as `n_outputs` margins (one value repeats over up to 65536 outputs).
std::vector<float> parse_base_score(std::string_view text, const objective::Loss* loss, std::uint64_t n_outputs);

}  // namespace tervane::model::xgboost
