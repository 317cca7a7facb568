// DiffusionModel::fit and the model's invariants.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "diffusion/common.h"
#include "diffusion/model.h"
#include "diffusion/summary.h"
#include "diffusion/training_set.h"
#include "error.h"
#include "rng.h"
#include "training/trainer.h"

namespace tervane::diffusion {
namespace {

// Stream indices for stream_seed, so the early-stopping split, the fold shuffle and the
// training-set draws each get their own generator from the one user seed.
constexpr std::uint64_t kStreamEarlyStopping = 1;
constexpr std::uint64_t kStreamFolds = 2;
constexpr std::uint64_t kStreamTrainingSet = 3;
// The residualizer refuses fewer than 80 rows, and the fold count is capped at n / 40, so every
// fold holds at least 40 rows.
constexpr std::uint64_t kResidualizerMinRows = 80;
constexpr std::uint64_t kRowsPerFold = 40;
// Double machine epsilon; a spread at or below it counts as zero.
constexpr double kEpsilon = 2.220446049250313e-16;

struct Standardised {
  std::vector<double> z;  // rows x outputs
  std::vector<double> mean;
  std::vector<double> scale;
};

// Per output column, z = (label - mean) / scale with the population variance (divided by n).
// Labels 1 and 3 give mean 2, scale 1 and z = -1, 1. A constant column gets scale 1, so its z
// values are only centred.
Standardised standardise(std::span<const float> labels, std::uint64_t n, std::uint64_t m) {
  Standardised out{std::vector<double>(n * m), std::vector<double>(m), std::vector<double>(m)};
  for (std::uint64_t j = 0; j < m; ++j) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += static_cast<double>(labels[i * m + j]);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(labels[i * m + j]) - mean;
      ss += d * d;
    }
    const double var = ss / static_cast<double>(n);
    const double root = std::sqrt(var);
    const double scale = var > 0.0 && std::isfinite(root) ? root : 1.0;
    for (std::uint64_t i = 0; i < n; ++i) out.z[i * m + j] = (static_cast<double>(labels[i * m + j]) - mean) / scale;
    out.mean[j] = mean;
    out.scale[j] = scale;
  }
  return out;
}

// A residual column's spread: the standard deviation of its values winsorised at the 1%
// and 99% quantiles, else the scaled MAD, else 1.
double residual_scale(std::vector<double> x) {
  // `x` is clipped in place, while `sorted` keeps the unclipped values for the quantiles and the
  // MAD fallback.
  const std::size_t n = x.size();
  std::vector<double> sorted = x;
  sample::sort_total(sorted);
  const double q01 = sample::sorted_quantile(sorted, 0.01);
  const double q99 = sample::sorted_quantile(sorted, 0.99);
  double sum = 0.0;
  for (double& v : x) {
    v = std::clamp(v, q01, q99);
    sum += v;
  }
  const double w_mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double v : x) ss += (v - w_mean) * (v - w_mean);
  const double scale = std::sqrt(ss / static_cast<double>(n));
  // The median is read before `sorted` is overwritten with absolute deviations. The factor 1.4826
  // makes the MAD match the standard deviation under a normal distribution.
  if (scale > kEpsilon) return scale;
  const double med = sample::sorted_quantile(sorted, 0.5);
  for (double& v : sorted) v = std::fabs(v - med);
  sample::sort_total(sorted);
  const double mad = 1.4826 * sample::sorted_quantile(sorted, 0.5);
  return mad > kEpsilon ? mad : 1.0;
}

// Replaces z by the standardised out-of-fold residuals.
FittedResidualizer fit_residualizer(const ResidualizerParams& params, const data::DMatrix& data, std::uint64_t seed,
                                    std::vector<double>& z, std::uint64_t m) {
  const std::uint64_t n = data.n_rows();
  // A precondition on row count only; the fold count itself is derived below.
  if (n < kResidualizerMinRows) {
    throw TervaneError::invalid_data(
        "data", fmt::format("cross-fitted residualization needs at least {} rows, got {}; set `residualizer` to `None`",
                            kResidualizerMinRows, n));
  }
  // With n = 85 and more folds requested, k = min(folds, 2) = 2.
  const std::uint64_t k = std::min(params.folds, n / kRowsPerFold);
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  Rng rng(stream_seed(seed, kStreamFolds));
  rng.shuffle(order);

  FittedResidualizer out;
  std::vector<double> oof(n * m);
  std::vector<std::uint8_t> in_fold(n);
  std::uint64_t start = 0;
  for (std::uint64_t fold = 0; fold < k; ++fold) {
    // The first n % k folds get one extra row; n = 85, k = 2 gives 43 and 42.
    const std::uint64_t size = n / k + (fold < n % k ? 1 : 0);
    const std::span<const std::uint64_t> held(order.data() + start, size);
    start += size;
    // Reset for every fold; the training rows are the complement of `held`, taken in ascending row
    // order.
    std::fill(in_fold.begin(), in_fold.end(), 0);
    for (std::uint64_t r : held) in_fold[r] = 1;
    std::vector<std::uint64_t> train_rows;
    train_rows.reserve(n - size);
    std::vector<float> train_labels;
    train_labels.reserve((n - size) * m);
    for (std::uint64_t r = 0; r < n; ++r) {
      if (in_fold[r] != 0) continue;
      train_rows.push_back(r);
      for (std::uint64_t j = 0; j < m; ++j) train_labels.push_back(static_cast<float>(z[r * m + j]));
    }
    // Each fold model learns the current standardised labels z, narrowed to float.
    data::DMatrix train = data.select_rows(train_rows).with_label_matrix(train_labels, m);
    model::BoostedModel fold_model = training::train(params.training, train, params.num_boost_round);
    const data::DMatrix held_rows = data.select_rows(held);
    // Only held-out rows are predicted, so each row's out-of-fold margin comes from a model that
    // never saw it.
    const model::Predictions<float> margins =
        fold_model.margins_of(data::Rows::matrix(held_rows), model::Iterations::best());
    for (std::size_t i = 0; i < held.size(); ++i) {
      for (std::uint64_t j = 0; j < m; ++j) oof[held[i] * m + j] = margins.values[i * m + j];
    }
    out.models.push_back(std::move(fold_model));
  }

  out.center.resize(m);
  out.scale.resize(m);
  std::vector<double> r(n);
  // Per output, r = z - oof is centred on its mean and divided by residual_scale; z is overwritten
  // with that result, and center and scale are stored so the same map can be reapplied.
  for (std::uint64_t j = 0; j < m; ++j) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      r[i] = z[i * m + j] - oof[i * m + j];
      sum += r[i];
    }
    const double center = sum / static_cast<double>(n);
    std::vector<double> x(n);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = r[i] - center;
    const double scale = residual_scale(std::move(x));
    for (std::uint64_t i = 0; i < n; ++i) z[i * m + j] = (r[i] - center) / scale;
    out.center[j] = center;
    out.scale[j] = scale;
  }
  return out;
}

// Any broken invariant becomes a ModelFormat error with this text.
[[noreturn]] void invalid_model(std::string message) { throw TervaneError::model_format(message); }

}  // namespace

// The derived seed depends on both the user seed and the stream index through one splitmix64 step.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t k) noexcept {
  std::uint64_t state = seed ^ (std::uint64_t{0x5EED0000} + k);
  return splitmix64(state);
}

// Order of work: check params and data, standardise labels, optionally residualise them, copy
// features densely, optionally split off evaluation rows, build the training set, train the
// regressor, then validate the assembled model.
DiffusionModel DiffusionModel::fit(const DiffusionParams& params, const data::DMatrix& data) {
  params.validate();
  fit::refuse_meta_information(data, "diffusion");
  if (!data.labels()) throw TervaneError::invalid_data("labels", "fitting a diffusion model needs labels");
  const std::uint64_t n = data.n_rows();
  if (n < 2) throw TervaneError::invalid_data("data", "fitting a diffusion model needs at least 2 rows");
  if (data.n_cols() == 0) {
    throw TervaneError::invalid_data("data", "fitting a diffusion model needs at least one feature column");
  }
  const std::uint64_t m = data.n_targets();
  Standardised labels = standardise(*data.labels(), n, m);

  std::optional<FittedResidualizer> residualizer;
  // Overwrites labels.z in place, so the regressor learns standardised residuals while target_mean
  // and target_scale still describe the raw labels.
  if (params.residualizer) residualizer = fit_residualizer(*params.residualizer, data, params.seed, labels.z, m);

  const std::vector<float> features = fit::dense_features(data);

  std::vector<std::uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  std::span<const std::uint64_t> train_rows = rows;
  std::span<const std::uint64_t> eval_rows;
  if (params.early_stopping) {
    // n_eval = ceil(fraction * n); a fraction of 0.1 with 25 rows holds out 3 rows and trains on
    // 22.
    const auto n_eval =
        static_cast<std::uint64_t>(std::ceil(params.early_stopping->eval_fraction * static_cast<double>(n)));
    if (n_eval >= n) {
      throw TervaneError::invalid_data(
          "data", fmt::format("`early_stopping.eval_fraction` holds out {} of {} rows, leaving none to train on",
                              n_eval, n));
    }
    Rng split(stream_seed(params.seed, kStreamEarlyStopping));
    // The shuffled rows are split once: the first n_eval rows evaluate and the rest train.
    split.shuffle(rows);
    eval_rows = std::span<const std::uint64_t>(rows).first(n_eval);
    train_rows = std::span<const std::uint64_t>(rows).subspan(n_eval);
  }

  const TrainingSet::View view{params.method, features, labels.z, data.feature_types(), data.n_cols(), m};
  Rng rng(stream_seed(params.seed, kStreamTrainingSet));
  // One generator and one cache serve both builds, so the evaluation set's draws continue after
  // the training set's. Swapping the two build calls changes the results for a given seed.
  std::optional<double> cache;
  const data::DMatrix train = TrainingSet::build(view, train_rows, params.n_repeats, rng, cache);

  model::BoostedModel regressor;
  if (params.early_stopping) {
    // The evaluation set is built with a single repeat, whatever n_repeats is.
    const data::DMatrix eval = TrainingSet::build(view, eval_rows, 1, rng, cache);
    training::Trainer trainer(params.training, train, params.num_boost_round);
    trainer.eval(eval, "valid");
    trainer.early_stopping_rounds = params.early_stopping->rounds;
    regressor = std::move(trainer).train().model;
  } else {
    regressor = training::train(params.training, train, params.num_boost_round);
  }

  DiffusionModel model{params.method,
                       params.n_steps,
                       data.n_cols(),
                       m,
                       std::move(labels.mean),
                       std::move(labels.scale),
                       std::move(residualizer),
                       std::move(regressor)};
  // The fitted model is checked by the same rules as any other model, so fit cannot return one
  // that validate refuses.
  model.validate();
  return model;
}

// Errors from method.validate are rethrown as ModelFormat. The regressor's input width is outputs
// + features + the method's extra columns, and an overflow in that sum is refused. Residualizer
// models are checked against the features alone, since they are trained on the raw feature
// columns.
void DiffusionModel::validate() const {
  try {
    method.validate();
  } catch (const TervaneError& e) {
    invalid_model(e.text());
  }
  if (n_outputs < 1 || n_features < 1) invalid_model("a diffusion model needs at least one feature and one output");
  const auto positive_finite = [](double v) { return v > 0.0 && std::isfinite(v); };
  const auto finite = [](double v) { return std::isfinite(v); };
  if (target_mean.size() != n_outputs || target_scale.size() != n_outputs ||
      !std::all_of(target_mean.begin(), target_mean.end(), finite) ||
      !std::all_of(target_scale.begin(), target_scale.end(), positive_finite)) {
    invalid_model(fmt::format("the label standardization needs {} finite means and positive scales", n_outputs));
  }
  std::uint64_t width = 0;
  if (__builtin_add_overflow(n_outputs, n_features, &width) ||
      __builtin_add_overflow(width, method.extra_columns(), &width)) {
    invalid_model("the feature count overflows usize");
  }
  check_regressor("regressor", regressor, width, n_outputs);
  if (!residualizer) return;
  // Cross-fitting keeps one model per fold, and fewer than two fold models is refused.
  if (residualizer->models.size() < 2) invalid_model("the residualizer needs at least two fold models");
  for (const model::BoostedModel& m : residualizer->models) {
    check_regressor("residualizer model", m, n_features, n_outputs);
  }
  if (residualizer->center.size() != n_outputs || residualizer->scale.size() != n_outputs ||
      !std::all_of(residualizer->center.begin(), residualizer->center.end(), finite) ||
      !std::all_of(residualizer->scale.begin(), residualizer->scale.end(), positive_finite)) {
    invalid_model(fmt::format("the residualizer needs {} finite centers and positive scales", n_outputs));
  }
}

}  // namespace tervane::diffusion
