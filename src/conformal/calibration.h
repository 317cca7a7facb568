#pragma once
// What the conformal predictors read of their data: the labels of a calibration set and a
// model's predictions, both checked before any score is formed.
#include <cstdint>
#include <span>

#include "model/predictions.h"

namespace tervane::data {
class DMatrix;
}
namespace tervane::model {
class BoostedModel;
}

namespace tervane::conformal {

// One label per row, borrowed from the matrix. Refuses a set without rows or labels, a
// label matrix of several columns and non-uniform row weights (weights are not used, so
// only equal ones leave the guarantee intact).
std::span<const float> calibration_labels(const data::DMatrix& calibration);

// The model's predictions with its default rounds, rows x outputs; refuses another width
// and any non-finite value.
model::Predictions<float> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                              std::uint64_t outputs);

// Refuses a model with more than one output.
void check_single_output(const model::BoostedModel& model);

}  // namespace tervane::conformal
