// ForestModel::fit and the model's invariants.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <cfloat>
#include <limits>

#include "diffusion/common.h"
#include "diffusion/forest/model.h"
#include "diffusion/method.h"
#include "diffusion/summary.h"
#include "error.h"
#include "parallel/parallel.h"
#include "rng.h"
#include "training/call_pool.h"
#include "training/trainer.h"

namespace tervane::diffusion::forest {
namespace {

[[noreturn]] void invalid_model(std::string_view message) { throw TervaneError::model_format(message); }

bool exact_f32(double v) noexcept {
  return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX) &&
         static_cast<double>(static_cast<float>(v)) == v;
}

constexpr std::uint64_t kJoint = std::numeric_limits<std::uint64_t>::max();

struct Job {
  std::uint64_t cls;
  std::uint64_t level;
  std::uint64_t target;  // kJoint: every encoded column
};

// Shared read-only by every job.
struct FitData {
  const ForestParams& params;
  const config::TrainingParams& training;  // nthread cleared: jobs train in the fit's pool
  std::span<const double> x;      // n_kept x m, scaled
  std::span<const double> noise;  // (duplicate_k * n_kept) x m
  std::span<const std::uint64_t> class_of;
  std::uint64_t n_kept;
  std::uint64_t m;
};

bool has_rows(const FitData& d, const Job& job) {
  for (std::uint64_t r = 0; r < d.n_kept; ++r) {
    if (d.class_of[r] != job.cls) continue;
    if (job.target == kJoint || !std::isnan(d.x[r * d.m + job.target])) return true;
  }
  return false;
}

[[noreturn]] void no_rows(const Job& job) {
  if (job.target == kJoint) throw TervaneError::invalid_data("data", fmt::format("class {} has no rows", job.cls));
  throw TervaneError::invalid_data(
      "data", fmt::format("class {} has no observed value in encoded column {}", job.cls, job.target));
}

model::BoostedModel fit_job(const FitData& d, const Job& job) {
  const Coefficients c = coefficients(d.params.method, d.params.n_t.time(job.level));
  const bool flow = d.params.method.kind == ForestMethod::Kind::Flow;
  const std::uint64_t m = d.m;
  const std::uint64_t outputs = job.target == kJoint ? m : 1;
  std::vector<float> features;
  std::vector<float> labels;
  for (std::uint64_t q = 0; q < d.params.duplicate_k; ++q) {
    for (std::uint64_t r = 0; r < d.n_kept; ++r) {
      if (d.class_of[r] != job.cls) continue;
      const double* x = d.x.data() + r * m;
      if (job.target != kJoint && std::isnan(x[job.target])) continue;
      const double* e = d.noise.data() + (q * d.n_kept + r) * m;
      for (std::uint64_t k = 0; k < m; ++k) features.push_back(static_cast<float>(c.alpha * x[k] + c.sigma * e[k]));
      const std::uint64_t lo = job.target == kJoint ? 0 : job.target;
      for (std::uint64_t k = lo; k < lo + outputs; ++k) {
        labels.push_back(static_cast<float>(flow ? x[k] - e[k] : e[k]));
      }
    }
  }
  if (labels.empty()) no_rows(job);
  const std::uint64_t rows = labels.size() / outputs;
  data::DMatrix train = data::DMatrix::from_dense_vec(std::move(features), rows, m).with_label_matrix(labels, outputs);
  return training::train(d.training, train, d.params.num_boost_round);
}

// Whole training jobs, each parallel inside, on about the pool's size of lanes: a lane takes
// the next unclaimed job when its last one ends, so at most one job per lane is in flight
// (a worker waiting on a join never stacks job on job) and no lane waits for a slower one.
// Jobs are claimed in order and results kept by job index; once a job fails no new one is
// claimed, every lower-numbered job has already been, and the lowest-numbered error wins.
std::vector<model::BoostedModel> fit_level_models(const FitData& d, std::span<const Job> jobs) {
  for (const Job& job : jobs) {
    if (!has_rows(d, job)) no_rows(job);
  }
  const std::size_t n = jobs.size();
  std::vector<std::optional<model::BoostedModel>> done =
      process::try_zeros<std::optional<model::BoostedModel>>(n, "n_t");
  std::vector<std::exception_ptr> errors = process::try_zeros<std::exception_ptr>(n, "n_t");
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const std::size_t lanes = std::clamp<std::size_t>(parallel::current_num_threads(), 1, std::max<std::size_t>(n, 1));
  parallel::parallel_for(0, lanes, 1, [&](std::size_t, std::size_t) {
    while (!failed.load(std::memory_order_acquire)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        done[i] = fit_job(d, jobs[i]);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true, std::memory_order_release);
      }
    }
  });
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<model::BoostedModel> out;
  out.reserve(n);
  for (auto& model : done) out.push_back(std::move(*model));
  return out;
}

void check_classes(std::span<const double> classes, std::span<const double> probs) {
  bool ok = classes.size() == probs.size();
  for (std::size_t i = 0; ok && i < classes.size(); ++i) {
    ok = exact_f32(classes[i]) && (i == 0 || classes[i - 1] < classes[i]) && std::isfinite(probs[i]) &&
         probs[i] >= 0.0;
  }
  if (!ok) invalid_model("the classes are invalid");
}

}  // namespace

std::optional<std::uint64_t> find_value(std::span<const double> sorted, double value) noexcept {
  if (std::isnan(value)) return std::nullopt;
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (it == sorted.end() || *it != value) return std::nullopt;
  return static_cast<std::uint64_t>(it - sorted.begin());
}

namespace {

ForestModel fit_in_pool(const ForestParams& params, const data::DMatrix& data) {
  refuse_metadata(data);
  const std::uint64_t p = data.n_cols();
  std::vector<ColumnKind> kinds(p, ColumnKind::Continuous);
  if (params.column_kinds) {
    if (params.column_kinds->size() != p) {
      throw TervaneError::dimension_mismatch("column_kinds", p, params.column_kinds->size());
    }
    kinds = *params.column_kinds;
  }
  if (p == 0) throw TervaneError::invalid_data("data", "the table has no columns");
  const std::vector<float> dense = fit::dense_features(data);
  const std::uint64_t n = data.n_rows();

  std::vector<std::uint64_t> kept;
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto row = std::span<const float>(dense).subspan(r * p, p);
    if (std::any_of(row.begin(), row.end(), [](float v) { return !std::isnan(v); })) kept.push_back(r);
  }
  if (kept.empty()) throw TervaneError::invalid_data("data", "every row is entirely missing");
  const std::uint64_t n_kept = kept.size();
  std::vector<double> table(n_kept * p);
  for (std::uint64_t i = 0; i < n_kept; ++i) {
    for (std::uint64_t j = 0; j < p; ++j) table[i * p + j] = static_cast<double>(dense[kept[i] * p + j]);
  }
  std::vector<Column> columns = encoding::describe_columns(kinds, table, p);
  table = {};
  const std::uint64_t m = encoding::encoded_width(columns);
  if (m == 0) {
    throw TervaneError::invalid_data("data", "every column is a single-category categorical: nothing to model");
  }

  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(n_kept, m, &cells)) process::out_of_memory("data", std::numeric_limits<std::uint64_t>::max());
  std::vector<double> x = process::try_zeros<double>(cells, "data");
  for (std::uint64_t i = 0; i < n_kept; ++i) {
    encoding::encode_row(columns, std::span<const float>(dense).subspan(kept[i] * p, p),
                         std::span<double>(x).subspan(i * m, m));
  }
  std::vector<Scale> scales(m);
  bool any_missing = false;
  for (std::uint64_t e = 0; e < m; ++e) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::uint64_t i = 0; i < n_kept; ++i) {
      const double v = x[i * m + e];
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double range = hi - lo;
    scales[e] = Scale{lo, range > 0.0 ? range : 1.0};
    for (std::uint64_t i = 0; i < n_kept; ++i) {
      double& v = x[i * m + e];
      any_missing = any_missing || std::isnan(v);
      v = scales[e].scale(v);
    }
  }

  std::vector<double> classes;
  std::vector<double> class_probs;
  std::vector<std::uint64_t> class_of(n_kept, 0);
  if (data.labels()) {
    const std::vector<float>& labels = *data.labels();
    std::vector<double> sorted(n_kept);
    for (std::uint64_t i = 0; i < n_kept; ++i) sorted[i] = static_cast<double>(labels[kept[i]]);
    sample::sort_total(sorted);
    for (double v : sorted) {
      if (classes.empty() || v != classes.back()) classes.push_back(v);
    }
    std::vector<std::uint64_t> counts(classes.size(), 0);
    for (std::uint64_t i = 0; i < n_kept; ++i) {
      const std::optional<std::uint64_t> at = find_value(classes, static_cast<double>(labels[kept[i]]));
      // Only a NaN label misses; the class check below refuses it.
      class_of[i] = at.value_or(0);
      if (at) ++counts[*at];
    }
    class_probs.resize(classes.size());
    for (std::size_t c = 0; c < classes.size(); ++c) {
      class_probs[c] = static_cast<double>(counts[c]) / static_cast<double>(n_kept);
    }
    check_classes(classes, class_probs);
  }

  // One job per class and noise level (and encoded column when values are missing), sized
  // before the noise: the level count is the caller's.
  const std::uint64_t n_classes = std::max<std::uint64_t>(classes.size(), 1);
  const std::uint64_t per_level = any_missing ? m : 1;
  std::uint64_t n_jobs = 0;
  if (__builtin_mul_overflow(n_classes, params.n_t.n_t, &n_jobs) || __builtin_mul_overflow(n_jobs, per_level, &n_jobs)) {
    process::out_of_memory("n_t", std::numeric_limits<std::uint64_t>::max());
  }
  std::vector<Job> jobs = process::try_zeros<Job>(n_jobs, "n_t");
  std::uint64_t next_job = 0;
  for (std::uint64_t c = 0; c < n_classes; ++c) {
    for (std::uint64_t i = 0; i < params.n_t.n_t; ++i) {
      for (std::uint64_t j = 0; j < per_level; ++j) jobs[next_job++] = Job{c, i, any_missing ? j : kJoint};
    }
  }

  std::uint64_t noise_cells = 0;
  if (__builtin_mul_overflow(n_kept, params.duplicate_k, &noise_cells) ||
      __builtin_mul_overflow(noise_cells, m, &noise_cells)) {
    throw TervaneError::invalid_parameter("duplicate_k", "the training set size overflows usize");
  }
  std::vector<double> noise = process::try_zeros<double>(noise_cells, "duplicate_k");
  Rng rng(stream_key(params.seed, Stream::TrainingNoise));
  for (std::uint64_t i = 0; i < noise_cells; i += 2) {
    const auto [a, b] = rng.normal_pair();
    noise[i] = a;
    if (i + 1 < noise_cells) noise[i + 1] = b;
  }

  config::TrainingParams training = params.training;
  training.nthread = 0;
  const FitData fit_data{params, training, x, noise, class_of, n_kept, m};
  std::vector<model::BoostedModel> models = fit_level_models(fit_data, jobs);

  ForestModel model{params.method,     params.n_t,  std::move(columns), std::move(scales),
                    std::move(classes), std::move(class_probs), any_missing, std::move(models)};
  model.validate();
  return model;
}

}  // namespace

ForestModel ForestModel::fit(const ForestParams& params, const data::DMatrix& data) {
  params.validate();
  // `nthread` sizes one pool for the whole fit; a pool per job would put nthread threads
  // under each of the jobs in flight.
  return training::in_call_pool(params.training.nthread, [&] { return fit_in_pool(params, data); });
}

void ForestModel::validate() const {
  try {
    method.validate();
  } catch (const TervaneError& e) {
    invalid_model(e.text());
  }
  if (columns.empty()) invalid_model("a forest model needs a column");
  const std::uint64_t m = encoding::encoded_width(columns);
  if (m == 0 || m != scales.size()) invalid_model(fmt::format("{} scales for {} encoded columns", scales.size(), m));
  for (const Column& c : columns) {
    bool ok = exact_f32(c.min) && exact_f32(c.max) && c.min <= c.max &&
              c.categories.empty() == (c.kind != ColumnKind::Categorical);
    for (std::size_t i = 0; ok && i < c.categories.size(); ++i) {
      ok = exact_f32(c.categories[i]) && (i == 0 || c.categories[i - 1] < c.categories[i]);
    }
    if (!ok) invalid_model("a column's range or categories are invalid");
  }
  for (const Scale& s : scales) {
    if (!(std::isfinite(s.range) && s.range > 0.0 && std::isfinite(s.min))) {
      invalid_model("an encoded column's scale is invalid");
    }
  }
  check_classes(classes, class_probs);
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(n_t.n_t, n_classes(), &expected) ||
      __builtin_mul_overflow(expected, per_output ? m : 1, &expected) || expected != models.size()) {
    invalid_model(fmt::format("{} GBDTs, expected one per class, level{}", models.size(),
                              per_output ? " and column" : ""));
  }
  for (const model::BoostedModel& b : models) check_regressor("forest GBDT", b, m, per_output ? 1 : m);
}

}  // namespace tervane::diffusion::forest
