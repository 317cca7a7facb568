#pragma once
// Virtual ensembles: a model read as K members, each the model cut after a prefix of its
// rounds (every member more than half of them, the last all of them), and the
// decomposition of the members' spread into a knowledge (epistemic) and a data
// (aleatoric) part.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/predictions.h"

namespace tervane::objective {
enum class DistFamily : std::uint8_t;
}

namespace tervane::model {

struct VirtualEnsembles {
  std::vector<std::uint64_t> member_rounds;  // ascending; the last is the usable round count
  std::vector<float> margins;                // members x rows x n_outputs
  std::vector<float> predictions;            // members x rows x width, transformed
  std::uint64_t rows = 0;
  std::uint64_t n_outputs = 0;
  std::uint64_t width = 0;  // 1 for an argmax transform, else n_outputs
};

// mean and knowledge always; data and total for every kind but regression.
struct Uncertainty {
  Predictions<double> mean;
  Predictions<double> knowledge;
  std::optional<Predictions<double>> data;
  std::optional<Predictions<double>> total;
};

// A distribution's mean and variance from its two parameters (as a `Dist` holds them;
// the second is ignored for Poisson). Shared by the ensemble members and by callers that
// summarise predicted distributions, so both give the same bits.
struct Moments {
  double mean;
  double variance;
};
Moments moments(objective::DistFamily family, double first, double second);

}  // namespace tervane::model
