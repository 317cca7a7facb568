// DiffusionModel::sample: particles start at the prior and are integrated from t = 1 down
// to 1e-5, chunk by chunk, with one regressor query per step and chunk (two for Heun).
// Every random word is a function of the seed, the particle's row and sample and a counter,
// so draws do not depend on the chunking or the thread count.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "data/rows.h"
#include "diffusion/common.h"
#include "diffusion/model.h"
#include "error.h"
#include "parallel/parallel.h"
#include "rng.h"

namespace tervane::diffusion {
namespace {

// This stream index is passed to stream_seed, so sampling keys are derived apart from the other
// stream indices.
constexpr std::uint64_t kStreamSampling = 4;
// Each chunk keeps this many particles resident. The batch holds size × width floats, and x holds
// size × m doubles.
constexpr std::size_t kChunkParticles = 16384;
constexpr std::size_t kParticleBlock = 1024;  // per-particle work on the pool
// This is the largest finite float32. Anything larger would overflow when cast to float for the
// regressor or for the output.
constexpr double kLargestFloat = 3.4028234663852886e38;

std::uint64_t sm(std::uint64_t x) noexcept { return splitmix64(x); }

// Random word c of a particle: output c of a SplitMix64 generator started at its key.
std::uint64_t word(std::uint64_t key, std::uint64_t c) noexcept { return sm(key + c * kGoldenGamma); }

// Box–Muller transform using words c and c + 1, which is why callers advance counters in steps of
// 2 per normal. u1 lies in [0, 1), so 1 - u1 lies in (0, 1] and the log stays finite. Only the
// cosine branch is used.
double normal(std::uint64_t key, std::uint64_t c) noexcept {
  const double u1 = static_cast<double>(word(key, c) >> 11) * 0x1p-53;
  const double u2 = static_cast<double>(word(key, c + 1) >> 11) * 0x1p-53;
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

[[noreturn]] void diverged() {
  throw TervaneError::invalid_parameter("n_steps", "sampling diverged to non-finite values; use more steps");
}

// The negated comparison also traps NaN, because any comparison with NaN is false.
void check_finite(std::span<const double> x) {
  for (double v : x) {
    if (!(std::fabs(v) <= kLargestFloat)) diverged();
  }
}

// One chunk of particles laid out as regressor rows.
struct Batch {
  // Each row holds m label columns, then n_features feature columns, then the time column at
  // label_end, then an optional log noise column. This matches the training set layout.
  std::vector<float> rows;  // particles x width
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> row_of;  // feature row of each particle
  std::uint64_t width = 0;
  std::uint64_t n_outputs = 0;
  std::uint64_t label_end = 0;  // first column after the features

  std::size_t size() const noexcept { return keys.size(); }

  // Writes float32(c_in x) and the trailing time columns, then queries the regressor.
  std::vector<float> predict(const model::BoostedModel& regressor, std::span<const double> x, double c_in, float t,
                             std::optional<float> log_s) {
    const std::uint64_t m = n_outputs;
    // Only the label, time and log noise columns are rewritten at each step. The feature columns
    // were copied once when the chunk began.
    parallel::parallel_for(0, size(), kParticleBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        float* row = rows.data() + p * width;
        for (std::uint64_t j = 0; j < m; ++j) row[j] = static_cast<float>(c_in * x[p * m + j]);
        row[label_end] = t;
        if (log_s) row[label_end + 1] = *log_s;
      }
    });
    // The result is read as particle × output, at index p * m + j, matching the layout of x.
    model::Predictions<float> out =
        regressor.margins_of(data::Rows::dense(rows, width), model::Iterations::best());
    return std::move(out.values);
  }
};

}  // namespace

Samples DiffusionModel::sample(const data::DMatrix& data, std::uint64_t n_samples, std::uint64_t seed,
                               std::optional<std::uint64_t> steps_given) const {
  if (n_samples == 0) throw TervaneError::invalid_parameter("n_samples", "must be at least 1");
  // Zero steps would hand back the prior noise as draws.
  if (steps_given && *steps_given == 0) throw TervaneError::invalid_parameter("n_steps", "must be at least 1, got 0");
  if (data.n_cols() != n_features) {
    throw TervaneError::dimension_mismatch("sampling feature count", n_features, data.n_cols());
  }
  if (data.base_margin()) {
    throw TervaneError::invalid_data("base_margin", "diffusion models do not support base margins");
  }
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t m = n_outputs;
  std::uint64_t n_particles = 0, total = 0;
  // The multiplication is done in two stages: rows × n_samples gives the particle count, then × m
  // gives the output size. Either overflow is rejected before any allocation.
  if (__builtin_mul_overflow(rows, n_samples, &n_particles) || __builtin_mul_overflow(n_particles, m, &total)) {
    throw TervaneError::invalid_parameter("n_samples", "rows × samples × outputs overflows usize");
  }
  Samples out{process::try_zeros<float>(total, "n_samples"), rows, n_samples, m};
  // With zero rows, the all-zero-length result is returned as is.
  if (n_particles == 0) return out;

  // Averaged out-of-fold means of the residualizer.
  std::vector<double> residual;
  // Every fold model predicts every row. The margins are summed and divided by the fold count, so
  // with 5 folds each entry is the mean of 5 predictions.
  if (residualizer) {
    residual.assign(rows * m, 0.0);
    for (const model::BoostedModel& fold : residualizer->models) {
      const model::Predictions<float> p = fold.margins_of(data::Rows::matrix(data), model::Iterations::best());
      for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += static_cast<double>(p.values[i]);
    }
    const auto k = static_cast<double>(residualizer->models.size());
    for (double& v : residual) v /= k;
  }

  const std::vector<float> features = fit::dense_features(data);
  const std::uint64_t steps = steps_given.value_or(n_steps);
  // Time moves from t = 1 down by dt per step, so step k evaluates t = 1 - k·dt. The value t = 1 -
  // kTimeSpan itself is never evaluated.
  const double dt = kTimeSpan / static_cast<double>(steps);
  const std::uint64_t key = stream_seed(seed, kStreamSampling);
  const ScoreConfig* score = method.score();
  const FlowMatchingConfig* flow = method.flow();
  const double prior = method.prior_scale();

  Batch batch;
  batch.n_outputs = m;
  batch.label_end = m + n_features;
  batch.width = m + n_features + method.extra_columns();

  for (std::uint64_t first = 0; first < n_particles; first += kChunkParticles) {
    // The last chunk may be smaller than kChunkParticles.
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkParticles, n_particles - first));
    batch.rows.assign(size * batch.width, 0.0f);
    batch.keys.resize(size);
    batch.row_of.resize(size);
    std::vector<double> x(size * m);
    parallel::parallel_for(0, size, kParticleBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        // Particle id maps to row id / n_samples and sample id % n_samples. For example, with
        // n_samples = 3, id 7 is row 2, sample 1. The key depends only on the seed, i and s, so
        // chunk boundaries and threads do not change the draws.
        const std::uint64_t id = first + p;
        const std::uint64_t i = id / n_samples;
        const std::uint64_t s = id % n_samples;
        batch.row_of[p] = i;
        batch.keys[p] = sm(s ^ sm(i ^ key));
        std::copy_n(features.data() + i * n_features, n_features, batch.rows.data() + p * batch.width + m);
        // Prior noise uses counters 0..2m-1. Step k uses counters 2m(k + 1) onward, so the initial
        // noise and each step draw from disjoint words.
        for (std::uint64_t j = 0; j < m; ++j) x[p * m + j] = prior * normal(batch.keys[p], 2 * j);
      }
    });

    for (std::uint64_t step = 0; step < steps; ++step) {
      const double t = 1.0 - static_cast<double>(step) * dt;
      if (score != nullptr) {
        const SdeAt c = sde_at(score->sde, t);
        const bool edm = score->parameterization.kind == Parameterization::Kind::Edm;
        const double sd = score->parameterization.sigma_data;
        const double var = sd * sd + c.s * c.s;
        // Only the EDM branch rescales the input. c_skip and c_out are computed every time but are
        // used only when edm is set.
        const double c_in = edm ? 1.0 / std::sqrt(var) : 1.0;
        const double c_skip = sd * sd / var;
        const double c_out = sd * c.s / std::sqrt(var);
        const std::optional<float> log_s =
            score->noise_level_feature ? std::optional<float>(static_cast<float>(std::log(c.s))) : std::nullopt;
        const std::vector<float> f = batch.predict(regressor, x, c_in, static_cast<float>(t), log_s);
        const double diffusion = std::sqrt(dt * c.g2);
        const std::uint64_t counter = 2 * m * (step + 1);
        parallel::parallel_for(0, size, kParticleBlock, [&](std::size_t begin, std::size_t end) {
          for (std::size_t p = begin; p < end; ++p) {
            for (std::uint64_t j = 0; j < m; ++j) {
              double& xv = x[p * m + j];
              const double fv = f[p * m + j];
              // For EDM, the regressor's output f gives the denoiser D = c_skip·x + c_out·f, and
              // the score is (a·D - x) / s². Otherwise f estimates -eps, as trained, and f / s is
              // the score.
              const double grad = edm ? (c.a * (c_out * fv + c_skip * xv) - xv) / (c.s * c.s) : fv / c.s;
              const double noise = normal(batch.keys[p], counter + 2 * j);
              // This is a reverse-time Euler–Maruyama step. Drift is dt·(g²·score - f·x) and the
              // noise has standard deviation sqrt(dt·g²).
              xv = xv + diffusion * noise + dt * (c.g2 * grad - c.f * xv);
            }
          }
          // Each block checks only its own particles' values.
          check_finite(std::span<const double>(x).subspan(begin * m, (end - begin) * m));
        });
        continue;
      }
      // Flow matching queries the velocity at t with no input scaling and no log noise column.
      const std::vector<float> v1 = batch.predict(regressor, x, 1.0, static_cast<float>(t), std::nullopt);
      if (flow->solver == OdeSolver::Euler) {
        // Integration runs toward smaller t, so the velocity is subtracted.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] -= dt * static_cast<double>(v1[i]);
        check_finite(x);
        continue;
      }
      // Heun's method: take an Euler predictor to t - dt, query the velocity there, then step x
      // with mid() of the two velocities.
      std::vector<double> predicted(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) predicted[i] = x[i] - dt * static_cast<double>(v1[i]);
      check_finite(predicted);
      const std::vector<float> v2 = batch.predict(regressor, predicted, 1.0, static_cast<float>(t - dt), std::nullopt);
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] -= dt * mid(static_cast<double>(v1[i]), static_cast<double>(v2[i]));
      }
      check_finite(x);
    }

    float* dest = out.values.data() + first * m;
    for (std::size_t p = 0; p < size; ++p) {
      const std::uint64_t i = batch.row_of[p];
      for (std::uint64_t j = 0; j < m; ++j) {
        double z = x[p * m + j];
        // First undo residualization: out-of-fold mean plus scaled residual plus center. Then undo
        // the label standardisation.
        if (residualizer) z = (residual[i * m + j] + z * residualizer->scale[j]) + residualizer->center[j];
        const float y = static_cast<float>(z * target_scale[j] + target_mean[j]);
        // Overflow in the final float conversion is also reported as divergence.
        if (!std::isfinite(y)) diverged();
        dest[p * m + j] = y;
      }
    }
  }
  return out;
}

}  // namespace tervane::diffusion
