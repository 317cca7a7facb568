#pragma once
// Cross-validation: one model per fold trained on the fold's training rows and evaluated on
// its test rows every round, the metrics averaged over the folds round by round, early
// stopping on the fold means, and a refit on every row for the chosen round count. Ordered
// target statistics are fitted inside each fold on its training rows only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/target_stats.h"
#include "model/model.h"
#include "training/cv/folds.h"

namespace tervane::training::cv {

// The encoder settings and the columns to encode.
struct TargetStats {
  data::OrderedTargetEncoder encoder;
  std::vector<std::uint64_t> columns;
};

struct MeanStd {
  double mean = 0.0;
  double std = 0.0;
};

// One configured metric's curve over the folds.
struct CvResult {
  std::string name;
  std::vector<MeanStd> values;  // one per round
};

struct CvRefit {
  model::BoostedModel model;  // trained on every row
  std::vector<CvResult> results;
  std::optional<data::FittedTargetEncoder> encoder;  // fitted on every row, with target_stats
  std::uint64_t rounds = 0;
};

// For each metric, for each round, the folds' values in fold order.
using FoldScores = std::vector<std::vector<std::vector<double>>>;

// The request; borrows the parameters, the data, the fold rows, the labels and the model.
struct CrossValidation {
  std::optional<TargetStats> target_stats{};
  std::vector<FoldRows> folds{};
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::uint64_t num_boost_round = 0;
  std::uint64_t early_stopping_rounds = 0;  // 0: off
  std::optional<std::span<const float>> target_stats_label{};  // one per row of dtrain
  const model::BoostedModel* init_model = nullptr;

  static std::vector<CvResult> run(CrossValidation request);
  static CvRefit refit(CrossValidation request);

  // Checks the whole request before any training, then trains fold after fold.
  std::vector<CvResult> results() const;
  FoldScores scores(std::size_t metric_count) const;
};

// Fits `encoder` on `data` (on `labels` when given, else on data's own labels) and encodes
// `columns`.
data::TargetStatsFit fit_encoder(const data::OrderedTargetEncoder& encoder, std::span<const std::uint64_t> columns,
                                 const data::DMatrix& data, std::optional<std::span<const float>> labels);

}  // namespace tervane::training::cv
