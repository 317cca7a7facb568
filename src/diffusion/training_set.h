#pragma once
// The regression set of a diffusion fit: every listed row repeated, each copy at a random
// time with freshly drawn noise, laid out as
//   [noisy labels | features | t | ln s(t) (score methods with the noise-level feature)]
// with the regression targets as labels. Rows are repeat-major.
#include <cstdint>
#include <optional>
#include <span>

#include "data/dmatrix.h"
#include "diffusion/method.h"
#include "rng.h"

namespace tervane::diffusion {

// A standard normal by Box-Muller; the sine half is kept in `cache` for the next call.
double gaussian(Rng& rng, std::optional<double>& cache);

struct TrainingSet {
  struct View {
    const Method& method;
    std::span<const float> features;  // rows x n_features, missing as NaN
    std::span<const double> labels;   // standardised, rows x n_outputs
    std::span<const std::uint8_t> feature_types;
    std::uint64_t n_features;
    std::uint64_t n_outputs;
  };

  // The set over `rows` (indices into the view), advancing `rng` and `cache`.
  static data::DMatrix build(const View& view, std::span<const std::uint64_t> rows, std::uint64_t n_repeats,
                             Rng& rng, std::optional<double>& cache);
};

}  // namespace tervane::diffusion
