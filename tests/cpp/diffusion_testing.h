#pragma once
// Fixtures of the diffusion tests: labelled data with a known conditional law, small fit
// configurations and quick fits.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/method.h"
#include "diffusion/model.h"
#include "rng.h"
#include "test_config_support.h"

namespace tervane::diffusion::testing {

using config::testing::error_of;

// One feature x in {0, 1, 2} and a second, pure-noise feature; the label of a row with
// feature x is mean[x] + spread[x] * N(0, 1), or, with `bimodal`, +-mean[x] (each with
// probability 1/2) plus spread[x] * N(0, 1).
struct Law {
  std::vector<double> mean;
  std::vector<double> spread;
  bool bimodal = false;
};

inline data::DMatrix law_data(const Law& law, std::uint64_t rows, std::uint64_t seed, std::uint64_t outputs = 1) {
  Rng rng(seed);
  std::vector<float> x(rows * 2);
  std::vector<float> y(rows * outputs);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t k = i % law.mean.size();
    x[2 * i] = static_cast<float>(k);
    x[2 * i + 1] = static_cast<float>(rng.next_f64());
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const double sign = law.bimodal && rng.next_f64() < 0.5 ? -1.0 : 1.0;
      const double value = sign * law.mean[k] + law.spread[k] * rng.normal_pair().first;
      y[i * outputs + j] = static_cast<float>(j == 0 ? value : -value);
    }
  }
  return data::DMatrix::from_dense_vec(std::move(x), rows, 2).with_label_matrix(y, outputs);
}

// Rows x = 0, 1, 2 (second feature 0.5).
inline data::DMatrix law_queries(std::uint64_t classes) {
  std::vector<float> x;
  for (std::uint64_t k = 0; k < classes; ++k) {
    x.push_back(static_cast<float>(k));
    x.push_back(0.5f);
  }
  return data::DMatrix::from_dense_vec(std::move(x), classes, 2);
}

inline Method score(Sde sde, Parameterization p, bool noise_level, TimeSampling t) {
  return Method{ScoreConfig{sde, p, noise_level, t}};
}

inline Method flow(FlowPath path, OdeSolver solver, TimeSampling t) {
  return Method{FlowMatchingConfig{path, solver, t}};
}

inline const TimeSampling kUniform{};
inline const TimeSampling kLogNormal{TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2};
inline const Sde kVe{Sde::Kind::VarianceExploding, 0.01, 20.0};
inline const Parameterization kNoise{};
inline const Parameterization kEdm{Parameterization::Kind::Edm, 1.0};

// A quick configuration: few repeats and rounds, no early stopping or residualizer.
inline DiffusionParams quick(Method method, std::uint64_t repeats = 2, std::uint64_t rounds = 3) {
  DiffusionParams p = DiffusionParams::treeffuser();
  p.method = std::move(method);
  p.n_repeats = repeats;
  p.num_boost_round = rounds;
  p.early_stopping.reset();
  p.n_steps = 4;
  p.training.min_child_weight = 1.0;
  return p;
}

inline ResidualizerParams quick_residualizer(std::uint64_t rounds = 3) {
  return ResidualizerParams{2, preset_residualizer_training(), rounds};
}

}  // namespace tervane::diffusion::testing
