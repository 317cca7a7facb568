// Continuation checks and the refresh's refusals.
#include "training/continuation.h"

#include <fmt/format.h>

#include <algorithm>

#include "error.h"

namespace tervane::training {
namespace {

using config::BoosterKind;

bool any_linear_leaves(const model::BoostedModel& model) {
  return std::any_of(model.trees().begin(), model.trees().end(),
                     [](const tree::RegTree& t) { return t.linear.has_value(); });
}

// The parameters as the refresh honours them: the caller's values of the options it
// applies, defaults for every sampling, growth and split-search option.
config::TrainingParams refresh_neutral(const config::TrainingParams& params) {
  const config::TrainingParams defaults;
  config::TrainingParams n = params;
  if (n.grow_policy == config::GrowPolicy::Symmetric) n.grow_policy = config::GrowPolicy::Depthwise;
  n.balanced_bagging = defaults.balanced_bagging;
  n.bagging_by_query = defaults.bagging_by_query;
  n.extra_trees = defaults.extra_trees;
  n.linear_tree = defaults.linear_tree;
  n.langevin = defaults.langevin;
  n.use_quantized_grad = defaults.use_quantized_grad;
  n.model_shrink = defaults.model_shrink;
  n.subsample = defaults.subsample;
  n.colsample_bytree = defaults.colsample_bytree;
  n.colsample_bylevel = defaults.colsample_bylevel;
  n.colsample_bynode = defaults.colsample_bynode;
  n.path_smooth = defaults.path_smooth;
  n.toad_penalty_feature = defaults.toad_penalty_feature;
  n.toad_penalty_threshold = defaults.toad_penalty_threshold;
  n.sampling_method = defaults.sampling_method;
  n.posterior_sampling = defaults.posterior_sampling;
  return n;
}

void check_init_valid(const model::BoostedModel& model) {
  try {
    model.validate_structure();
  } catch (const TervaneError& error) {
    const auto* format = error.get_if<TervaneError::ModelFormat>();
    throw TervaneError::model_format(fmt::format("invalid init model: {}", format ? format->message : error.text()));
  }
}

}  // namespace

void check_continuation(const model::BoostedModel& model, const config::TrainingParams& params,
                        const data::DMatrix& dtrain, const objective::Loss& loss,
                        std::uint64_t num_boost_round) {
  check_init_valid(model);
  // The model's own shrinkage flag is checked before the run's parameters, so a shrunk init model
  // is reported against init_model even when the run also asks for shrinkage.
  if (model.shrinkage) {
    throw TervaneError::incompatible_model("init_model", "a model trained with model shrinkage cannot be trained further");
  }
  // Posterior sampling is refused alongside model shrinkage, and both are reported under
  // model_shrink_rate.
  if (params.posterior_sampling || params.model_shrink) {
    throw TervaneError::invalid_parameter("model_shrink_rate", "model shrinkage is not supported with continued training");
  }
  const BoosterKind booster = config::kind(params.booster);
  // This is refused when either side is Boulevard: the run's booster or the stored model. So a
  // Boulevard run cannot continue another model, and a Boulevard model cannot be continued.
  if (booster == BoosterKind::Boulevard || model.boulevard) {
    throw TervaneError::incompatible_model(
        "init_model",
        "Boulevard models average every round of one run and cannot be trained further, and `booster = boulevard` "
        "cannot continue another model");
  }
  if (booster == BoosterKind::Ebm || model.ebm) {
    throw TervaneError::incompatible_model(
        "init_model",
        "EBMs are boosted term by term in one run and cannot be trained further, and `booster = ebm` cannot continue "
        "another model");
  }
  const bool gblinear = booster == BoosterKind::Gblinear;
  // This is an exclusive match. A gblinear run needs a model with a linear part, and any other
  // booster needs a model without one. For example, booster=gbtree on a gblinear model fails with
  // the second message.
  if (model.linear.has_value() != gblinear) {
    throw TervaneError::incompatible_model("booster", gblinear
                                                          ? "a tree model cannot be trained further with booster=gblinear"
                                                          : "a gblinear model can only be trained further with booster=gblinear");
  }
  // Objectives are compared by their names only.
  const std::string configured = params.objective.name();
  const std::string stored = model.objective().name();
  if (configured != stored) {
    throw TervaneError::incompatible_model("objective",
                                           fmt::format("`{}` does not match the model's objective `{}`", configured, stored));
  }
  // The output count comes from the run's loss, not from num_class. The message still shows the
  // model's num_class for context.
  const std::uint64_t n_outputs = loss.n_outputs();
  if (n_outputs != model.n_outputs) {
    throw TervaneError::incompatible_model(
        "num_class", fmt::format("the objective's {} outputs do not match the model's {} (num_class {})", n_outputs,
                                 model.n_outputs, model.num_class));
  }
  // Both counts must match exactly. The model's value is reported as expected and dtrain's as
  // found.
  if (dtrain.n_cols() != model.n_features) {
    throw TervaneError::dimension_mismatch("continued-training feature count", model.n_features, dtrain.n_cols());
  }
  if (dtrain.n_targets() != model.n_targets) {
    throw TervaneError::dimension_mismatch("continued-training label targets", model.n_targets, dtrain.n_targets());
  }
  // Linear models and models with no trees skip the parallel-tree and leaf-layout checks, since
  // there is no tree layout to compare against.
  if (!model.linear && !model.trees().empty()) {
    if (params.num_parallel_tree != model.num_parallel_tree) {
      throw TervaneError::incompatible_model(
          "num_parallel_tree",
          fmt::format("{} does not match the model's num_parallel_tree {}", params.num_parallel_tree, model.num_parallel_tree));
    }
    // Vector leaves are expected only when multi_output_tree meets at least two outputs. With one
    // output, multi_output_tree must continue a model without vector leaves.
    const bool grows_vectors = params.multi_strategy == config::MultiStrategy::MultiOutputTree && n_outputs >= 2;
    if (model.has_vector_leaves() != grows_vectors) {
      throw TervaneError::incompatible_model(
          "multi_strategy",
          model.has_vector_leaves()
              ? "a vector-leaf model can only be trained further with `multi_strategy=multi_output_tree`"
              : "a one-output-per-tree model cannot be trained further with `multi_strategy=multi_output_tree`");
    }
  }
  // The update refusals run last, after every compatibility check has passed.
  if (params.process_type.is_update()) check_update(model, params, num_boost_round);
}

void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::uint64_t num_boost_round) {
  if (config::kind(params.booster) != BoosterKind::Gbtree) {
    throw TervaneError::invalid_parameter("process_type", "`update` refreshes gbtree models only (booster=gbtree)");
  }
  // The vector-leaf and tree-weight refusals look at the trees, so a model with an empty tree list
  // skips them.
  if (!model.trees().empty()) {
    if (model.has_vector_leaves()) {
      throw TervaneError::incompatible_model("process_type",
                                             "`update` cannot refresh vector-leaf trees (`multi_output_tree`)");
    }
    if (model.has_non_unit_tree_weights()) {
      throw TervaneError::incompatible_model("process_type", "`update` cannot refresh a model with DART tree weights");
    }
  }
  // Any entry other than None refuses the refresh, whichever feature it is on.
  if (std::any_of(params.monotone_constraints.begin(), params.monotone_constraints.end(),
                  [](config::Monotone m) { return m != config::Monotone::None; })) {
    throw TervaneError::invalid_parameter("monotone_constraints",
                                          "are not supported by the refresh updater (`process_type=update`)");
  }
  if (any_linear_leaves(model)) {
    throw TervaneError::incompatible_model("process_type", "`update` cannot refresh linear-leaf trees (`linear_tree`)");
  }
  // The neutral copy keeps the caller's values wherever the refresh honours them. A difference is
  // therefore only possible on an option the refresh ignores.
  params.refuse_changes_from(refresh_neutral(params), "process_type",
                             "`update` keeps the existing splits and refreshes them from every row, so it applies no "
                             "sampling, growth, or split-search options");
  // Up to the model's own round count is accepted. With 100 rounds, 100 passes and 101 throws, and
  // 0 always passes.
  const std::uint64_t rounds = model.num_boost_rounds();
  if (num_boost_round > rounds) {
    throw TervaneError::incompatible_model(
        "num_boost_round",
        fmt::format("{} exceeds the {} iterations `process_type=update` can refresh", num_boost_round, rounds));
  }
}

}  // namespace tervane::training
