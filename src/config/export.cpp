// TrainingParams::to_xgboost: the record written back as the flat map the schema reads.
// Every setting the flat form has a key for is stated; keys the reader would refuse in
// this context, and keys whose absence is the setting, are left out.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "config/params.h"
#include "error.h"
#include "json/writer.h"
#include "objective/spec.h"
#include "text/number_text.h"

namespace tervane::config {
namespace {

using metric::MetricPayload;
using metric::MetricTag;

// Non-finite values (NaN, either infinity) become a default-constructed json::Value instead of a
// number, so the flat map never carries them as numbers.
json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// Ordered (key, value) pairs read by the objective and the metrics.
using Pairs = std::vector<std::pair<std::string, json::Value>>;

// Walks OBJECTIVE_PARAMS in table order and keeps only rows that apply to this objective and yield
// a value from its parts. The output follows the table's order, and a row with no value adds no
// key.
Pairs objective_pairs(const objective::Objective& objective) {
  const objective::ObjectiveParts parts = objective.parts();
  Pairs out;
  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    if (!row.applies(objective)) continue;
    if (std::optional<json::Value> v = row.value(parts)) out.emplace_back(row.key, std::move(*v));
  }
  return out;
}

// Chooses the metric's pairs by the payload kind that metric_traits reports for its tag. A Family
// metric adds no pair, but it is accepted only when the objective is a DistParams objective of the
// same family. Otherwise the metric cannot be expressed and this throws.
Pairs metric_pairs(const metric::EvalMetric& m, const objective::Objective& objective) {
  switch (metric::metric_traits(m.tag()).payload) {
    case MetricPayload::Slope:
      return {{"huber_slope", number(m.slope())}};
    case MetricPayload::Alphas:
      // The Quantile metric reads quantile_alpha; any other metric with an Alphas payload reads
      // expectile_alpha.
      return {{m.tag() == MetricTag::Quantile ? "quantile_alpha" : "expectile_alpha",
               objective::spec::json(m.alphas())}};
    case MetricPayload::Aft:
      return {{"aft_loss_distribution", json::Value(objective::name(m.aft_params().distribution))},
              {"aft_loss_distribution_scale", number(m.aft_params().scale)}};
    case MetricPayload::Family: {
      // get_if gives null when the objective does not hold DistParams, so every non-distribution
      // objective takes the throwing path.
      const auto* dist = objective.get_if<objective::DistParams>();
      if (dist != nullptr && dist->family == m.family()) return {};
      throw TervaneError::invalid_parameter(
          "eval_metric",
          fmt::format("`{}` of the `{}` family has no flat form with objective `{}` (XGBoost's "
                      "form takes the family from the `dist:*` objective)",
                      m.name(), objective::objective_name(m.family()), objective.name()));
    }
    // The name carries the power and the cutoff.
    case MetricPayload::Rho:
    case MetricPayload::Cutoff:
    case MetricPayload::None:
      return {};
  }
  // Reached only by a payload value that none of the cases names.
  return {};
}

// Searches linearly for the key. An equal value already present drops the new pair, and a
// different value throws with both values shown. A new key goes at the end. Example: two metrics
// that both give huber_slope = 1 keep one pair, while slopes 1 and 2 throw.
void merge(Pairs& into, const metric::EvalMetric& m, std::pair<std::string, json::Value> pair) {
  for (const auto& [key, value] : into) {
    if (key != pair.first) continue;
    if (value == pair.second) return;
    throw TervaneError::invalid_parameter(
        "eval_metric",
        fmt::format("`{}` reads `{}` = {} in XGBoost's flat form, which the configuration sets to {}",
                    m.name(), key, json::to_string(pair.second), json::to_string(value)));
  }
  into.push_back(std::move(pair));
}

// The metric's name as the flat form reads it back: the Tweedie power in full.
std::string flat_metric_name(const metric::EvalMetric& m) {
  if (m.tag() == MetricTag::TweedieNLogLik) {
    return fmt::format("tweedie-nloglik@{}", text::format_f64(m.rho()));
  }
  return m.name();
}

// Keeps members in the order they are added and checks no duplicates. finish is callable only on
// an rvalue and moves the members out, so each builder yields one object.
class ObjectBuilder {
 public:
  void add(std::string key, json::Value value) {
    members_.push_back(json::Member{std::move(key), std::move(value)});
  }
  void add_f64(std::string key, double v) { add(std::move(key), number(v)); }
  json::Value finish() && { return json::Value::object(std::move(members_)); }

 private:
  std::vector<json::Member> members_;
};

void add_booster(ObjectBuilder& out, const BoosterChoice& booster) {
  // The booster name is always written. Gbtree and Gblinear write nothing more.
  out.add("booster", json::Value(name(kind(booster))));
  switch (kind(booster)) {
    case BoosterKind::Gbtree:
    case BoosterKind::Gblinear:
      return;
    case BoosterKind::Dart: {
      const Dart& d = std::get<Dart>(booster);
      out.add_f64("rate_drop", d.rate_drop);
      out.add_f64("skip_drop", d.skip_drop);
      out.add("one_drop", d.one_drop);
      return;
    }
    case BoosterKind::Boulevard: {
      const Boulevard& b = std::get<Boulevard>(booster);
      out.add_f64("boulevard_dropout", b.boulevard_dropout);
      // 0 reads back as no truncation.
      out.add_f64("boulevard_truncation", b.boulevard_truncation.value_or(0.0));
      return;
    }
    case BoosterKind::Ebm: {
      const Ebm& e = std::get<Ebm>(booster);
      out.add("ebm_interactions", e.ebm_interactions);
      out.add("ebm_outer_bags", e.ebm_outer_bags);
      out.add_f64("ebm_bag_fraction", e.ebm_bag_fraction);
      out.add("ebm_boulevard", e.ebm_boulevard);
      // Without early stopping the rounds are written as 0 and the tolerance is left out. This
      // mirrors EbmBuilder, which creates early stopping only for rounds above 0.
      out.add("ebm_early_stopping_rounds", e.early_stopping ? e.early_stopping->rounds : 0);
      if (e.early_stopping) out.add_f64("ebm_early_stopping_tolerance", e.early_stopping->tolerance);
      return;
    }
  }
}

// Writes 0, 1 and -1 for None, Increasing and Decreasing, keeping the list's feature order.
json::Value monotone_json(const std::vector<Monotone>& list) {
  json::Array out;
  out.reserve(list.size());
  for (Monotone m : list) {
    switch (m) {
      case Monotone::None:
        out.emplace_back(0);
        break;
      case Monotone::Increasing:
        out.emplace_back(1);
        break;
      case Monotone::Decreasing:
        out.emplace_back(-1);
        break;
    }
  }
  return json::Value(std::move(out));
}

// One inner array of feature indices per group, with groups and indices in their stored order.
json::Value interaction_json(const std::vector<std::vector<std::uint32_t>>& groups) {
  json::Array out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    json::Array indices;
    indices.reserve(group.size());
    for (std::uint32_t i : group) indices.emplace_back(i);
    out.emplace_back(std::move(indices));
  }
  return json::Value(std::move(out));
}

}  // namespace

// A Custom objective is refused before validation. All read keys are gathered and merged before
// the first member is written, so a metric conflict throws before any output exists. The fixed
// order of the members below is the order of the resulting object.
json::Value TrainingParams::to_xgboost() const {
  if (objective.tag() == objective::ObjectiveTag::Custom) {
    throw TervaneError::invalid_parameter(
        "objective", fmt::format("the custom loss `{}` has no XGBoost flat form", objective.name()));
  }
  validate();

  // The objective's pairs go in first. A metric that disagrees with one of them is therefore
  // reported against the objective's value.
  Pairs read_keys = objective_pairs(objective);
  for (const metric::EvalMetric& m : eval_metric) {
    for (auto& pair : metric_pairs(m, objective)) merge(read_keys, m, std::move(pair));
  }

  ObjectBuilder out;
  add_booster(out, booster);
  out.add("nthread", nthread);
  out.add("seed", seed);
  out.add("device", json::Value(name(device)));
  out.add("objective", json::Value(objective.name()));
  // The merged objective and metric keys follow the objective name, in merge order.
  for (auto& [key, value] : read_keys) out.add(key, std::move(value));
  if (base_score) out.add_f64("base_score", *base_score);
  json::Array metrics;
  // Each metric is named through flat_metric_name, so a Tweedie metric carries its rho.
  for (const metric::EvalMetric& m : eval_metric) metrics.emplace_back(flat_metric_name(m));
  out.add("eval_metric", json::Value(std::move(metrics)));
  out.add_f64("eta", eta);
  out.add_f64("gamma", gamma);
  out.add("max_depth", max_depth);
  out.add("max_leaves", max_leaves);
  out.add_f64("min_child_weight", min_child_weight);
  // Automatic writes nothing and Unbounded writes 0.0, so a bound of 0 in the flat form means
  // unbounded.
  switch (max_delta_step.kind()) {
    case MaxDeltaStep::Kind::Automatic:
      break;  // absent reads back as automatic
    case MaxDeltaStep::Kind::Unbounded:
      out.add_f64("max_delta_step", 0.0);
      break;
    case MaxDeltaStep::Kind::Bound:
      out.add_f64("max_delta_step", max_delta_step.bound_value());
      break;
  }
  // When bagging_by_query holds a value, that value is written as subsample in place of subsample
  // itself. Example: bagging_by_query = 0.5 and subsample = 0.8 give bagging_by_query true and
  // subsample 0.5.
  if (bagging_by_query) out.add("bagging_by_query", true);
  out.add_f64("subsample", bagging_by_query.value_or(subsample));
  out.add_f64("colsample_bytree", colsample_bytree);
  out.add_f64("colsample_bylevel", colsample_bylevel);
  out.add_f64("colsample_bynode", colsample_bynode);
  out.add_f64("lambda", lambda);
  out.add_f64("alpha", alpha);
  out.add("tree_method", json::Value(name(tree_method)));
  out.add("grow_policy", json::Value(name(grow_policy)));
  out.add("max_bin", max_bin);
  out.add("monotone_constraints", monotone_json(monotone_constraints));
  out.add("interaction_constraints", interaction_json(interaction_constraints));
  out.add("num_parallel_tree", num_parallel_tree);
  out.add("sampling_method", json::Value(name(sampling_method)));
  if (balanced_bagging) {
    out.add_f64("pos_bagging_fraction", balanced_bagging->pos_bagging_fraction);
    out.add_f64("neg_bagging_fraction", balanced_bagging->neg_bagging_fraction);
  }
  out.add("multi_strategy", json::Value(name(multi_strategy)));
  // refresh_leaf is written only for the update process type.
  out.add("process_type", json::Value(process_type.is_update() ? "update" : "default"));
  if (process_type.is_update()) out.add("refresh_leaf", process_type.refresh_leaf());
  // Optional features write their flag always and their settings only when set. The same pattern
  // holds for linear_tree and use_quantized_grad below.
  out.add("extra_trees", extra_trees.has_value());
  if (extra_trees) out.add("extra_seed", *extra_trees);
  out.add_f64("path_smooth", path_smooth);
  out.add("linear_tree", linear_tree.has_value());
  if (linear_tree) out.add_f64("linear_lambda", *linear_tree);
  out.add("use_quantized_grad", use_quantized_grad.has_value());
  if (use_quantized_grad) {
    out.add("num_grad_quant_bins", use_quantized_grad->num_grad_quant_bins);
    out.add("stochastic_rounding", use_quantized_grad->stochastic_rounding);
    out.add("quant_train_renew_leaf", use_quantized_grad->quant_train_renew_leaf);
  }
  out.add_f64("toad_penalty_feature", toad_penalty_feature);
  out.add_f64("toad_penalty_threshold", toad_penalty_threshold);
  // Langevin keys appear only when Langevin is set, and diffusion_temperature only when it was
  // given.
  if (langevin) {
    out.add("langevin", true);
    if (langevin->diffusion_temperature) {
      out.add_f64("diffusion_temperature", *langevin->diffusion_temperature);
    }
  }
  if (model_shrink) {
    out.add_f64("model_shrink_rate", model_shrink->rate);
    out.add("model_shrink_mode", json::Value(name(model_shrink->mode)));
  } else if (langevin && !posterior_sampling) {
    // 0 stops the reader from filling in Langevin's default shrinkage.
    out.add_f64("model_shrink_rate", 0.0);
  }
  out.add("posterior_sampling", posterior_sampling);
  return std::move(out).finish();
}

}  // namespace tervane::config
