#pragma once
// Budget training: one number in (0, 5) sets the learning rate, the round limit and the
// patience of the stop rules; every tree comes from the budget grower, which picks its own
// shape from per-fold statistics. One tree of weight 1 per round until a stop rule fires.
#include <cstdint>
#include <optional>
#include <span>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "tree/builder/budget_grow.h"

namespace tervane::training::budget {

struct BudgetConfig {
  std::optional<std::uint64_t> iteration_limit;  // at least 1 when given
  std::optional<std::uint64_t> stopping_rounds;  // at least 1 when given; else from the budget
  double budget = 1.0;                           // in (0, 5)

  // Refuses a budget outside (0, 5) (NaN included), then a zero limit, then zero patience.
  void validate() const;
  // The round limit the budget allows (1000 to 4000), capped by iteration_limit.
  std::uint64_t effective_iteration_limit() const;
};

enum class BudgetStop : std::uint8_t {
  WeakStump = 0,       // the round's weak tree was a single leaf
  WeakTrees = 1,       // S weak trees in total
  NoImprovement = 2,   // S rounds in a row without a new best training loss
  IterationLimit = 3,  // the round limit was reached
  NonFiniteLoss = 4,   // the last tree made the training loss non-finite and was dropped
};

struct BudgetResult {
  model::BoostedModel model;
  double learning_rate = 0.0;
  BudgetStop stop = BudgetStop::IterationLimit;
};

// The budget's learning rate: 10^-b up to budget 1, then 10^-(1 + 0.65 (b - 1)).
double learning_rate(double budget);

// The patience S: the configured value, else 3 to 18 rounds growing with the budget.
std::uint64_t stopping_rounds(const BudgetConfig& config);

// The mean per-row loss decrement at which a tree stops growing, from the best and the
// latest training loss.
double split_floor(double budget, double best, double latest);

// How well a grown tree's splits generalise: the weighted mean of the clamped fold ratios
// for squared-error losses, else the largest ratio (0 without records).
double tree_generalization(std::span<const tree::builder::budget::ChildRecord> records,
                           bool squared_error);

// Refuses every parameter budget mode would ignore: anything but the objective, base_score,
// max_bin, nthread (and max_delta_step under count:poisson) changed from its default.
void reject_tuned_params(const config::TrainingParams& params);

// Trains a single-output model; runs on a pool of `nthread` threads when that is set.
BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config);

}  // namespace tervane::training::budget
