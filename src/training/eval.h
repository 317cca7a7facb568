#pragma once
// Evaluation after every round: the plan (which metrics on which sets, checked once), the
// history of metric values, early stopping on the last metric of the last set, the round
// callback, and the result of a run.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta_info.h"
#include "metric/eval_metric.h"
#include "metric/metric.h"
#include "model/model.h"
#include "objective/loss.h"
#include "training/trainer.h"

namespace tervane::training {

struct EvalPlan {
  std::vector<data::MetaInfo> sets;  // meta view of each evaluation set, in order
  std::vector<std::shared_ptr<const metric::Metric>> metrics;
  std::vector<float> scratch;  // one set's transformed margins
  std::vector<double> row;     // one round's values
  std::shared_ptr<const objective::Loss> loss;
  std::span<const EvalDataset> datasets;
};

class RoundReporter;

// What the round callback sees of a finished round.
class RoundEval {
 public:
  RoundEval(std::span<const double> values, std::uint64_t iteration, const RoundReporter* reporter)
      : values_(values), iteration_(iteration), reporter_(reporter) {}

  // The history row just appended; empty when nothing was evaluated.
  std::span<const double> values() const noexcept { return values_; }
  std::uint64_t iteration() const noexcept { return iteration_; }
  // Absent when nothing was evaluated; gives the set and metric names.
  const RoundReporter* reporter() const noexcept { return reporter_; }

 private:
  std::span<const double> values_;
  std::uint64_t iteration_;
  const RoundReporter* reporter_;
};

enum class Direction : std::uint8_t { Off, Minimise, Maximise };

class RoundReporter {
 public:
  explicit RoundReporter(RoundCallback callback = {}) : callback_(std::move(callback)) {}

  // Arms the reporter for a run starting at iteration `start`.
  void watch(std::optional<EvalPlan> plan, std::uint64_t early_stopping_rounds, std::uint64_t start);

  // Evaluates every set, records the row, applies early stopping and calls the callback.
  // True when training stops after this round.
  bool finish_round(std::uint64_t iteration, std::span<const std::vector<float>> eval_margins);

  TrainResult into_result(model::BoostedModel model) &&;

  const EvalHistory& history() const noexcept { return history_; }
  Direction direction() const noexcept { return direction_; }
  std::uint64_t best_iteration() const noexcept { return best_iteration_; }

 private:
  EvalHistory history_;
  std::optional<EvalPlan> plan_;
  std::uint64_t early_stopping_rounds_ = 0;
  double best_ = 0.0;
  std::uint64_t best_iteration_ = 0;
  std::uint64_t stalled_ = 0;
  Direction direction_ = Direction::Off;
  RoundCallback callback_;
};

// The configured metrics (or the loss's default one) built for the loss's outputs.
std::vector<std::unique_ptr<metric::Metric>> configured_metrics(
    std::span<const metric::EvalMetric> eval_metric, const objective::Loss& loss);

}  // namespace tervane::training
