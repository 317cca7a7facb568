#pragma once
// The two parallel shapes of a CPU histogram build, shared by the float and the quantized
// cells: tasks of a few whole features over the feature-major columns, and row blocks summed
// into their own partials that are then added into the histogram in block order. The builds
// only choose the path; they check row ids and the index's shape before calling in here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "tree/grad_stats.h"
#include "tree/histogram/feature_slices.h"
#include "tree/histogram/kernels.h"
#include "tree/histogram/quant_cells.h"

namespace tervane::tree::histogram::driver {

// Row blocks hold whole units of 4096 rows.
inline constexpr unsigned kRowUnitShift = 12;
// Cells per task of the reduction of the partials.
inline constexpr std::size_t kReduceCells = 2048;

// How partials of one row block go into the histogram: the first block's partial is the
// start value, later ones are added on.
template <class Cell, class Partial>
struct BlockFold;

template <>
struct BlockFold<GradStats, GradStats> {
  // Copied, not added onto zero, which would turn a -0 sum into +0.
  static GradStats first(const GradStats& p) { return p; }
  static GradStats add(const GradStats& c, const GradStats& p) { return p + c; }
};

template <PackedCell Cell, PackedCell Partial>
struct BlockFold<Cell, Partial> {
  static Cell first(Partial p) { return convert_cell<Cell>(p); }
  static Cell add(Cell c, Partial p) { return wrapping_add(c, convert_cell<Cell>(p)); }
};

// Features per task of by_feature: the features spread over the threads, at most
// kMaxGroupColumns to a task. Any grouping gives the same cells.
inline std::uint64_t features_per_task(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t t = std::max<std::size_t>(threads, 1);
  return std::clamp<std::uint64_t>((n_features + t - 1) / t, 1, kernels::kMaxGroupColumns);
}

// One task of by_feature: features [f0, f1), at most kMaxGroupColumns of them, of the
// feature-major columns `codes`; sum as in kernels::column_group.
template <class Cell, class Value, class Rows, class Code>
void feature_task(const data::GHistIndex& index, const Code* codes, Rows rows, std::size_t n,
                  const Value* values, std::span<const FeatureSlice<Cell>> slices,
                  std::span<Cell> hist, std::size_t f0, std::size_t f1,
                  GradStats* sum = nullptr) {
  const Code* cols[kernels::kMaxGroupColumns] = {};
  for (std::size_t f = f0; f < f1; ++f) cols[f - f0] = codes + f * index.n_rows;
  // The task's slices are consecutive: bins first .. end of hist.
  const std::uint64_t first = slices[f0].first_bin;
  const std::uint64_t end = slices[f1 - 1].first_bin + slices[f1 - 1].cells.size();
  kernels::LineCells<Cell> local(end - first);
  kernels::column_groups(cols, static_cast<int>(f1 - f0), values, rows, n, local.data(), first,
                         sum);
  std::copy(local.data(), local.data() + (end - first), hist.begin() + first);
}

// Tasks of up to four consecutive features walk the n rows over their feature-major
// columns, so every cell sums its rows in row order from zero, exactly as the serial walk
// does. A task sums into its own line-aligned cells and copies them into its features'
// slices at the end, as the edges of neighbouring tasks' slices may share a cache line of
// hist (measured: writing hist directly cost a third of the 8-thread speed). Overwrites
// hist; panics unless the features' bin ranges cover it exactly.
template <class Cell, class Value, class Rows>
void by_feature(const data::GHistIndex& index, Rows rows, std::size_t n, const Value* values,
                std::span<Cell> hist, std::size_t threads) {
  const std::uint64_t nf = index.n_features;
  const std::uint64_t k = features_per_task(nf, threads);
  const auto slices = feature_slices(index, hist, 1);
  auto walk = [&]<class Code>(const Code* codes) {
    parallel::parallel_for(0, nf, k, [&](std::size_t f0, std::size_t f1) {
      feature_task<Cell>(index, codes, rows, n, values,
                         std::span<const FeatureSlice<Cell>>(slices), hist, f0, f1);
    });
  };
  if (index.column_bins.codes.width() == data::BinWidth::U16) {
    walk(index.column_bins.codes.u16().data());
  } else {
    walk(index.column_bins.codes.u32().data());
  }
}

// Rows cut into blocks of block_rows ids (the last may be shorter), per_wave of them summed
// at a time.
struct BlockLayout {
  std::size_t block_rows = 0;
  std::size_t per_wave = 0;
};

// Blocks that follow the row count only (4096 to 6144 rows from 8192 rows on; one block
// below), `threads` to a wave: float sums round by their blocks, so the blocks must not
// follow the pool.
inline BlockLayout fixed_blocks(std::size_t n, std::size_t threads) {
  const std::size_t units = std::max<std::size_t>(n >> kRowUnitShift, 1);
  return {(n + units - 1) / units, std::max<std::size_t>(std::min(threads, units), 1)};
}

// At most one block per thread, of at least 4096 rows, in one wave: for sums that are exact
// in any order, where fewer partials cost less to add up.
inline BlockLayout thread_blocks(std::size_t n, std::size_t threads) {
  const std::size_t m = std::max<std::size_t>(std::min<std::size_t>(n >> kRowUnitShift, threads), 1);
  return {(n + m - 1) / m, m};
}

// Each block is summed on the pool by sum_block(block rows, partial) into its own zeroed
// partial of Partial cells; after each wave the partials are folded into hist in block
// order over tasks of kReduceCells cells, so every cell takes its blocks in block order
// whatever the wave size. Overwrites hist. The partials are hist's length.
template <class Partial, class Cell, class SumBlock>
void row_blocks(std::span<const std::uint32_t> rows, BlockLayout layout, std::span<Cell> hist,
                SumBlock&& sum_block) {
  using Fold = BlockFold<Cell, Partial>;
  TERVANE_CHECK(!rows.empty() && layout.block_rows > 0 && layout.per_wave > 0,
                "row blocks need rows and a block size");
  const std::size_t n = rows.size();
  const std::size_t len = hist.size();
  const std::size_t wave_rows = layout.block_rows * layout.per_wave;
  std::vector<std::vector<Partial>> partials;
  for (std::size_t w0 = 0; w0 < n; w0 += wave_rows) {
    const auto wave = rows.subspan(w0, std::min(wave_rows, n - w0));
    const std::size_t nb = (wave.size() + layout.block_rows - 1) / layout.block_rows;
    auto block = [&](std::size_t b) {
      const std::size_t lo = b * layout.block_rows;
      return wave.subspan(lo, std::min(layout.block_rows, wave.size() - lo));
    };
    const bool first = partials.empty();
    if (first) {
      partials = parallel::parallel_map(nb, [&](std::size_t b) {
        std::vector<Partial> p(len);
        sum_block(block(b), std::span<Partial>(p));
        return p;
      });
    } else {
      parallel::parallel_for(0, nb, 1, [&](std::size_t b, std::size_t) {
        std::fill(partials[b].begin(), partials[b].end(), Partial{});
        sum_block(block(b), std::span<Partial>(partials[b]));
      });
    }
    parallel::parallel_for(0, len, kReduceCells, [&](std::size_t lo, std::size_t hi) {
      std::size_t b = 0;
      if (first) {
        const Partial* p = partials[0].data();
        for (std::size_t c = lo; c < hi; ++c) hist[c] = Fold::first(p[c]);
        b = 1;
      }
      for (; b < nb; ++b) {
        const Partial* p = partials[b].data();
        for (std::size_t c = lo; c < hi; ++c) hist[c] = Fold::add(hist[c], p[c]);
      }
    });
  }
}

}  // namespace tervane::tree::histogram::driver
