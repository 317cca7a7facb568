// Flat::into_params: defaults filled in, the objective and metrics built, the groups of
// the chosen booster and switches built, and every key refused that was given although
// nothing would read it. Steps run in a fixed order; the first failure is thrown.
#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "config/xgboost/metric_name.h"
#include "config/xgboost/schema.h"
#include "error.h"
#include "objective/spec.h"
#include "text/number_text.h"

namespace tervane::config::xgboost {
namespace {

constexpr std::string_view kDefaultObjective = "reg:squarederror";
constexpr std::uint64_t kDefaultExtraSeed = 6;
constexpr std::uint64_t kDefaultQuantBins = 4;
constexpr std::uint64_t kMinQuantBins = 2;
constexpr std::uint64_t kMaxQuantBins = 127;
constexpr double kDefaultEbmTolerance = 1e-5;
// Langevin boosting shrinks the model by default unless posterior sampling derives it.
constexpr double kLangevinShrinkRate = 0.001;

// Throws, so the first refused key ends the whole conversion and no later check runs.
[[noreturn]] void refuse(std::string_view key, std::string_view message) {
  throw TervaneError::invalid_parameter(static_key(key), message);
}

std::string num(double v) { return text::format_f64(v); }

// Starts from the ObjectiveParts defaults and overrides a part only when its key was given. An
// absent key and a key that does not apply therefore reach from_parts the same way.
objective::ObjectiveParts objective_parts(const Flat& f) {
  objective::ObjectiveParts parts;
  if (f.quantile_alpha) parts.quantile_alpha = *f.quantile_alpha;
  if (f.expectile_alpha) parts.expectile_alpha = *f.expectile_alpha;
  parts.num_class = f.num_class.value_or(parts.num_class);
  parts.scale_pos_weight = f.scale_pos_weight.value_or(parts.scale_pos_weight);
  parts.tweedie_variance_power = f.tweedie_variance_power.value_or(parts.tweedie_variance_power);
  parts.huber_slope = f.huber_slope.value_or(parts.huber_slope);
  parts.lambdarank_num_pair_per_sample =
      f.lambdarank_num_pair_per_sample.value_or(parts.lambdarank_num_pair_per_sample);
  parts.aft_loss_distribution_scale =
      f.aft_loss_distribution_scale.value_or(parts.aft_loss_distribution_scale);
  parts.aft_loss_distribution = f.aft_loss_distribution.value_or(parts.aft_loss_distribution);
  parts.dist_gradient = f.dist_gradient.value_or(parts.dist_gradient);
  // Copied as the optional itself, so an absent direction stays absent here instead of taking a
  // default.
  parts.dist_split_direction = f.dist_split_direction;
  return parts;
}

// Objective keys that a metric of the list reads, by the metric's raw entry.
bool metric_reads(const Flat& f, std::string_view key) {
  // With no eval_metric list, no metric reads any key. Entries are compared whole, so "mphe" lets
  // huber_slope through but a suffixed or differently spelled entry does not.
  if (!f.eval_metric) return false;
  for (const std::string& entry : *f.eval_metric) {
    if ((entry == "mphe" && key == "huber_slope") ||
        (entry == "quantile" && key == "quantile_alpha") ||
        (entry == "expectile" && key == "expectile_alpha") ||
        (entry == "aft-nloglik" &&
         (key == "aft_loss_distribution" || key == "aft_loss_distribution_scale"))) {
      return true;
    }
  }
  return false;
}

// Keys given while the setting they belong to is off.
void refuse_keys_without_their_setting(const Flat& f) {
  // When the condition fails, this refuses the first given key in list order. Example: with
  // booster=gbtree and both rate_drop and one_drop given, rate_drop is the key named in the error.
  auto only_with = [&f](std::initializer_list<std::string_view> keys, bool holds,
                        std::string_view condition) {
    if (holds) return;
    for (std::string_view key : keys) {
      if (f.is_set(key)) refuse(key, fmt::format("applies only with {}", condition));
    }
  };
  // An absent booster counts as gbtree, the same default that booster_group uses.
  const FlatBooster booster = f.booster.value_or(FlatBooster::Gbtree);
  only_with({"rate_drop", "skip_drop", "one_drop"}, booster == FlatBooster::Dart, "`booster=dart`");
  only_with({"boulevard_dropout", "boulevard_truncation"}, booster == FlatBooster::Boulevard,
            "`booster=boulevard`");
  only_with({"ebm_interactions", "ebm_outer_bags", "ebm_bag_fraction", "ebm_boulevard",
             "ebm_early_stopping_rounds"},
            booster == FlatBooster::Ebm, "`booster=ebm`");
  // Depends on the round count rather than the booster: with rounds absent or 0, any given
  // tolerance is an error. Under a non-ebm booster the rounds key itself is already refused by the
  // check above.
  only_with({"ebm_early_stopping_tolerance"}, f.ebm_early_stopping_rounds.value_or(0) > 0,
            "`ebm_early_stopping_rounds > 0`");
  only_with({"refresh_leaf"}, f.process_type == FlatProcess::Update, "`process_type=update`");
  only_with({"extra_seed"}, f.extra_trees.value_or(false), "`extra_trees=true`");
  only_with({"linear_lambda"}, f.linear_tree.value_or(false), "`linear_tree=true`");
  only_with({"num_grad_quant_bins", "stochastic_rounding", "quant_train_renew_leaf"},
            f.use_quantized_grad.value_or(false), "`use_quantized_grad=true`");
  only_with({"diffusion_temperature"}, f.langevin.value_or(false), "`langevin=true`");
  // NaN counts as a rate other than 0.
  only_with({"model_shrink_mode"}, f.model_shrink_rate && *f.model_shrink_rate != 0.0,
            "a `model_shrink_rate` other than 0");
}

// Reads only the keys of the chosen booster. Keys of other boosters were already refused by
// refuse_keys_without_their_setting, which into_params runs first.
BoosterChoice booster_group(const Flat& f) {
  switch (f.booster.value_or(FlatBooster::Gbtree)) {
    case FlatBooster::Gbtree:
      return Gbtree{};
    case FlatBooster::Gblinear:
      return Gblinear{};
    case FlatBooster::Dart:
      // Absent dart keys become 0.0, 0.0 and false.
      return DartBuilder{f.rate_drop.value_or(0.0), f.skip_drop.value_or(0.0),
                         f.one_drop.value_or(false)}
          .build();
    case FlatBooster::Boulevard: {
      BoulevardBuilder builder;
      // A given 0 means no truncation, like an absent key.
      if (f.boulevard_truncation && *f.boulevard_truncation != 0.0) {
        builder.boulevard_truncation = *f.boulevard_truncation;
      }
      builder.boulevard_dropout = f.boulevard_dropout.value_or(0.0);
      return builder.build();
    }
    case FlatBooster::Ebm: {
      EbmBuilder builder;
      // Absent EBM keys keep the builder's own defaults, except ebm_boulevard and the round count,
      // which default here to false and 0.
      builder.ebm_interactions = f.ebm_interactions.value_or(builder.ebm_interactions);
      builder.ebm_outer_bags = f.ebm_outer_bags.value_or(builder.ebm_outer_bags);
      builder.ebm_bag_fraction = f.ebm_bag_fraction.value_or(builder.ebm_bag_fraction);
      builder.ebm_boulevard = f.ebm_boulevard.value_or(false);
      builder.ebm_early_stopping_rounds = f.ebm_early_stopping_rounds.value_or(0);
      // The tolerance is read only when early stopping is on. It defaults to 1e-5, and NaN or an
      // infinity is refused. With 0 rounds the builder keeps its own tolerance value.
      if (builder.ebm_early_stopping_rounds > 0) {
        const double tolerance = f.ebm_early_stopping_tolerance.value_or(kDefaultEbmTolerance);
        if (!std::isfinite(tolerance)) {
          refuse("ebm_early_stopping_tolerance", fmt::format("must be finite, got {}", num(tolerance)));
        }
        builder.ebm_early_stopping_tolerance = tolerance;
      }
      return builder.build();
    }
  }
  // Reached only if booster holds a value outside the listed enumerators.
  return Gbtree{};
}

// Langevin boosting, posterior sampling and model shrinkage.
void sglb_settings(const Flat& f, TrainingParams& p) {
  // Posterior sampling cannot be combined with an explicit langevin=false or with a given
  // model_shrink_rate.
  const bool posterior = f.posterior_sampling.value_or(false);
  if (posterior) {
    // Compares the optional, so this is true only when langevin was given as false; an absent
    // langevin passes.
    if (f.langevin == false) {
      refuse("langevin",
             "`posterior_sampling` requires Langevin boosting; leave `langevin` unset or true");
    }
    if (f.model_shrink_rate) {
      refuse("model_shrink_rate",
             "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset");
    }
  }
  const ModelShrinkMode mode = f.model_shrink_mode.value_or(ModelShrinkMode::Constant);
  // With Langevin on, shrinkage depends on the rate. If no rate is given, shrinkage is Constant at
  // 0.001 unless posterior sampling is on. A given 0 leaves shrinkage off, and any other rate uses
  // the given or default mode. Example: langevin=true alone gives Constant 0.001.
  if (f.langevin.value_or(false)) {
    // Written negated so that NaN fails too. An absent temperature is allowed, while 0, -1, NaN
    // and infinity are refused.
    if (const std::optional<double>& t = f.diffusion_temperature;
        t && !(std::isfinite(*t) && *t > 0.0)) {
      refuse("diffusion_temperature", fmt::format("must be > 0, got {}", num(*t)));
    }
    // The temperature is passed as the optional, so an unset temperature stays unset inside
    // Langevin.
    p.langevin = Langevin{f.diffusion_temperature};
    if (!f.model_shrink_rate) {
      if (!posterior) p.model_shrink = ModelShrink::make(ModelShrinkMode::Constant, kLangevinShrinkRate);
    } else if (*f.model_shrink_rate != 0.0) {
      p.model_shrink = ModelShrink::make(mode, *f.model_shrink_rate);
    }
  } else if (f.model_shrink_rate && *f.model_shrink_rate != 0.0) {
    // Without Langevin, shrinkage is set only for a given rate other than 0, and NaN counts as
    // other than 0 here, as in the key check.
    p.model_shrink = ModelShrink::make(mode, *f.model_shrink_rate);
  }
  p.posterior_sampling = posterior;
}

}  // namespace

// Builds the objective, refuses objective keys that nothing would read, then parses each metric
// against a context taken from the same keys.
ObjectiveAndMetrics Flat::objective_and_metrics() const {
  const Flat& f = *this;
  const std::string name = f.objective.value_or(std::string(kDefaultObjective));
  std::optional<objective::Objective> built = objective::Objective::from_parts(name, objective_parts(f));
  // from_parts yields nothing for a name it does not know, and that is reported as an unknown
  // objective name.
  if (!built) throw TervaneError(TervaneError::UnknownName{"objective", name});

  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    // A given key passes if the built objective uses it or some eval_metric entry reads it, as
    // mphe reads huber_slope. A key that was not given is never refused.
    if (row.applies(*built) || metric_reads(f, row.key) || !f.is_set(row.key)) continue;
    refuse(row.key, fmt::format("applies only to {}; nothing reads it with objective `{}`",
                                row.applies_to, built->name()));
  }

  // The metric context takes the same given values as the objective parts, so a quantile metric
  // evaluates at the levels given by quantile_alpha.
  MetricContext context;
  if (f.quantile_alpha) context.quantile_alpha = *f.quantile_alpha;
  if (f.expectile_alpha) context.expectile_alpha = *f.expectile_alpha;
  context.huber_slope = f.huber_slope.value_or(context.huber_slope);
  context.aft_loss_distribution_scale =
      f.aft_loss_distribution_scale.value_or(context.aft_loss_distribution_scale);
  context.aft_loss_distribution = f.aft_loss_distribution.value_or(context.aft_loss_distribution);
  // dist_family is filled only for an objective that holds DistParams. parse_metric_name refuses
  // family metrics when it is empty.
  if (const auto* dist = built->get_if<objective::DistParams>()) context.dist_family = dist->family;

  std::vector<metric::EvalMetric> metrics;
  // An absent eval_metric yields an empty list. Entries are parsed in order, and the first bad one
  // throws.
  if (f.eval_metric) {
    metrics.reserve(f.eval_metric->size());
    for (const std::string& entry : *f.eval_metric) {
      metrics.push_back(parse_metric_name(entry, context));
    }
  }
  return ObjectiveAndMetrics{std::move(*built), std::move(metrics)};
}

// Rvalue-qualified because it moves the constraint lists out of this Flat, so do not use the
// object afterwards.
TrainingParams Flat::into_params() && {
  Flat& f = *this;
  // Objective and metric checks run before the setting checks, so when both would fail, the
  // objective error is the one reported.
  ObjectiveAndMetrics task = f.objective_and_metrics();
  refuse_keys_without_their_setting(f);

  TrainingParams p;
  p.objective = std::move(task.objective);
  p.eval_metric = std::move(task.eval_metric);
  // booster_group can throw too, for a non-finite EBM tolerance.
  p.booster = booster_group(f);

  if (f.process_type == FlatProcess::Update) {
    // refresh_leaf defaults to true under process_type=update. Any other process type leaves
    // p.process_type at its default.
    p.process_type = ProcessType::update(f.refresh_leaf.value_or(true));
  }
  // The extra-trees value is a seed, and it is 6 when extra_seed is absent.
  if (f.extra_trees.value_or(false)) p.extra_trees = f.extra_seed.value_or(kDefaultExtraSeed);
  if (f.linear_tree.value_or(false)) {
    const double lambda = f.linear_lambda.value_or(0.0);
    // Negated so that NaN is refused as well as negative values. An absent linear_lambda gives 0.
    if (!(std::isfinite(lambda) && lambda >= 0.0)) {
      refuse("linear_lambda", fmt::format("must be >= 0, got {}", num(lambda)));
    }
    p.linear_tree = lambda;
  }
  if (f.use_quantized_grad.value_or(false)) {
    QuantizedGradOptions q;
    q.num_grad_quant_bins = f.num_grad_quant_bins.value_or(kDefaultQuantBins);
    // Bins default to 4 and must lie in [2, 127]. For example, 1 or 128 is refused, with the range
    // in the message.
    if (q.num_grad_quant_bins < kMinQuantBins || q.num_grad_quant_bins > kMaxQuantBins) {
      refuse("num_grad_quant_bins", fmt::format("must be in [{}, {}], got {}", kMinQuantBins,
                                                kMaxQuantBins, q.num_grad_quant_bins));
    }
    q.stochastic_rounding = f.stochastic_rounding.value_or(true);
    q.quant_train_renew_leaf = f.quant_train_renew_leaf.value_or(false);
    p.use_quantized_grad = q;
  }
  // Built when either fraction is given, with the missing one counting as 1.0. Example: only
  // pos_bagging_fraction=0.5 gives make(0.5, 1.0).
  if (f.pos_bagging_fraction || f.neg_bagging_fraction) {
    const double pos = f.pos_bagging_fraction.value_or(1.0);
    const double neg = f.neg_bagging_fraction.value_or(1.0);
    // Both exactly 1 bags nothing and is taken as not given.
    if (!(pos == 1.0 && neg == 1.0)) p.balanced_bagging = BalancedBagging::make(pos, neg);
  }
  // With bagging_by_query, subsample becomes the fraction of queries kept, and the row subsample
  // is forced to 1.0. An absent subsample counts as 1.0 and is refused.
  if (f.bagging_by_query.value_or(false)) {
    const double q = f.subsample.value_or(1.0);
    if (q >= 1.0) {
      refuse("bagging_by_query",
             fmt::format("needs `subsample` < 1, the fraction of queries kept each round, got {}",
                         num(q)));
    }
    // Catches 0, negative values and NaN. NaN slips past the >= 1 test above and is refused here.
    if (!(q > 0.0)) {
      refuse("bagging_by_query",
             fmt::format("the fraction of queries kept must be in (0, 1), got {}", num(q)));
    }
    p.bagging_by_query = q;
    p.subsample = 1.0;
  } else {
    p.subsample = f.subsample.value_or(p.subsample);
  }
  // Runs after the bagging and subsample settings, and can throw for langevin, model_shrink_rate
  // or diffusion_temperature.
  sglb_settings(f, p);

  // The remaining keys are plain copies: a given value replaces the TrainingParams default, and an
  // absent one keeps it.
  p.nthread = f.nthread.value_or(p.nthread);
  p.seed = f.seed.value_or(p.seed);
  p.device = f.device.value_or(p.device);
  if (f.base_score) p.base_score = *f.base_score;  // null behaves as absent
  p.eta = f.eta.value_or(p.eta);
  p.gamma = f.gamma.value_or(p.gamma);
  p.max_depth = f.max_depth.value_or(p.max_depth);
  p.max_leaves = f.max_leaves.value_or(p.max_leaves);
  p.min_child_weight = f.min_child_weight.value_or(p.min_child_weight);
  // max_delta_step takes effect only when given and not null. A given 0 means unbounded and any
  // other value a bound; for example, 0.7 gives MaxDeltaStep::bound(0.7).
  if (f.max_delta_step && *f.max_delta_step) {
    const double step = **f.max_delta_step;
    p.max_delta_step = step == 0.0 ? MaxDeltaStep::unbounded() : MaxDeltaStep::bound(step);
  }
  p.colsample_bytree = f.colsample_bytree.value_or(p.colsample_bytree);
  p.colsample_bylevel = f.colsample_bylevel.value_or(p.colsample_bylevel);
  p.colsample_bynode = f.colsample_bynode.value_or(p.colsample_bynode);
  p.lambda = f.lambda.value_or(p.lambda);
  p.alpha = f.alpha.value_or(p.alpha);
  p.tree_method = f.tree_method.value_or(p.tree_method);
  p.grow_policy = f.grow_policy.value_or(p.grow_policy);
  p.max_bin = f.max_bin.value_or(p.max_bin);
  // Moved rather than copied, which is why into_params needs an rvalue Flat.
  if (f.monotone_constraints) p.monotone_constraints = std::move(*f.monotone_constraints);
  if (f.interaction_constraints) p.interaction_constraints = std::move(*f.interaction_constraints);
  p.num_parallel_tree = f.num_parallel_tree.value_or(p.num_parallel_tree);
  p.sampling_method = f.sampling_method.value_or(p.sampling_method);
  p.multi_strategy = f.multi_strategy.value_or(p.multi_strategy);
  p.path_smooth = f.path_smooth.value_or(p.path_smooth);
  p.toad_penalty_feature = f.toad_penalty_feature.value_or(p.toad_penalty_feature);
  p.toad_penalty_threshold = f.toad_penalty_threshold.value_or(p.toad_penalty_threshold);
  return p;
}

}  // namespace tervane::config::xgboost
