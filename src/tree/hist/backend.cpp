#include "tree/hist/backend.h"

#include <algorithm>
#include <variant>

#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/hist/feature_slices.h"
#include "tree/hist/kernels.h"
#include "tree/hist/row_ids.h"
#include "tree/hist/walk.h"

namespace tervane::tree::hist {
namespace {

constexpr std::uint64_t kMaxFeaturesPerTask = 4;

void zero(std::span<GradStats> cells) { std::fill(cells.begin(), cells.end(), GradStats{}); }

void serial_walk(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                 std::span<const GradPair> grads, std::span<GradStats> hist) {
  zero(hist);
  walk::accumulate(index, rows, grads, hist);
}

// Tasks of up to four consecutive features walk all rows over their feature-major columns,
// so every cell sums its rows in row order from zero, exactly as the serial walk does. A
// task sums into its own line-aligned cells and copies them into its slices at the end, as
// the edges of neighbouring tasks' slices may share a cache line of hist (measured: writing
// hist directly cost a third of the 8-thread speed). Rows are checked by the caller.
template <class Code, class Rows>
void by_feature(const data::GHistIndex& index, Rows rows, std::size_t n,
                std::span<const GradPair> grads, std::span<GradStats> hist,
                std::size_t threads) {
  const std::uint64_t nf = index.n_features;
  const std::uint64_t k =
      std::clamp<std::uint64_t>((nf + threads - 1) / threads, 1, kMaxFeaturesPerTask);
  const auto slices = feature_slices(index, hist, 1);
  const Code* cells = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes).data();
  parallel::parallel_for(0, nf, k, [&](std::size_t f0, std::size_t f1) {
    const Code* cols[kMaxFeaturesPerTask] = {};
    for (std::size_t f = f0; f < f1; ++f) cols[f - f0] = cells + f * index.n_rows;
    // The task's slices are consecutive: bins first .. end of hist.
    const std::uint64_t first = slices[f0].first_bin;
    const std::uint64_t end = slices[f1 - 1].first_bin + slices[f1 - 1].cells.size();
    kernels::LineCells<GradStats> local(end - first);
    kernels::column_groups(cols, static_cast<int>(f1 - f0), grads.data(), rows, n, local.data(), first);
    std::copy(local.data(), local.data() + (end - first), hist.begin() + first);
  });
}

template <class Code>
void by_feature_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                     std::span<const GradPair> grads, std::span<GradStats> hist,
                     std::size_t threads) {
  if (run) {
    by_feature<Code>(index, kernels::RunRows{rows[0]}, rows.size(), grads, hist, threads);
  } else {
    by_feature<Code>(index, kernels::ListRows{rows.data()}, rows.size(), grads, hist, threads);
  }
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> grads, std::span<GradStats> hist) const {
  const std::size_t n = rows.size();
  if (n < kParallelHistRows) {
    serial_walk(index, rows, grads, hist);
    return;
  }
  const std::size_t threads = parallel::current_num_threads();
  if (index.column_bins.layout != data::ColumnLayout::Dense) {
    accumulate_blocks(index, rows, grads, hist, threads);
    return;
  }
  const RowScan scan = scan_rows_parallel(rows);
  if (!scan.run && index.n_rows > kScatteredByFeatureMaxRows) {
    accumulate_blocks(index, rows, grads, hist, threads);
    return;
  }
  if (threads < 2) {
    serial_walk(index, rows, grads, hist);
    return;
  }
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  if (index.row_bins.width() == data::BinWidth::U16) {
    by_feature_rows<std::uint16_t>(index, rows, scan.run, grads, hist, threads);
  } else {
    by_feature_rows<std::uint32_t>(index, rows, scan.run, grads, hist, threads);
  }
}

}  // namespace tervane::tree::hist
