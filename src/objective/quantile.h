#pragma once
// Multi-level quantile and expectile regression: one output per level, one label per row.
#include "objective/loss.h"

namespace tervane::objective {

class Quantile final : public Loss {
 public:
  explicit Quantile(std::vector<double> alphas);

  std::string name() const override { return "reg:quantileerror"; }
  std::uint64_t n_outputs() const override { return alphas_f32_.size(); }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Sorts each row's levels ascending.
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> alphas_;
  std::vector<float> alphas_f32_;
};

class Expectile final : public Loss {
 public:
  explicit Expectile(std::vector<double> alphas);

  std::string name() const override { return "reg:expectileerror"; }
  std::uint64_t n_outputs() const override { return alphas_f32_.size(); }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Output 0 as is, output j the running sum of softplus(output j) + 1e-6, so a row's
  // expectiles never cross.
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  // The inverse on one row.
  void probs_to_margins(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> alphas_;
  std::vector<float> alphas_f32_;
};

}  // namespace tervane::objective
