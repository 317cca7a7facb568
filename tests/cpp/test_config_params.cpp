// From the flat map to TrainingParams: defaults, every key landing in its field, the
// conversion's refusals and their order, metric names, and the group builders.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/groups.h"
#include "config/params.h"
#include "config/xgboost/metric_name.h"
#include "config/xgboost/schema.h"
#include "objective/loss.h"
#include "test_config_support.h"
#include "text/number_text.h"

namespace tervane::config {
namespace {

using metric::EvalMetric;
using metric::MetricTag;
using objective::ObjectiveTag;
using testing::convert;
using testing::error_of;

// An unset `base_score` and an `Automatic` max delta step are distinct from any explicit value.
// MaxDeltaStepResolvesPerObjective shows how the Automatic step resolves for each objective.
TEST(ConfigConversion, EmptyMapGivesEveryDefault) {
  const TrainingParams p = convert("{}");
  EXPECT_EQ(p.objective.name(), "reg:squarederror");
  // `scale_pos_weight` is stored inside the objective's parts, not at the top level, and defaults
  // to 1.
  EXPECT_EQ(p.objective.parts().scale_pos_weight, 1.0);
  EXPECT_EQ(kind(p.booster), BoosterKind::Gbtree);
  EXPECT_EQ(p.nthread, 0u);
  EXPECT_EQ(p.seed, 0u);
  EXPECT_EQ(p.device, Device::Cpu);
  EXPECT_FALSE(p.base_score.has_value());
  EXPECT_TRUE(p.eval_metric.empty());
  EXPECT_EQ(p.eta, 0.3);
  EXPECT_EQ(p.gamma, 0.0);
  EXPECT_EQ(p.max_depth, 6u);
  EXPECT_EQ(p.max_leaves, 0u);
  EXPECT_EQ(p.min_child_weight, 1.0);
  EXPECT_EQ(p.max_delta_step.kind(), MaxDeltaStep::Kind::Automatic);
  EXPECT_EQ(p.subsample, 1.0);
  EXPECT_EQ(p.colsample_bytree, 1.0);
  EXPECT_EQ(p.colsample_bylevel, 1.0);
  EXPECT_EQ(p.colsample_bynode, 1.0);
  EXPECT_EQ(p.lambda, 1.0);
  EXPECT_EQ(p.alpha, 0.0);
  EXPECT_EQ(p.tree_method, TreeMethod::Auto);
  EXPECT_EQ(p.grow_policy, GrowPolicy::Depthwise);
  EXPECT_EQ(p.max_bin, 256u);
  EXPECT_TRUE(p.monotone_constraints.empty());
  EXPECT_TRUE(p.interaction_constraints.empty());
  EXPECT_EQ(p.num_parallel_tree, 1u);
  EXPECT_EQ(p.sampling_method, SamplingMethod::Uniform);
  // Each of these seven optional groups and switches tests false when unset, so one expression
  // covers them all.
  EXPECT_FALSE(p.balanced_bagging || p.bagging_by_query || p.extra_trees || p.linear_tree ||
               p.use_quantized_grad || p.langevin || p.model_shrink);
  EXPECT_EQ(p.multi_strategy, MultiStrategy::OneOutputPerTree);
  EXPECT_FALSE(p.process_type.is_update());
  EXPECT_EQ(p.path_smooth, 0.0);
  EXPECT_EQ(p.toad_penalty_feature, 0.0);
  EXPECT_EQ(p.toad_penalty_threshold, 0.0);
  EXPECT_FALSE(p.posterior_sampling);
  // validate is called on the defaults; an exception from it fails this test.
  p.validate();
}

// Forms that the conversion treats like their absence.
TEST(ConfigConversion, StatesEquivalentToAbsence) {
  // The baseline that every map below is compared against.
  const TrainingParams defaults = convert("{}");
  // Each map spells out the default or an off state: an empty metric list, null optional values,
  // the default booster and process type, a shrink rate of 0, both bagging fractions at 1, and
  // false switches.
  const char* same_as_default[] = {
      R"({"eval_metric": []})",   R"({"base_score": null})",      R"({"max_delta_step": null})",
      R"({"booster": "gbtree"})", R"({"model_shrink_rate": 0})",  R"({"process_type": "default"})",
      R"({"pos_bagging_fraction": 1, "neg_bagging_fraction": 1})",
      R"({"langevin": false, "bagging_by_query": false, "extra_trees": false})",
  };
  for (const char* map : same_as_default) {
    // refuse_changes_from is expected to throw when the converted parameters differ from the
    // defaults, so `no error` means the conversion gave the same parameters.
    EXPECT_EQ(error_of([&] { convert(map).refuse_changes_from(defaults, "params", "differs"); }),
              "no error")
        << map;
  }
  // An explicit 0 is not treated as absence: it yields Unbounded rather than Automatic, and -0.0
  // is handled the same way.
  EXPECT_EQ(convert(R"({"max_delta_step": 0})").max_delta_step.kind(), MaxDeltaStep::Kind::Unbounded);
  EXPECT_EQ(convert(R"({"max_delta_step": -0.0})").max_delta_step.kind(),
            MaxDeltaStep::Kind::Unbounded);
}

// One map sets nearly every key to a value other than its default, and then each field is checked.
// Several keys land inside a group rather than in a field of their own: the bagging fractions in
// balanced_bagging, the quantized-gradient options in use_quantized_grad, the temperature in
// langevin, and the shrink rate and mode in model_shrink.
TEST(ConfigConversion, EveryKeyLandsInItsField) {
  const TrainingParams p = convert(R"~({
    "nthread": 3, "seed": 11, "device": "wgpu", "objective": "reg:tweedie",
    "tweedie_variance_power": 1.25, "base_score": 0.25, "eval_metric": ["rmse", "mae"],
    "eta": 0.125, "gamma": 0.5, "max_depth": 4, "max_leaves": 9, "min_child_weight": 2.5,
    "max_delta_step": 0.75, "subsample": 0.875, "colsample_bytree": 0.625,
    "colsample_bylevel": 0.375, "colsample_bynode": 0.3125, "lambda": 1.75, "alpha": 0.0625,
    "tree_method": "approx", "grow_policy": "lossguide", "max_bin": 63,
    "monotone_constraints": "(1,-1)", "interaction_constraints": "[[0,2],[1]]",
    "num_parallel_tree": 5, "sampling_method": "gradient_based", "neg_bagging_fraction": 0.5,
    "multi_strategy": "multi_output_tree", "process_type": "update", "refresh_leaf": false,
    "extra_trees": true, "extra_seed": 17, "path_smooth": 0.2, "linear_tree": true,
    "linear_lambda": 0.3, "use_quantized_grad": true, "num_grad_quant_bins": 16,
    "stochastic_rounding": false, "quant_train_renew_leaf": true, "toad_penalty_feature": 0.4,
    "toad_penalty_threshold": 0.45, "langevin": true, "diffusion_temperature": 50,
    "model_shrink_rate": 0.02, "model_shrink_mode": "decreasing"})~");
  EXPECT_EQ(p.nthread, 3u);
  EXPECT_EQ(p.seed, 11u);
  EXPECT_EQ(p.device, Device::Wgpu);
  EXPECT_EQ(p.objective.name(), "reg:tweedie");
  EXPECT_EQ(p.objective.parts().tweedie_variance_power, 1.25);
  // `base_score` is optional, and the comparison is against the value it holds.
  EXPECT_EQ(p.base_score, 0.25);
  ASSERT_EQ(p.eval_metric.size(), 2u);
  EXPECT_EQ(p.eval_metric[1].tag(), MetricTag::Mae);
  EXPECT_EQ(p.eta, 0.125);
  EXPECT_EQ(p.gamma, 0.5);
  EXPECT_EQ(p.max_depth, 4u);
  EXPECT_EQ(p.max_leaves, 9u);
  EXPECT_EQ(p.min_child_weight, 2.5);
  EXPECT_EQ(p.max_delta_step.kind(), MaxDeltaStep::Kind::Bound);
  EXPECT_EQ(p.max_delta_step.bound_value(), 0.75);
  EXPECT_EQ(p.subsample, 0.875);
  EXPECT_EQ(p.colsample_bytree, 0.625);
  EXPECT_EQ(p.colsample_bylevel, 0.375);
  EXPECT_EQ(p.colsample_bynode, 0.3125);
  EXPECT_EQ(p.lambda, 1.75);
  EXPECT_EQ(p.alpha, 0.0625);
  EXPECT_EQ(p.tree_method, TreeMethod::Approx);
  EXPECT_EQ(p.grow_policy, GrowPolicy::Lossguide);
  EXPECT_EQ(p.max_bin, 63u);
  // Both constraint keys arrive here as strings and pass through normalize: `"(1,-1)"` is read as
  // a tuple and the interaction string is parsed as JSON.
  EXPECT_EQ(p.monotone_constraints,
            (std::vector<Monotone>{Monotone::Increasing, Monotone::Decreasing}));
  EXPECT_EQ(p.interaction_constraints, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1}}));
  EXPECT_EQ(p.num_parallel_tree, 5u);
  EXPECT_EQ(p.sampling_method, SamplingMethod::GradientBased);
  ASSERT_TRUE(p.balanced_bagging.has_value());
  // Only `neg_bagging_fraction` was given, so the positive fraction takes its default of 1.
  EXPECT_EQ(p.balanced_bagging->pos_bagging_fraction, 1.0);
  EXPECT_EQ(p.balanced_bagging->neg_bagging_fraction, 0.5);
  EXPECT_EQ(p.multi_strategy, MultiStrategy::MultiOutputTree);
  EXPECT_TRUE(p.process_type.is_update());
  EXPECT_FALSE(p.process_type.refresh_leaf());
  // With `extra_trees` on, the field holds the `extra_seed`, 17, rather than a boolean. In the
  // same way, `linear_tree` below holds `linear_lambda`.
  EXPECT_EQ(p.extra_trees, 17u);
  EXPECT_EQ(p.path_smooth, 0.2);
  EXPECT_EQ(p.linear_tree, 0.3);
  ASSERT_TRUE(p.use_quantized_grad.has_value());
  EXPECT_EQ(p.use_quantized_grad->num_grad_quant_bins, 16u);
  EXPECT_FALSE(p.use_quantized_grad->stochastic_rounding);
  EXPECT_TRUE(p.use_quantized_grad->quant_train_renew_leaf);
  EXPECT_EQ(p.toad_penalty_feature, 0.4);
  EXPECT_EQ(p.toad_penalty_threshold, 0.45);
  ASSERT_TRUE(p.langevin.has_value());
  EXPECT_EQ(p.langevin->diffusion_temperature, 50.0);
  ASSERT_TRUE(p.model_shrink.has_value());
  EXPECT_EQ(p.model_shrink->rate, 0.02);
  EXPECT_EQ(p.model_shrink->mode, ModelShrinkMode::Decreasing);

  const TrainingParams dart =
      convert(R"({"booster": "dart", "rate_drop": 0.1, "skip_drop": 0.2, "one_drop": true})");
  // std::get throws if the booster variant holds another alternative, so this line also checks
  // that `booster: dart` selected the Dart group.
  const Dart& d = std::get<Dart>(dart.booster);
  EXPECT_EQ(d.rate_drop, 0.1);
  EXPECT_EQ(d.skip_drop, 0.2);
  EXPECT_TRUE(d.one_drop);

  const TrainingParams boulevard =
      convert(R"({"booster": "boulevard", "boulevard_dropout": 0.3, "boulevard_truncation": 2})");
  EXPECT_EQ(std::get<Boulevard>(boulevard.booster).boulevard_dropout, 0.3);
  // `boulevard_truncation` is optional; the 2 from the map is compared as the double it holds.
  EXPECT_EQ(std::get<Boulevard>(boulevard.booster).boulevard_truncation, 2.0);

  const TrainingParams ebm = convert(R"({"booster": "ebm", "ebm_interactions": 3,
    "ebm_outer_bags": 4, "ebm_bag_fraction": 0.5, "ebm_early_stopping_rounds": 7,
    "ebm_early_stopping_tolerance": 0.001})");
  const Ebm& e = std::get<Ebm>(ebm.booster);
  EXPECT_EQ(e.ebm_interactions, 3u);
  EXPECT_EQ(e.ebm_outer_bags, 4u);
  EXPECT_EQ(e.ebm_bag_fraction, 0.5);
  // Early stopping exists because rounds is 7, above 0. It is allowed because `ebm_bag_fraction`
  // is 0.5, below 1, as RefusalsAndTheirOrder requires.
  ASSERT_TRUE(e.early_stopping.has_value());
  EXPECT_EQ(e.early_stopping->rounds, 7u);
  EXPECT_EQ(e.early_stopping->tolerance, 0.001);
  // `ebm_boulevard` defaults to false and is set only when it is given as true.
  EXPECT_FALSE(e.ebm_boulevard);
  EXPECT_TRUE(std::get<Ebm>(convert(R"({"booster": "ebm", "ebm_boulevard": true})").booster)
                  .ebm_boulevard);
}

// Keys that belong to the objective are stored in objective.parts(), each given with an objective
// that reads it.
TEST(ConfigConversion, ObjectiveKeysReachTheObjective) {
  EXPECT_EQ(convert(R"({"objective": "binary:logistic", "scale_pos_weight": 3})")
                .objective.parts().scale_pos_weight, 3.0);
  EXPECT_EQ(convert(R"({"objective": "multi:softprob", "num_class": 4})").objective.parts().num_class,
            4u);
  EXPECT_EQ(convert(R"({"objective": "reg:pseudohubererror", "huber_slope": 2.5})")
                .objective.parts().huber_slope, 2.5);
  EXPECT_EQ(convert(R"({"objective": "rank:map", "lambdarank_num_pair_per_sample": 5})")
                .objective.parts().lambdarank_num_pair_per_sample, 5u);
  EXPECT_EQ(convert(R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9]})")
                .objective.parts().quantile_alpha, (std::vector<double>{0.1, 0.9}));
  // A single number for `expectile_alpha` is normalized into a one-element list.
  EXPECT_EQ(convert(R"({"objective": "reg:expectileerror", "expectile_alpha": 0.3})")
                .objective.parts().expectile_alpha, (std::vector<double>{0.3}));
  const objective::ObjectiveParts aft = convert(R"({"objective": "survival:aft",
    "aft_loss_distribution": "extreme", "aft_loss_distribution_scale": 2})").objective.parts();
  EXPECT_EQ(aft.aft_loss_distribution, objective::AftDistribution::Extreme);
  EXPECT_EQ(aft.aft_loss_distribution_scale, 2.0);
  const objective::ObjectiveParts dist = convert(R"({"objective": "dist:gamma",
    "dist_gradient": "natural", "dist_split_direction": "cyclic",
    "multi_strategy": "multi_output_tree"})").objective.parts();
  EXPECT_EQ(dist.dist_gradient, objective::DistGradient::Natural);
  EXPECT_EQ(dist.dist_split_direction, objective::DistSplitDirection::Cyclic);
}

// Companion values left out of a group take their defaults, and some switches rewrite other
// fields.
TEST(ConfigConversion, DerivedAndDefaultedGroups) {
  EXPECT_EQ(std::get<Dart>(convert(R"({"booster": "dart", "skip_drop": 0.5})").booster).skip_drop,
            0.5);
  // `refresh_leaf` defaults to true once `process_type` is `update`.
  EXPECT_TRUE(convert(R"({"process_type": "update"})").process_type.refresh_leaf());
  // `extra_trees` without `extra_seed` holds the seed 6.
  EXPECT_EQ(convert(R"({"extra_trees": true})").extra_trees, 6u);
  // -0.0 passes the `linear_lambda >= 0` check, because -0.0 compares equal to 0.
  EXPECT_EQ(convert(R"({"linear_tree": true, "linear_lambda": -0.0})").linear_tree, 0.0);
  // Quantized gradients alone give 4 bins, stochastic rounding on and leaf renewal off.
  const QuantizedGradOptions q = *convert(R"({"use_quantized_grad": true})").use_quantized_grad;
  EXPECT_EQ(q.num_grad_quant_bins, 4u);
  EXPECT_TRUE(q.stochastic_rounding);
  EXPECT_FALSE(q.quant_train_renew_leaf);
  const BalancedBagging b = *convert(R"({"pos_bagging_fraction": 0.5})").balanced_bagging;
  EXPECT_EQ(b.pos_bagging_fraction, 0.5);
  EXPECT_EQ(b.neg_bagging_fraction, 1.0);

  // With `bagging_by_query`, a `subsample` of 0.5 is taken as the fraction of queries kept. It
  // moves into the bagging_by_query field, and the row subsample becomes 1.0.
  const TrainingParams by_query =
      convert(R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})");
  EXPECT_EQ(by_query.bagging_by_query, 0.5);
  EXPECT_EQ(by_query.subsample, 1.0);

  // Langevin boosting alone leaves the temperature unset and adds constant model shrinkage at rate
  // 0.001. An explicit rate of 0 removes that shrinkage.
  const TrainingParams langevin = convert(R"({"langevin": true})");
  ASSERT_TRUE(langevin.langevin && langevin.model_shrink);
  EXPECT_FALSE(langevin.langevin->diffusion_temperature.has_value());
  EXPECT_EQ(langevin.model_shrink->rate, 0.001);
  EXPECT_EQ(langevin.model_shrink->mode, ModelShrinkMode::Constant);
  EXPECT_FALSE(convert(R"({"langevin": true, "model_shrink_rate": 0})").model_shrink.has_value());
  // With posterior sampling, no model_shrink group is built. The refusal table shows that its rate
  // is derived as 1 / (2 * rows) and may not be given.
  const TrainingParams posterior = convert(R"({"langevin": true, "posterior_sampling": true})");
  EXPECT_TRUE(posterior.langevin && posterior.posterior_sampling);
  EXPECT_FALSE(posterior.model_shrink.has_value());
  // Without Langevin boosting the flag is kept as given.
  const TrainingParams flag_only = convert(R"({"posterior_sampling": true})");
  EXPECT_FALSE(flag_only.langevin.has_value());
  EXPECT_TRUE(flag_only.posterior_sampling);
  // Model shrinkage does not need Langevin boosting; giving the rate alone creates the group.
  EXPECT_EQ(convert(R"({"model_shrink_rate": 0.1, "model_shrink_mode": "decreasing"})")
                .model_shrink->mode, ModelShrinkMode::Decreasing);
  // A truncation of 0 means no truncation, and 0 early-stopping rounds means no early stopping.
  EXPECT_FALSE(std::get<Boulevard>(convert(R"({"booster": "boulevard", "boulevard_truncation": 0})")
                                       .booster).boulevard_truncation.has_value());
  EXPECT_FALSE(std::get<Ebm>(convert(R"({"booster": "ebm", "ebm_early_stopping_rounds": 0})")
                                 .booster).early_stopping.has_value());
  // Without `ebm_early_stopping_tolerance`, the tolerance defaults to 1e-5. The bag fraction of
  // 0.5 is what allows early stopping here.
  EXPECT_EQ(std::get<Ebm>(convert(R"({"booster": "ebm", "ebm_early_stopping_rounds": 3,
                                      "ebm_bag_fraction": 0.5})").booster)
                .early_stopping->tolerance, 1e-5);
}

// Metrics take their parameters from objective keys even when the objective itself does not read
// them. `mphe` takes the slope 2 under the default squared-error objective, and `quantile` reads
// `quantile_alpha` under `reg:absoluteerror`. Repeated metric names are kept, so the list has
// three entries.
TEST(ConfigConversion, MetricsMayReadObjectiveKeys) {
  const TrainingParams mphe = convert(R"({"huber_slope": 2, "eval_metric": "mphe"})");
  EXPECT_EQ(mphe.eval_metric.at(0).slope(), 2.0);
  const TrainingParams quantile = convert(
      R"({"objective": "reg:absoluteerror", "quantile_alpha": [0.2], "eval_metric": ["quantile"]})");
  EXPECT_EQ(quantile.eval_metric.at(0).alphas(), (std::vector<double>{0.2}));
  const TrainingParams aft = convert(R"({"aft_loss_distribution": "logistic",
    "aft_loss_distribution_scale": 3, "eval_metric": ["rmse", "aft-nloglik", "aft-nloglik"]})");
  ASSERT_EQ(aft.eval_metric.size(), 3u);
  EXPECT_EQ(aft.eval_metric[2].aft_params().scale, 3.0);
  EXPECT_EQ(aft.eval_metric[2].aft_params().distribution, objective::AftDistribution::Logistic);
}

// One map, and the single message its conversion must throw.
struct ErrorCase {
  const char* map;       // JSON
  const char* expected;  // the error text
};

// Each refusal of the conversion once, then pairs of faults whose report pins the order.
TEST(ConfigConversion, RefusalsAndTheirOrder) {
  // `reg:linear` is reported as `reg:squarederror`, so the alias is resolved before the check.
  // With the metric written as `mphe@2`, `huber_slope` is still refused as unread. Keys such as
  // `one_drop: false` are refused even at a default value when their setting is absent. Each of
  // the last five rows holds two refusable values, and the one reported shows which stage runs
  // first.
  const std::vector<ErrorCase> cases = {
      // Objective and its keys.
      {R"({"objective": "reg:foo", "num_class": 3})", "unknown objective `reg:foo`"},
      {R"({"objective": "multi:softprob"})",
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {R"({"num_class": 3})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
       "nothing reads it with objective `reg:squarederror`"},
      {R"({"objective": "reg:linear", "tweedie_variance_power": 1.2})",
       "invalid parameter `tweedie_variance_power`: applies only to `reg:tweedie`; nothing reads "
       "it with objective `reg:squarederror`"},
      {R"({"huber_slope": 2, "eval_metric": "mphe@2"})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` "
       "metric; nothing reads it with objective `reg:squarederror`"},
      {R"({"objective": "rank:xendcg", "lambdarank_num_pair_per_sample": 4})",
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` "
       "objectives; nothing reads it with objective `rank:xendcg`"},
      {R"({"objective": "count:poisson", "dist_split_direction": "all"})",
       "invalid parameter `dist_split_direction`: applies only to the `dist:*` objectives; "
       "nothing reads it with objective `count:poisson`"},
      // Metrics.
      {R"({"eval_metric": ["rmse", "rmse@2"]})",
       "invalid parameter `eval_metric`: `rmse@2`: `rmse` takes no `@` suffix"},
      {R"({"eval_metric": "RMSE"})", "unknown metric `RMSE`"},
      {R"({"eval_metric": "crps"})",
       "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a "
       "`dist:*` objective"},
      {R"({"eval_metric": "quantile"})",
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {R"({"eval_metric": "mphe", "huber_slope": -1})",
       "invalid parameter `huber_slope`: must be > 0, got -1"},
      // Keys without their setting.
      {R"({"rate_drop": 0.1})", "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {R"({"one_drop": false})", "invalid parameter `one_drop`: applies only with `booster=dart`"},
      {R"({"booster": "dart", "boulevard_truncation": 0})",
       "invalid parameter `boulevard_truncation`: applies only with `booster=boulevard`"},
      {R"({"booster": "gblinear", "ebm_outer_bags": 2})",
       "invalid parameter `ebm_outer_bags`: applies only with `booster=ebm`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 0, "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with "
       "`ebm_early_stopping_rounds > 0`"},
      {R"({"refresh_leaf": false})",
       "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {R"({"extra_seed": 9})", "invalid parameter `extra_seed`: applies only with `extra_trees=true`"},
      {R"({"linear_tree": false, "linear_lambda": 1})",
       "invalid parameter `linear_lambda`: applies only with `linear_tree=true`"},
      {R"({"stochastic_rounding": false})",
       "invalid parameter `stochastic_rounding`: applies only with `use_quantized_grad=true`"},
      // Its own check would refuse 0 too, but the setting is checked first.
      {R"({"diffusion_temperature": 0})",
       "invalid parameter `diffusion_temperature`: applies only with `langevin=true`"},
      {R"({"model_shrink_rate": 0, "model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"},
      // Group builders.
      {R"({"booster": "dart", "rate_drop": 1.5})",
       "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"},
      {R"({"booster": "dart", "skip_drop": -1})",
       "invalid parameter `skip_drop`: must be in [0, 1], got -1"},
      {R"({"booster": "boulevard", "boulevard_dropout": 1})",
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {R"({"booster": "boulevard", "boulevard_truncation": -2})",
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for "
       "none), got -2"},
      {R"({"booster": "ebm", "ebm_outer_bags": 1025})",
       "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {R"({"booster": "ebm", "ebm_bag_fraction": 0})",
       "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got 0"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 10, "ebm_boulevard": true,
           "ebm_bag_fraction": 0.5})",
       "invalid parameter `ebm_early_stopping_rounds`: a Boulevard EBM averages every round, so "
       "it cannot stop at a best round"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 10})",
       "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not "
       "train on; set `ebm_bag_fraction < 1`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "ebm_outer_bags": 2})",
       "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its "
       "inference covers; use one bag of every row"},
      {R"({"model_shrink_rate": -1})",
       "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for "
       "none), got -1"},
      {R"({"model_shrink_rate": 1, "model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1"},
      {R"({"pos_bagging_fraction": 0, "neg_bagging_fraction": 2})",
       "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 0"},
      {R"({"neg_bagging_fraction": 1.5})",
       "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got 1.5"},
      // Switch values.
      {R"({"linear_tree": true, "linear_lambda": -1})",
       "invalid parameter `linear_lambda`: must be >= 0, got -1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 128})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"},
      {R"({"bagging_by_query": true})",
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries kept "
       "each round, got 1"},
      {R"({"bagging_by_query": true, "subsample": 0})",
       "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), got 0"},
      {R"({"posterior_sampling": true, "langevin": false, "model_shrink_rate": 0})",
       "invalid parameter `langevin`: `posterior_sampling` requires Langevin boosting; leave "
       "`langevin` unset or true"},
      {R"({"posterior_sampling": true, "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / "
       "(2 * rows)); leave it unset"},
      {R"({"langevin": true, "diffusion_temperature": 0})",
       "invalid parameter `diffusion_temperature`: must be > 0, got 0"},
      // Order: objective parameters before metrics before settings before groups.
      {R"({"num_class": 3, "eval_metric": "nll", "rate_drop": 0.1})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
       "nothing reads it with objective `reg:squarederror`"},
      {R"({"eval_metric": "nll", "rate_drop": 0.1})",
       "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a "
       "`dist:*` objective"},
      {R"({"booster": "dart", "rate_drop": 2, "refresh_leaf": true})",
       "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {R"({"booster": "dart", "rate_drop": 2, "linear_tree": true, "linear_lambda": -1})",
       "invalid parameter `rate_drop`: must be in [0, 1], got 2"},
      {R"({"bagging_by_query": true, "langevin": true, "diffusion_temperature": -1})",
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries kept "
       "each round, got 1"},
  };
  // In the order rows, `num_class` is reported before a metric refusal, and a metric refusal
  // before a missing setting. `refresh_leaf` without its setting is reported before the
  // out-of-range `rate_drop`. The Dart group's `rate_drop` is reported before the switch value
  // `linear_lambda`.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(error_of([&] { convert(c.map); }), c.expected) << c.map;
  }
}

// JSON has no literal for infinity, so the Flat is filled in directly and converted with
// into_params to reach the check that the tolerance is finite.
TEST(ConfigConversion, NonFiniteEbmToleranceIsRefused) {
  xgboost::Flat flat;
  // An EBM booster with bag fraction 0.5 and 3 rounds meets every other condition for early
  // stopping, which leaves the tolerance as the only refusable value.
  flat.booster = xgboost::FlatBooster::Ebm;
  flat.ebm_bag_fraction = 0.5;
  flat.ebm_early_stopping_rounds = 3;
  flat.ebm_early_stopping_tolerance = std::numeric_limits<double>::infinity();
  // into_params is called on an rvalue, so it consumes the Flat.
  EXPECT_EQ(error_of([&] { std::move(flat).into_params(); }),
            "invalid parameter `ebm_early_stopping_tolerance`: must be finite, got inf");
}

// A negative value as small as -1e-300 is still below 0 and is refused. The expected text is built
// with text::format_f64, which pins that the message shows the value in that format rather than as
// 0.
TEST(ConfigConversion, LinearLambdaRefusalShowsTheValue) {
  EXPECT_EQ(error_of([] { convert(R"({"linear_tree": true, "linear_lambda": -1e-300})"); }),
            "invalid parameter `linear_lambda`: must be >= 0, got " + text::format_f64(-1e-300));
}

// ---- metric names ----------------------------------------------------------------------

std::string parsed(std::string_view text, const xgboost::MetricContext& context = {}) {
  // Gives the parsed metric's name or the refusal message. The default context is empty, so
  // metrics that depend on objective settings are judged without them here.
  try {
    return xgboost::parse_metric_name(text, context).name();
  } catch (const TervaneError& e) {
    return e.what();
  }
}

TEST(ConfigMetricNames, SuffixesAndRefusals) {
  // A message template; power_error puts the metric text in place of its `{}`.
  const char* power = "invalid parameter `eval_metric`: `{}`: the variance power `@rho` must be in [1, 2)";
  auto power_error = [&](std::string text) {
    std::string out = power;
    out.replace(out.find("{}"), 2, text);
    return out;
  };
  // The `@k` cutoff must be a positive integer after exactly one `@`. A trailing `-` is recognised
  // only after a cutoff and is refused as not implemented, while a bare `ndcg-` is unknown. The
  // tweedie power must lie in [1, 2) once rounded to float32. `@2`, values below 1, NaN, text,
  // overflow and an empty suffix all get the same message. Metrics without parameters refuse any
  // suffix, even with an empty name as in `@5`. Names match exactly, so case and trailing spaces
  // matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ndcg@5", "ndcg@5"},
      {"ndcg", "ndcg"},
      {"pre@10", "pre@10"},
      {"map", "map"},
      {"ndcg@", "invalid parameter `eval_metric`: `ndcg@`: the `@k` cutoff must be a positive integer"},
      {"ndcg@0", "invalid parameter `eval_metric`: `ndcg@0`: the `@k` cutoff must be a positive integer"},
      {"ndcg@5@6",
       "invalid parameter `eval_metric`: `ndcg@5@6`: the `@k` cutoff must be a positive integer"},
      {"ndcg@3-",
       "invalid parameter `eval_metric`: `ndcg@3-`: the `-` variants of the ranking metrics are "
       "not implemented"},
      {"ndcg-", "unknown metric `ndcg-`"},
      {"tweedie-nloglik@0.9999999403953552", power_error("tweedie-nloglik@0.9999999403953552")},
      {"tweedie-nloglik@1.9999999403953552", power_error("tweedie-nloglik@1.9999999403953552")},
      {"tweedie-nloglik@2", power_error("tweedie-nloglik@2")},
      {"tweedie-nloglik@0.5", power_error("tweedie-nloglik@0.5")},
      {"tweedie-nloglik@nan", power_error("tweedie-nloglik@nan")},
      {"tweedie-nloglik@x", power_error("tweedie-nloglik@x")},
      {"tweedie-nloglik@1e400", power_error("tweedie-nloglik@1e400")},
      {"tweedie-nloglik@", power_error("tweedie-nloglik@")},
      {"error@0.7", "invalid parameter `eval_metric`: `error@0.7`: `error` takes no `@` suffix"},
      {"poisson-nloglik@1",
       "invalid parameter `eval_metric`: `poisson-nloglik@1`: `poisson-nloglik` takes no `@` suffix"},
      {"@5", "invalid parameter `eval_metric`: `@5`: `` takes no `@` suffix"},
      {"RMSE", "unknown metric `RMSE`"},
      {"rmse ", "unknown metric `rmse `"},
      {"nll", "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a "
              "`dist:*` objective"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
}

// With a filled MetricContext, parameterized metrics take their values from the context instead of
// from a suffix.
TEST(ConfigMetricNames, ParametersComeFromTheContext) {
  const std::vector<double> levels = {0.1, 0.9};
  xgboost::MetricContext context;
  context.quantile_alpha = levels;
  context.expectile_alpha = levels;
  context.huber_slope = 2.5;
  context.aft_loss_distribution_scale = 0.5;
  context.aft_loss_distribution = objective::AftDistribution::Extreme;
  context.dist_family = objective::DistFamily::Gamma;

  // The power is kept as parsed, not rounded to float32; the range is that of its float32.
  EXPECT_EQ(xgboost::parse_metric_name("tweedie-nloglik@1.2345678", context).rho(), 1.2345678);
  EXPECT_EQ(xgboost::parse_metric_name("tweedie-nloglik@1", context).rho(), 1.0);
  // 0.9999999701976776 is 1 - 2^-25. It lies halfway between the float32 values 1 - 2^-24 and 1
  // and rounds to 1, so the range check passes while rho keeps the exact double.
  EXPECT_EQ(xgboost::parse_metric_name("tweedie-nloglik@0.9999999701976776", context).rho(),
            1.0 - 0x1p-25);
  // 1.9999999 rounds in float32 to a value below 2, so it is accepted.
  EXPECT_EQ(xgboost::parse_metric_name("tweedie-nloglik@1.9999999", context).rho(), 1.9999999);
  // Without a suffix, the power defaults to 1.5.
  EXPECT_EQ(xgboost::parse_metric_name("tweedie-nloglik", context).rho(), 1.5);
  // Without `@k`, the cutoff is nullopt rather than a number.
  EXPECT_EQ(xgboost::parse_metric_name("ndcg@5", context), EvalMetric::ranking(MetricTag::Ndcg, 5));
  EXPECT_EQ(xgboost::parse_metric_name("ndcg", context),
            EvalMetric::ranking(MetricTag::Ndcg, std::nullopt));
  EXPECT_EQ(xgboost::parse_metric_name("quantile", context), EvalMetric::quantile(levels));
  EXPECT_EQ(xgboost::parse_metric_name("expectile", context), EvalMetric::expectile(levels));
  EXPECT_EQ(xgboost::parse_metric_name("mphe", context), EvalMetric::mphe(2.5));
  EXPECT_EQ(xgboost::parse_metric_name("aft-nloglik", context),
            EvalMetric::aft(0.5, objective::AftDistribution::Extreme));
  EXPECT_EQ(xgboost::parse_metric_name("nll", context), EvalMetric::nll(objective::DistFamily::Gamma));
  EXPECT_EQ(xgboost::parse_metric_name("crps", context),
            EvalMetric::crps(objective::DistFamily::Gamma));
  // Every name without parameters gives its own tag.
  for (std::size_t t = 0; t < metric::kMetricTagCount; ++t) {
    // The loop casts the index to MetricTag, so the traits table must be in tag order. With every
    // parameter present in the context, each listed name parses to its own tag.
    const std::string_view name = metric::kMetricTraits[t].name;
    EXPECT_EQ(xgboost::parse_metric_name(name, context).tag(), static_cast<MetricTag>(t)) << name;
  }
}

// ---- group builders ----------------------------------------------------------------------

TEST(ConfigGroups, BuilderBoundaries) {
  // The builders are called directly, so values that JSON cannot carry, such as infinity and NaN,
  // can reach each bound.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // DartBuilder takes rate_drop and then skip_drop, both in the closed range [0, 1], and accepts
  // -0.0. BoulevardBuilder's first value is the truncation, which must be finite and above 0: the
  // smallest positive subnormal passes and -0 fails. NaN is refused by each range check.
  // EbmBuilder accepts 1024 outer bags and a Boulevard EBM with one bag of every row. Constant
  // model shrinkage has no upper bound. Balanced bagging with both fractions at 1 is refused as
  // bagging nothing.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { DartBuilder{-0.0, 1.0, false}.build(); }, "no error"},
      {[] { DartBuilder{std::nextafter(1.0, 2.0), 0.0, false}.build(); },
       "invalid parameter `rate_drop`: must be in [0, 1], got 1.0000000000000002"},
      {[&] { DartBuilder{0.0, inf, false}.build(); },
       "invalid parameter `skip_drop`: must be in [0, 1], got inf"},
      {[&] { DartBuilder{nan, 0.0, false}.build(); },
       "invalid parameter `rate_drop`: must be in [0, 1], got NaN"},
      {[] { BoulevardBuilder{5e-324, 0.9999999}.build(); }, "no error"},
      {[] { BoulevardBuilder{-0.0, 0.0}.build(); },
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for "
       "none), got -0"},
      {[&] { BoulevardBuilder{nan, 0.0}.build(); },
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for "
       "none), got NaN"},
      {[] { EbmBuilder{0, 1024, 1.0, 0, 1e-5, false}.build(); }, "no error"},
      {[] { EbmBuilder{0, 0, 1.0, 0, 1e-5, false}.build(); },
       "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 0"},
      {[&] { EbmBuilder{0, 1, nan, 0, 1e-5, false}.build(); },
       "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got NaN"},
      {[] { EbmBuilder{0, 1, 1.0, 0, 1e-5, true}.build(); }, "no error"},
      {[] { ModelShrink::make(ModelShrinkMode::Constant, 5.0); }, "no error"},
      {[] { ModelShrink::make(ModelShrinkMode::Constant, 5e-324); }, "no error"},
      {[] { BalancedBagging::make(1.0, 1.0); },
       "invalid parameter `pos_bagging_fraction`: with `neg_bagging_fraction` also 1 nothing is "
       "bagged; leave balanced bagging unset"},
      {[] { BalancedBagging::make(1.0, 0.5); }, "no error"},
      {[&] { BalancedBagging::make(nan, 0.5); },
       "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got NaN"},
  };
  // The index in the message identifies a failing lambda, which has no text of its own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_of(cases[i].first), cases[i].second) << "case " << i;
  }
}

// ---- derived values ------------------------------------------------------------------------

TEST(ConfigParams, MaxDeltaStepResolvesPerObjective) {
  // Automatic resolves to 0.7 for `count:poisson` and to 0 under the default objective. An
  // explicit 0 stays 0, and an explicit 2 is used as given.
  EXPECT_EQ(convert(R"({"objective": "count:poisson"})").max_delta_step_bound(), 0.7);
  EXPECT_EQ(convert(R"({"objective": "count:poisson", "max_delta_step": 0})").max_delta_step_bound(),
            0.0);
  EXPECT_EQ(convert(R"({"objective": "count:poisson", "max_delta_step": 2})").max_delta_step_bound(),
            2.0);
  EXPECT_EQ(convert("{}").max_delta_step_bound(), 0.0);
  // The loss that loss builds carries the objective's name.
  EXPECT_EQ(convert(R"({"objective": "binary:logistic"})").loss(1)->name(), "binary:logistic");
}

// A copy must own its lists. Changing the original's nested constraint list, metric list and
// monotone list afterwards leaves the copy as it was converted.
TEST(ConfigParams, CopiesShareNoList) {
  TrainingParams p = convert(R"({"interaction_constraints": [[0, 1], [2]],
    "objective": "reg:quantileerror", "quantile_alpha": [0.5],
    "eval_metric": ["rmse", "quantile", "ndcg@3"], "monotone_constraints": [1]})");
  const TrainingParams copy = p;
  p.interaction_constraints[0][0] = 7;
  p.eval_metric.pop_back();
  p.monotone_constraints[0] = Monotone::Decreasing;
  EXPECT_EQ(copy.interaction_constraints, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}}));
  EXPECT_EQ(copy.eval_metric.size(), 3u);
  EXPECT_EQ(copy.monotone_constraints, std::vector<Monotone>{Monotone::Increasing});
  // The objective was not changed after the copy, so the two still compare equal.
  EXPECT_EQ(copy.objective, p.objective);
}

}  // namespace
}  // namespace tervane::config
