// Trainer::train: parameters completed, loss built, the per-call pool, request validation,
// Langevin and model-shrink settings, the model, and the dispatch by booster.
#include "training/trainer.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "model/objective.h"
#include "text/number_text.h"
#include "training/boulevard.h"
#include "training/call_pool.h"
#include "training/continuation.h"
#include "training/ebm/train_ebm.h"
#include "training/eval.h"
#include "training/gblinear.h"
#include "training/round_loop.h"
#include "training/validate.h"

namespace tervane::training {
namespace {

// Diffusion temperature for Langevin when `diffusion_temperature` is unset. Posterior sampling
// does not use it: there the temperature is the training row count.
constexpr double kDefaultTemperature = 10000.0;

// Rounds a double to float precision and widens it back, so the Langevin settings hold only
// float-representable values; 0.1 becomes 0.10000000149011612.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The optional Langevin and model-shrink settings of a run. Either, both or neither may be
// present.
struct Modes {
  std::optional<Langevin> langevin;
  std::optional<ModelShrinkSettings> shrink;
};

// posterior_sampling takes precedence over the `langevin` and `model_shrink` parameters. It sets
// the temperature to the row count and a constant shrink rate of 1/(2·rows). For 1000 rows and eta
// 0.3 that gives rate 0.0005, temperature 1000 and noise_scale sqrt(2/300) ≈ 0.0816. Without it,
// Langevin and shrinkage are each taken from their own parameters, independently.
Modes training_modes(const config::TrainingParams& params, std::uint64_t rows) {
  Modes m;
  std::optional<double> temperature;
  if (params.posterior_sampling) {
    if (rows == 0) {
      throw TervaneError::invalid_parameter("posterior_sampling",
                                            "needs training rows to derive its temperature and shrink rate from");
    }
    const double rate = 1.0 / (2.0 * static_cast<double>(rows));
    // The constant shrink factor is 1 - rate·eta, so it must stay positive. For 1 row the rate is
    // 0.5, and any eta of 2 or more is refused.
    if (rate * params.eta >= 1.0) {
      throw TervaneError::invalid_parameter(
          "posterior_sampling",
          fmt::format("the shrink coefficient 1 - eta / (2 * rows) must stay positive, got eta {} for {} rows",
                      text::format_f64(params.eta), rows));
    }
    temperature = static_cast<double>(rows);
    m.shrink = ModelShrinkSettings{rate, params.eta, config::ModelShrinkMode::Constant};
  } else {
    if (params.langevin) temperature = params.langevin->diffusion_temperature.value_or(kDefaultTemperature);
    if (params.model_shrink) {
      m.shrink = ModelShrinkSettings{params.model_shrink->rate, params.eta, params.model_shrink->mode};
    }
  }
  if (temperature) {
    Langevin l;
    l.lambda = f32(params.lambda);
    l.alpha = f32(params.alpha);
    l.max_delta_step = f32(params.max_delta_step_bound());
    l.min_child_weight = f32(params.min_child_weight);
    // With the default temperature 10000 and eta 0.3 this is sqrt(2/3000) ≈ 0.0258. A larger
    // temperature or eta gives less noise.
    l.noise_scale = std::sqrt(2.0 / (*temperature * params.eta));
    l.seed = params.seed;
    m.langevin = l;
  }
  return m;
}

// Counts labels exactly equal to 1.0, so 0.999 is not counted. When balanced bagging is on,
// validate_balanced_labels has already limited labels to exactly 0 or 1.
std::uint64_t count_positive(std::span<const float> labels) {
  std::uint64_t n = 0;
  for (const float y : labels) n += y == 1.0f ? 1 : 0;
  return n;
}

}  // namespace

// With base_score, every output starts from that one value. It is validated by the loss first and
// then turned into margins by probs_to_margins. Otherwise the loss estimates one margin per output
// from the dataset info, and a length other than n_outputs is a dimension mismatch. Any non-finite
// result throws, listing all the values.
std::vector<float> initial_intercepts(const config::TrainingParams& params,
                                      const objective::Loss& loss, const data::MetaInfo& info,
                                      std::uint64_t n_outputs) {
  std::vector<float> out;
  if (params.base_score) {
    loss.validate_base_score(*params.base_score);
    out.assign(n_outputs, static_cast<float>(*params.base_score));
    loss.probs_to_margins(out);
  } else {
    out = loss.base_margins_info(info);
    if (out.size() != n_outputs) {
      throw TervaneError::dimension_mismatch("objective base_margins length", n_outputs, out.size());
    }
  }
  for (const float v : out) {
    if (!std::isfinite(v)) {
      throw TervaneError::invalid_data(
          "labels", fmt::format("estimated intercept is not finite ({})", text::describe_f32_list(out)));
    }
  }
  return out;
}

// num_class is filled only for the two multiclass objectives, read from the objective's payload.
// Every other field comes from the loss, the training set or the parameters.
model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::uint64_t n_targets, std::uint64_t n_features,
                              std::vector<float> intercepts) {
  model::BoostedModel m;
  m.set_objective(model::ModelObjective::trained_with(params.objective), params.max_delta_step_bound());
  const objective::ObjectiveTag tag = params.objective.tag();
  if (tag == objective::ObjectiveTag::MultiSoftmax || tag == objective::ObjectiveTag::MultiSoftprob) {
    m.num_class = std::get<std::uint64_t>(params.objective.payload());
  }
  m.base_score = std::move(intercepts);
  m.n_outputs = loss.n_outputs();
  m.n_targets = n_targets;
  m.n_features = n_features;
  m.num_parallel_tree = params.num_parallel_tree;
  return m;
}

TrainResult Trainer::train() && {
  // Taken out first, so that they are released however the call ends.
  RoundCallback callback = std::move(on_round_);
  std::unique_ptr<metric::Metric> metric = std::move(custom_metric);
  const config::TrainingParams& params = *params_;
  // The loss is built from the training set's target count before the pool starts. It is shared
  // because the Run of the booster drivers keeps its own reference.
  const std::shared_ptr<const objective::Loss> loss = params.loss(dtrain_->n_targets());
  const auto body = [&] { return train_body(loss, std::move(callback), std::move(metric)); };
  // Validation, model creation and the booster driver all run inside train_body.
  TrainResult result = in_call_pool(params.nthread, body);
  // Checked after the body returns. A structural fault surfaces as a model-format error and no
  // result is returned.
  validate_trained_model(result.model);
  return result;
}

model::BoostedModel Trainer::continued_model(const model::BoostedModel& init, const config::TrainingParams& params,
                                             const data::DMatrix& dtrain, const objective::Loss& loss,
                                             const data::MetaInfo& info) const {
  // check_continuation runs before the clone, so an incompatible init_model is refused without
  // copying it.
  check_continuation(init, params, dtrain, loss, num_boost_round);
  model::BoostedModel model = init;
  // The continued run finds its own best iteration; the earlier one would name a round of the old
  // run.
  model.best_iteration.reset();
  model.set_objective(model::ModelObjective::trained_with(params.objective), params.max_delta_step_bound());
  // Called with the tree count of init, before any new tree is added.
  model.tree_weights.materialize(model.trees().size());
  // Only an explicit base_score replaces the intercepts. Otherwise the clone keeps those of
  // init_model.
  if (params.base_score) model.base_score = initial_intercepts(params, loss, info, loss.n_outputs());
  return model;
}

model::BoostedModel Trainer::fresh_model(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                         const objective::Loss& loss, const data::MetaInfo& info) const {
  // `update` only refreshes trees that already exist, so a fresh run with no init_model has
  // nothing to update.
  if (params.process_type.is_update()) {
    throw TervaneError::invalid_parameter("process_type",
                                          "`update` refreshes an existing model; use Trainer::init_model");
  }
  return new_model(params, loss, dtrain.n_targets(), dtrain.n_cols(),
                   initial_intercepts(params, loss, info, loss.n_outputs()));
}

TrainResult Trainer::train_body(const std::shared_ptr<const objective::Loss>& loss,
                                RoundCallback callback, std::unique_ptr<metric::Metric> metric) {
  const config::TrainingParams& params = *params_;
  const data::DMatrix& dtrain = *dtrain_;
  validate_request(params, dtrain, evals_, early_stopping_rounds, *loss);
  const data::MetaInfo info = dtrain.info();
  // Derived after validation. For posterior_sampling it can still throw on 0 rows or a too-large
  // eta.
  Modes modes = training_modes(params, dtrain.n_rows());

  model::BoostedModel model = init_model != nullptr ? continued_model(*init_model, params, dtrain, *loss, info)
                                                   : fresh_model(params, dtrain, *loss, info);

  const config::BoosterKind booster = config::kind(params.booster);
  switch (booster) {
    // Gblinear returns here without a Run; it gets the request pieces directly. All tree-based
    // boosters fall through and build a Run.
    case config::BoosterKind::Gblinear:
      return train_linear(params, dtrain, *loss, evals_, early_stopping_rounds, num_boost_round, std::move(model),
                          RoundReporter(std::move(callback)));
    case config::BoosterKind::Boulevard:
      break;
    case config::BoosterKind::Ebm:
    case config::BoosterKind::Gbtree:
    case config::BoosterKind::Dart:
      break;
  }
  std::span<const float> labels;
  // Without labels the span stays empty, and n_positive below is then 0.
  if (const auto& l = dtrain.labels()) labels = *l;
  Run run{params,
          dtrain,
          info,
          loss,
          labels,
          params.balanced_bagging && !labels.empty() ? count_positive(labels) : 0,
          dtrain.groups() ? &*dtrain.groups() : nullptr,
          modes.langevin,
          evals_,
          early_stopping_rounds,
          std::move(metric),
          num_boost_round,
          modes.shrink};
  RoundReporter reporter(std::move(callback));
  // Boulevard and EBM have their own drivers. Gbtree and Dart both go to train_trees.
  if (booster == config::BoosterKind::Boulevard) {
    return boulevard::train_boulevard(run, std::move(model), std::move(reporter));
  }
  if (booster == config::BoosterKind::Ebm) return ebm::train_ebm(run, std::move(model), std::move(reporter));
  return train_trees(run, std::move(model), std::move(reporter));
}

model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::uint64_t num_boost_round) {
  // A request with no evaluation sets, callback or custom metric, of which only the model is kept.
  return Trainer(params, dtrain, num_boost_round).train().model;
}

}  // namespace tervane::training
