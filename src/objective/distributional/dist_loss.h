#pragma once
// The distributional objectives dist:<family>: one model output per natural parameter of
// the row's distribution (two, or one for Poisson), trained on the negative
// log-likelihood with fisher, exact-hessian or natural-gradient steps.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "objective/distributional/dist.h"
#include "objective/loss.h"

namespace tervane::objective {

// The split direction byte of a loss built without multi-output trees: every output.
inline constexpr std::uint8_t kNoSplitDirection = 255;

class DistLoss final : public Loss {
 public:
  // split_direction: a DistSplitDirection code, or kNoSplitDirection.
  DistLoss(std::uint8_t split_direction, std::uint64_t seed, DistFamily family,
           DistGradient mode)
      : split_direction_(split_direction), seed_(seed), family_(family), mode_(mode) {}

  std::string name() const override;
  std::uint64_t n_outputs() const override { return dist_width(family_); }
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Margins to distribution parameters: exp of the clamped positive parameters.
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  void probs_to_margins(std::span<float> values) const override;
  // Weighted maximum likelihood from the labels; zeros without labels or weight.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_base_score(double base_score) const override;
  void validate_info(const data::MetaInfo& info) const override;
  // One natural parameter's cells per round ("random" or "cyclic"); none for Poisson,
  // "all" and no direction.
  std::optional<ReducedGradient> split_gradient(std::uint64_t round,
                                                std::span<const GradPair> grads) const override;
  metric::EvalMetric default_metric() const override;

 private:

  std::uint8_t split_direction_;
  std::uint64_t seed_;
  DistFamily family_;
  DistGradient mode_;
};

}  // namespace tervane::objective
