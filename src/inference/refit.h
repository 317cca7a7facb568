#pragma once
// Honest refits: every leaf of a Boulevard model re-estimated on new labelled rows, the
// tree structures kept. The Boulevard recursion of training is replayed on the new rows
// with its own stream tag, so each round draws fresh subsamples; a tree's leaves become the
// ridge-shrunk mean residual of its subsample against the recursion's running offset, and
// the training factor rescales them at the end.
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "rng.h"
#include "tree/reg_tree.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::inference::refit {

// A new model with refitted leaves, covers counted on `values` and the refit intercept as
// its only base score. The input is unchanged.
model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values);

// One flag per row: all rows when fraction >= 1 (no draw); else row i when its uniform
// draw is below fraction, and one uniformly drawn row when none was.
std::vector<std::uint8_t> row_sample(std::uint64_t n, Rng& rng, double fraction);

// Every node's sum_hess becomes the number of rows of the leaf matrix (rows x trees, leaf
// node ids) that reach it, walked without recursion.
void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves);

}  // namespace tervane::inference::refit
