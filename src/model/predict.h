#pragma once
// The starting margins every prediction begins from.
#include <cstdint>
#include <span>
#include <vector>

#include "data/rows.h"

namespace tervane::model {

// rows x k margins: a matrix's base margin (copied when it holds rows x k values, each
// row's value repeated k times when it holds rows values), else base_score per row. Any
// other base-margin length is the dimension mismatch "prediction base_margin length".
std::vector<float> initial_margins(std::span<const float> base_score, const data::Rows& rows);

// The same length check on its own, for callers that check before computing.
void check_base_margin(const data::Rows& rows, std::uint64_t k);

}  // namespace tervane::model
