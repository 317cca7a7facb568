#pragma once
// Row lists of histogram calls: whether they form one ascending run (then feature-major
// columns can be read sequentially) and the check, once per call and outside the hot loops,
// that every id names a row of the dataset and of the value buffer.
#include <cstdint>
#include <span>

#include "data/ghist_index.h"

namespace tervane::tree::histogram {

struct RowScan {
  bool run = true;          // rows[i] == rows[0] + i for every i
  std::uint64_t max_id = 0; // largest id; 0 for an empty list
  bool empty = true;
};

// Serial scan, for lists handled by one thread.
RowScan scan_rows(std::span<const std::uint32_t> rows);

// The same result from a scan over 64 Ki-id chunks on the current pool.
RowScan scan_rows_parallel(std::span<const std::uint32_t> rows);

// Panics unless every id lies below the dataset's rows and below n_values.
void check_row_ids(const RowScan& scan, const data::GHistIndex& index, std::uint64_t n_values);

// Panics when the index's arrays do not have the shapes its counts promise, so that the
// walks may index them by row id without further checks. O(1).
void check_index_shape(const data::GHistIndex& index);

}  // namespace tervane::tree::histogram
