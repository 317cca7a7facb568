#pragma once
// Metrics of the distributional objectives over distribution parameters (the objective's
// transform of the margins, K per row): the mean negative log-likelihood "nll" and the
// mean continuous ranked probability score "crps".
#include "metric/metric.h"
#include "objective/distributional/dist.h"

namespace tervane::metric {

enum class DistScore { NegLogLik, Crps };

// Rows of weight 0 are skipped without evaluating their distribution; row scores run on
// the pool and are summed in row order.
class DistMetric : public StandardMetric {
 public:
  DistMetric(DistScore score, objective::DistFamily family) : score_(score), family_(family) {}

  std::string_view name() const override { return score_ == DistScore::Crps ? "crps" : "nll"; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels,
              Weights weights) const override;
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override {
    return eval_info_by_rows(*this, preds, info);
  }
  bool supports_label_matrix() const override { return false; }
  std::optional<std::uint64_t> prediction_width(const MetaInfo& info) const override {
    return objective::dist_width(family_);
  }

 private:
  DistScore score_;
  objective::DistFamily family_;
};

class DistNll final : public DistMetric {
 public:
  explicit DistNll(objective::DistFamily family) : DistMetric(DistScore::NegLogLik, family) {}
};

class DistCrps final : public DistMetric {
 public:
  explicit DistCrps(objective::DistFamily family) : DistMetric(DistScore::Crps, family) {}
};

}  // namespace tervane::metric
