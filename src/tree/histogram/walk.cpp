/*
 * Adds gradient pairs or integer values of listed rows into a histogram of index.total_bins()
 * cells. accumulate checks the histogram length, the index shape and the row ids, then picks u16
 * or u32 codes and hands off to walk_codes. walk_codes reads the complete feature-major columns
 * sequentially when the rows form a run. Otherwise it walks the row-major codes: dense ones in
 * feature blocks sized by feature_blocks and read tile by tile, sparse ones through row_offsets.
 */
#include "tree/histogram/walk.h"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <unistd.h>

#include "panic.h"
#include "tree/histogram/kernels.h"
#include "tree/histogram/row_ids.h"

namespace tervane::tree::histogram::walk {
namespace {

constexpr std::size_t kTileRows = 1024;

// Features in groups of four columns, each group one pass over the run; then the one to
// three remaining features together.
template <class Code, class Cell, class Value>
void column_run(const data::GHistIndex& index, std::span<const Code> cells, std::uint64_t r0,
                std::size_t n, std::span<const Value> values, std::span<Cell> hist) {
  const std::uint64_t nf = index.n_features;
  // Offsetting values by r0 lets the kernel index both the columns and the values from 0 to n.
  const Value* run_values = values.data() + r0;
  for (std::uint64_t f = 0; f < nf; f += kernels::kMaxGroupColumns) {
    // With 10 features the groups start at 0, 4 and 8 and hold 4, 4 and 2 columns.
    const int count = static_cast<int>(std::min<std::uint64_t>(kernels::kMaxGroupColumns, nf - f));
    const Code* cols[kernels::kMaxGroupColumns] = {};
    for (int g = 0; g < count; ++g) {
      // Each column is the slice of rows [r0, r0+n) of feature f+g, bounds-checked by column_of.
      cols[g] = accumulate_columns::column(cells, f + g, index.n_rows, r0, r0 + n).data();
    }
    kernels::column_groups(cols, count, run_values, kernels::RunRows{0}, n, hist.data());
  }
}

template <class Code, class Cell, class Value>
void dense_row_major(const data::GHistIndex& index, std::span<const Code> bins,
                     std::span<const std::uint32_t> rows, std::span<const Value> values,
                     std::span<Cell> hist) {
  const std::uint64_t nf = index.n_features;
  const auto blocks = feature_blocks(index.cuts.cut_ptrs, nf, block_cells<Cell>());
  const kernels::ListRows list{rows.data()};
  // When one block holds every feature, a single pass over the rows covers everything.
  if (blocks.size() == 1) {
    kernels::dense_rows<true>(bins.data(), nf, 0, nf, values.data(), list, 0, rows.size(), hist.data());
    return;
  }
  // Tiles keep a block's rows in cache while the other blocks walk them.
  for (std::size_t t = 0; t < rows.size(); t += kTileRows) {
    const std::size_t t_end = std::min(rows.size(), t + kTileRows);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (b == 0) {
        kernels::dense_rows<true>(bins.data(), nf, blocks[b].first, blocks[b].end, values.data(), list,
                                  t, t_end, hist.data());
      } else {
        kernels::dense_rows<false>(bins.data(), nf, blocks[b].first, blocks[b].end, values.data(),
                                   list, t, t_end, hist.data());
      }
    }
  }
}

template <class Code, class Cell, class Value>
void walk_codes(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                std::span<const Value> values, std::span<Cell> hist) {
  // The column path needs both a complete feature-major copy and a run of ids; scattered rows go
  // to the row-major codes.
  if (index.column_bins.layout == data::ColumnLayout::Dense && run) {
    // The variant holds the width chosen from row_bins, which check_index_shape matched against
    // the column copy.
    const auto& cells = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
    column_run<Code>(index, std::span<const Code>(cells), rows[0], rows.size(), values, hist);
    return;
  }
  const auto& bins = std::get<data::UninitVector<Code>>(index.row_bins.codes);
  if (index.dense) {
    dense_row_major<Code>(index, std::span<const Code>(bins), rows, values, hist);
  } else {
    kernels::sparse_rows(bins.data(), index.row_offsets.data(), values.data(), rows.data(), rows.size(),
                         hist.data());
  }
}

}  // namespace

template <class Cell, class Value>
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const Value> values, std::span<Cell> hist) {
  TERVANE_CHECK(hist.size() == index.total_bins(),
                "histogram length must equal the binned index's bin count");
  check_index_shape(index);
  const RowScan scan = scan_rows(rows);
  check_row_ids(scan, index, values.size());
  // The checks run before this return, so an empty list leaves hist untouched only once the index
  // has passed them.
  if (rows.empty()) return;
  if (index.row_bins.width() == data::BinWidth::U16) {
    walk_codes<std::uint16_t>(index, rows, scan.run, values, hist);
  } else {
    walk_codes<std::uint32_t>(index, rows, scan.run, values, hist);
  }
}

// Only these Cell and Value pairs are instantiated, so other combinations will not link.
template void accumulate<GradStats, GradPair>(const data::GHistIndex&,
                                                         std::span<const std::uint32_t>,
                                                         std::span<const GradPair>,
                                                         std::span<GradStats>);
template void accumulate<std::int32_t, std::int32_t>(const data::GHistIndex&,
                                                     std::span<const std::uint32_t>,
                                                     std::span<const std::int32_t>,
                                                     std::span<std::int32_t>);
template void accumulate<std::int64_t, std::int32_t>(const data::GHistIndex&,
                                                     std::span<const std::uint32_t>,
                                                     std::span<const std::int32_t>,
                                                     std::span<std::int64_t>);
template void accumulate<Int128, std::int32_t>(const data::GHistIndex&, std::span<const std::uint32_t>,
                                               std::span<const std::int32_t>, std::span<Int128>);

std::uint64_t block_bytes() {
  // The static is initialized once, on the first call, and that initialization is thread-safe in
  // C++.
  static const std::uint64_t bytes = [] {
    // sysconf reports 0 or -1 when it cannot tell the size, and the fallback below covers both.
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // Unknown: assume a 1 MiB L2.
    const std::uint64_t cache = l2 > 0 ? static_cast<std::uint64_t>(l2) : std::uint64_t{1} << 20;
    // A quarter of L2, at least 64 KiB: a 1 MiB cache gives 256 KiB, and a 128 KiB cache gives 32
    // KiB, raised to 65536.
    return std::max<std::uint64_t>(cache / 4, 65536);
  }();
  return bytes;
}

std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> cut_ptrs,
                                         std::uint64_t n_features, std::uint64_t max_bins) {
  // With no features the result is still one block, so callers always have a block to walk.
  if (n_features == 0) return {FeatureBlock{0, 0}};
  TERVANE_CHECK(cut_ptrs.size() > n_features, "cut pointers shorter than the features they bound");
  std::vector<FeatureBlock> blocks;
  std::uint64_t start = 0;
  for (std::uint64_t f = 0; f < n_features; ++f) {
    // The span runs from the block's first bin to the end of f. With cut_ptrs {0,100,250,300} and
    // max_bins 200, feature 1 gives 250 and closes block {0,1}; feature 2 gives 200 and joins
    // {1,3}.
    const std::uint64_t span = static_cast<std::uint64_t>(cut_ptrs[f + 1]) - cut_ptrs[start];
    // The f > start test gives a feature wider than max_bins a block of its own rather than an
    // empty one.
    if (f > start && span > max_bins) {
      blocks.push_back({start, f});
      start = f;
    }
  }
  blocks.push_back({start, n_features});
  return blocks;
}

}  // namespace tervane::tree::histogram::walk

namespace tervane::tree::histogram::accumulate_columns {
namespace {

template <class Code>
std::span<const Code> column_of(std::span<const Code> cells, std::uint64_t f, std::uint64_t n_rows,
                                std::uint64_t start, std::uint64_t end) {
  TERVANE_CHECK(start <= end && end <= n_rows, "column rows out of range");
  // The offset is taken in 128 bits so that f times n_rows cannot wrap before the bounds check.
  const auto first = static_cast<unsigned __int128>(f) * n_rows + start;
  TERVANE_CHECK(first + (end - start) <= cells.size(), "column out of range");
  return cells.subspan(static_cast<std::size_t>(first), end - start);
}

}  // namespace

// This overload and the next make the column slicer available for both code widths.
std::span<const std::uint16_t> column(std::span<const std::uint16_t> cells, std::uint64_t f,
                                      std::uint64_t n_rows, std::uint64_t start, std::uint64_t end) {
  return column_of(cells, f, n_rows, start, end);
}

std::span<const std::uint32_t> column(std::span<const std::uint32_t> cells, std::uint64_t f,
                                      std::uint64_t n_rows, std::uint64_t start, std::uint64_t end) {
  return column_of(cells, f, n_rows, start, end);
}

}  // namespace tervane::tree::histogram::accumulate_columns
