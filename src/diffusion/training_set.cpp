/*
 * Builds the regressor's training matrix from noised copies of label rows. build repeats the given
 * rows n_repeats times and draws every time first. For each copy it writes the noisy labels,
 * features, time and an optional log noise level, plus the target the sampler's update inverts:
 * velocity for flow matching, -eps or the EDM target for score models. Normals are drawn in pairs,
 * with the spare kept in the caller's cache. The same rng and cache must therefore be threaded
 * through calls in a fixed order to reproduce a set.
 */
#include "diffusion/training_set.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "diffusion/common.h"
#include "error.h"

namespace tervane::diffusion {
namespace {

// Times first, in row order, so that the log-normal table is built once per set.
std::vector<double> draw_times(const Method& method, std::uint64_t n, Rng& rng, std::optional<double>& cache) {
  std::vector<double> times = process::try_zeros<double>(n, "n_repeats");
  const TimeSampling& sampling = method.time_sampling();
  switch (sampling.kind) {
    case TimeSampling::Kind::Uniform: {
      for (double& t : times) t = kTimeMin + kTimeSpan * rng.next_f64();
      // Only flow-matching models force some times to exactly 1.
      if (method.flow() != nullptr && n != 0) {
        // Some rows sit exactly at the noise end, which uniform draws would never reach.
        const double share = std::nearbyint(0.05 * static_cast<double>(n));
        // k = round(5% of n), clamped to [1, n]. For example, n = 100 gives 5, and n = 10 rounds
        // 0.5 to 0 under the default mode, then clamps up to 1.
        const std::uint64_t k = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, static_cast<std::uint64_t>(share)));
        std::vector<std::uint64_t> index(n);
        std::iota(index.begin(), index.end(), std::uint64_t{0});
        // Partial Fisher–Yates: the first k entries of index become k distinct rows, chosen
        // without replacement.
        for (std::uint64_t j = 0; j < k; ++j) {
          const std::uint64_t r = rng.below(n - j);
          std::swap(index[j], index[j + r]);
          times[index[j]] = 1.0;
        }
      }
      return times;
    }
    case TimeSampling::Kind::LogNoiseNormal: {
      // A table of times and their log noise scale, ending at t = 1. Each normal draw of log noise
      // is clamped to the table's end values and mapped back to a time by interpolation.
      std::array<double, process::kKnots> knots{};
      std::array<double, process::kKnots> log_scale{};
      for (std::size_t i = 0; i + 1 < process::kKnots; ++i) {
        knots[i] = kTimeMin + static_cast<double>(i) * (kTimeSpan / 1023.0);
      }
      knots[process::kKnots - 1] = 1.0;
      for (std::size_t i = 0; i < process::kKnots; ++i) log_scale[i] = method.log_noise_scale(knots[i]);
      for (double& t : times) {
        double v = sampling.mean + sampling.std * gaussian(rng, cache);
        v = std::max(v, log_scale.front());
        v = std::min(v, log_scale.back());
        t = process::interpolate(log_scale, knots, v);
      }
      return times;
    }
  }
  return times;
}

}  // namespace

// Returns the first value of normal_pair and stores the second for the next call.
double gaussian(Rng& rng, std::optional<double>& cache) {
  if (cache) {
    const double v = *cache;
    cache.reset();
    return v;
  }
  const auto [c, s] = rng.normal_pair();
  cache = s;
  return c;
}

data::DMatrix TrainingSet::build(const View& view, std::span<const std::uint64_t> rows, std::uint64_t n_repeats,
                                 Rng& rng, std::optional<double>& cache) {
  const std::uint64_t m = view.n_outputs;
  const std::uint64_t nf = view.n_features;
  const std::uint64_t width = m + nf + view.method.extra_columns();
  std::uint64_t n = 0, cells = 0, targets = 0;
  // Copy k uses rows[k % rows.size()], so repeats cycle through the rows in order. With no rows, n
  // is 0 and the loop never runs.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows.size()), n_repeats, &n) ||
      __builtin_mul_overflow(n, width, &cells) || __builtin_mul_overflow(n, m, &targets)) {
    throw TervaneError::invalid_parameter("n_repeats", "the training set size overflows usize");
  }
  std::vector<float> x = process::try_zeros<float>(cells, "n_repeats");
  std::vector<float> y = process::try_zeros<float>(targets, "n_repeats");
  const std::vector<double> times = draw_times(view.method, n, rng, cache);

  const ScoreConfig* score = view.method.score();
  const FlowMatchingConfig* flow = view.method.flow();
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t row = rows[k % rows.size()];
    float* out = x.data() + k * width;
    float* target = y.data() + k * m;
    const double* z = view.labels.data() + row * m;
    std::copy_n(view.features.data() + row * nf, nf, out + m);
    const double t = times[k];
    // The time column sits at m + nf. For score models with noise_level_feature, log s goes in the
    // next column.
    out[m + nf] = static_cast<float>(t);
    if (flow != nullptr) {
      const PathAt c = path_at(flow->path, t);
      for (std::uint64_t j = 0; j < m; ++j) {
        const double eps = gaussian(rng, cache);
        // The noisy input is sigma·eps + alpha·z. The target is its time derivative, d_alpha·z +
        // d_sigma·eps.
        out[j] = static_cast<float>(c.sigma * eps + c.alpha * z[j]);
        target[j] = static_cast<float>(c.d_alpha * z[j] + c.d_sigma * eps);
      }
      continue;
    }
    const SdeAt c = sde_at(score->sde, t);
    if (score->noise_level_feature) out[m + nf + 1] = static_cast<float>(std::log(c.s));
    const bool edm = score->parameterization.kind == Parameterization::Kind::Edm;
    const double sd = score->parameterization.sigma_data;
    const double var = c.s * c.s + sd * sd;
    // EDM preconditioning: the target (z - c_skip·noisy) / c_out makes c_skip·noisy +
    // c_out·prediction recover z. The sampler uses the same constants.
    const double c_in = 1.0 / std::sqrt(var);
    const double c_skip = sd * sd / var;
    const double c_out = c.s * sd / std::sqrt(var);
    for (std::uint64_t j = 0; j < m; ++j) {
      const double eps = gaussian(rng, cache);
      const double noisy = c.s * eps + c.a * z[j];
      if (edm) {
        out[j] = static_cast<float>(c_in * noisy);
        target[j] = static_cast<float>((z[j] - c_skip * noisy) / c_out);
      } else {
        out[j] = static_cast<float>(noisy);
        // The noise parameterization's target is -eps. The sampler divides the prediction by s to
        // get the score.
        target[j] = static_cast<float>(-eps);
      }
    }
  }

  data::DMatrix set = data::DMatrix::from_dense_vec(std::move(x), n, width);
  // Bit 0 of a feature type marks a categorical feature. Types are applied only when there is one
  // entry per feature. Label and time columns get type 0.
  const bool categorical = view.feature_types.size() == nf &&
                           std::any_of(view.feature_types.begin(), view.feature_types.end(),
                                       [](std::uint8_t b) { return (b & 1) != 0; });
  if (categorical) {
    std::vector<std::uint8_t> types(width, 0);
    std::copy(view.feature_types.begin(), view.feature_types.end(), types.begin() + static_cast<std::ptrdiff_t>(m));
    set = std::move(set).with_feature_types(types);
  }
  return std::move(set).with_label_matrix(y, m);
}

}  // namespace tervane::diffusion
