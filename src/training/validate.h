#pragma once
// Checks of a whole training request before any work (parameters, training and evaluation
// sets, constraints, booster restrictions), in a fixed order, the first failure thrown; and
// the check of the trained model.
#include <cstdint>
#include <span>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/loss.h"
#include "training/trainer.h"

namespace tervane::training {

// The request as the checks see it.
struct RequestView {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::span<const EvalDataset> evals;
  std::uint64_t early_stopping_rounds = 0;
};

// What every dataset of a request must agree with: the training set's counts.
struct DatasetExpectations {
  std::uint64_t n_targets = 1;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 1;
};

// Training sets beyond this many rows are refused: row lists are 32-bit.
inline constexpr std::uint64_t kMaxTrainingRows = 0xFFFFFFFFull;

// Refuses a training set of more than kMaxTrainingRows rows.
void validate_training_rows(std::uint64_t n_rows);

// Refuses a training set with values in a column past the last one a tree split can name.
void validate_split_columns(const data::DMatrix& dtrain);

void validate_request(const config::TrainingParams& params, const data::DMatrix& dtrain,
                      std::span<const EvalDataset> evals, std::uint64_t early_stopping_rounds,
                      const objective::Loss& loss);

void validate_dataset(const objective::Loss& loss, const DatasetExpectations& expect,
                      const data::DMatrix& dataset, const std::string& name);

// The training set against its own counts, named "dtrain".
void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain);

void validate_constraints(const config::TrainingParams& params, std::uint64_t n_features);

void validate_booster(const RequestView& request, const objective::Loss& loss);

// `what` is "booster = boulevard" or "ebm_boulevard".
void validate_boulevard_request(const RequestView& request, const objective::Loss& loss,
                                const char* what);

void validate_shrinkage_margins(const RequestView& request);

// The loss built as Trainer::train builds it, then validate_request without evaluation sets.
void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain);

// BoostedModel::validate_structure, its failure as "training produced an invalid model: {}".
void validate_trained_model(const model::BoostedModel& model);

}  // namespace tervane::training
