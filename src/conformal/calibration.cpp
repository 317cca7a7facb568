/*
 * Checks that a calibration set and a model suit conformal calibration. calibration_labels
 * requires rows, labels, one label column and uniform weights. checked_predictions predicts at the
 * best iteration and refuses a width other than the expected outputs or any non-finite value.
 * check_single_output refuses models with more than one output. Each failure throws a TervaneError
 * of the matching kind.
 */
#include "conformal/calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "data/dmatrix.h"
#include "error.h"
#include "model/model.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::conformal {
namespace {

// Values per chunk of the finiteness scan.
constexpr std::size_t kScanChunk = 1 << 16;

}  // namespace

std::span<const float> calibration_labels(const data::DMatrix& calibration) {
  if (calibration.n_rows() == 0) throw TervaneError::empty_dataset("conformal calibration set has no rows");
  if (!calibration.labels()) throw TervaneError::empty_dataset("conformal calibration set has no labels");
  if (calibration.n_targets() != 1) {
    throw TervaneError::invalid_data(
        "labels", fmt::format("conformal calibration needs one label per row, got a {}-column label matrix",
                              calibration.n_targets()));
  }
  // An empty weight vector counts as unweighted. Uniform weights of any value, say all 2.0, pass.
  // A NaN weight fails because it compares unequal to the first weight, even itself.
  if (const auto& weights = calibration.weights(); weights && !weights->empty()) {
    const float first = weights->front();
    for (const float w : *weights) {
      if (w != first) {
        throw TervaneError::invalid_data("weights",
                                         "conformal calibration does not support non-uniform instance weights");
      }
    }
  }
  return *calibration.labels();
}

model::Predictions<float> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                              std::uint64_t outputs) {
  model::Predictions<float> p = model.predict(data, model::Iterations::best());
  if (p.width != outputs) {
    throw TervaneError::incompatible_model(
        "model", fmt::format("predictions must have one value per output ({}), got {} per row", outputs, p.width));
  }
  const std::span<const float> v = p.values;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Each chunk returns its first non-finite index or kNone, and min keeps the smallest, so the
  // message names the earliest bad prediction whatever the chunk order. For example, a clean first
  // chunk and a NaN at 70000 give min(kNone, 70000) = 70000.
  const std::size_t bad = parallel::parallel_reduce(
      0, v.size(), kScanChunk, kNone,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          // std::isfinite rejects both NaN and the infinities.
          if (!std::isfinite(v[i])) return i;
        }
        return kNone;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); });
  if (bad != kNone) {
    throw TervaneError::incompatible_model("model",
                                           fmt::format("prediction {} is not finite ({})", bad, text::format_f32(v[bad])));
  }
  return p;
}

void check_single_output(const model::BoostedModel& model) {
  // Checked on the model itself, with no data needed.
  if (model.n_outputs != 1) {
    throw TervaneError::incompatible_model(
        "model", fmt::format("expected a single-output model, got {} outputs", model.n_outputs));
  }
}

}  // namespace tervane::conformal
