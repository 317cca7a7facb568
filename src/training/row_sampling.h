#pragma once
// The rows a round's trees grow on: uniform subsampling (`subsample`), class-balanced
// bagging (`pos_bagging_fraction`, `neg_bagging_fraction`) or bagging by query group
// (`bagging_by_query`). Every draw comes from the round's generator, in row order.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/meta_info.h"
#include "rng.h"

namespace tervane::training {

struct BaggingInput {
  std::span<const float> labels;  // may be empty
  std::uint64_t n_positive = 0;   // labels exactly 1.0
  const data::GroupInfo* groups = nullptr;
};

using RowList = std::vector<std::uint32_t>;

// Nothing when every tree of the round uses all rows; otherwise one ascending row list per
// parallel tree (one for all of them with single_subset).
std::optional<std::vector<RowList>> iteration_row_subsets(const config::TrainingParams& params,
                                                          bool single_subset,
                                                          const BaggingInput& bagging,
                                                          std::uint64_t n_rows, Rng& rng);

// One ascending row list: one Bernoulli draw per row, and one row drawn uniformly when
// none was kept. Empty for 0 rows.
RowList sample_rows(std::uint64_t n_rows, const config::TrainingParams& params,
                    const BaggingInput& bagging, Rng& rng);

}  // namespace tervane::training
