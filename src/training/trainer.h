#pragma once
// The one road into training: a Trainer request (parameters, datasets, rounds, evaluation
// sets, callback) is consumed by Trainer::train, which builds the loss, moves onto a pool of
// `nthread` threads when asked, validates the request, derives the Langevin and model-shrink
// settings, creates the model and hands a Run to the driver of the configured booster.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/meta_info.h"
#include "metric/metric.h"
#include "model/model.h"
#include "objective/loss.h"
#include "training/langevin.h"

namespace tervane::training {

struct Prepared;
struct EvalPlan;
class RoundEval;

// An evaluation set of a request: the dataset (borrowed) and the name its metrics report under.
struct EvalDataset {
  const data::DMatrix* dataset = nullptr;
  std::string name;
};

// One row per evaluated round: sets x metrics values, set by set, metric by metric.
struct EvalHistory {
  std::vector<std::string> set_names;
  std::vector<std::string> metric_names;
  std::vector<double> values;
  std::uint64_t start = 0;  // the run's first iteration

  std::uint64_t row_width() const noexcept { return set_names.size() * metric_names.size(); }
  std::uint64_t rows() const noexcept {
    const std::uint64_t w = row_width();
    return w == 0 ? 0 : values.size() / w;
  }
};

struct TrainResult {
  model::BoostedModel model;
  std::optional<double> best_score;
  EvalHistory history;
};

enum class RoundAction : std::uint8_t { Continue, Stop };

// Called on the training thread after every round.
using RoundCallback = std::function<RoundAction(const RoundEval&)>;

// Model shrinkage: before round t > 0 every margin is multiplied by 1 - rate x eta
// (constant) or 1 - rate / t (decreasing).
struct ModelShrinkSettings {
  double rate = 0.0;
  double eta = 0.0;
  config::ModelShrinkMode mode = config::ModelShrinkMode::Constant;
};

// What every booster driver reads of one run. Borrows the request's parameters and datasets.
struct Run {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  data::MetaInfo info;
  std::shared_ptr<const objective::Loss> loss;
  std::span<const float> labels;  // empty without labels
  std::uint64_t n_positive = 0;   // labels exactly 1.0; counted for balanced bagging only
  const data::GroupInfo* groups = nullptr;
  std::optional<Langevin> langevin;
  std::span<const EvalDataset> evals;
  std::uint64_t early_stopping_rounds = 0;
  std::unique_ptr<metric::Metric> custom_metric;  // taken over by eval_plan
  std::uint64_t num_boost_round = 0;
  std::optional<ModelShrinkSettings> model_shrink;

  // The training data in the form the tree method grows on (prepare.cpp).
  Prepared prepare() const;
  // The metrics per evaluation set, checked once before the first round (eval.cpp).
  EvalPlan eval_plan();
};

class Trainer {
  const config::TrainingParams* params_;
  const data::DMatrix* dtrain_;

 public:
  Trainer(const config::TrainingParams& params, const data::DMatrix& dtrain,
          std::uint64_t num_boost_round)
      : params_(&params), dtrain_(&dtrain), num_boost_round(num_boost_round) {}

  // Appends an evaluation set; the dataset must outlive train().
  Trainer& eval(const data::DMatrix& dataset, std::string name) {
    evals_.push_back(EvalDataset{&dataset, std::move(name)});
    return *this;
  }

  // Stores the round callback, replacing any earlier one. A callable that cannot be
  // copied is kept behind a shared handle.
  template <class F>
  Trainer& on_round(F&& callback) {
    using C = std::decay_t<F>;
    if constexpr (std::copy_constructible<C>) {
      on_round_ = RoundCallback(std::forward<F>(callback));
    } else {
      auto shared = std::make_shared<C>(std::forward<F>(callback));
      on_round_ = [shared](const RoundEval& eval) { return (*shared)(eval); };
    }
    return *this;
  }

  // Consumes the request.
  TrainResult train() &&;

  std::uint64_t num_boost_round = 0;
  std::uint64_t early_stopping_rounds = 0;  // 0: off
  std::unique_ptr<metric::Metric> custom_metric;  // evaluated after the configured metrics
  const model::BoostedModel* init_model = nullptr;  // a model to continue

 private:
  // The checked clone of init_model a continued run extends.
  model::BoostedModel continued_model(const model::BoostedModel& init, const config::TrainingParams& params,
                                      const data::DMatrix& dtrain, const objective::Loss& loss,
                                      const data::MetaInfo& info) const;
  model::BoostedModel fresh_model(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  const objective::Loss& loss, const data::MetaInfo& info) const;
  TrainResult train_body(const std::shared_ptr<const objective::Loss>& loss, RoundCallback callback,
                         std::unique_ptr<metric::Metric> metric);

  std::vector<EvalDataset> evals_;
  RoundCallback on_round_;
};

// Trains without evaluation sets, early stopping, custom metric or callback.
model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::uint64_t num_boost_round);

// The starting margin of each output: base_score converted to margins, or the loss's
// estimate from the training labels. Throws when it is not finite.
std::vector<float> initial_intercepts(const config::TrainingParams& params,
                                      const objective::Loss& loss, const data::MetaInfo& info,
                                      std::uint64_t n_outputs);

// An empty model for a fresh run.
model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::uint64_t n_targets, std::uint64_t n_features,
                              std::vector<float> intercepts);

}  // namespace tervane::training
