/*
 * Wraps and owns an inner loss. The name, hessian flag, transforms, base-score check and default
 * metric are forwarded to it unchanged. Gradients, base margins and dataset validation are
 * overridden to translate between the T-column label matrix and the inner loss's single-target
 * view.
 */
#pragma once
// One single-output loss applied to every column of a rows x T label matrix: each label
// cell is presented to the inner loss as a row of its own, and each column gets its own
// starting margin.
#include <memory>

#include "objective/loss.h"

namespace tervane::objective {

class MultiTarget final : public Loss {
 public:
  MultiTarget(std::unique_ptr<const Loss> inner, std::uint64_t n_targets);

  std::string name() const override { return inner_->name(); }
  // One output per target column, so predictions hold T values per row.
  std::uint64_t n_outputs() const override { return n_targets_; }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, const data::GroupInfo* groups,
                        std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                        std::span<GradPair> out, std::uint64_t round) const override;
  bool const_hess() const override { return inner_->const_hess(); }
  void pred_transform(std::span<float> values) const override { inner_->pred_transform(values); }
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override { inner_->eval_transform(values); }
  void probs_to_margins(std::span<float> values) const override {
    inner_->probs_to_margins(values);
  }
  void validate_base_score(double base_score) const override {
    inner_->validate_base_score(base_score);
  }
  void margins_to_probs(std::span<float> values) const override {
    inner_->pred_transform(values);
  }
  void validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override { return inner_->requires_labels(); }
  metric::EvalMetric default_metric() const override { return inner_->default_metric(); }

  // Read-only access to the wrapped loss; the reference is valid as long as this object lives.
  const Loss& inner() const noexcept { return *inner_; }

 private:
  std::unique_ptr<const Loss> inner_;
  // The constructor checks that it is positive; the gradient path divides the label count by it.
  std::uint64_t n_targets_;
};

}  // namespace tervane::objective
