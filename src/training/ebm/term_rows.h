#pragma once
// A term tree's outputs on every training row, added to a bag's margins. Term trees split on
// one or two features, so a walk over a feature-major copy of the dense training values reads
// one or two contiguous columns instead of one cache line of the row-major matrix per row.
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "tree/reg_tree.h"

namespace tervane::training::ebm {

class TermColumns {
 public:
  // Copies a dense matrix feature by feature; any other storage is walked row by row.
  explicit TermColumns(const data::DMatrix& matrix);

  // margins[r] += the tree's output on row r (as `boulevard::tree_rows`), over the shorter of
  // the margins and the matrix rows.
  void add_tree_rows(const tree::RegTree& tree, std::span<float> margins) const;

 private:
  const data::DMatrix* matrix_;
  std::uint64_t n_rows_ = 0;
  float missing_ = 0.0f;
  std::vector<float> columns_;  // n_cols x n_rows, empty unless the matrix is dense
};

}  // namespace tervane::training::ebm
