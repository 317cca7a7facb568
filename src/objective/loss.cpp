/*
 * Default implementations of the Loss virtuals, plus the helpers that starting margins share. The
 * gradient entries chain downward: gradient_info_at drops the round and calls gradient_info, which
 * pulls labels and weights out of the info and calls gradient; gradient_grouped drops the groups.
 * newton_base_margin takes the first-round gradient at zero margins, then fit_stump takes one
 * Newton step, -G / H, per output. label_mean and log_label_mean give a mean-based start.
 */
#include "objective/loss.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "error.h"
#include "panic.h"

namespace tervane::objective {

// ---- interface defaults -----------------------------------------------------------------

void Loss::gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                            Weights weights, const data::GroupInfo* /*groups*/,
                            std::span<GradPair> out) const {
  gradient(preds, labels, weights, out);
}

void Loss::gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                         std::span<GradPair> out) const {
  // Absent labels arrive as an empty span, so a loss needing labels must refuse them elsewhere.
  gradient(preds, info_labels(info), info.weights, out);
}

void Loss::gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                            std::span<GradPair> out, std::uint64_t /*round*/) const {
  gradient_info(preds, info, out);
}

// The transform and validation defaults do nothing, so an objective without an override accepts
// every value unchanged.
void Loss::pred_transform(std::span<float> /*values*/) const {}
void Loss::eval_transform(std::span<float> /*values*/) const {}
void Loss::probs_to_margins(std::span<float> /*values*/) const {}
void Loss::validate_base_score(double /*base_score*/) const {}
void Loss::margins_to_probs(std::span<float> /*values*/) const {}
void Loss::validate_info(const data::MetaInfo& /*info*/) const {}

std::optional<ReducedGradient> Loss::split_gradient(std::uint64_t /*round*/,
                                                    std::span<const GradPair> /*grads*/) const {
  return std::nullopt;
}

std::optional<PointwiseLoss> Loss::pointwise_loss() const { return std::nullopt; }

// ---- shared helpers ---------------------------------------------------------------------

void refuse_label_domain() {
  throw TervaneError::invalid_data("labels", "outside the objective's valid domain");
}

void refuse_label_columns(std::uint64_t columns, std::uint64_t modelled) {
  throw TervaneError::invalid_data(
      "labels", fmt::format("{} label columns but the objective models {}", columns, modelled));
}

void refuse_base_score() {
  throw TervaneError::invalid_parameter("base_score",
                                        "is outside the objective's valid output domain");
}


std::span<const float> info_labels(const data::MetaInfo& info) {
  return info.labels.value_or(std::span<const float>());
}

std::vector<float> fit_stump(std::span<const GradPair> grads, std::uint64_t n_outputs) {
  TERVANE_CHECK(n_outputs > 0, "fit_stump needs at least one output");
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  // Trailing cells that do not fill a row are ignored: 7 cells with k = 3 give 2 rows.
  const std::size_t rows = grads.size() / k;
  std::vector<float> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    double g = 0.0;
    double h = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
      g += grads[r * k + j].grad;
      h += grads[r * k + j].hess;
    }
    // With g = 4 and h = 2 the margin is -2. With g = 0.5 and h = 0 the floor gives -500000.
    const double floor = h > 1e-6 ? h : 1e-6;  // a NaN sum counts as below the floor
    out[j] = static_cast<float>(-g / floor);
  }
  return out;
}

std::vector<float> newton_base_margin(const Loss& loss, const data::MetaInfo& info) {
  try {
    info.check_layout();
  } catch (const TervaneError&) {
    return {std::numeric_limits<float>::quiet_NaN()};
  }
  const std::size_t n = static_cast<std::size_t>(info.n_rows);
  // Without labels there is nothing to fit; the estimate must not fail.
  if (n > 0 && !info.labels) return {std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> zeros(n, 0.0f);
  std::vector<GradPair> cells(n, GradPair{0.0f, 0.0f});
  // Round 0 makes losses that depend on the round use their first-round gradient.
  loss.gradient_info_at(zeros, info, cells, 0);
  return fit_stump(cells, 1);
}

double label_mean(std::span<const float> labels, const Weights& weights) {
  double mean = 0.0;
  if (weights) {
    double total = 0.0;
    for (float w : *weights) total += w;
    // The negated test also catches NaN totals, not only zero or negative ones.
    if (!(total > 0.0)) return 0.0;
    const std::size_t n = std::min(weights->size(), labels.size());
    // For labels [2, 4] and weights [1, 3], the total is 4 and the mean is 2/4*1 + 4/4*3 = 3.5.
    for (std::size_t i = 0; i < n; ++i) mean += (labels[i] / total) * (*weights)[i];
  } else {
    const double n = static_cast<double>(labels.size());
    // Empty labels skip the loop and give 0; labels [1, 2, 3] give 2.
    for (float y : labels) mean += y / n;
  }
  return mean;
}

float log_label_mean(const data::MetaInfo& info) {
  // The mean is rounded to float before the log; a zero mean gives -inf and a negative one NaN.
  return std::log(static_cast<float>(label_mean(info_labels(info), info.weights)));
}

}  // namespace tervane::objective
