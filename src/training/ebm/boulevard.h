#pragma once
// The Boulevard EBM stage: every round grows one tree per term on its own uniform row
// subsample against the Boulevard offset, centres it on the training rows, and the stage's
// trees are finally scaled to the Boulevard average of all rounds.
#include <cstdint>
#include <span>
#include <vector>

#include "training/ebm/classic.h"
#include "training/margin_cache.h"
#include "training/prepare.h"
#include "training/trainer.h"

namespace tervane::training::ebm {

struct BoulevardMargins {
  std::vector<double> training;
  std::vector<std::vector<double>> evaluation;  // one per evaluation set
};

// Runs stage `stage` (0 main terms, 1 pairs) from `margins` and returns the stage's trees in
// growth order; `margins` become the stage's final margins. Evaluation margins in `caches`
// follow every round.
std::vector<TermTree> boulevard_stage(const Run& run, const Prepared& prepared, std::span<const TermRef> terms,
                                      BoulevardMargins& margins, std::uint64_t stage, MarginCaches& caches,
                                      StageState& state, const RoundHook& hook);

}  // namespace tervane::training::ebm
