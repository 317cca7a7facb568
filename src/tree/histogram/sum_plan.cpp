#include "tree/histogram/sum_plan.h"

#include "data/feature_rows.h"
#include "tree/grad_stats.h"
#include "tree/histogram/driver.h"

namespace tervane::tree::histogram {
namespace {

// Columns with missing cells are read by feature blocks only with this many features per
// thread: fewer, and a row-major walk of the whole node on one thread does better.
constexpr std::uint64_t kFeaturesPerThread = 4;

// Row-major codes are read by ranges in row order only where a row holds this many codes per
// thread: each range searches every row for its codes, and with fewer the searches cost more
// than the adds they share out.
constexpr std::uint64_t kRowCodesPerThread = 2;

// A histogram within this many bytes stays in the first-level cache.
constexpr std::uint64_t kSmallHistogramBytes = 32 << 10;

}  // namespace

SumOrder sum_order(const data::GHistIndex& index, std::size_t n_rows, bool contiguous) {
  if (n_rows < kParallelHistRows) return SumOrder::Rows;
  if (index.column_bins.layout != data::ColumnLayout::Dense) return SumOrder::Blocks;
  return index.n_rows > kScatteredByFeatureMaxRows && !contiguous ? SumOrder::Blocks : SumOrder::Rows;
}

bool backend_shares_out(const data::GHistIndex& index, std::size_t n_rows) {
  if (n_rows >= kParallelHistRows) return true;
  return index.n_rows <= kScatteredByFeatureMaxRows &&
         index.column_bins.layout == data::ColumnLayout::Dense &&
         std::uint64_t{n_rows} * index.n_features >= kParallelHistCells;
}

bool plainly_scattered(const data::GHistIndex& index, std::span<const std::uint32_t> rows) {
  return index.column_bins.layout == data::ColumnLayout::Dense &&
         index.n_rows > kScatteredByFeatureMaxRows && rows.size() >= 2 &&
         std::uint64_t{rows.back()} != std::uint64_t{rows.front()} + (rows.size() - 1);
}

bool builds_ranges(const data::GHistIndex& index, SumOrder order) {
  switch (index.column_bins.layout) {
    case data::ColumnLayout::Dense:
      return order == SumOrder::Rows;
    case data::ColumnLayout::Sparse:
      return true;
    case data::ColumnLayout::Absent:
      return !index.dense && index.row_codes_ascending;
  }
  return false;
}

bool feature_rows_cover(const data::GHistIndex& index, std::uint32_t f0, std::uint32_t f1) {
  const data::FeatureRows& lists = index.feature_rows;
  if (lists.slot_of.size() != index.n_features || lists.bins.size() != lists.lows.size()) return false;
  for (std::uint32_t f = f0; f < f1; ++f) {
    if (lists.slot_of[f] == data::FeatureRows::kNoSlot) return false;
  }
  return true;
}

bool ranges_pay(const data::GHistIndex& index, SumOrder order, std::size_t rows, bool contiguous,
                std::size_t threads) {
  switch (index.column_bins.layout) {
    case data::ColumnLayout::Dense:
      // Long columns read at scattered rows miss the cache where a row's codes share a line,
      // and so do short ones where the rows are few; one thread reads a row's codes together
      // for less than it reads the columns apart.
      return threads >= 2 &&
             (contiguous || (index.n_rows <= kScatteredByFeatureMaxRows &&
                             std::uint64_t{rows} * index.n_features >= kParallelHistCells));
    case data::ColumnLayout::Sparse:
      // Scattered rows read each column apart where the row-major walk reads a line per row.
      return threads >= 2 && index.n_features >= kFeaturesPerThread * threads;
    case data::ColumnLayout::Absent:
      // A run is read from the features' lists of rows, in time following its codes.
      if (contiguous && feature_rows_cover(index, 0, static_cast<std::uint32_t>(index.n_features))) {
        return true;
      }
      break;
  }
  const std::uint64_t row_len = index.codes_per_row();
  if (order == SumOrder::Rows) return row_len >= kRowCodesPerThread * threads;
  const std::uint64_t block = driver::fixed_blocks(rows, 1).block_rows;
  const std::uint64_t blocks = (rows + block - 1) / block;
  return index.total_bins() * blocks >= std::uint64_t{rows} * threads;
}

bool small_histogram(const data::GHistIndex& index) {
  return index.total_bins() * sizeof(GradStats) <= kSmallHistogramBytes;
}

NodeSum plan_node_sum(const data::GHistIndex& index, std::size_t rows, bool contiguous,
                      std::size_t threads, bool ranges_allowed, bool share_out) {
  NodeSum plan;
  plan.order = sum_order(index, rows, contiguous);
  const data::ColumnLayout layout = index.column_bins.layout;
  const bool shares = share_out && threads >= 2 &&
                      (layout == data::ColumnLayout::Sparse ||
                       (layout == data::ColumnLayout::Dense &&
                        index.n_rows <= kScatteredByFeatureMaxRows));
  plan.by_ranges = ranges_allowed && builds_ranges(index, plan.order) &&
                   (ranges_pay(index, plan.order, rows, contiguous, threads) || shares);
  plan.one_thread = !plan.by_ranges && ranges_allowed && plan.order == SumOrder::Rows &&
                    (layout != data::ColumnLayout::Dense || rows < kParallelHistRows);
  return plan;
}

}  // namespace tervane::tree::histogram
