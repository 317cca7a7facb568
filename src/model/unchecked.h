#pragma once
// A native model document as read, before any check. BoostedModel::try_from fills the
// defaults of absent values, rebuilds the objective and validates the structure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/source.h"
#include "model/boulevard_info.h"
#include "model/ebm_info.h"
#include "model/model.h"
#include "model/shrinkage.h"
#include "objective/objective.h"
#include "tree/reg_tree.h"

namespace tervane::model {

struct UncheckedLinearLeaves {
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;
};

struct UncheckedRegTree {
  std::vector<tree::Node> nodes;
  std::vector<std::uint32_t> categories;
  std::optional<std::uint64_t> size_leaf_vector;  // absent: not stated
  std::vector<float> leaf_vectors;
  std::optional<UncheckedLinearLeaves> linear;
};

// Every parameter absent or present; "distribution" present may itself be no family.
struct PartialStoredObjectiveParams {
  std::optional<double> scale_pos_weight;
  std::optional<double> max_delta_step;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  std::optional<std::optional<objective::DistFamily>> distribution;

  // The record with every absent value at its default for the objective `name`.
  StoredObjectiveParams complete(std::string_view name) const;
};

struct UncheckedBoostedModel {
  std::vector<UncheckedRegTree> trees;
  std::vector<float> base_score;
  std::string objective;
  PartialStoredObjectiveParams objective_params;
  std::uint64_t num_class = 0;
  std::uint64_t n_outputs = 0;
  std::uint64_t n_targets = 0;
  std::uint64_t n_features = 0;
  std::optional<std::uint64_t> best_iteration;
  std::vector<float> tree_weights;  // empty: no tree weights
  std::uint64_t num_parallel_tree = 0;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<inference::BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;

  // One native JSON document (json_document.cpp).
  static UncheckedBoostedModel deserialize(json::Source& src);
};

}  // namespace tervane::model
