#pragma once
// The objective a model was trained with, as the model stores it: a training objective,
// or a custom objective known only by its name (what a custom loss becomes once the
// model leaves the process). Beside it, the flat parameter record the model formats write
// with the name, and the check that the objective fits the model's output width.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "objective/objective.h"

namespace tervane::objective {
class Loss;
}

namespace tervane::model {

// Tag of a custom objective known only by its name.
inline constexpr std::uint8_t kNamedObjectiveTag = 255;

struct StoredObjectiveParams;

class ModelObjective {
 public:
  ModelObjective() = default;  // reg:squarederror
  explicit ModelObjective(objective::Objective objective) : value_(std::move(objective)) {}
  static ModelObjective named(std::string name);

  // A custom loss becomes a named objective under the loss's name; anything else is kept.
  static ModelObjective trained_with(const objective::Objective& objective);

  // Rebuilds a stored objective (see StoredObjectiveParams); throws ModelFormat.
  static ModelObjective from_stored(std::string_view name, const StoredObjectiveParams& params,
                                    std::uint64_t num_class);

  // 0-22 as objective::ObjectiveTag, kNamedObjectiveTag for a named objective.
  std::uint8_t tag() const noexcept;
  std::string name() const;
  // The training objective; nullptr for a named one.
  const objective::Objective* objective() const noexcept { return std::get_if<objective::Objective>(&value_); }
  bool is(objective::ObjectiveTag tag) const noexcept {
    const objective::Objective* o = objective();
    return o != nullptr && o->tag() == tag;
  }

  // The model's loss, for its transform and width check. Throws what build_loss throws;
  // panics for a named objective.
  std::shared_ptr<const objective::Loss> build_loss(std::uint64_t n_targets,
                                                    double max_delta_step) const;

 private:
  std::variant<objective::Objective, std::string> value_;
};

struct StoredObjectiveParams {
  double scale_pos_weight = 1.0;
  double max_delta_step = 0.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  double aft_loss_distribution_scale = 1.0;
  objective::DistGradient dist_gradient = objective::DistGradient::Fisher;
  // An unset split direction is stored as Random and read back as unset.
  objective::DistSplitDirection dist_split_direction = objective::DistSplitDirection::Random;
  std::optional<objective::DistFamily> distribution;

  // The record of a model's objective; defaults for a named objective.
  static StoredObjectiveParams of(const ModelObjective& objective, double max_delta_step);
  // All defaults for a stored model that carries no parameters: max_delta_step 0.7 for
  // exactly "count:poisson", else 0; the distribution the name implies.
  static StoredObjectiveParams defaults_for(std::string_view name);
};

// The objective's loss must rebuild with the model's targets and max_delta_step, give the
// model's output count, and num_class >= 2 only with multi:softmax / multi:softprob.
// Throws ModelFormat; a named objective passes.
void check_objective_width(const ModelObjective& objective, std::uint64_t num_class,
                           std::uint64_t n_targets, std::uint64_t n_outputs,
                           double max_delta_step);

}  // namespace tervane::model
