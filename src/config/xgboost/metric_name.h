#pragma once
// Metric names of `eval_metric` in the XGBoost vocabulary ("rmse", "ndcg@10",
// "tweedie-nloglik@1.2") parsed into metric choices. Parameterised metrics take their
// parameters from the objective keys of the same map.
#include <optional>
#include <span>
#include <string_view>

#include "metric/eval_metric.h"
#include "objective/distributional/dist.h"
#include "objective/objective.h"

namespace tervane::config::xgboost {

// What the metrics read besides their name: given values or defaults.
struct MetricContext {
  std::span<const double> quantile_alpha;   // empty when not given
  std::span<const double> expectile_alpha;  // empty when not given
  double huber_slope = 1.0;
  double aft_loss_distribution_scale = 1.0;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  std::optional<objective::DistFamily> dist_family;  // of a dist:* objective
};

// Throws InvalidParameter on `eval_metric` for a refused suffix or a distributional
// metric without a dist:* objective, UnknownName "metric" for an unknown name, and the
// parameter constructors' errors on their own keys.
metric::EvalMetric parse_metric_name(std::string_view text, const MetricContext& context);

}  // namespace tervane::config::xgboost
