#pragma once
// GHistIndex: a dataset binned against its HistCuts. Every present cell becomes the global
// number of its histogram bin: row-major codes with row offsets, plus a feature-major copy
// (dense, sparse with a sentinel for missing cells, or absent) for column walks.
#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "data/bin_search.h"
#include "data/dmatrix.h"
#include "data/hist_cuts.h"
#include "data/feature_rows.h"
#include "data/uninit_vector.h"

namespace tervane::data {

enum class BinWidth : std::uint8_t { U16, U32 };

// Global bin numbers, 16-bit when the total bin count is at most 65536.
struct BinCodes {
  std::variant<UninitVector<std::uint16_t>, UninitVector<std::uint32_t>> codes;

  static BinCodes of_width(BinWidth width, std::size_t size);

  BinWidth width() const noexcept {
    return codes.index() == 0 ? BinWidth::U16 : BinWidth::U32;
  }
  std::size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, codes);
  }
  // The codes of the given width; asking for the other width is a broken invariant.
  std::span<const std::uint16_t> u16() const;
  std::span<const std::uint32_t> u32() const;
};

// Missing cells of a Sparse copy.
inline constexpr std::uint16_t kSparseSentinel16 = 0xFFFF;
inline constexpr std::uint32_t kSparseSentinel32 = 0xFFFFFFFFu;
// Marks a missing cell in feature_columns.
inline constexpr std::uint32_t kMissingBin = 0xFFFFFFFFu;

enum class ColumnLayout : std::uint8_t { Absent, Dense, Sparse };

// n_features x n_rows cells, feature f's column from f * n_rows, in the index's width.
struct ColumnBins {
  ColumnLayout layout = ColumnLayout::Absent;
  BinCodes codes;
};

// One block of consecutive rows, binned.
struct BinnedRows {
  BinCodes bins;
  std::vector<std::uint64_t> row_ends;  // codes of the block up to and including each row
  std::uint32_t max_bin = 0;            // largest code written, 0 when none
  bool dense = true;                    // every row holds one code per feature, in order
};

struct GHistIndex {
  BinCodes row_bins;                      // present cells row after row, in storage order
  ColumnBins column_bins;                 // same width as row_bins
  FeatureRows feature_rows;                // empty unless set by the caller (Absent copies)
  std::vector<std::uint64_t> row_offsets; // n_rows + 1, from 0
  HistCuts cuts;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  bool dense = true;
  // Every row's codes ascend (always so when dense): a feature range of a row can then be
  // found by search.
  bool row_codes_ascending = false;

  // Bins the matrix against cuts built from it (or from a matrix with the same columns;
  // a different column count is a broken invariant). Runs on the caller's pool.
  // columns_left_out: the matrix selects the filled columns of a wider one, whose rows are
  // then never complete.
  static GHistIndex from_dmatrix(const DMatrix& matrix, HistCuts cuts, bool columns_left_out = false);

  // Per feature, one local bin per row (kMissingBin when missing). Throws InvalidData when
  // the index has no feature-major copy and the columns would take more than twice the
  // cells of the binned values (and more than 2^24 cells).
  std::vector<std::vector<std::uint32_t>> feature_columns() const;

  std::uint64_t total_bins() const noexcept { return cuts.total_bins(); }
  // Codes a row holds on average: every feature's in a dense index, whose row codes may be
  // absent.
  std::uint64_t codes_per_row() const noexcept {
    return dense ? n_features : row_bins.size() / std::max<std::uint64_t>(n_rows, 1);
  }
};

// Rows [first, end) binned with `search`; narrow selects 16-bit codes.
BinnedRows bin_rows(const DMatrix& matrix, const BinSearch& search, std::uint64_t first,
                    std::uint64_t end, bool narrow);

// Rows per parallel block of from_dmatrix for this pool size; 0 when the whole matrix is
// binned as one block on the calling thread.
std::uint64_t row_block_size(std::uint64_t n_rows, std::uint64_t n_features, std::size_t threads);

}  // namespace tervane::data
