/*
 * Checks and reads the Boulevard settings of a model. validate refuses out-of-range
 * hyperparameters and any model that is not a single-output squared-error ensemble of plain trees,
 * throwing a model-format error that gives the reason. read_json fills the fields through
 * json::read_struct, whose field index follows the order of kFields.
 */
#include "model/boulevard_info.h"

#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "error.h"
#include "json/typed.h"
#include "model/model.h"

namespace tervane::inference {
namespace {

[[noreturn]] void refuse(std::string_view message) {
  throw TervaneError::model_format(fmt::format("invalid Boulevard record: {}", message));
}

// The position of each entry is the index the switch in read_json dispatches on, so reordering
// entries requires reordering the cases too.
constexpr std::array<json::Field, 7> kFields = {{
    {"dropout"},
    {"learning_rate"},
    {"subsample"},
    {"reg_lambda"},
    {"truncation"},
    {"seed"},
    {"intercept_from_labels"},
}};

}  // namespace

void BoulevardInfo::validate(const model::BoostedModel& model) const {
  // The checks are written as negated ranges so that NaN, which fails every comparison, is refused
  // as well.
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) refuse("dropout must be in [0, 1)");
  if (!(learning_rate > 0.0 && learning_rate <= 1.0)) refuse("learning_rate must be in (0, 1]");
  if (!(subsample > 0.0 && subsample <= 1.0)) refuse("subsample must be in (0, 1]");
  if (!(std::isfinite(reg_lambda) && reg_lambda >= 0.0)) refuse("reg_lambda must be finite and >= 0");
  if (truncation && !(std::isfinite(*truncation) && *truncation > 0.0)) {
    refuse("truncation must be finite and > 0");
  }
  // With more than one parallel tree, only dropout 0 and learning rate 1 are accepted.
  if (model.num_parallel_tree > 1 && !(dropout == 0.0 && learning_rate == 1.0)) {
    refuse("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");
  }
  const model::ModelObjective& objective = model.objective();
  // scale_pos_weight must be exactly 1, and any linear tree in the loop below also clears plain.
  bool plain = objective.is(objective::ObjectiveTag::SquaredError) &&
               objective.objective()->parts().scale_pos_weight == 1.0 && model.n_outputs == 1 &&
               !model.has_vector_leaves() && !model.has_non_unit_tree_weights();
  for (const tree::RegTree& t : model.trees()) plain = plain && !t.linear;
  if (!plain) refuse("only single-output reg:squarederror tree ensembles are Boulevard fits");
}

std::optional<double> truncation_from_json(json::Source& src) {
  return json::read_optional(src, [](json::Source& s) { return s.read_f64(); });
}

BoulevardInfo BoulevardInfo::read_json(json::Source& src) {
  BoulevardInfo out;
  json::read_struct(src, json::StructShape{"BoulevardInfo", kFields},
                    [&](json::Source& s, std::size_t i) {
                      switch (i) {
                        case 0: out.dropout = s.read_f64(); break;
                        case 1: out.learning_rate = s.read_f64(); break;
                        case 2: out.subsample = s.read_f64(); break;
                        case 3: out.reg_lambda = s.read_f64(); break;
                        // truncation is read as an optional double, and validate checks it only
                        // when it is present.
                        case 4: out.truncation = truncation_from_json(s); break;
                        case 5: out.seed = s.read_u64(); break;
                        case 6: out.intercept_from_labels = s.read_bool(); break;
                        default: break;
                      }
                    });
  return out;
}

}  // namespace tervane::inference
