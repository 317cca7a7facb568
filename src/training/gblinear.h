#pragma once
// gblinear: one linear function per output, trained by cyclic coordinate descent on the
// second-order approximation of the loss with elastic-net regularisation. One gradient
// evaluation per round; then each output's bias and every feature weight are updated in
// turn, each step folded into the gradients and the margins at once.
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/meta_info.h"
#include "data/uninit_vector.h"
#include "model/model.h"
#include "objective/loss.h"
#include "training/eval.h"
#include "training/trainer.h"

namespace tervane::training {

// Per feature, the rows with a present, non-zero value (ascending) and those values.
struct FeatureColumns {
  std::vector<std::uint64_t> begin;  // column j spans [begin[j], end[j])
  std::vector<std::uint64_t> end;
  data::UninitVector<std::uint32_t> rows;
  data::UninitVector<float> values;

  static FeatureColumns from_dmatrix(const data::DMatrix& dtrain);
};

struct LinearSettings {
  double eta = 0.5;
  double lambda = 0.0;
  double alpha = 0.0;
};

// One round of coordinate descent over every output's bias and weights. `gradients` and
// `margins` are rows x n_outputs; both are kept consistent with every step.
void coordinate_round(const FeatureColumns& columns, const LinearSettings& settings, std::uint64_t n_outputs,
                      std::span<GradPair> gradients, std::span<float> margins, model::LinearModel& linear);

// Trains `model` (fresh, or a continued gblinear model) for `num_boost_round` rounds; the
// reporter holds the round callback. Refuses evaluation sets and early stopping.
TrainResult train_linear(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         const objective::Loss& loss, std::span<const EvalDataset> evals,
                         std::uint64_t early_stopping_rounds, std::uint64_t num_boost_round,
                         model::BoostedModel model, RoundReporter reporter);

}  // namespace tervane::training
