#pragma once
// The approximate update: every deleted, added or refreshed row becomes a change of the
// cached statistics (a Delta) that is pushed down each tree; a leaf takes its new Newton
// value, an internal node keeps its split while the split stays among the best candidates
// within the tolerance, and is otherwise regrown from its rows by the histogram builder.
// Also the helpers of the update: composing the new rows and comparing models.
#include <cstdint>
#include <span>
#include <variant>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/hist_cuts.h"
#include "model/model.h"
#include "training/online/online_model.h"
#include "tree/reg_tree.h"

namespace tervane::training::online {

// The inputs of one approximate update (borrowed).
struct Incremental {
  const config::TrainingParams& params;
  const data::DMatrix& old_data;
  const data::DMatrix& new_data;
  const std::vector<bool>& deleted;  // one per old row
  const model::BoostedModel& model;
  double tolerance = 1.0;

  // The updated trees and the report; updates `cache` (a clone) tree by tree. A stop answer
  // of on_round throws interrupted().
  static std::pair<std::vector<tree::RegTree>, UpdateReport> run(const Incremental& incremental, Cache& cache,
                                                                 const RoundCallback& on_round);
};

// "the update was interrupted; nothing changed" on `on_round`.
TervaneError interrupted();

// The kept rows of `data` (mask clear) in order, then the rows of `additions`, with NaN as
// the missing marker and one label per row.
data::DMatrix compose(const data::DMatrix& data, const std::vector<bool>& mask, const data::DMatrix* additions);

// Refuses an added value at or beyond the last cut of its feature.
void check_within_cuts(const Cache& cache, const data::DMatrix& additions);

// Nodes with the same split (feature, threshold, left child, default direction) at the same
// position of the same tree.
std::uint64_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model);

// Copies `subtree` into `tree` at `node`, leaf values scaled by eta.
void graft(tree::RegTree& tree, std::uint64_t node, const tree::RegTree& subtree, float eta);

// Calls f(column, value) for every present value of the row (by the matrix's own marker), in
// storage order.
template <class F>
void for_present(const data::DMatrix& m, std::uint64_t row, F&& f) {
  const float missing = m.missing();
  if (const auto* dense = std::get_if<data::DenseStorage>(&m.storage())) {
    const std::uint64_t cols = m.n_cols();
    const std::span<const float> values = dense->values.span().subspan(row * cols, cols);
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (!data::matches_missing(values[c], missing)) f(c, values[c]);
    }
    return;
  }
  const auto& csr = std::get<data::CsrStorage>(m.storage());
  const auto indptr = csr.indptr.span();
  const auto indices = csr.indices.span();
  const auto values = csr.values.span();
  for (std::uint64_t k = indptr[row]; k < indptr[row + 1]; ++k) {
    if (!data::matches_missing(values[k], missing)) f(indices[k], values[k]);
  }
}

// The global bins of the row's present values, in storage order.
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& dataset, std::uint64_t row);

}  // namespace tervane::training::online
