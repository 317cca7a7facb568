/*
 * Scans a histogram call's row list once for its largest id and for whether the ids form one
 * ascending run from rows[0], either serially or in 64 Ki-id chunks folded by combine. It then
 * checks those ids and the binned index's array sizes, so the walks can index by row id without
 * checks of their own.
 */
#include "tree/histogram/row_ids.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::tree::histogram {
namespace {

// Lists of at most this many ids are scanned serially, and the parallel scan cuts longer ones into
// chunks of this size.
constexpr std::size_t kScanChunk = std::size_t{1} << 16;

// Scans rows[lo, hi) against the run that starts at first.
RowScan scan_range(std::span<const std::uint32_t> rows, std::size_t lo, std::size_t hi) {
  // A default RowScan is empty, so an empty range is the identity that combine skips.
  RowScan out;
  if (lo >= hi) return out;
  // Every chunk compares against rows[0], not rows[lo], so ANDing the chunks' run flags gives the
  // whole list's run flag.
  const std::uint64_t first = rows[0];
  std::uint32_t max_id = 0;
  std::uint64_t off_run = 0;  // non-zero once some rows[i] != first + i
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t r = rows[i];
    max_id = std::max(max_id, r);
    // For rows {5,7}, i=1 gives (7-1)^5 = 3, which clears run; for {5,6} every term is 5^5 = 0.
    off_run |= (static_cast<std::uint64_t>(r) - i) ^ first;
  }
  out.run = off_run == 0;
  out.max_id = max_id;
  out.empty = false;
  return out;
}

RowScan combine(RowScan a, const RowScan& b) {
  if (b.empty) return a;
  if (a.empty) return b;
  a.run = a.run && b.run;
  a.max_id = std::max(a.max_id, b.max_id);
  return a;
}

}  // namespace

RowScan scan_rows(std::span<const std::uint32_t> rows) { return scan_range(rows, 0, rows.size()); }

RowScan scan_rows_parallel(std::span<const std::uint32_t> rows) {
  // With one thread, or a list under one chunk, splitting would only add overhead.
  if (rows.size() <= kScanChunk || parallel::current_num_threads() < 2) return scan_rows(rows);
  return parallel::parallel_reduce(
      0, rows.size(), kScanChunk, RowScan{},
      [&](std::size_t lo, std::size_t hi) { return scan_range(rows, lo, hi); }, combine);
}

void check_row_ids(const RowScan& scan, const data::GHistIndex& index, std::uint64_t n_values) {
  if (scan.empty) return;
  // Checking the largest id covers every id in the list.
  if (scan.max_id >= index.n_rows || scan.max_id >= n_values) [[unlikely]] {
    panic(fmt::format("row id {} is out of range: the dataset has {} rows and the value buffer {}",
                      scan.max_id, index.n_rows, n_values));
  }
}

void check_index_shape(const data::GHistIndex& index) {
  // The product is taken in 128 bits so that rows times features cannot wrap.
  const auto n_rows = static_cast<unsigned __int128>(index.n_rows);
  const auto cells = n_rows * index.n_features;
  if (index.dense) {
    TERVANE_CHECK(index.row_bins.size() == cells, "binned index: dense codes do not fill rows x features");
  } else {
    TERVANE_CHECK(index.row_offsets.size() == index.n_rows + 1 &&
                      index.row_offsets.back() <= index.row_bins.size(),
                  "binned index: row offsets do not match the codes");
  }
  // A feature-major copy must fill rows x features at the same code width, because the walks
  // choose one Code type from row_bins for both.
  if (index.column_bins.layout != data::ColumnLayout::Absent) {
    TERVANE_CHECK(index.column_bins.codes.size() == cells &&
                      index.column_bins.codes.width() == index.row_bins.width(),
                  "binned index: feature-major copy does not match the row-major codes");
  }
}

}  // namespace tervane::tree::histogram
