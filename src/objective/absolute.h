#pragma once
// Absolute error, also for label matrices (one output per label column), smoothed so that
// its hessian is informative: each column's residual scale softens the kink at zero.
#include "objective/loss.h"

namespace tervane::objective {

class AbsoluteError final : public Loss {
 public:
  explicit AbsoluteError(std::uint64_t n_outputs);

  std::string name() const override { return "reg:absoluteerror"; }
  std::uint64_t n_outputs() const override { return n_outputs_; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::uint64_t n_outputs_;
};

// Per-output scales of the smoothed absolute and pinball losses: (sum_r w_r sqrt|p - y| /
// W)^2, W the weight sum (or the row count). `label_stride` is K for a label matrix and 0
// for one label per row; rows with weight 0 add nothing; all 0 when |W| < 1e-6.
std::vector<float> residual_scales(std::span<const float> preds, std::span<const float> labels,
                                   const Weights& weights, std::size_t k, std::size_t rows,
                                   std::size_t label_stride, double weight_sum);

}  // namespace tervane::objective
