// TrainingParams::refuse_changes_from: lets a training mode that honours only a fixed set
// of options refuse a record that differs from its reference, naming every differing key.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/params.h"
#include "error.h"

namespace tervane::config {
namespace {

// Floats compare as float64 numbers: 0 equals -0, NaN equals nothing.
bool same(double a, double b) { return a == b; }

// Two absent values are equal, and an absent value differs from a present one. Present values
// compare as float64, so two NaN values still count as different.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

// The index check comes first so that the std::get calls below always name the alternative both
// sides hold. Gbtree and Gblinear carry no settings, so a matching kind is enough for them.
bool same_booster(const BoosterChoice& a, const BoosterChoice& b) {
  if (a.index() != b.index()) return false;
  switch (kind(a)) {
    case BoosterKind::Gbtree:
    case BoosterKind::Gblinear:
      return true;
    case BoosterKind::Dart: {
      const Dart& x = std::get<Dart>(a);
      const Dart& y = std::get<Dart>(b);
      return same(x.rate_drop, y.rate_drop) && same(x.skip_drop, y.skip_drop) &&
             x.one_drop == y.one_drop;
    }
    case BoosterKind::Boulevard: {
      const Boulevard& x = std::get<Boulevard>(a);
      const Boulevard& y = std::get<Boulevard>(b);
      return same(x.boulevard_dropout, y.boulevard_dropout) &&
             same(x.boulevard_truncation, y.boulevard_truncation);
    }
    case BoosterKind::Ebm: {
      const Ebm& x = std::get<Ebm>(a);
      const Ebm& y = std::get<Ebm>(b);
      // Presence must match before y.early_stopping is dereferenced below. When both are absent,
      // rounds and tolerance are not compared.
      if (x.early_stopping.has_value() != y.early_stopping.has_value()) return false;
      if (x.early_stopping && (x.early_stopping->rounds != y.early_stopping->rounds ||
                               !same(x.early_stopping->tolerance, y.early_stopping->tolerance))) {
        return false;
      }
      return x.ebm_interactions == y.ebm_interactions && x.ebm_outer_bags == y.ebm_outer_bags &&
             same(x.ebm_bag_fraction, y.ebm_bag_fraction) && x.ebm_boulevard == y.ebm_boulevard;
    }
  }
  // Reached only for a kind outside the five cases, which then counts as different.
  return false;
}

// Automatic and Unbounded carry no bound, so a matching kind settles them. Only two Bound values
// compare their numbers, e.g. Bound 0.5 against Bound 0.7 differs.
bool same_max_delta_step(const MaxDeltaStep& a, const MaxDeltaStep& b) {
  if (a.kind() != b.kind()) return false;
  return a.kind() != MaxDeltaStep::Kind::Bound || same(a.bound_value(), b.bound_value());
}

// An absent group reads as fraction 1 for its class. For example, absent compared with a group of
// 0.5 and 1 differs in pos_bagging_fraction only, and the flat keys are what gets reported.
double pos_fraction(const std::optional<BalancedBagging>& b) {
  return b ? b->pos_bagging_fraction : 1.0;
}
double neg_fraction(const std::optional<BalancedBagging>& b) {
  return b ? b->neg_bagging_fraction : 1.0;
}

// Presence must match, and two present options compare all three fields.
bool same_quantized(const std::optional<QuantizedGradOptions>& a,
                    const std::optional<QuantizedGradOptions>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->num_grad_quant_bins == b->num_grad_quant_bins &&
                a->stochastic_rounding == b->stochastic_rounding &&
                a->quant_train_renew_leaf == b->quant_train_renew_leaf);
}

// Langevin on with no temperature equals another such record, and a given temperature differs from
// none.
bool same_langevin(const std::optional<Langevin>& a, const std::optional<Langevin>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(a->diffusion_temperature, b->diffusion_temperature);
}

// A change of mode alone also differs; it is reported under the model_shrink_rate key.
bool same_shrink(const std::optional<ModelShrink>& a, const std::optional<ModelShrink>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->mode == b->mode && same(a->rate, b->rate));
}

// Every compared key whose values differ, in table order.
std::vector<std::string_view> differing_keys(const TrainingParams& a, const TrainingParams& b) {
  // The views point at string literals, so they remain valid after this function returns.
  std::vector<std::string_view> out;
  // Pushes the key only when the pair differs. The order of calls sets the order of out, which the
  // caller sorts anyway.
  auto note = [&](bool equal, std::string_view key) {
    if (!equal) out.push_back(key);
  };
  note(same_booster(a.booster, b.booster), "booster");
  note(a.nthread == b.nthread, "nthread");
  note(a.seed == b.seed, "seed");
  note(a.device == b.device, "device");
  note(a.objective == b.objective, "objective");
  // base_score goes through the optional overload, so set against unset differs.
  note(same(a.base_score, b.base_score), "base_score");
  note(a.eval_metric == b.eval_metric, "eval_metric");
  note(same(a.eta, b.eta), "eta");
  note(same(a.gamma, b.gamma), "gamma");
  note(a.max_depth == b.max_depth, "max_depth");
  note(a.max_leaves == b.max_leaves, "max_leaves");
  note(same(a.min_child_weight, b.min_child_weight), "min_child_weight");
  note(same_max_delta_step(a.max_delta_step, b.max_delta_step), "max_delta_step");
  note(same(a.subsample, b.subsample), "subsample");
  note(same(a.colsample_bytree, b.colsample_bytree), "colsample_bytree");
  note(same(a.colsample_bylevel, b.colsample_bylevel), "colsample_bylevel");
  note(same(a.colsample_bynode, b.colsample_bynode), "colsample_bynode");
  note(same(a.lambda, b.lambda), "lambda");
  note(same(a.alpha, b.alpha), "alpha");
  note(a.tree_method == b.tree_method, "tree_method");
  note(a.grow_policy == b.grow_policy, "grow_policy");
  note(a.max_bin == b.max_bin, "max_bin");
  // Vector equality also compares lengths, so a list holding one none differs from an empty list
  // even though neither constrains anything.
  note(a.monotone_constraints == b.monotone_constraints, "monotone_constraints");
  note(a.interaction_constraints == b.interaction_constraints, "interaction_constraints");
  note(a.num_parallel_tree == b.num_parallel_tree, "num_parallel_tree");
  note(a.sampling_method == b.sampling_method, "sampling_method");
  // Balanced bagging is compared as its two flat keys rather than as one group.
  note(same(pos_fraction(a.balanced_bagging), pos_fraction(b.balanced_bagging)),
       "pos_bagging_fraction");
  note(same(neg_fraction(a.balanced_bagging), neg_fraction(b.balanced_bagging)),
       "neg_bagging_fraction");
  note(same(a.bagging_by_query, b.bagging_by_query), "bagging_by_query");
  note(a.multi_strategy == b.multi_strategy, "multi_strategy");
  note(a.process_type == b.process_type, "process_type");
  note(a.extra_trees == b.extra_trees, "extra_trees");
  note(same(a.path_smooth, b.path_smooth), "path_smooth");
  note(same(a.linear_tree, b.linear_tree), "linear_tree");
  note(same_quantized(a.use_quantized_grad, b.use_quantized_grad), "use_quantized_grad");
  note(same(a.toad_penalty_feature, b.toad_penalty_feature), "toad_penalty_feature");
  note(same(a.toad_penalty_threshold, b.toad_penalty_threshold), "toad_penalty_threshold");
  note(same_langevin(a.langevin, b.langevin), "langevin");
  note(same_shrink(a.model_shrink, b.model_shrink), "model_shrink_rate");
  note(a.posterior_sampling == b.posterior_sampling, "posterior_sampling");
  return out;
}

}  // namespace

// Returns without effect when nothing differs. Otherwise it throws one InvalidParameter on `key`
// that lists every differing key. For example, a changed eta and booster give "{reason}; leave
// `booster`, `eta` at the default".
void TrainingParams::refuse_changes_from(const TrainingParams& reference, const char* key,
                                         const char* reason) const {
  std::vector<std::string_view> keys = differing_keys(*this, reference);
  if (keys.empty()) return;
  // Sorting makes the message independent of the table order in differing_keys.
  std::sort(keys.begin(), keys.end());
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", keys[i]);
  }
  throw TervaneError::invalid_parameter(key, fmt::format("{}; leave {} at the default", reason, list));
}

}  // namespace tervane::config
