#pragma once
// The checks a request passes before it continues an initial model (or, with
// `process_type` update, refreshes its trees): a valid model of a kind that can be trained
// further, agreeing with the run on objective, outputs, features, label columns, parallel
// trees and tree layout. The first failure is thrown; the model is only read.
#include <cstdint>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/loss.h"

namespace tervane::training {

void check_continuation(const model::BoostedModel& model, const config::TrainingParams& params,
                        const data::DMatrix& dtrain, const objective::Loss& loss,
                        std::uint64_t num_boost_round);

// The refresh's own refusals: gbtree models without vector leaves, DART weights, linear
// leaves or monotone constraints, no option the refresh would ignore, and no more rounds
// than the model has.
void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::uint64_t num_boost_round);

}  // namespace tervane::training
