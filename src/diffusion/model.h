#pragma once
// DiffusionModel: a fitted conditional model of p(y | x). One boosted regressor predicts
// the noise (or velocity) of standardised labels from noisy labels, features and time;
// an optional cross-fitted residualizer removes the conditional mean first. Immutable once
// built; every model passes validate().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/format_kind.h"
#include "diffusion/method.h"
#include "model/model.h"

namespace tervane::diffusion {

struct FittedResidualizer {
  std::vector<model::BoostedModel> models;  // one per fold, in fold order
  std::vector<double> center;               // per output
  std::vector<double> scale;
};

// Draws: value (i, s, j) at ((i * n_samples) + s) * n_outputs + j.
struct Samples {
  std::vector<float> values;
  std::uint64_t rows = 0;
  std::uint64_t n_samples = 0;
  std::uint64_t n_outputs = 0;
};

struct DiffusionModel {
  Method method;
  std::uint64_t n_steps = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<FittedResidualizer> residualizer;
  model::BoostedModel regressor;

  static DiffusionModel fit(const DiffusionParams& params, const data::DMatrix& data);
  // The invariants as ModelFormat errors, in order.
  void validate() const;

  // `n_samples` draws per row of `data`; `n_steps` absent: the model's own.
  Samples sample(const data::DMatrix& data, std::uint64_t n_samples, std::uint64_t seed,
                 std::optional<std::uint64_t> n_steps) const;

  std::string encode(DiffusionFormat format) const;
  static DiffusionModel decode(std::string_view bytes, DiffusionFormat format);
};

// The seed of fitting or sampling stream k: the first SplitMix64 output for seed ^ (0x5EED0000 + k).
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t k) noexcept;

}  // namespace tervane::diffusion
