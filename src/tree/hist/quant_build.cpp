// Integer node histograms of quantized training: serial, by features, by row chunks.
#include <algorithm>
#include <variant>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/hist/feature_slices.h"
#include "tree/hist/kernels.h"
#include "tree/hist/quantized.h"
#include "tree/hist/row_ids.h"
#include "tree/hist/walk.h"

namespace tervane::tree::hist {
namespace {

// Nodes below this many rows, or any node on a single thread, are summed serially by
// accumulate_narrow.
constexpr std::size_t kParallelRows = 8192;
constexpr unsigned kChunkUnitShift = 12;  // row chunks of at least 4096 rows
constexpr std::size_t kReduceCells = 2048;
constexpr std::uint64_t kScratchRange = 32767;  // largest sum a 16-bit half holds
// Caps the features one by_feature task walks, and sizes its array of column pointers.
constexpr std::uint64_t kMaxFeaturesPerTask = 4;

void check_length(std::size_t len, const data::GHistIndex& index) {
  TERVANE_CHECK(len == index.total_bins(), "histogram length must equal the binned index's bin count");
}

// Calls f with a value-initialised object of the cell type of width w.
template <class F>
decltype(auto) with_width(QuantWidth w, F&& f) {
  // Every case returns f's result, so all branches must yield one type; the panic is reached only
  // for a value outside the three listed widths.
  switch (w) {
    case QuantWidth::I32: return f(std::int32_t{});
    case QuantWidth::I64: return f(std::int64_t{});
    case QuantWidth::I128: return f(Int128{});
  }
  panic("unknown histogram width");
}

}  // namespace

std::uint64_t QuantizedGradients::checked_bound() const {
  // 0 would divide by zero; above 127 the 16-bit scratch halves could overflow.
  TERVANE_CHECK(bound >= 1 && bound <= 127, "quantized gradient bound must lie in 1 ... 127");
  return bound;
}

QuantHist QuantizedGradients::build(const data::GHistIndex& index,
                                    std::span<const std::uint32_t> rows) const {
  // The cell type comes from the row count and the bound through quant_width, and the typed vector
  // is wrapped into the QuantHist variant.
  return with_width(quant_width(rows.size(), checked_bound()), [&](auto cell) {
    using T = decltype(cell);
    return QuantHist{build_typed<T>(index, rows)};
  });
}

template <PackedCell T>
std::vector<T> QuantizedGradients::build_typed(const data::GHistIndex& index,
                                               std::span<const std::uint32_t> rows) const {
  // Value-initialised, so every cell starts at zero before any path adds into it.
  std::vector<T> out(index.total_bins());
  const std::size_t threads = parallel::current_num_threads();
  if (rows.size() < kParallelRows || threads < 2) {
    accumulate_narrow<T>(index, rows, out);
    return out;
  }
  // The rows are scanned and their ids checked against the index and the packed values before
  // either parallel path reads by them.
  const RowScan scan = scan_rows_parallel(rows);
  check_index_shape(index);
  check_row_ids(scan, index, packed.size());
  // by_feature reads rows r0 .. r0 + n - 1 by offset alone, so it is taken only when the scan
  // found one run over complete columns; any other rows go by chunks.
  if (scan.run && index.column_bins.layout == data::ColumnLayout::Dense) {
    by_feature<T>(index, rows[0], rows.size(), out, threads);
  } else {
    by_row_chunks<T>(index, rows, out, threads);
  }
  return out;
}

// Tasks of up to four features walk the run once over their columns, each summing into its
// own line-aligned cells (the edges of neighbouring slices of out may share a cache line)
// that it then copies into its features' slices. Each task widens the 32-bit pairs as it reads them: a few integer
// ops per row instead of a converted copy that every task would read at twice the width.
template <PackedCell T>
void QuantizedGradients::by_feature(const data::GHistIndex& index, std::uint64_t r0, std::size_t n,
                                    std::span<T> out, std::size_t threads) const {
  const std::uint64_t nf = index.n_features;
  const auto slices = feature_slices(index, out, 1);
  const std::int32_t* values = packed.data() + r0;
  // Features per task are a ceiling share per thread, held to 1 ... 4: 10 features on 8 threads
  // give (10 + 7) / 8 = 2, while 100 give 13, clamped to 4.
  const std::uint64_t k =
      std::clamp<std::uint64_t>((nf + threads - 1) / threads, 1, kMaxFeaturesPerTask);
  auto walk_features = [&]<class Code>(const Code* cells) {
    parallel::parallel_for(0, nf, k, [&](std::size_t f0, std::size_t f1) {
      const Code* cols[kMaxFeaturesPerTask] = {};
      // Each feature's column holds n_rows codes, so feature f's codes for the run begin at f *
      // n_rows + r0; slots past f1 - f0 stay null.
      for (std::size_t f = f0; f < f1; ++f) cols[f - f0] = cells + f * index.n_rows + r0;
      const std::uint64_t first = slices[f0].first_bin;
      // The task's cells run from its first feature's first bin to the end of its last feature's
      // slice.
      const std::uint64_t end = slices[f1 - 1].first_bin + slices[f1 - 1].cells.size();
      kernels::LineCells<T> local(end - first);
      kernels::column_groups(cols, static_cast<int>(f1 - f0), values, kernels::RunRows{0}, n, local.data(),
                             first);
      // Feature groups are disjoint, so tasks copy into disjoint parts of out.
      std::copy(local.data(), local.data() + (end - first), out.begin() + first);
    });
  };
  if (index.column_bins.codes.width() == data::BinWidth::U16) {
    walk_features(index.column_bins.codes.u16().data());
  } else {
    walk_features(index.column_bins.codes.u32().data());
  }
}

template <PackedCell T>
void QuantizedGradients::by_row_chunks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                       std::span<T> out, std::size_t threads) const {
  const std::size_t n = rows.size();
  // Chunk count is the number of whole 4096-row units, at most one per thread and at least one.
  // 20000 rows on 8 threads give 20000 >> 12 = 4 chunks of s = 5000, while 100000 rows give 24,
  // held to 8 chunks of 12500.
  const std::size_t m = std::max<std::size_t>(std::min<std::size_t>(n >> kChunkUnitShift, threads), 1);
  const std::size_t s = (n + m - 1) / m;
  // Chunk partials take the cell width quant_width gives for s rows, which can differ from T,
  // chosen for all n rows.
  with_width(quant_width(s, checked_bound()), [&](auto cell) {
    using Chunk = decltype(cell);
    reduce_chunks<T, Chunk>(index, rows, s, out);
  });
}

template <PackedCell Out, PackedCell Chunk>
void QuantizedGradients::reduce_chunks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                       std::uint64_t chunk_rows, std::span<Out> out) const {
  TERVANE_CHECK(chunk_rows > 0, "row chunks must hold at least one row");
  check_length(out.size(), index);
  const std::size_t n = rows.size();
  // Ceiling of n / chunk_rows: 20000 rows in chunks of 5000 give 4, and 20001 give 5.
  const std::size_t n_chunks = n / chunk_rows + (n % chunk_rows != 0 ? 1 : 0);
  const std::size_t bins = out.size();
  // Each chunk sums into its own full-length partial, so memory grows as chunks times bins.
  auto partials = parallel::parallel_map(n_chunks, [&](std::size_t c) {
    std::vector<Chunk> p(bins);
    const std::size_t lo = c * chunk_rows;
    accumulate_narrow<Chunk>(index, rows.subspan(lo, std::min<std::size_t>(chunk_rows, n - lo)), p);
    return p;
  });
  // Each task owns a range of cells and adds every partial into it in chunk order, widening each
  // chunk cell to Out.
  parallel::parallel_for(0, bins, kReduceCells, [&](std::size_t lo, std::size_t hi) {
    for (const auto& p : partials) {
      for (std::size_t k = lo; k < hi; ++k) out[k] = wrapping_add(out[k], convert_cell<Out>(p[k]));
    }
  });
}

template <PackedCell T>
void QuantizedGradients::accumulate_narrow(const data::GHistIndex& index,
                                           std::span<const std::uint32_t> rows, std::span<T> out) const {
  // Rows per scratch block: with bound 127 a block is 32767 / 127 = 258 rows, and 258 * 127 =
  // 32766 stays within a 16-bit half.
  const std::uint64_t block = kScratchRange / checked_bound();
  const std::span<const std::int32_t> values(packed);
  if (rows.size() <= block) {
    walk::accumulate<T, std::int32_t>(index, rows, values, out);
    return;
  }
  check_length(out.size(), index);
  // Each block's sums fit 16-bit halves; the flush widens them and clears the scratch.
  std::vector<std::int32_t> scratch(out.size());
  for (std::size_t b0 = 0; b0 < rows.size(); b0 += block) {
    // The last block takes the remainder: 600 rows in 258-row blocks give 258, 258 and 84.
    const auto part = rows.subspan(b0, std::min<std::size_t>(block, rows.size() - b0));
    walk::accumulate<std::int32_t, std::int32_t>(index, part, values, scratch);
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = wrapping_add(out[k], convert_cell<T>(scratch[k]));
      // Clearing in the same pass leaves the scratch all zero for the next block.
      scratch[k] = 0;
    }
  }
}

void QuantizedGradients::dequantize_into(const QuantHist& hist, std::vector<GradStats>& out) const {
  // After clear and resize, out has one cell per histogram cell, and each is then overwritten with
  // the step-scaled grad and hess.
  out.clear();
  out.resize(hist.size());
  std::visit(
      [&](const auto& cells) {
        for (std::size_t k = 0; k < cells.size(); ++k) {
          const QuantPair p = unpack(cells[k]);
          out[k] = GradStats(grad_step * static_cast<double>(p.g), hess_step * static_cast<double>(p.h));
        }
      },
      hist.cells);
}

std::pair<QuantHist, QuantHist> quant_child_histograms(const QuantizedGradients& grads,
                                                       const data::GHistIndex& index,
                                                       std::span<const std::uint32_t> left_rows,
                                                       std::span<const std::uint32_t> right_rows,
                                                       QuantHist parent) {
  // Only the child with fewer rows is built; the other is the parent minus it. On a tie the left
  // child is built.
  const bool left_built = left_rows.size() <= right_rows.size();
  QuantHist built = grads.build(index, left_built ? left_rows : right_rows);
  QuantHist other = subtract_child(std::move(parent), built);
  if (left_built) return {std::move(built), std::move(other)};
  return {std::move(other), std::move(built)};
}

// The templates defined here are instantiated explicitly: build_typed and accumulate_narrow for
// each of the three widths, and reduce_chunks for all nine (Out, Chunk) pairs.
#define TERVANE_QUANT_WIDTH(T)                                                                      \
  template std::vector<T> QuantizedGradients::build_typed<T>(const data::GHistIndex&,               \
                                                             std::span<const std::uint32_t>) const; \
  template void QuantizedGradients::accumulate_narrow<T>(                                           \
      const data::GHistIndex&, std::span<const std::uint32_t>, std::span<T>) const;
#define TERVANE_QUANT_PAIR(Out, Chunk)                                        \
  template void QuantizedGradients::reduce_chunks<Out, Chunk>(                \
      const data::GHistIndex&, std::span<const std::uint32_t>, std::uint64_t, \
      std::span<Out>) const;

TERVANE_QUANT_WIDTH(std::int32_t)
TERVANE_QUANT_WIDTH(std::int64_t)
TERVANE_QUANT_WIDTH(Int128)
TERVANE_QUANT_PAIR(std::int32_t, std::int32_t)
TERVANE_QUANT_PAIR(std::int32_t, std::int64_t)
TERVANE_QUANT_PAIR(std::int32_t, Int128)
TERVANE_QUANT_PAIR(std::int64_t, std::int32_t)
TERVANE_QUANT_PAIR(std::int64_t, std::int64_t)
TERVANE_QUANT_PAIR(std::int64_t, Int128)
TERVANE_QUANT_PAIR(Int128, std::int32_t)
TERVANE_QUANT_PAIR(Int128, std::int64_t)
TERVANE_QUANT_PAIR(Int128, Int128)

#undef TERVANE_QUANT_PAIR
#undef TERVANE_QUANT_WIDTH

}  // namespace tervane::tree::hist
