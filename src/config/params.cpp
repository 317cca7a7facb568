/*
 * Gives the enumerations their names and JSON readers, resolves max_delta_step and builds the
 * training loss. Both name() and the read_ functions go through the same per-enum name tables from
 * params.h, so the string an enumerator prints is the string that reads it back. loss() gathers
 * the seed, the target count, the multi-output mode and the resolved step bound into a LossContext
 * and hands it to objective::build_loss.
 */
#include "config/params.h"

#include "json/typed.h"
#include "objective/loss.h"

namespace tervane::config {
namespace {

// The enumerator's underlying value indexes the table, so each table must list its names in
// enumerator order. For example, GrowPolicy::Symmetric, value 2, gives "symmetric".
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

// The JSON reader returns the index of the matched name, which is cast back to the enumerator with
// that value.
template <class E, std::size_t N>
E read_named(json::Source& src, const std::array<std::string_view, N>& names) {
  return static_cast<E>(json::read_unit_variant(src, names));
}

// The automatic bound of count:poisson.
constexpr double kPoissonMaxDeltaStep = 0.7;

}  // namespace

std::string_view name(TreeMethod v) { return name_of(v, kTreeMethodNames); }
std::string_view name(GrowPolicy v) { return name_of(v, kGrowPolicyNames); }
std::string_view name(Device v) { return name_of(v, kDeviceNames); }
std::string_view name(Monotone v) { return name_of(v, kMonotoneNames); }
std::string_view name(SamplingMethod v) { return name_of(v, kSamplingMethodNames); }
std::string_view name(MultiStrategy v) { return name_of(v, kMultiStrategyNames); }
std::string_view name(ModelShrinkMode v) { return name_of(v, kModelShrinkModeNames); }
std::string_view name(BoosterKind v) { return name_of(v, kBoosterNames); }

TreeMethod read_tree_method(json::Source& src) {
  return read_named<TreeMethod>(src, kTreeMethodNames);
}
GrowPolicy read_grow_policy(json::Source& src) {
  return read_named<GrowPolicy>(src, kGrowPolicyNames);
}
Device read_device(json::Source& src) { return read_named<Device>(src, kDeviceNames); }
Monotone read_monotone(json::Source& src) { return read_named<Monotone>(src, kMonotoneNames); }
SamplingMethod read_sampling_method(json::Source& src) {
  return read_named<SamplingMethod>(src, kSamplingMethodNames);
}
MultiStrategy read_multi_strategy(json::Source& src) {
  return read_named<MultiStrategy>(src, kMultiStrategyNames);
}
ModelShrinkMode read_model_shrink_mode(json::Source& src) {
  return read_named<ModelShrinkMode>(src, kModelShrinkModeNames);
}

// For example, Automatic under count:poisson gives 0.7 and under any other objective gives 0.
// Unbounded also gives 0, which trainers read as no bound.
double MaxDeltaStep::resolve(const objective::Objective& objective) const {
  switch (kind_) {
    case Kind::Automatic:
      return objective.tag() == objective::ObjectiveTag::CountPoisson ? kPoissonMaxDeltaStep : 0.0;
    case Kind::Unbounded:
      return 0.0;
    case Kind::Bound:
      return bound_;
  }
  return 0.0;
}

// seed feeds both the loss seed and the xendcg seed. max_delta_step is resolved against this
// record's objective before the loss is built.
std::shared_ptr<const objective::Loss> TrainingParams::loss(std::uint64_t n_targets) const {
  objective::LossContext context;
  context.multi_output_tree = multi_strategy == MultiStrategy::MultiOutputTree;
  context.seed = seed;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step_bound();
  context.xendcg_seed = seed;
  return objective::build_loss(objective, context);
}

}  // namespace tervane::config
