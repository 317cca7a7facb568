#include "tree/hist/backend.h"

#include <algorithm>

#include "panic.h"
#include "parallel/thread_pool.h"
#include "tree/hist/driver.h"
#include "tree/hist/kernels.h"
#include "tree/hist/row_ids.h"
#include "tree/hist/walk.h"

namespace tervane::tree::hist {
namespace {

void serial_walk(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                 std::span<const GradPair> grads, std::span<GradStats> hist) {
  std::fill(hist.begin(), hist.end(), GradStats{});
  walk::accumulate(index, rows, grads, hist);
}

void row_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const GradPair> grads, std::span<GradStats> hist, std::size_t threads) {
  if (rows.empty()) return serial_walk(index, rows, grads, hist);
  driver::row_blocks<GradStats>(
      rows, driver::fixed_blocks(rows.size(), threads), hist,
      [&](std::span<const std::uint32_t> block, std::span<GradStats> partial) {
        walk::accumulate(index, block, grads, partial);
      });
}

void by_feature(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                const RowScan& scan, std::span<const GradPair> grads, std::span<GradStats> hist,
                std::size_t threads) {
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "by-feature histograms need complete feature-major columns");
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  if (scan.run) {
    const kernels::RunRows run{rows.empty() ? 0 : rows[0]};
    driver::by_feature(index, run, rows.size(), grads.data(), hist, threads);
  } else {
    driver::by_feature(index, kernels::ListRows{rows.data()}, rows.size(), grads.data(), hist,
                       threads);
  }
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> grads, std::span<GradStats> hist) const {
  const std::size_t threads = parallel::current_num_threads();
  switch (path_) {
    case HistPath::Serial:
      return serial_walk(index, rows, grads, hist);
    case HistPath::RowBlocks:
      return row_blocks(index, rows, grads, hist, threads);
    case HistPath::ByFeature:
      return by_feature(index, rows, scan_rows_parallel(rows), grads, hist, threads);
    case HistPath::Auto:
      break;
  }
  if (rows.size() < kParallelHistRows) return serial_walk(index, rows, grads, hist);
  if (index.column_bins.layout != data::ColumnLayout::Dense) {
    return row_blocks(index, rows, grads, hist, threads);
  }
  const RowScan scan = scan_rows_parallel(rows);
  if (!scan.run && index.n_rows > kScatteredByFeatureMaxRows) {
    return row_blocks(index, rows, grads, hist, threads);
  }
  if (threads < 2) return serial_walk(index, rows, grads, hist);
  by_feature(index, rows, scan, grads, hist, threads);
}

}  // namespace tervane::tree::hist
