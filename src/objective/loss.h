#pragma once
// The gradient interface every objective is used through, its build context, and the
// one-Newton-step starting margin most objectives share.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta_info.h"
#include "metric/eval_metric.h"
#include "grad_pair.h"
#include "objective/objective.h"

namespace tervane::objective {

using Weights = std::optional<std::span<const float>>;

// A reduced gradient for choosing the splits of multi-output trees: `width` cells per row.
struct ReducedGradient {
  std::vector<GradPair> cells;
  std::uint64_t width = 0;
};

// Per-element loss of (margin, label).
using PointwiseLoss = std::function<double(float margin, float label)>;

// Immutable once built and shared (std::shared_ptr<const Loss>), so every operation is
// const and may run from many threads at once. Buffers are rows x n_outputs, row-major.
class Loss {
 public:
  virtual ~Loss() = default;

  virtual std::string name() const = 0;
  virtual std::uint64_t n_outputs() const = 0;
  // Fills every cell of `out`; lengths that break the objective's shape rules panic.
  virtual void gradient(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, std::span<GradPair> out) const = 0;
  // Default: groups ignored.
  virtual void gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                                Weights weights, const data::GroupInfo* groups,
                                std::span<GradPair> out) const;
  // Default: the info's labels (empty when absent) and weights.
  virtual void gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                             std::span<GradPair> out) const;
  // Default: round ignored.
  virtual void gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                                std::span<GradPair> out, std::uint64_t round) const;
  virtual bool const_hess() const { return false; }
  virtual void pred_transform(std::span<float> values) const;
  // n_outputs starting margins; never throws ([NaN] when the info's layout is broken).
  virtual std::vector<float> base_margins_info(const data::MetaInfo& info) const = 0;
  virtual void eval_transform(std::span<float> values) const;
  virtual void probs_to_margins(std::span<float> values) const;
  // Throws InvalidParameter on `base_score` outside the output domain.
  virtual void validate_base_score(double base_score) const;
  virtual void margins_to_probs(std::span<float> values) const;
  // Throws InvalidData when labels or their shape do not suit the objective.
  virtual void validate_info(const data::MetaInfo& info) const;
  virtual bool requires_labels() const { return true; }
  virtual std::optional<ReducedGradient> split_gradient(std::uint64_t round,
                                                        std::span<const GradPair> grads) const;
  virtual std::optional<PointwiseLoss> pointwise_loss() const;
  virtual metric::EvalMetric default_metric() const = 0;
};

// What building a Loss needs beyond the Objective.
struct LossContext {
  bool multi_output_tree = false;
  std::uint64_t seed = 0;         // the distributional losses' split direction draws
  std::uint64_t n_targets = 1;    // label columns of the training data
  double max_delta_step = 0.0;    // resolved; 0 is no bound
  std::uint64_t xendcg_seed = 0;  // rank:xendcg
};

// Throws InvalidData when several targets meet an objective that models one.
std::shared_ptr<const Loss> build_loss(const Objective& objective, const LossContext& context);

// One Newton step from zero margins per output, over the whole rows of `grads`.
std::vector<float> fit_stump(std::span<const GradPair> grads, std::uint64_t n_outputs);

// The common starting margin: layout check ([NaN] on failure, and for rows without
// labels), the loss's first-round gradient of the info (groups included) at zero margins,
// fit_stump with one output.
std::vector<float> newton_base_margin(const Loss& loss, const data::MetaInfo& info);

// The refusals the label and base-score checks share: InvalidData on `labels` ("outside
// the objective's valid domain"; "{} label columns but the objective models {}") and
// InvalidParameter on `base_score`.
[[noreturn]] void refuse_label_domain();
[[noreturn]] void refuse_label_columns(std::uint64_t columns, std::uint64_t modelled);
[[noreturn]] void refuse_base_score();

// The info's labels, empty when absent.
std::span<const float> info_labels(const data::MetaInfo& info);

// The weighted label mean in float64, in row order: with weights, sum of (y / W) * w over
// the rows both arrays cover (0 when W = sum of all weights is not above 0); without,
// the sum of y / n.
double label_mean(std::span<const float> labels, const Weights& weights);

// logf of the label mean rounded to float32 (-inf without labels).
float log_label_mean(const data::MetaInfo& info);

}  // namespace tervane::objective
