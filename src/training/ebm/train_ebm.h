#pragma once
// The `booster = ebm` driver: the main stage boosts one term per feature, FAST picks the
// strongest feature pairs on the main-stage gradients, the pair stage boosts them, and the
// grown trees are assembled into the model with the EBM record.
#include <cstdint>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "model/ebm_info.h"
#include "model/model.h"
#include "training/ebm/classic.h"
#include "training/eval.h"
#include "training/trainer.h"

namespace tervane::training::ebm {

struct Boosted {
  std::optional<tervane::ebm::EbmBoulevard> boulevard;
  std::vector<TermTree> trees;  // model order, ascending by round
  std::vector<std::vector<std::uint32_t>> pair_terms;
  std::uint64_t pair_round = 0;
  std::vector<std::vector<std::uint32_t>> main_terms;

  // Pushes the trees (only those of rounds <= cutoff when given) and attaches the record
  // with the term means on `matrix`.
  void into_model(model::BoostedModel& model, const data::DMatrix& matrix,
                  std::optional<std::uint64_t> cutoff) &&;
};

TrainResult train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace tervane::training::ebm
