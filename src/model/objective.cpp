/*
 * Converts between the objective a model keeps and the flat parameter record that model formats
 * store beside its name. trained_with and from_stored produce a ModelObjective that holds either a
 * rebuilt training objective or only a name. A name-only objective comes from a custom loss or
 * from a name that from_parts does not build. StoredObjectiveParams::of writes the record back out
 * and recomputes the distribution from the name, so from_stored's equality check holds when the
 * record is read again. check_objective_width rebuilds the loss to confirm that the objective fits
 * the model's output layout, and rethrows objective-layer errors as model-format errors.
 */
#include "model/objective.h"

#include <fmt/format.h>

#include "error.h"
#include "objective/loss.h"
#include "panic.h"

namespace tervane::model {
namespace {

using objective::DistFamily;
using objective::DistSplitDirection;
using objective::Objective;
using objective::ObjectiveTag;

// Renders an optional family as None or Some(name), for the mismatch message in from_stored.
std::string family_debug(const std::optional<DistFamily>& family) {
  if (!family) return "None";
  return fmt::format("Some({})", objective::debug_name(*family));
}

}  // namespace

ModelObjective ModelObjective::named(std::string name) {
  ModelObjective out;
  out.value_ = std::move(name);
  return out;
}

ModelObjective ModelObjective::trained_with(const Objective& objective) {
  // A custom objective keeps only its name, so the model never holds the custom loss itself.
  if (objective.tag() == ObjectiveTag::Custom) return named(objective.name());
  return ModelObjective(objective);
}

ModelObjective ModelObjective::from_stored(std::string_view name,
                                           const StoredObjectiveParams& params,
                                           std::uint64_t num_class) {
  // The stored distribution must equal the one the name implies exactly. Both absent counts as a
  // match; one absent and one present, or two different families, is a format error that reports
  // the stored value.
  const std::optional<DistFamily> family = objective::dist_family_from_objective(name);
  if (family != params.distribution) {
    throw TervaneError::model_format(
        fmt::format("objective parameters name distribution {} for objective `{}`",
                    family_debug(params.distribution), name));
  }
  objective::ObjectiveParts parts;
  parts.quantile_alpha = params.quantile_alpha;
  parts.expectile_alpha = params.expectile_alpha;
  parts.num_class = num_class;
  parts.scale_pos_weight = params.scale_pos_weight;
  parts.tweedie_variance_power = params.tweedie_variance_power;
  parts.huber_slope = params.huber_slope;
  parts.lambdarank_num_pair_per_sample = params.lambdarank_num_pair_per_sample;
  parts.aft_loss_distribution_scale = params.aft_loss_distribution_scale;
  parts.aft_loss_distribution = params.aft_loss_distribution;
  parts.dist_gradient = params.dist_gradient;
  // Random is how of() writes an unset direction, so it is not copied and the field keeps
  // ObjectiveParts' default.
  if (params.dist_split_direction != DistSplitDirection::Random) {
    parts.dist_split_direction = params.dist_split_direction;
  }
  std::optional<Objective> built;
  // Errors from from_parts become model-format errors that keep its message.
  try {
    built = Objective::from_parts(name, parts);
  } catch (const TervaneError& e) {
    throw TervaneError::model_format(fmt::format("invalid objective parameters: {}", e.what()));
  }
  // A name that from_parts does not build yields an empty optional, and the model keeps that name
  // as a named objective.
  if (!built) return named(std::string(name));
  return ModelObjective(std::move(*built));
}

std::uint8_t ModelObjective::tag() const noexcept {
  const Objective* o = objective();
  // Named objectives report kNamedObjectiveTag (255) rather than any ObjectiveTag value.
  return o ? static_cast<std::uint8_t>(o->tag()) : kNamedObjectiveTag;
}

std::string ModelObjective::name() const {
  if (const Objective* o = objective()) return o->name();
  // Only reached for a named objective, so the variant holds the string here.
  return std::get<std::string>(value_);
}

std::shared_ptr<const objective::Loss> ModelObjective::build_loss(std::uint64_t n_targets,
                                                                  double max_delta_step) const {
  const Objective* o = objective();
  // Named objectives have no loss; check_objective_width tests objective() for null before calling
  // this.
  TERVANE_CHECK(o != nullptr, "a named objective has no loss");
  objective::LossContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  return objective::build_loss(*o, context);
}

StoredObjectiveParams StoredObjectiveParams::of(const ModelObjective& objective,
                                                double max_delta_step) {
  StoredObjectiveParams out;
  out.max_delta_step = max_delta_step;
  const Objective* o = objective.objective();
  // A named objective gets every default except the max_delta_step passed in.
  if (o == nullptr) return out;
  const objective::ObjectiveParts parts = o->parts();
  out.scale_pos_weight = parts.scale_pos_weight;
  out.tweedie_variance_power = parts.tweedie_variance_power;
  out.huber_slope = parts.huber_slope;
  out.lambdarank_num_pair_per_sample = parts.lambdarank_num_pair_per_sample;
  out.quantile_alpha = parts.quantile_alpha;
  out.expectile_alpha = parts.expectile_alpha;
  out.aft_loss_distribution = parts.aft_loss_distribution;
  out.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
  out.dist_gradient = parts.dist_gradient;
  // An unset direction is written as Random, which from_stored turns back into unset.
  out.dist_split_direction = parts.dist_split_direction.value_or(DistSplitDirection::Random);
  // Derived from the name rather than copied from the parts, so it agrees with what from_stored
  // expects for the same name.
  out.distribution = objective::dist_family_from_objective(o->name());
  return out;
}

StoredObjectiveParams StoredObjectiveParams::defaults_for(std::string_view name) {
  StoredObjectiveParams out;
  // Only the exact string count:poisson gets 0.7; every other name gets 0.
  out.max_delta_step = name == "count:poisson" ? 0.7 : 0.0;
  out.distribution = objective::dist_family_from_objective(name);
  return out;
}

void check_objective_width(const ModelObjective& objective, std::uint64_t num_class,
                           std::uint64_t n_targets, std::uint64_t n_outputs,
                           double max_delta_step) {
  // Named objectives skip every check, including the num_class rule.
  if (objective.objective() == nullptr) return;
  std::shared_ptr<const objective::Loss> loss;
  try {
    loss = objective.build_loss(n_targets, max_delta_step);
  } catch (const TervaneError& e) {
    throw TervaneError::model_format(
        fmt::format("objective `{}` cannot be rebuilt from the stored configuration: {}",
                    objective.name(), e.what()));
  }
  // Example: a loss giving 1 output against a model that stores 3 is rejected.
  if (loss->n_outputs() != n_outputs) {
    throw TervaneError::model_format(
        fmt::format("objective `{}` has {} outputs but the model stores {}", objective.name(),
                    loss->n_outputs(), n_outputs));
  }
  // num_class 0 or 1 passes for any objective; 2 or more requires MultiSoftmax or MultiSoftprob.
  if (num_class >= 2 && !objective.is(ObjectiveTag::MultiSoftmax) &&
      !objective.is(ObjectiveTag::MultiSoftprob)) {
    throw TervaneError::model_format(
        fmt::format("num_class {} applies only to multiclass objectives, not `{}`", num_class,
                    objective.name()));
  }
}

}  // namespace tervane::model
