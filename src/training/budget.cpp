// Budget training: derived settings, the refusals, the round loop and its stop rules.
#include "training/budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "data/rows.h"
#include "error.h"
#include "model/predict.h"
#include "objective/loss.h"
#include "parallel/parallel.h"
#include "text/number_text.h"
#include "training/call_pool.h"
#include "training/grow_round.h"
#include "training/prepare.h"
#include "training/trainer.h"
#include "training/validate.h"

namespace tervane::training::budget {
namespace {

namespace grower = tree::builder::budget;

// Exclusive upper bound of the budget, used both by validate and in its message.
constexpr double kBudgetEnd = 5.0;
// 2^-23: the floor on losses in split_floor and the smallest mean absolute fold weight that
// tree_generalization treats as nonzero.
constexpr double kTiny = 0x1p-23;
// Rows per chunk of the loss vector.
constexpr std::size_t kLossChunk = 4096;

// The derived settings read a NaN budget as 0.
double clean(double budget) { return std::isnan(budget) ? 0.0 : budget; }

// The budget's excess over 1: 0 at or below 1, and 0 for NaN.
double above_one(double budget) { return std::max(clean(budget) - 1.0, 0.0); }

// w_r x loss(m_r, y_r) for every row, and their sum in row order over max(rows, 1).
class LossVector {
 public:
  // Keeps spans into the labels and weights, so the matrix they come from must outlive it; values_
  // has one entry per label.
  LossVector(objective::PointwiseLoss loss, std::span<const float> labels,
             std::optional<std::span<const float>> weights)
      : loss_(std::move(loss)), labels_(labels), weights_(weights), values_(labels.size()) {}

  // Recomputes every row at `margins` and returns the training loss.
  double update(std::span<const float> margins) {
    parallel::parallel_for(0, values_.size(), kLossChunk, [&](std::size_t lo, std::size_t hi) {
      // Rows are filled in parallel, but the sum runs serially in row order, so the mean does not
      // depend on the thread count.
      for (std::size_t r = lo; r < hi; ++r) values_[r] = row_loss(r, margins[r]);
    });
    double sum = 0.0;
    for (const double v : values_) sum += v;
    // An empty vector gives 0 instead of a division by zero.
    return sum / static_cast<double>(std::max<std::size_t>(values_.size(), 1));
  }

  // How much the row's loss falls when its margin moves by `step`.
  double decrement(std::span<const float> margins, std::uint32_t r, float step) const {
    // Correct only while values_ still holds the losses at these margins; positive when the step
    // lowers the row's loss.
    return values_[r] - row_loss(r, margins[r] + step);
  }

 private:
  double row_loss(std::size_t r, float margin) const {
    const double l = loss_(margin, labels_[r]);
    // A weighted row's loss is multiplied by its weight.
    return weights_ ? static_cast<double>((*weights_)[r]) * l : l;
  }

  objective::PointwiseLoss loss_;
  std::span<const float> labels_;
  std::optional<std::span<const float>> weights_;
  std::vector<double> values_;
};

BudgetResult train_body(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        const BudgetConfig& config) {
  config.validate();
  params.validate();
  if (dtrain.feature_weights()) {
    throw TervaneError::invalid_data("feature_weights", "budget mode does not sample columns");
  }
  const std::shared_ptr<const objective::Loss> loss = params.loss(dtrain.n_targets());
  const std::optional<objective::PointwiseLoss> pointwise = loss->pointwise_loss();
  // Requires both one output and a pointwise loss, because LossVector and the grower's decrement
  // evaluate the loss row by row.
  if (loss->n_outputs() != 1 || !pointwise) {
    throw TervaneError::invalid_parameter(
        "objective", fmt::format("`{}` is not supported by budget mode (it needs a single-output "
                                 "objective with a pointwise loss)",
                                 loss->name()));
  }
  reject_tuned_params(params);
  if (!dtrain.labels()) throw TervaneError::empty_dataset("train_with_budget: dtrain has no labels");
  // Row ids of the grower are 32-bit, as in train.
  validate_training_rows(dtrain.n_rows());
  validate_split_columns(dtrain);
  validate_datasets(*loss, dtrain);
  const data::MetaInfo info = dtrain.info();
  BudgetResult result;
  result.model = new_model(params, *loss, dtrain.n_targets(), dtrain.n_cols(),
                           initial_intercepts(params, *loss, info, 1));

  // Declared but empty columns are left out of the index; trees are renumbered back.
  const std::shared_ptr<const ColumnSelection> selection = ColumnSelection::of(dtrain);
  // With declared but empty columns, the cuts and the index are built from the selection's matrix.
  // Both are built once, before the round loop.
  const data::DMatrix& binned = selection ? selection->matrix : dtrain;
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(
      binned, data::HistCuts::from_dmatrix(binned, params.max_bin), selection != nullptr);
  // Starts at the base score; each grown tree's apply updates it in place.
  std::vector<float> margins =
      model::initial_margins(result.model.base_score, data::Rows::matrix(dtrain));
  std::optional<std::span<const float>> weights;
  if (dtrain.weights()) weights = std::span<const float>(*dtrain.weights());
  LossVector losses(*pointwise, *dtrain.labels(), weights);
  // best and latest both start at the loss of the model with intercepts only.
  double best = losses.update(margins);
  double latest = best;
  // stall counts rounds since the last new best, weak_count counts weak trees in total, and
  // no_mark_rounds counts consecutive rounds the threshold did not stop.
  std::uint64_t stall = 0, weak_count = 0, no_mark_rounds = 0;

  const double budget = config.budget;
  const double eta = learning_rate(budget);
  result.learning_rate = eta;
  const std::uint64_t patience = stopping_rounds(config);
  const std::uint64_t limit = config.effective_iteration_limit();
  const objective::ObjectiveTag tag = params.objective.tag();
  const bool squared_error = tag == objective::ObjectiveTag::SquaredError ||
                             tag == objective::ObjectiveTag::PseudoHuberError;
  std::vector<GradPair> gradients(dtrain.n_rows());

  grower::GrowSettings settings;
  // Captures losses and margins by reference, so the grower sees the margins of the current round,
  // before apply, matching values_ from the last update.
  settings.decrement = [&losses, &margins](std::uint32_t r, float step) {
    return losses.decrement(margins, r, step);
  };
  settings.max_delta_step = params.max_delta_step_bound();
  settings.learning_rate = static_cast<float>(eta);

  result.stop = BudgetStop::IterationLimit;
  for (std::uint64_t round = 0; round < limit; ++round) {
    settings.stop_threshold.reset();
    // A threshold is set only while at most patience + 1 rounds in a row ended without a threshold
    // stop. With patience 3, after 5 such rounds trees grow without one until the threshold stops
    // a tree again.
    if (no_mark_rounds <= patience + 1) settings.stop_threshold = split_floor(budget, best, latest);
    loss->gradient_info(margins, info, gradients);
    reject_split_gradient(*loss, round, gradients);
    grower::GrownTree grown = grower::grow(index, gradients, settings);
    // Tree features are renumbered back to dtrain's columns before the tree is stored.
    if (selection) grown.tree.renumber_features(*selection->columns);
    grown.apply(margins);

    const double g = tree_generalization(grown.child_records, squared_error);
    const bool marked = grown.stop_reason == grower::StopReason::Threshold;
    const std::uint64_t nodes = grown.tree.num_nodes();
    // A tree is weak when the grower stopped for a reason other than the threshold, the tree
    // generalises below 0.99 and it has fewer than 5 nodes.
    const bool weak = !marked && g < 0.99 && nodes < 5;
    no_mark_rounds = marked ? 0 : no_mark_rounds + 1;

    latest = losses.update(margins);
    // Breaks before push_tree_weighted, so the tree that made the loss non-finite is not in the
    // model.
    if (!std::isfinite(latest)) {
      result.stop = BudgetStop::NonFiniteLoss;
      break;
    }
    // Only a strict improvement resets the stall count.
    if (latest < best) {
      best = latest;
      stall = 0;
    } else {
      ++stall;
    }
    result.model.push_tree_weighted(std::move(grown.tree), 1.0f);

    // A weak single-leaf tree stops training at once; that tree is already pushed.
    if (weak && nodes == 1) {
      result.stop = BudgetStop::WeakStump;
      break;
    }
    weak_count += weak ? 1 : 0;
    // weak_count is never reset, so weak trees count even when they are not consecutive.
    if (weak_count >= patience) {
      result.stop = BudgetStop::WeakTrees;
      break;
    }
    if (stall >= patience) {
      result.stop = BudgetStop::NoImprovement;
      break;
    }
  }
  return result;
}

}  // namespace

void BudgetConfig::validate() const {
  // The negated form also refuses NaN.
  if (!(budget > 0.0 && budget < kBudgetEnd)) {
    throw TervaneError::invalid_parameter(
        "budget", fmt::format("must be in (0, {}), got {}", text::format_f64(kBudgetEnd),
                              text::format_f64(budget)));
  }
  // Comparing the optional with 0 is false when it is absent, so only an explicit 0 is refused.
  if (iteration_limit == 0u) throw TervaneError::invalid_parameter("iteration_limit", "must be at least 1");
  if (stopping_rounds == 0u) throw TervaneError::invalid_parameter("stopping_rounds", "must be at least 1");
}

std::uint64_t BudgetConfig::effective_iteration_limit() const {
  // A budget up to 1 gives 1000 rounds. A budget of 2 gives 10^0.35 ≈ 2.24, so 2239. The cap of
  // 4000 is reached from about 2.72.
  const double scale = std::clamp(std::pow(10.0, 0.35 * above_one(budget)), 1.0, 4.0);
  const auto x = static_cast<std::uint64_t>(std::round(1000.0 * scale));
  return iteration_limit ? std::min(x, *iteration_limit) : x;
}

double learning_rate(double budget) {
  const double b = std::max(clean(budget), 0.0);
  // Budget 0.5 gives 10^-0.5 ≈ 0.316; budget 3 gives t = 2.3, so about 0.005.
  const double t = b <= 1.0 ? b : 1.0 + 0.65 * (b - 1.0);
  return std::pow(10.0, -t);
}

std::uint64_t stopping_rounds(const BudgetConfig& config) {
  if (config.stopping_rounds) return *config.stopping_rounds;
  // Budget 1 or less gives 3; budget 2 gives ceil(3 × 3.16) = 10; the scale cap of 6 gives 18.
  const double scale = std::clamp(std::pow(10.0, 0.5 * above_one(config.budget)), 1.0, 6.0);
  return static_cast<std::uint64_t>(std::ceil(3.0 * scale));
}

double split_floor(double budget, double best, double latest) {
  const double b = clean(budget);
  // c is at least 0.1, so e is at most 100. At budget 1: e = 10, q = 8/90 ≈ 0.089, p = 0.1, m =
  // 0.9, and the floor is about 0.0107 × (0.9 best + 0.1 latest).
  const double c = std::max(b, 0.1);
  const double e = 10.0 / c;
  const double q = (e - 2.0) / (e * (e - 1.0));
  const double p = std::pow(10.0, -std::min(c, 3.0));
  // At budgets up to 0.2 only the best loss is used, with no mixing and no 1.2 factor.
  if (b <= 0.2) return std::max(best, kTiny) * (p * q);
  const double m = std::clamp(1.0 - 0.1 * b, 0.85, 0.995);
  const double l = best * m + (1.0 - m) * latest;
  return p * q * std::max(l, kTiny) * 1.2;
}

double tree_generalization(std::span<const grower::ChildRecord> records, bool squared_error) {
  // No records gives 0.
  if (records.empty()) return 0.0;
  double largest = -std::numeric_limits<double>::infinity();
  double sum_weight = 0.0, sum_weighted = 0.0;
  for (const grower::ChildRecord& rec : records) {
    const auto& x = rec.weights;
    double abs_sum = 0.0, sum = 0.0, positive = 0.0;
    for (const double v : x) {
      abs_sum += std::fabs(v);
      sum += v;
      positive += v >= 0.0 ? 1.0 : 0.0;
    }
    const double n_folds = static_cast<double>(x.size());
    // Mean absolute fold weight; at or below kTiny, a stays 1.
    const double mad = abs_sum / n_folds;
    double a = 1.0;
    if (mad > kTiny) {
      const double mean = sum / n_folds;
      const double pos = positive / n_folds;
      const double agree = std::max(pos, 1.0 - pos);
      double sq = 0.0;
      for (const double v : x) sq += (v - mean) * (v - mean);
      const double cv = std::sqrt(sq / n_folds) / mad;
      // a is sign agreement over one plus the coefficient of variation, clamped to [0.5, 1]. Equal
      // fold weights give cv 0, full agreement and a = 1.
      a = std::clamp(agree / (cv + 1.0), 0.5, 1.0);
    }
    // Each record weighs a times the square root of its row count, with at least one row counted.
    const double weight = a * std::sqrt(static_cast<double>(std::max<std::uint64_t>(rec.n_rows, 1)));
    // Low agreement lowers the ratio by up to 0.5%: a = 0.5 gives 0.995 times the ratio.
    const double ratio = rec.generalization * (0.99 + 0.01 * a);
    largest = std::max(largest, ratio);
    sum_weight += weight;
    // Only the weighted mean clamps ratios to [0.95, 1.05]; largest keeps them unclamped.
    sum_weighted += weight * std::clamp(ratio, 0.95, 1.05);
  }
  if (squared_error && sum_weight > 0.0) return sum_weighted / sum_weight;
  // Other losses, or zero total weight, use the largest ratio, not below 0.
  return std::max(0.0, largest);
}

void reject_tuned_params(const config::TrainingParams& params) {
  // A default-constructed reference with the allowed fields copied in; any other field that
  // differs from its default is refused.
  config::TrainingParams reference;
  reference.objective = params.objective;
  reference.base_score = params.base_score;
  reference.max_bin = params.max_bin;
  reference.nthread = params.nthread;
  if (params.objective.tag() == objective::ObjectiveTag::CountPoisson) {
    reference.max_delta_step = params.max_delta_step;
  }
  params.refuse_changes_from(reference, "budget",
                             "budget mode derives the learning rate, tree shape, and round count itself");
}

BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config) {
  // The body runs on the call pool, and the trained model is validated afterwards.
  BudgetResult result = in_call_pool(params.nthread, [&] { return train_body(params, dtrain, config); });
  validate_trained_model(result.model);
  return result;
}

}  // namespace tervane::training::budget
