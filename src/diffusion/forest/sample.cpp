// Sampling and imputation: Euler steps of the flow ODE, or Euler-Maruyama steps of the
// reverse VP SDE with RePaint-style conditioning on known cells, then decoding. Every noise
// value is a function of (seed, stream, row, draw number), so results never depend on the
// thread count or on how rows are batched.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "diffusion/common.h"
#include "diffusion/forest/model.h"
#include "error.h"
#include "rng.h"
#include "text/number_text.h"

namespace tervane::diffusion::forest {
namespace {

[[noreturn]] void diverged() {
  throw TervaneError::invalid_parameter("n_t", "sampling diverged to non-finite values");
}

// A NaN or infinity anywhere in the state ends sampling with the `n_t` error.
void check_finite(std::span<const double> x) {
  if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) diverged();
}

// Rows of one class, gathered so that each class's regressors run once per prediction on a single
// dense block.
struct ClassBatch {
  std::vector<std::uint64_t> rows;  // ascending output rows
  std::vector<float> input;         // rows x m, refilled at every prediction
  std::uint64_t cls = 0;
};

class Sampler {
 public:
  // class_of[r] must be below n_classes(), since it indexes groups directly; classes with no rows
  // get no batch.
  Sampler(const ForestModel& model, std::span<const std::uint64_t> class_of, std::uint64_t n, std::uint64_t seed)
      : model_(model), n_(n), m_(model.width()), seed_(seed) {
    std::vector<std::vector<std::uint64_t>> groups(model.n_classes());
    for (std::uint64_t r = 0; r < n; ++r) groups[class_of[r]].push_back(r);
    for (std::uint64_t c = 0; c < groups.size(); ++c) {
      if (groups[c].empty()) continue;
      ClassBatch b;
      b.input = process::try_zeros<float>(groups[c].size() * m_, "n_rows");
      b.rows = std::move(groups[c]);
      b.cls = c;
      batches_.push_back(std::move(b));
    }
  }

  void reseed(std::uint64_t seed) noexcept { seed_ = seed; }
  std::uint64_t key(Stream tag) const noexcept { return stream_key(seed_, tag); }

  std::vector<double> prior() const {
    std::vector<double> x = process::try_zeros<double>(n_ * m_, "n_rows");
    const std::uint64_t k = key(Stream::Prior);
    for (std::uint64_t r = 0; r < n_; ++r) {
      // The draw number is the encoded column, so prior cell (r, e) is the same for a given seed
      // however the rows are grouped.
      for (std::uint64_t e = 0; e < m_; ++e) x[r * m_ + e] = gaussian(k, r, e);
    }
    return x;
  }

  // Returns the regressors' raw margins at `level` for every row, scattered back to output order
  // through each batch's row list.
  std::vector<double> predict(std::span<const double> x, std::uint64_t level) {
    std::vector<double> out(n_ * m_, 0.0);
    const std::uint64_t k = model_.per_output ? m_ : 1;
    for (ClassBatch& b : batches_) {
      for (std::size_t i = 0; i < b.rows.size(); ++i) {
        for (std::uint64_t e = 0; e < m_; ++e) {
          const float v = static_cast<float>(x[b.rows[i] * m_ + e]);
          // A finite double too large for float becomes infinite here and is treated as
          // divergence.
          if (std::isinf(v)) diverged();
          b.input[i * m_ + e] = v;
        }
      }
      for (std::uint64_t j = 0; j < k; ++j) {
        const model::BoostedModel& reg = model_.regressor(b.cls, level, j);
        // Each regressor must take exactly the m encoded columns as features.
        if (reg.n_features != m_) throw TervaneError::dimension_mismatch("prediction feature count", reg.n_features, m_);
        const model::Predictions<float> p =
            reg.margins_of(data::Rows::dense(b.input, m_), model::Iterations::best());
        if (model_.per_output) {
          // In per-output mode regressor j predicts only encoded column j, taken from the first
          // margin of each row.
          for (std::size_t i = 0; i < b.rows.size(); ++i) out[b.rows[i] * m_ + j] = p.values[i * p.width];
          continue;
        }
        // A single regressor predicts all columns; at most m of its margins are used, and any
        // columns it does not cover stay 0.
        const std::uint64_t w = std::min<std::uint64_t>(p.width, m_);
        for (std::size_t i = 0; i < b.rows.size(); ++i) {
          for (std::uint64_t e = 0; e < w; ++e) out[b.rows[i] * m_ + e] = p.values[i * p.width + e];
        }
      }
    }
    return out;
  }

  // -eps_hat / sigma at `level`, after re-noising the known cells of x to that level.
  std::vector<double> score(std::span<double> x, std::span<const double> known, std::uint64_t level,
                            std::uint64_t h) {
    const ForestMethod& method = model_.method;
    // The same alpha and sigma as coefficients() gives for diffusion at this level's time.
    const double b = method.integral(model_.n_t.time(level));
    const double alpha = std::exp(-0.5 * b);
    const double sigma = std::sqrt(-std::expm1(-b));
    if (!known.empty()) {
      const std::uint64_t k4 = key(Stream::KnownNoise);
      const std::uint64_t rows = std::min<std::uint64_t>(n_, known.size() / m_);
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t e = 0; e < m_; ++e) {
          const double y = known[r * m_ + e];
          // The observed value is pushed forward to this level with fresh noise; the draw index h
          // * m + e gives every step, resampled ones included, its own draws.
          if (!std::isnan(y)) x[r * m_ + e] = alpha * y + sigma * gaussian(k4, r, h * m_ + e);
        }
      }
    }
    std::vector<double> s = predict(x, level);
    // The regressors predict the noise, so dividing the negated prediction by sigma turns it into
    // the score.
    for (double& v : s) v = -v / sigma;
    return s;
  }

  std::vector<double> reverse_sde(std::span<const double> known, std::uint64_t resample, std::uint64_t jump) {
    const ForestMethod& method = model_.method;
    const NoiseLevels& levels = model_.n_t;
    const std::uint64_t k3 = key(Stream::ReverseStep);
    const std::uint64_t k5 = key(Stream::Jump);
    std::vector<double> x = prior();
    // g is the net number of levels descended, h counts every step actually taken (it never goes
    // back), and rho counts resamples at the current checkpoint.
    std::uint64_t g = 0;
    std::uint64_t h = 0;
    std::uint64_t rho = 0;
    while (g < levels.n_t - 1) {
      // Each pass steps from `level` down to level - 1, starting at the top level n_t - 1.
      const std::uint64_t level = levels.n_t - 1 - g;
      const double t = levels.time(level);
      const double delta = t - levels.time(level - 1);
      const double beta = method.rate(t);
      const std::vector<double> s = score(x, known, level, h);
      const double step_noise = std::sqrt(delta * beta);
      for (std::uint64_t r = 0; r < n_; ++r) {
        for (std::uint64_t e = 0; e < m_; ++e) {
          double& v = x[r * m_ + e];
          // Euler-Maruyama step of the reverse VP SDE: the forward drift is -0.5 beta x, and the
          // squared diffusion beta weighs the score.
          v = v - delta * (-0.5 * beta * v - beta * s[r * m_ + e]) + step_noise * gaussian(k3, r, m_ * h + e);
        }
      }
      check_finite(x);
      ++h;
      ++g;
      if (jump == 0) continue;
      // At every jump-th level, while fewer than resample - 1 resamples have been done here, the
      // state is re-noised back up jump levels. With resample 1 this never happens; when sample()
      // passes jump = n_t, g never reaches jump.
      if (g >= jump && g % jump == 0 && rho + 1 < resample) {
        const std::uint64_t to = level - 1;
        double span = delta;
        // span adds up the gaps from time(level - 1) to time(level - 1 + jump), which is the time
        // covered by the jump levels being undone.
        for (std::uint64_t l = level + 1; l <= to + jump; ++l) span += levels.time(l) - levels.time(l - 1);
        const double jump_noise = std::sqrt(span * beta);
        for (std::uint64_t r = 0; r < n_; ++r) {
          for (std::uint64_t e = 0; e < m_; ++e) {
            double& v = x[r * m_ + e];
            // Forward Euler-Maruyama step over the whole span, using the beta of the current t.
            v = v + (span * (-0.5 * beta * v) + jump_noise * gaussian(k5, r, m_ * h + e));
          }
        }
        // Undoing jump levels makes the loop walk them again; for example, resample 3 walks each
        // jump-level block three times.
        g -= jump;
        ++rho;
      } else if (g >= jump && g % jump == 0) {
        // Once resampling at a checkpoint is used up, the counter resets for the next checkpoint.
        rho = 0;
      }
    }
    const std::vector<double> s = score(x, known, 0, h);
    // This expands integral(0.001), the time of level 0; with the defaults it is 0.00010395, so
    // sigma0 squared is about 0.000104.
    const double b0 = method.beta_min * 0.001 + (((method.beta_max - method.beta_min) * 0.5) * 0.001) * 0.001;
    const double sigma0 = std::sqrt(-std::expm1(-b0));
    // Final correction: adds sigma0 squared times the level-0 score.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + sigma0 * sigma0 * s[i];
    if (!known.empty()) {
      for (std::size_t i = 0; i < std::min(x.size(), known.size()); ++i) {
        // Observed cells come out exactly as given (in scaled form); only the missing cells keep
        // sampled values.
        if (!std::isnan(known[i])) x[i] = known[i];
      }
    }
    check_finite(x);
    return x;
  }

  std::vector<double> flow() {
    std::vector<double> x = prior();
    const std::uint64_t n_t = model_.n_t.n_t;
    // Uniform Euler steps of size 1 / (n_t - 1) take the state from t = 0 to t = 1, using the
    // level-i prediction as the velocity.
    const double step = 1.0 / static_cast<double>(n_t - 1);
    for (std::uint64_t i = 0; i + 1 < n_t; ++i) {
      const std::vector<double> v = predict(x, i);
      for (std::size_t c = 0; c < x.size(); ++c) x[c] = x[c] + v[c] * step;
      check_finite(x);
    }
    return x;
  }

 private:
  const ForestModel& model_;
  std::uint64_t n_;
  std::uint64_t m_;
  std::uint64_t seed_;
  std::vector<ClassBatch> batches_;
};

}  // namespace

std::vector<std::uint64_t> ForestModel::class_indices(std::span<const float> labels) const {
  // Maps each label to its position in the sorted class list; labels are compared as doubles, so
  // both signs of zero match a stored zero.
  if (classes.empty()) throw TervaneError::incompatible_model("labels", "the model was fitted without class labels");
  std::vector<std::uint64_t> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::optional<std::uint64_t> at = find_value(classes, static_cast<double>(labels[i]));
    if (!at) {
      throw TervaneError::invalid_data(
          "labels", fmt::format("label {} was not a training class", text::format_f64(static_cast<double>(labels[i]))));
    }
    out[i] = *at;
  }
  return out;
}

Synthetic ForestModel::sample(std::uint64_t n_rows, std::uint64_t seed) const {
  if (n_rows == 0) throw TervaneError::invalid_parameter("n_rows", "must be at least 1");
  std::vector<std::uint64_t> indices = process::try_zeros<std::uint64_t>(n_rows, "n_rows");
  // Without classes every index stays 0, the single class.
  if (!classes.empty()) {
    const std::uint64_t k6 = stream_key(seed, Stream::Label);
    for (std::uint64_t g = 0; g < n_rows; ++g) {
      // Inverse-CDF draw over class_probs. With probs {0.3, 0.7} and u = 0.5, the cumulative sum
      // reaches 1.0 at class 1; if rounding leaves u above the total, the last class is used.
      const double u = uniform(sm(k6 + g * kGoldenGamma));
      std::uint64_t cls = classes.size() - 1;
      double cumulative = 0.0;
      for (std::uint64_t c = 0; c < class_probs.size(); ++c) {
        cumulative += class_probs[c];
        if (u < cumulative) {
          cls = c;
          break;
        }
      }
      indices[g] = cls;
    }
  }
  return sample_classes(indices, seed);
}

Synthetic ForestModel::sample_for_labels(std::span<const float> labels, std::uint64_t seed) const {
  if (labels.empty()) throw TervaneError::invalid_parameter("labels", "must be at least 1");
  return sample_classes(class_indices(labels), seed);
}

Synthetic ForestModel::sample_classes(std::span<const std::uint64_t> indices, std::uint64_t seed) const {
  const std::uint64_t n = indices.size();
  const std::uint64_t p = columns.size();
  std::uint64_t cells = 0;
  // n * p is checked before allocation, so an oversized request fails as InvalidParameter.
  if (__builtin_mul_overflow(n, p, &cells)) {
    throw TervaneError::invalid_parameter("n_rows", "the synthetic table overflows usize");
  }
  Synthetic out;
  out.values = process::try_zeros<float>(cells, "n_rows");
  out.rows = n;
  out.n_columns = p;
  Sampler sampler(*this, indices, n, seed);
  const std::vector<double> x =
      method.diffusion() ? sampler.reverse_sde({}, 1, n_t.n_t) : sampler.flow();
  decode_rows(x, out.values);
  if (!classes.empty()) {
    std::vector<float> labels(n);
    for (std::uint64_t r = 0; r < n; ++r) labels[r] = static_cast<float>(classes[indices[r]]);
    out.labels = std::move(labels);
  }
  return out;
}

Imputations ForestModel::impute(const data::DMatrix& data, std::uint64_t n_imputations,
                                const ImputeOptions& options) const {
  if (!method.diffusion()) {
    throw TervaneError::incompatible_model(
        "impute", "imputation needs ForestMethod::Diffusion (flow matching cannot condition on the observed entries)");
  }
  if (n_imputations == 0) throw TervaneError::invalid_parameter("n_imputations", "must be at least 1");
  std::uint64_t resample = 1;
  // Without repaint, jump equals n_t, so no jump back happens.
  std::uint64_t jump = n_t.n_t;
  if (options.repaint) {
    const double f = options.repaint->jump;
    if (!(f > 0.0 && f <= 1.0)) {
      throw TervaneError::invalid_parameter("repaint.jump",
                                            fmt::format("must be in (0, 1], got {}", text::format_f64(f)));
    }
    resample = options.repaint->resample;
    // For example, jump 0.25 with n_t 50 gives ceil(12.5) = 13 levels per block; the max keeps it
    // at least 1.
    jump = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(f * static_cast<double>(n_t.n_t))));
  }
  const std::uint64_t p = columns.size();
  if (data.n_cols() != p) throw TervaneError::dimension_mismatch("imputation column count", p, data.n_cols());
  refuse_metadata(data);
  const std::uint64_t n = data.n_rows();
  std::vector<std::uint64_t> class_of(n, 0);
  if (!classes.empty()) {
    if (!data.labels()) {
      throw TervaneError::invalid_data("labels", "a class-conditional model imputes rows of known class: attach labels");
    }
    class_of = class_indices(*data.labels());
  }
  const std::vector<float> dense = fit::dense_features(data);
  const std::uint64_t m = width();
  std::uint64_t known_cells = 0;
  if (__builtin_mul_overflow(n, m, &known_cells)) process::out_of_memory("data", std::numeric_limits<std::uint64_t>::max());
  std::vector<double> known = process::try_zeros<double>(known_cells, "data");
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto row = std::span<const float>(dense).subspan(r * p, p);
    for (std::uint64_t j = 0; j < p; ++j) {
      const Column& c = columns[j];
      const double v = static_cast<double>(row[j]);
      // A categorical value must be one seen in training; NaN passes through as a missing cell.
      if (c.kind == ColumnKind::Categorical && !std::isnan(v) && !find_value(c.categories, v)) {
        throw TervaneError::invalid_data(
            "data", fmt::format("column {} has category {}, unseen in training", j, text::format_f64(v)));
      }
    }
    const auto out = std::span<double>(known).subspan(r * m, m);
    encoding::encode_row(columns, row, out);
    // Scaling keeps NaN as NaN, so missing cells stay free during sampling.
    for (std::uint64_t e = 0; e < m; ++e) out[e] = scales[e].scale(out[e]);
  }
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(n_imputations, n, &cells) || __builtin_mul_overflow(cells, p, &cells)) {
    throw TervaneError::invalid_parameter("n_imputations", "the imputed table overflows usize");
  }
  Imputations result{process::try_filled(cells), n_imputations, n, p};
  // With no rows there is nothing to sample, and the prefilled buffer is returned as it is.
  if (n == 0) return result;
  Sampler sampler(*this, class_of, n, options.seed);
  for (std::uint64_t k = 0; k < n_imputations; ++k) {
    // Each imputation reseeds from its index, so imputation k is the same whatever n_imputations
    // is; the Sampler, with its class batches, is built once and reused.
    sampler.reseed(sm(sm(k) ^ options.seed));
    const std::vector<double> x = sampler.reverse_sde(known, resample, jump);
    decode_rows(x, std::span<float>(result.values).subspan(k * n * p, n * p));
  }
  return result;
}

void ForestModel::decode_rows(std::span<const double> x, std::span<float> out) const {
  const std::uint64_t m = width();
  const std::uint64_t p = columns.size();
  const std::uint64_t n = m == 0 ? 0 : x.size() / m;
  for (std::uint64_t r = 0; r < n; ++r) {
    std::uint64_t at = r * m;
    for (std::uint64_t j = 0; j < p; ++j) {
      const Column& c = columns[j];
      double v = 0.0;
      switch (c.kind) {
        case ColumnKind::Continuous:
          // at - r * m is the encoded position within the row, which is the index into scales.
          v = scales[at - r * m].unscale(x[at]);
          ++at;
          break;
        case ColumnKind::Integer:
          // Rounds to the nearest integer in the current rounding mode.
          v = std::nearbyint(scales[at - r * m].unscale(x[at]));
          ++at;
          break;
        case ColumnKind::Categorical: {
          std::size_t chosen = 0;
          double best = 0.5;
          // Picks the slot with the largest unscaled value above 0.5, otherwise the reference
          // category. With categories {1, 2, 3}, slots [0.3, 0.8] decode to 3 and [0.3, 0.4]
          // decode to 1.
          for (std::size_t k = 1; k < c.categories.size(); ++k) {
            const double d = scales[at - r * m].unscale(x[at]);
            ++at;
            if (d > best) {
              best = d;
              chosen = k;
            }
          }
          v = c.categories[chosen];
          break;
        }
      }
      // NaN becomes the column minimum; every other value is clamped to the training range.
      v = std::isnan(v) ? c.min : std::clamp(v, c.min, c.max);
      const float f = static_cast<float>(v);
      if (!std::isfinite(f)) diverged();
      out[r * p + j] = f;
    }
  }
}

}  // namespace tervane::diffusion::forest
