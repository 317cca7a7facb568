#pragma once
// The XGBoost-style flat parameter map: its 70 keys in table order, the record `Flat`
// holding one optional value per key, the canonical key of every accepted spelling, and
// the conversion of a record into TrainingParams (config/xgboost/into_params.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/params.h"
#include "metric/eval_metric.h"
#include "objective/objective.h"

namespace tervane::config::xgboost {

inline constexpr std::size_t kFlatKeyCount = 70;

// Table order: the field order of Flat, the order of the unknown-field message, and the
// first 70 suggestion candidates. Every entry is a string literal (null-terminated).
inline constexpr std::array<std::string_view, kFlatKeyCount> kFlatKeys = {
    "booster",
    "nthread",
    "seed",
    "device",
    "objective",
    "num_class",
    "base_score",
    "eval_metric",
    "tweedie_variance_power",
    "huber_slope",
    "lambdarank_num_pair_per_sample",
    "quantile_alpha",
    "expectile_alpha",
    "aft_loss_distribution",
    "aft_loss_distribution_scale",
    "dist_gradient",
    "dist_split_direction",
    "eta",
    "gamma",
    "max_depth",
    "max_leaves",
    "min_child_weight",
    "max_delta_step",
    "subsample",
    "colsample_bytree",
    "colsample_bylevel",
    "colsample_bynode",
    "lambda",
    "alpha",
    "scale_pos_weight",
    "tree_method",
    "grow_policy",
    "max_bin",
    "monotone_constraints",
    "interaction_constraints",
    "num_parallel_tree",
    "sampling_method",
    "pos_bagging_fraction",
    "neg_bagging_fraction",
    "bagging_by_query",
    "multi_strategy",
    "process_type",
    "refresh_leaf",
    "extra_trees",
    "extra_seed",
    "path_smooth",
    "linear_tree",
    "linear_lambda",
    "use_quantized_grad",
    "num_grad_quant_bins",
    "stochastic_rounding",
    "quant_train_renew_leaf",
    "rate_drop",
    "skip_drop",
    "one_drop",
    "toad_penalty_feature",
    "toad_penalty_threshold",
    "langevin",
    "diffusion_temperature",
    "model_shrink_rate",
    "model_shrink_mode",
    "posterior_sampling",
    "boulevard_dropout",
    "boulevard_truncation",
    "ebm_interactions",
    "ebm_outer_bags",
    "ebm_bag_fraction",
    "ebm_boulevard",
    "ebm_early_stopping_rounds",
    "ebm_early_stopping_tolerance",
};

enum class FlatBooster : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
enum class FlatProcess : std::uint8_t { Default, Update };
inline constexpr std::array<std::string_view, 5> kFlatBoosterNames = {"gbtree", "dart", "gblinear",
                                                                      "boulevard", "ebm"};
inline constexpr std::array<std::string_view, 2> kFlatProcessNames = {"default", "update"};

// Objective with its metric list: the first three steps of the conversion.
struct ObjectiveAndMetrics {
  objective::Objective objective;
  std::vector<metric::EvalMetric> eval_metric;
};

// One optional value per key, in table order. Set only by flat_from (parse.h).
struct Flat {
  std::optional<FlatBooster> booster;
  std::optional<std::uint64_t> nthread;
  std::optional<std::uint64_t> seed;
  std::optional<Device> device;
  std::optional<std::string> objective;
  std::optional<std::uint64_t> num_class;
  std::optional<std::optional<double>> base_score;  // inner nullopt: given as null
  std::optional<std::vector<std::string>> eval_metric;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  std::optional<double> eta;
  std::optional<double> gamma;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_leaves;
  std::optional<double> min_child_weight;
  std::optional<std::optional<double>> max_delta_step;  // inner nullopt: given as null
  std::optional<double> subsample;
  std::optional<double> colsample_bytree;
  std::optional<double> colsample_bylevel;
  std::optional<double> colsample_bynode;
  std::optional<double> lambda;
  std::optional<double> alpha;
  std::optional<double> scale_pos_weight;
  std::optional<TreeMethod> tree_method;
  std::optional<GrowPolicy> grow_policy;
  std::optional<std::uint64_t> max_bin;
  std::optional<std::vector<Monotone>> monotone_constraints;
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_constraints;
  std::optional<std::uint64_t> num_parallel_tree;
  std::optional<SamplingMethod> sampling_method;
  std::optional<double> pos_bagging_fraction;
  std::optional<double> neg_bagging_fraction;
  std::optional<bool> bagging_by_query;
  std::optional<MultiStrategy> multi_strategy;
  std::optional<FlatProcess> process_type;
  std::optional<bool> refresh_leaf;
  std::optional<bool> extra_trees;
  std::optional<std::uint64_t> extra_seed;
  std::optional<double> path_smooth;
  std::optional<bool> linear_tree;
  std::optional<double> linear_lambda;
  std::optional<bool> use_quantized_grad;
  std::optional<std::uint64_t> num_grad_quant_bins;
  std::optional<bool> stochastic_rounding;
  std::optional<bool> quant_train_renew_leaf;
  std::optional<double> rate_drop;
  std::optional<double> skip_drop;
  std::optional<bool> one_drop;
  std::optional<double> toad_penalty_feature;
  std::optional<double> toad_penalty_threshold;
  std::optional<bool> langevin;
  std::optional<double> diffusion_temperature;
  // Zero (0 or -0) is a state of its own: no shrinkage / no truncation.
  std::optional<double> model_shrink_rate;
  std::optional<ModelShrinkMode> model_shrink_mode;
  std::optional<bool> posterior_sampling;
  std::optional<double> boulevard_dropout;
  std::optional<double> boulevard_truncation;
  std::optional<std::uint64_t> ebm_interactions;
  std::optional<std::uint64_t> ebm_outer_bags;
  std::optional<double> ebm_bag_fraction;
  std::optional<bool> ebm_boulevard;
  std::optional<std::uint64_t> ebm_early_stopping_rounds;
  std::optional<double> ebm_early_stopping_tolerance;

  // True when `key` is one of the 70 keys and its field was given (null and zero
  // included); false for an absent field and for any other text.
  bool is_set(std::string_view key) const;

  // Defaults filled, objective and metrics built, groups built, keys that nothing would
  // read refused; the first failure is thrown. Not validated (TrainingParams::validate).
  TrainingParams into_params() &&;

  // Steps 1-3 of into_params: the objective (UnknownName "objective" when not built in),
  // the objective keys it does not read refused, then the metric names parsed.
  ObjectiveAndMetrics objective_and_metrics() const;
};

// The canonical key of a user's key: aliases replaced, `missing` refused, unknown keys
// refused as UnknownName "parameter" with the nearest candidate when it is close enough.
// Returns the static text of the key table.
const char* canonical_key(std::string_view key);

// The static text of a table key; panics for any other text.
const char* static_key(std::string_view key);

}  // namespace tervane::config::xgboost
