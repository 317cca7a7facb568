#pragma once
// The starting margins every prediction begins from.
#include <cstdint>
#include <span>
#include <vector>

#include "data/rows.h"
#include "error.h"

namespace tervane::model {

// rows x k margins: a matrix's base margin (copied when it holds rows x k values, each
// row's value repeated k times when it holds rows values), else base_score per row. Any
// other base-margin length is the dimension mismatch "prediction base_margin length".
std::vector<float> initial_margins(std::span<const float> base_score, const data::Rows& rows);

// The same length check on its own, for callers that check before computing.
void check_base_margin(const data::Rows& rows, std::uint64_t k);

// The dimension mismatch "prediction feature count" unless the columns are the model's.
void check_feature_count(std::uint64_t n_features, std::uint64_t n_cols);

// A shrinkage model asked for rounds that do not start at 0.
TervaneError shrinkage_range_error(std::uint64_t start, std::uint64_t end);

}  // namespace tervane::model
