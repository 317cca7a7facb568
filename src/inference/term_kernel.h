#pragma once
// The kernel of one stage of a Boulevard EBM. Each term is a leaf co-membership kernel
// whose rows are identified by their cell in the term's grid, so every row computation runs
// on cells: a leaf region is a union of grid rectangles and sums over rows become rectangle
// sums over per-cell totals. The stage kernel is the doubly centred sum of its terms',
// K_c = (I - J) (sum_p K_p) (I - J) with J = 11^T / n, matching the centred shapes.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "ebm/term_grid.h"
#include "model/ebm_info.h"
#include "tree/reg_tree.h"

namespace tervane::inference {

struct TermScratch {
  std::vector<double> diff;  // (dim0 + 1) x (dim1 + 1) of the widest part
  std::vector<double> row;   // n
};

struct TermPart {
  ebm::TermGrid grid;
  std::vector<std::reference_wrapper<const tree::RegTree>> trees;
  std::vector<std::uint32_t> cells;  // per training row
  std::vector<double> leaf_weights;  // per grid leaf
  std::vector<double> row_means;     // per training row

  // The part of `term` over the training rows; s = reg_lambda / subsample. Throws
  // InvalidData on `train` when a leaf is reached by fewer rows than it was grown on.
  static TermPart build(const ebm::EbmInfo& record, std::span<const tree::RegTree> trees, std::uint32_t term,
                        const data::DMatrix& train, double s);

  // out[j] += k_p(x, j) for a row x in `cell`.
  void add_cell_vector(std::uint64_t cell, TermScratch& scratch, std::span<double> out) const;
  // out[j] += sum over leaves l holding cell(j) of w_l (sum of v over l's cells).
  void add_cell_sums_product(std::span<const double> v, std::span<double> out) const;
  // out[j] += k_p(x, j) - row_means[j] centred to mean 0, for a row x in `cell`.
  void add_centred_cross_row(std::uint64_t cell, TermScratch& scratch, std::span<double> out) const;
  // The sum of a training-row vector over every cell.
  std::vector<double> cell_sums(std::span<const double> z) const;

 private:
  void spread(std::span<double> diff, std::span<double> out) const;
};

class TermKernel {
 public:
  using Scratch = TermScratch;

  explicit TermKernel(std::vector<TermPart> parts, std::uint64_t n);

  std::uint64_t n_rows() const noexcept { return n_rows_; }
  Scratch scratch() const;
  void add_row(std::uint64_t i, Scratch& scratch, std::span<double> out) const;
  // The centred cross row of a row outside the training set from its cell in every part.
  void add_cross_row(std::span<const std::uint64_t> cells, Scratch& scratch, std::span<double> out) const;

  const std::vector<TermPart>& parts() const noexcept { return parts_; }
  std::span<const double> row_means() const noexcept { return row_means_; }
  double grand_mean() const noexcept { return grand_mean_; }

 private:
  std::vector<TermPart> parts_;
  std::vector<double> row_means_;
  std::uint64_t n_rows_ = 0;
  double grand_mean_ = 0.0;
};

}  // namespace tervane::inference
