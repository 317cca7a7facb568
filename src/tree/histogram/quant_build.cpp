// Integer node histograms of quantized training: serial, by features, by row blocks.
#include <algorithm>
#include <variant>

#include "panic.h"
#include "parallel/thread_pool.h"
#include "tree/histogram/driver.h"
#include "tree/histogram/kernels.h"
#include "tree/histogram/quantized.h"
#include "tree/histogram/row_ids.h"
#include "tree/histogram/walk.h"

namespace tervane::tree::histogram {
namespace {

constexpr std::uint64_t kScratchRange = 32767;  // largest sum a 16-bit half holds

// Calls f with a value-initialised object of the cell type of width w.
template <class F>
decltype(auto) with_width(QuantWidth w, F&& f) {
  switch (w) {
    case QuantWidth::I32: return f(std::int32_t{});
    case QuantWidth::I64: return f(std::int64_t{});
    case QuantWidth::I128: return f(Int128{});
  }
  panic("unknown histogram width");
}

std::uint64_t checked_bound(const QuantizedGradients& q) {
  // 0 would divide by zero; above 127 the 16-bit scratch halves could overflow.
  TERVANE_CHECK(q.bound >= 1 && q.bound <= 127, "quantized gradient bound must lie in 1 ... 127");
  return q.bound;
}

// Serial: adds the rows' pairs into out, through a 32-bit scratch flushed every
// 32767 / bound rows when T is wider.
template <PackedCell T>
void accumulate_narrow(const QuantizedGradients& q, const data::GHistIndex& index,
                       std::span<const std::uint32_t> rows, std::span<T> out) {
  const std::uint64_t block = kScratchRange / checked_bound(q);
  const std::span<const std::int32_t> values(q.packed);
  if (rows.size() <= block) {
    walk::accumulate<T, std::int32_t>(index, rows, values, out);
    return;
  }
  TERVANE_CHECK(out.size() == index.total_bins(),
                "histogram length must equal the binned index's bin count");
  // Each block's sums fit 16-bit halves; the flush widens them and clears the scratch.
  std::vector<std::int32_t> scratch(out.size());
  for (std::size_t b0 = 0; b0 < rows.size(); b0 += block) {
    const auto part = rows.subspan(b0, std::min<std::size_t>(block, rows.size() - b0));
    walk::accumulate<std::int32_t, std::int32_t>(index, part, values, scratch);
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = wrapping_add(out[k], convert_cell<T>(scratch[k]));
      scratch[k] = 0;
    }
  }
}

// Each task widens the 32-bit pairs as it reads them: a few integer ops per row instead of
// a converted copy that every task would read at twice the width.
template <PackedCell T>
void by_feature(const QuantizedGradients& q, const data::GHistIndex& index,
                std::span<const std::uint32_t> rows, const RowScan& scan, std::span<T> out,
                std::size_t threads) {
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "by-feature histograms need complete feature-major columns");
  if (scan.run) {
    const kernels::RunRows run{rows.empty() ? 0 : rows[0]};
    driver::by_feature(index, run, rows.size(), q.packed.data(), out, threads);
  } else {
    driver::by_feature(index, kernels::ListRows{rows.data()}, rows.size(), q.packed.data(), out,
                       threads);
  }
}

// Integer sums are exact in any order, so the blocks may follow the pool: one per thread.
template <PackedCell T>
void row_blocks(const QuantizedGradients& q, const data::GHistIndex& index,
                std::span<const std::uint32_t> rows, std::optional<QuantWidth> block_width,
                std::span<T> out, std::size_t threads) {
  if (rows.empty()) return;
  const driver::BlockLayout layout = driver::thread_blocks(rows.size(), threads);
  const QuantWidth w = block_width.value_or(quant_width(layout.block_rows, checked_bound(q)));
  with_width(w, [&](auto cell) {
    using Partial = decltype(cell);
    auto sum_block = [&](std::span<const std::uint32_t> block, std::span<Partial> partial) {
      accumulate_narrow<Partial>(q, index, block, partial);
    };
    driver::row_blocks<Partial>(rows, layout, out, sum_block);
  });
}

template <PackedCell T>
std::vector<T> build_cells(const QuantizedGradients& q, const data::GHistIndex& index,
                           std::span<const std::uint32_t> rows, const QuantBuildChoice& choice) {
  std::vector<T> out(index.total_bins());
  const std::size_t threads = parallel::current_num_threads();
  HistPath path = choice.path;
  if (path == HistPath::Auto && (rows.size() < kParallelHistRows || threads < 2)) {
    path = HistPath::Serial;
  }
  if (path == HistPath::Serial) {
    accumulate_narrow<T>(q, index, rows, out);
    return out;
  }
  const RowScan scan = scan_rows_parallel(rows);
  check_index_shape(index);
  check_row_ids(scan, index, q.packed.size());
  if (path == HistPath::Auto) {
    const bool columns = index.column_bins.layout == data::ColumnLayout::Dense;
    path = scan.run && columns ? HistPath::ByFeature : HistPath::RowBlocks;
  }
  if (path == HistPath::ByFeature) {
    by_feature<T>(q, index, rows, scan, out, threads);
  } else {
    row_blocks<T>(q, index, rows, choice.block_width, out, threads);
  }
  return out;
}

}  // namespace

QuantHist QuantizedGradients::build(const data::GHistIndex& index,
                                    std::span<const std::uint32_t> rows,
                                    const QuantBuildChoice& choice) const {
  const std::uint64_t b = checked_bound(*this);
  const QuantWidth w = choice.width.value_or(quant_width(rows.size(), b));
  return with_width(w, [&](auto cell) {
    using T = decltype(cell);
    return QuantHist{build_cells<T>(*this, index, rows, choice)};
  });
}

void QuantizedGradients::dequantize_into(const QuantHist& hist, std::vector<GradStats>& out) const {
  out.resize(hist.size());  // every cell is written below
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
  const bool left_built = left_rows.size() <= right_rows.size();
  QuantHist built = grads.build(index, left_built ? left_rows : right_rows);
  QuantHist other = subtract_child(std::move(parent), built);
  if (left_built) return {std::move(built), std::move(other)};
  return {std::move(other), std::move(built)};
}

}  // namespace tervane::tree::histogram
