/*
 * Fills a node's gradient histogram on the CPU in one of three ways: a serial walk, parallel row
 * blocks, or passes over feature-major bin columns. build takes the configured path. Under Auto it
 * chooses by row count, column layout, whether the rows form a contiguous run, index size and
 * thread count. build_features restricts the work to chosen features only where the sums would
 * come out in row order. Otherwise it falls back to the full build.
 */
#include "tree/hist/backend.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/hist/driver.h"
#include "tree/hist/kernels.h"
#include "tree/hist/row_ids.h"
#include "tree/hist/walk.h"

namespace tervane::tree::hist {
namespace {

static_assert(std::is_trivially_copyable_v<GradStats> && sizeof(GradStats) == 2 * sizeof(double));

// +0.0 in every cell, as one memset: a cell-by-cell fill does not become one.
void zero_cells(std::span<GradStats> hist) {
  // An empty span's data() may be null, and null must not be passed to memset even when the size
  // is 0.
  if (!hist.empty()) std::memset(static_cast<void*>(hist.data()), 0, hist.size_bytes());
}

void serial_walk(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                 std::span<const GradPair> grads, std::span<GradStats> hist) {
  zero_cells(hist);
  walk::accumulate(index, rows, grads, hist);
}

void row_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const GradPair> grads, std::span<GradStats> hist, std::size_t threads) {
  // No rows means only the zeroing, so no blocks are formed.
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
  // Per-feature passes read each feature as one column holding every row, which only the dense
  // layout provides.
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "by-feature histograms need complete feature-major columns");
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  if (scan.run) {
    // A run of consecutive rows is described by its first id alone. The 0 for an empty span is
    // never read, because n is 0.
    const kernels::RunRows run{rows.empty() ? 0 : rows[0]};
    driver::by_feature(index, run, rows.size(), grads.data(), hist, threads);
  } else {
    driver::by_feature(index, kernels::ListRows{rows.data()}, rows.size(), grads.data(), hist,
                       threads);
  }
}

template <class Code, class Rows>
void feature_columns(const data::GHistIndex& index, const Code* codes, Rows rows, std::size_t n,
                     std::span<const GradPair> grads, std::span<const std::uint32_t> features,
                     std::span<GradStats> hist) {
  const auto one = [&](std::uint32_t f) {
    // Columns are stored feature-major, so feature f starts at f * n_rows.
    const Code* col = codes + static_cast<std::uint64_t>(f) * index.n_rows;
    kernels::column_groups(&col, 1, grads.data(), rows, n, hist.data());
  };
  // Few rows or a single feature stay on the calling thread.
  if (n < kParallelHistRows || features.size() < 2) {
    for (const std::uint32_t f : features) one(f);
    return;
  }
  parallel::parallel_for(0, features.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) one(features[i]);
  });
}

}  // namespace

void CpuBackend::build_features(const data::GHistIndex& index,
                                std::span<const std::uint32_t> rows,
                                std::span<const GradPair> grads,
                                std::span<const std::uint32_t> features,
                                std::span<GradStats> hist) const {
  // Row blocks round by block, so only the paths that sum in row order may be narrowed.
  if (path_ != HistPath::Auto || index.column_bins.layout != data::ColumnLayout::Dense) {
    return build(index, rows, grads, hist);
  }
  const RowScan scan = scan_rows_parallel(rows);
  // Mirrors build's Auto choice: scattered rows over a large index would go to row blocks there,
  // so the full build is used here too.
  if (rows.size() >= kParallelHistRows && !scan.run && index.n_rows > kScatteredByFeatureMaxRows) {
    return build(index, rows, grads, hist);
  }
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  TERVANE_CHECK(hist.size() == index.total_bins(), "histogram of another bin count");
  for (const std::uint32_t f : features) {
    TERVANE_CHECK(f < index.n_features, "histogram feature beyond the index");
  }
  // Only the chosen features' cells receive sums; every other cell stays +0.0.
  zero_cells(hist);
  const auto walk = [&](const auto* codes) {
    if (scan.run) {
      feature_columns(index, codes, kernels::RunRows{rows.empty() ? 0 : rows[0]}, rows.size(),
                      grads, features, hist);
    } else {
      feature_columns(index, codes, kernels::ListRows{rows.data()}, rows.size(), grads, features,
                      hist);
    }
  };
  // The bin codes are stored at one of two widths, and the walk is instantiated for each.
  if (index.column_bins.codes.width() == data::BinWidth::U16) {
    walk(index.column_bins.codes.u16().data());
  } else {
    walk(index.column_bins.codes.u32().data());
  }
}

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
  // Under Auto, below the parallel threshold the serial walk is used regardless of layout.
  if (rows.size() < kParallelHistRows) return serial_walk(index, rows, grads, hist);
  if (index.column_bins.layout != data::ColumnLayout::Dense) {
    return row_blocks(index, rows, grads, hist, threads);
  }
  const RowScan scan = scan_rows_parallel(rows);
  // Scattered row ids over a large index go to row blocks instead of per-feature passes.
  if (!scan.run && index.n_rows > kScatteredByFeatureMaxRows) {
    return row_blocks(index, rows, grads, hist, threads);
  }
  // With one thread, per-feature passes gain nothing, so the serial walk is used.
  if (threads < 2) return serial_walk(index, rows, grads, hist);
  by_feature(index, rows, scan, grads, hist, threads);
}

}  // namespace tervane::tree::hist
