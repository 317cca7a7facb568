#pragma once
// Cox proportional hazards ("survival:cox"): the margin is a log hazard ratio and the
// loss the negative partial log-likelihood over risk sets ordered by time. The label's
// magnitude is the time, its sign the event flag (> 0 an observed event).
#include <cstdint>
#include <span>
#include <vector>

#include "objective/loss.h"

namespace tervane::objective {

// Row indices sorted by |label| ascending, stable (equal times keep row order). The key
// is the label's bit pattern with the sign cleared, so -0 equals +0 and NaN sorts after
// +inf. Parallel from 32768 labels on a pool of two or more threads; same order always.
std::vector<std::uint64_t> abs_label_order(std::span<const float> labels);

// For each position of `order`, the sum of `values` (given in order positions) over its
// tie block and every later position: the risk set of its time. Summed from the latest
// time down, so a sum only ever adds positive terms and cannot cancel to <= 0.
std::vector<double> risk_set_sums(std::span<const float> labels,
                                  std::span<const std::uint64_t> order,
                                  std::span<const double> values);

class Cox final : public Loss {
 public:
  std::string name() const override { return "survival:cox"; }
  std::uint64_t n_outputs() const override { return 1; }
  // Serial walk over the time order (only the sort runs on the pool). Panics when preds,
  // out or the weights are shorter than the labels.
  void gradient(std::span<const float> preds, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override { pred_transform(values); }
  void margins_to_probs(std::span<float> values) const override { pred_transform(values); }
  void probs_to_margins(std::span<float> values) const override;
  // The Newton stump through exp and back in float32 ([NaN] on a broken layout).
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_base_score(double base_score) const override;
  metric::EvalMetric default_metric() const override;
};

}  // namespace tervane::objective
