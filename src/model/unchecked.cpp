/*
 * Turns a model read without checks into a BoostedModel. Absent objective parameters take the
 * defaults of the named objective, and the objective is rebuilt from its name, parameters and
 * num_class. Tree and model fields are moved across, and validate_structure runs on the assembled
 * result.
 */
#include "model/unchecked.h"

#include <fmt/format.h>

#include "error.h"

namespace tervane::model {

// Starts from the defaults for `name` and overwrites each field whose optional is set. A
// `distribution` set to an empty inner optional still overwrites, leaving no family.
StoredObjectiveParams PartialStoredObjectiveParams::complete(std::string_view name) const {
  StoredObjectiveParams out = StoredObjectiveParams::defaults_for(name);
  if (scale_pos_weight) out.scale_pos_weight = *scale_pos_weight;
  if (max_delta_step) out.max_delta_step = *max_delta_step;
  if (tweedie_variance_power) out.tweedie_variance_power = *tweedie_variance_power;
  if (huber_slope) out.huber_slope = *huber_slope;
  if (lambdarank_num_pair_per_sample) out.lambdarank_num_pair_per_sample = *lambdarank_num_pair_per_sample;
  if (quantile_alpha) out.quantile_alpha = *quantile_alpha;
  if (expectile_alpha) out.expectile_alpha = *expectile_alpha;
  if (aft_loss_distribution) out.aft_loss_distribution = *aft_loss_distribution;
  if (aft_loss_distribution_scale) out.aft_loss_distribution_scale = *aft_loss_distribution_scale;
  if (dist_gradient) out.dist_gradient = *dist_gradient;
  if (dist_split_direction) out.dist_split_direction = *dist_split_direction;
  if (distribution) out.distribution = *distribution;
  return out;
}

BoostedModel BoostedModel::try_from(UncheckedBoostedModel unchecked) {
  // Multi-output models must state every tree's leaf-vector width. Single-output trees may omit
  // it, and it then becomes 0 below.
  if (unchecked.n_outputs > 1) {
    for (std::size_t i = 0; i < unchecked.trees.size(); ++i) {
      if (!unchecked.trees[i].size_leaf_vector) {
        throw TervaneError::model_format(
            fmt::format("tree {} of a {}-output model does not state size_leaf_vector", i,
                        unchecked.n_outputs));
      }
    }
  }
  const StoredObjectiveParams params = unchecked.objective_params.complete(unchecked.objective);
  BoostedModel model;
  model.set_objective(ModelObjective::from_stored(unchecked.objective, params, unchecked.num_class),
                      params.max_delta_step);
  std::vector<tree::RegTree> trees;
  trees.reserve(unchecked.trees.size());
  for (UncheckedRegTree& u : unchecked.trees) {
    tree::RegTree t;
    t.nodes = std::move(u.nodes);
    t.categories = std::move(u.categories);
    t.size_leaf_vector = u.size_leaf_vector.value_or(0);
    t.leaf_vectors = std::move(u.leaf_vectors);
    if (u.linear) {
      t.linear = tree::LinearLeaves{std::move(u.linear->offsets), std::move(u.linear->intercepts),
                                    std::move(u.linear->features), std::move(u.linear->coeffs)};
    }
    trees.push_back(std::move(t));
  }
  model.trees_ = std::move(trees);
  model.base_score = std::move(unchecked.base_score);
  model.num_class = unchecked.num_class;
  model.n_outputs = unchecked.n_outputs;
  model.n_targets = unchecked.n_targets;
  model.n_features = unchecked.n_features;
  model.best_iteration = unchecked.best_iteration;
  // An empty tree_weights list leaves the model's tree weights unset rather than holding an empty
  // list.
  if (!unchecked.tree_weights.empty()) model.tree_weights.weights = std::move(unchecked.tree_weights);
  model.num_parallel_tree = unchecked.num_parallel_tree;
  model.linear = std::move(unchecked.linear);
  model.shrinkage = std::move(unchecked.shrinkage);
  model.boulevard = std::move(unchecked.boulevard);
  model.ebm = std::move(unchecked.ebm);
  // Runs after every field is set, so the checks see the whole model; any failure throws and no
  // model is returned.
  model.validate_structure();
  return model;
}

}  // namespace tervane::model
