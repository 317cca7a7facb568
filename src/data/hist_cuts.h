#pragma once
// HistCuts: per-feature cut values that divide each feature's values into histogram bins.
// Numeric features get at most max_bin strictly increasing cuts from a weighted quantile
// sketch; categorical features get their distinct present values. Feature f owns the
// global bins cut_ptrs[f] .. cut_ptrs[f+1].
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "data/uninit_vector.h"
#include "grad_pair.h"

namespace tervane::data {

// The feature-major form the cut builder reads: the transposed values of a dense matrix
// (column f is the n_rows values from f * n_rows, missing cells included) or the
// column-compressed copy of a CSR matrix. The approx method builds it once per run and
// rebuilds cuts from it every round.
struct ColumnSource {
  std::variant<UninitVector<float>, CscMatrix> columns;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  float missing = 0.0f;

  static ColumnSource from_dmatrix(const DMatrix& matrix);
};

// One output's hessians in a rows x n_outputs gradient buffer: row r's cell is
// cells[r * n_outputs + output].
struct HessianColumn {
  std::span<const GradPair> cells;
  std::uint64_t n_outputs = 1;
  std::uint64_t output = 0;
};

struct HistCuts {
  std::vector<std::uint32_t> cut_ptrs;      // n_features + 1, from 0
  std::vector<float> cut_values;            // feature after feature
  std::vector<std::uint8_t> feature_types;  // bit 0: categorical
  std::uint64_t n_features = 0;

  // Weights are the matrix's row weights, or 1. max_bin is validated (>= 2) by the caller.
  // Throws InvalidData when the cuts would not fit 32-bit cut pointers.
  static HistCuts from_dmatrix(const DMatrix& matrix, std::uint64_t max_bin);

  // Weights are hessian x row weight, one hessian per row. streaming pushes values one by
  // one (zero weights skipped); otherwise each feature's pairs are sorted and pushed as one
  // batch. Negative weights count as 0; a non-finite weight throws InvalidData.
  static HistCuts from_dmatrix_hessians(const DMatrix& matrix, std::uint64_t max_bin,
                                        std::span<const GradPair> hessians,
                                        bool streaming);
  // The same from a prebuilt column source of the matrix and one output of a gradient buffer.
  static HistCuts from_dmatrix_hessians(const DMatrix& matrix, const ColumnSource& columns,
                                        std::uint64_t max_bin, HessianColumn hessians,
                                        bool streaming);

  // Global bin of a present value; feature must be below n_features (checked).
  std::uint32_t bin_of(std::uint64_t feature, float value) const;

  HistCuts clone() const { return *this; }

  std::uint64_t total_bins() const noexcept { return cut_values.size(); }
  bool is_categorical(std::uint64_t feature) const noexcept {
    return (feature_types[feature] & 1u) != 0;
  }
  std::span<const float> feature_cuts(std::uint64_t feature) const noexcept {
    return std::span<const float>(cut_values).subspan(cut_ptrs[feature],
                                                      cut_ptrs[feature + 1] - cut_ptrs[feature]);
  }
};

// Cut pointers (0, then the running sums) from per-feature cut counts. Throws InvalidData
// when a sum passes 0xFFFFFFFF or there are 2^32 features or more.
std::vector<std::uint32_t> cut_pointers(std::span<const std::uint64_t> counts);

// Bin lookups on one feature's cuts, shared with the binned index.
// Numeric: min(number of cuts <= x, n - 1), 0 for no cuts; NaN lands in bin 0.
std::uint32_t numeric_local_bin(std::span<const float> cuts, float x);
// Categorical: position of x among the sorted distinct cuts, 0 when absent.
std::uint32_t categorical_local_bin(std::span<const float> cuts, float x);

}  // namespace tervane::data
