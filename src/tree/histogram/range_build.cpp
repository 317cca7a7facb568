#include "tree/histogram/range_build.h"

#include <algorithm>
#include <vector>

#include "panic.h"
#include "data/feature_rows.h"
#include "tree/histogram/backend.h"
#include "tree/histogram/driver.h"
#include "tree/histogram/kernels.h"
#include "tree/histogram/row_ids.h"

namespace tervane::tree::histogram {
namespace {

using Ops = kernels::CellOps<GradStats, GradPair>;

// Rows this short are walked from the front; longer ones are searched.
constexpr std::ptrdiff_t kShortRow = 16;

// The codes of [b, e) (ascending) that lie in [lo, hi).
template <class Code>
inline std::pair<const Code*, const Code*> codes_in(const Code* b, const Code* e, std::uint32_t lo,
                                                    std::uint32_t hi) {
  if (e - b <= kShortRow) {
    while (b < e && *b < lo) ++b;
    const Code* m = b;
    while (m < e && *m < hi) ++m;
    return {b, m};
  }
  b = std::lower_bound(b, e, lo);
  return {b, std::lower_bound(b, e, hi)};
}

// The row-major codes of a non-dense index: row r's are offsets[r] .. offsets[r + 1].
template <class Code>
struct RowMajor {
  const Code* codes;
  const std::uint64_t* offsets;

  std::pair<const Code*, const Code*> row(std::uint64_t r, std::uint32_t lo, std::uint32_t hi) const {
    return codes_in(codes + offsets[r], codes + offsets[r + 1], lo, hi);
  }
  void prefetch(std::uint64_t r) const { __builtin_prefetch(codes + offsets[r]); }
};

// Each row's codes in [lo, hi) added straight into hist, in row order.
template <class Code, class Rows>
void rows_in_order(const RowMajor<Code>& codes, Rows rows, std::size_t begin, std::size_t end,
                   const GradPair* grads, std::uint32_t lo, std::uint32_t hi, GradStats* hist) {
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kernels::kPrefetchAhead < end) {
      const std::uint64_t ahead = rows[i + kernels::kPrefetchAhead];
      codes.prefetch(ahead);
      __builtin_prefetch(grads + ahead);
    }
    const std::uint64_t r = rows[i];
    const auto [b, e] = codes.row(r, lo, hi);
    kernels::add_codes<Code, GradStats, Ops>(b, static_cast<std::uint64_t>(e - b), Ops::widen(grads[r]),
                                             hist);
  }
}

// A block's cells of the range, all +0.0 between uses, and the cells a block has set.
struct BlockCells {
  std::vector<GradStats> cells;
  std::vector<std::uint32_t> set;

  // Adds v into cell k, listing the cell when it was empty.
  void add(std::uint32_t k, const GradStats& v) {
    GradStats& cell = cells[k];
    if (is_empty_cell(cell)) set.push_back(k);
    cell += v;
  }
  // Adds the listed cells into out, cell k into out[k], in the order they were listed, and
  // clears them and the list. A cell that returned to +0.0 may be listed twice; it is cleared
  // when first added, so the second time adds +0.0.
  void fold(GradStats* out) {
    for (const std::uint32_t k : set) {
      out[k] = cells[k] + out[k];
      cells[k] = GradStats{};
    }
    set.clear();
  }
};

thread_local BlockCells BLOCK_CELLS;

// The thread's block cells, with room for `width` of them and none listed.
BlockCells& block_cells(std::size_t width) {
  BlockCells& scratch = BLOCK_CELLS;
  if (scratch.cells.size() < width) scratch.cells.assign(width, GradStats{});
  scratch.set.clear();
  return scratch;
}

// Row blocks of the node's row count, each summed alone into the range's block cells and then
// added into hist in block order. Only the cells a block set are added: an untouched one is
// +0.0, which leaves a sum as it is. sum_block(b0, b1, cells) adds the rows b0 .. b1 - 1 of
// the node into cells, each cell taking its rows in row order.
template <class SumBlock>
void in_row_blocks(std::size_t n, std::uint32_t lo, std::uint32_t hi, GradStats* hist,
                   const SumBlock& sum_block) {
  BlockCells& scratch = block_cells(hi - lo);
  const std::size_t block = driver::fixed_blocks(n, 1).block_rows;
  for (std::size_t b0 = 0; b0 < n; b0 += block) {
    sum_block(b0, std::min(n, b0 + block), scratch);
    scratch.fold(hist + lo);
  }
}

// in_row_blocks where codes_of(r, add) calls add(code) for each of row r's codes in [lo, hi),
// in the order the row's sums take them.
template <class Rows, class CodesOf>
void rows_in_blocks(Rows rows, std::size_t n, const GradPair* grads, std::uint32_t lo,
                    std::uint32_t hi, GradStats* hist, const CodesOf& codes_of) {
  in_row_blocks(n, lo, hi, hist, [&](std::size_t b0, std::size_t b1, BlockCells& cells) {
    for (std::size_t i = b0; i < b1; ++i) {
      const std::uint64_t r = rows[i];
      const GradStats v(grads[r].grad, grads[r].hess);
      codes_of(r, [&](std::uint32_t code) { cells.add(code - lo, v); });
    }
  });
}

template <class Code, class Rows>
void row_major_range(const data::GHistIndex& index, Rows rows, std::size_t n, const GradPair* grads,
                     std::uint32_t lo, std::uint32_t hi, SumOrder order, GradStats* hist) {
  const auto& codes = std::get<data::UninitVector<Code>>(index.row_bins.codes);
  const RowMajor<Code> major{codes.data(), index.row_offsets.data()};
  if (order == SumOrder::Rows) {
    rows_in_order(major, rows, 0, n, grads, lo, hi, hist);
    return;
  }
  rows_in_blocks(rows, n, grads, lo, hi, hist, [&](std::uint64_t r, auto&& add) {
    const auto [b, e] = major.row(r, lo, hi);
    for (const Code* c = b; c < e; ++c) add(*c);
  });
}

// Columns with missing cells: each row's present cells of the range, a missing one (the
// sentinel) sending its add to a spare cell instead, so the loop does not branch on it.
template <class Code, class Rows>
void sparse_column_range(const data::GHistIndex& index, Rows rows, std::size_t n,
                         const GradPair* grads, std::uint32_t f0, std::uint32_t f1,
                         std::uint32_t lo, std::uint32_t hi, SumOrder order, GradStats* hist) {
  constexpr Code kSentinel = sizeof(Code) == 2 ? data::kSparseSentinel16 : data::kSparseSentinel32;
  const auto& codes = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
  if (order == SumOrder::Blocks) {
    // Feature by feature within each block: a cell takes its block's rows in row order all
    // the same, and each column is read in one sweep.
    in_row_blocks(n, lo, hi, hist, [&](std::size_t b0, std::size_t b1, BlockCells& cells) {
      for (std::uint32_t f = f0; f < f1; ++f) {
        const Code* col = codes.data() + static_cast<std::uint64_t>(f) * index.n_rows;
        for (std::size_t i = b0; i < b1; ++i) {
          const std::uint64_t r = rows[i];
          const Code c = col[r];
          if (c == kSentinel) continue;
          cells.add(c - lo, GradStats(grads[r].grad, grads[r].hess));
        }
      }
    });
    return;
  }
  GradStats spare;
  for (std::size_t g0 = f0; g0 < f1; g0 += kernels::kMaxGroupColumns) {
    const std::size_t count = std::min<std::size_t>(f1 - g0, kernels::kMaxGroupColumns);
    const Code* cols[kernels::kMaxGroupColumns] = {};
    for (std::size_t g = 0; g < count; ++g) cols[g] = codes.data() + (g0 + g) * index.n_rows;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = rows[i];
      const auto v = Ops::widen(grads[r]);
      for (std::size_t g = 0; g < count; ++g) {
        const Code c = cols[g][r];
        GradStats* cell = c == kSentinel ? &spare : hist + c;
        Ops::store(cell, Ops::add(Ops::load(cell), v));
      }
    }
  }
}

template <class Code, class Rows>
void column_range(const data::GHistIndex& index, Rows rows, std::size_t n, const GradPair* grads,
                  std::uint32_t f0, std::uint32_t f1, GradStats* hist) {
  const auto& codes = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
  for (std::size_t g0 = f0; g0 < f1; g0 += kernels::kMaxGroupColumns) {
    const std::size_t g1 = std::min<std::size_t>(f1, g0 + kernels::kMaxGroupColumns);
    const Code* cols[kernels::kMaxGroupColumns] = {};
    for (std::size_t f = g0; f < g1; ++f) cols[f - g0] = codes.data() + f * index.n_rows;
    kernels::column_groups(cols, static_cast<int>(g1 - g0), grads, rows, n, hist);
  }
}

// The rows r0 .. r0 + n - 1 of an index whose features list their rows: each feature's list
// walked in row order, which is each cell's order; in the Blocks order each block of the run
// is summed into the feature's own cells and added in block order.
void feature_rows_run(const data::GHistIndex& index, std::uint64_t r0, std::size_t n,
                const GradPair* grads, std::uint32_t f0, std::uint32_t f1, SumOrder order,
                GradStats* hist) {
  const data::FeatureRows& lists = index.feature_rows;
  const std::uint64_t r1 = r0 + n;
  const std::uint64_t b0 = r0 >> data::FeatureRows::kBlockBits;
  const std::uint64_t b1 = (r1 - 1) >> data::FeatureRows::kBlockBits;
  const std::size_t block = order == SumOrder::Blocks ? driver::fixed_blocks(n, 1).block_rows : n;
  for (std::uint32_t f = f0; f < f1; ++f) {
    const std::uint32_t slot = lists.slot_of[f];
    const std::uint32_t lo = index.cuts.cut_ptrs[f];
    const std::uint32_t width = index.cuts.cut_ptrs[f + 1] - lo;
    BlockCells& scratch = block_cells(width);
    std::uint64_t at_block = 0;  // the run's block of the cells summed so far
    for (std::uint64_t b = b0; b <= b1; ++b) {
      const std::uint64_t first = b << data::FeatureRows::kBlockBits;
      const auto lows = lists.block_lows(slot, b);
      const auto bins = lists.block_bins(slot, b);
      for (std::size_t i = 0; i < lows.size(); ++i) {
        const std::uint64_t r = first + lows[i];
        if (r < r0 || r >= r1) continue;
        const std::uint64_t in_block = (r - r0) / block;
        if (in_block != at_block) {
          scratch.fold(hist + lo);
          at_block = in_block;
        }
        // Below width: the lists hold local bins.
        scratch.add(bins[i], GradStats(grads[r].grad, grads[r].hess));
      }
    }
    scratch.fold(hist + lo);
  }
}

// One bit per bin of a range, all clear between uses.
thread_local std::vector<std::uint64_t> RANGE_BITS;

template <class Code, class Rows>
void mark_codes(const data::GHistIndex& index, Rows rows, std::size_t n, std::uint32_t f0,
                std::uint32_t f1, std::uint32_t lo, std::uint32_t hi, std::uint64_t* bits) {
  const auto mark = [bits, lo](std::uint32_t code) {
    const std::uint32_t b = code - lo;
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  };
  if (index.column_bins.layout == data::ColumnLayout::Dense ||
      (index.column_bins.layout == data::ColumnLayout::Sparse && !index.row_codes_ascending)) {
    constexpr Code kSentinel = sizeof(Code) == 2 ? data::kSparseSentinel16 : data::kSparseSentinel32;
    const bool missing = index.column_bins.layout == data::ColumnLayout::Sparse;
    const auto& codes = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
    for (std::uint32_t f = f0; f < f1; ++f) {
      const Code* col = codes.data() + static_cast<std::uint64_t>(f) * index.n_rows;
      for (std::size_t i = 0; i < n; ++i) {
        const Code c = col[rows[i]];
        if (!missing || c != kSentinel) mark(c);
      }
    }
    return;
  }
  const auto& codes = std::get<data::UninitVector<Code>>(index.row_bins.codes);
  const RowMajor<Code> major{codes.data(), index.row_offsets.data()};
  for (std::size_t i = 0; i < n; ++i) {
    const auto [b, e] = major.row(rows[i], lo, hi);
    for (const Code* c = b; c < e; ++c) mark(*c);
  }
}

}  // namespace

void range_codes(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool contiguous,
                 std::uint32_t f0, std::uint32_t f1, std::vector<std::uint32_t>& out) {
  TERVANE_CHECK(builds_ranges(index, SumOrder::Rows) || builds_ranges(index, SumOrder::Blocks),
                "feature ranges read over an index that cannot");
  check_index_shape(index);
  TERVANE_CHECK(f0 <= f1 && f1 <= index.n_features && index.cuts.cut_ptrs.size() > f1,
                "feature range beyond the index");
  const std::uint32_t lo = index.cuts.cut_ptrs[f0];
  const std::uint32_t hi = index.cuts.cut_ptrs[f1];
  if (rows.empty() || lo == hi) return;
  std::vector<std::uint64_t>& bits = RANGE_BITS;
  const std::size_t words = (hi - lo + 63) / 64;
  if (bits.size() < words) bits.assign(words, 0);
  const auto with_rows = [&]<class Code>() {
    if (contiguous) {
      mark_codes<Code>(index, kernels::RunRows{rows[0]}, rows.size(), f0, f1, lo, hi, bits.data());
    } else {
      mark_codes<Code>(index, kernels::ListRows{rows.data()}, rows.size(), f0, f1, lo, hi, bits.data());
    }
  };
  if (index.row_bins.width() == data::BinWidth::U16) {
    with_rows.template operator()<std::uint16_t>();
  } else {
    with_rows.template operator()<std::uint32_t>();
  }
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t x = bits[w];
    bits[w] = 0;
    while (x != 0) {
      out.push_back(lo + static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(x))));
      x &= x - 1;
    }
  }
}

void build_range(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool contiguous,
                 std::span<const GradPair> grads, std::uint32_t f0, std::uint32_t f1,
                 SumOrder order, std::span<GradStats> hist) {
  TERVANE_CHECK(builds_ranges(index, order), "feature ranges built over an index that cannot");
  check_index_shape(index);
  TERVANE_CHECK(f0 <= f1 && f1 <= index.n_features && index.cuts.cut_ptrs.size() > f1,
                "feature range beyond the index");
  TERVANE_CHECK(hist.size() == index.total_bins(), "histogram of another bin count");
  const std::uint32_t lo = index.cuts.cut_ptrs[f0];
  const std::uint32_t hi = index.cuts.cut_ptrs[f1];
  if (rows.empty() || lo == hi) return;
  const std::size_t n = rows.size();
  const auto walk = [&]<class Code>(auto rows_of) {
    switch (index.column_bins.layout) {
      case data::ColumnLayout::Dense:
        column_range<Code>(index, rows_of, n, grads.data(), f0, f1, hist.data());
        return;
      case data::ColumnLayout::Sparse:
        sparse_column_range<Code>(index, rows_of, n, grads.data(), f0, f1, lo, hi, order, hist.data());
        return;
      case data::ColumnLayout::Absent:
        if (contiguous && feature_rows_cover(index, f0, f1)) {
          feature_rows_run(index, rows[0], n, grads.data(), f0, f1, order, hist.data());
        } else {
          row_major_range<Code>(index, rows_of, n, grads.data(), lo, hi, order, hist.data());
        }
        return;
    }
  };
  const auto with_rows = [&]<class Code>() {
    if (contiguous) {
      walk.template operator()<Code>(kernels::RunRows{rows[0]});
    } else {
      walk.template operator()<Code>(kernels::ListRows{rows.data()});
    }
  };
  if (index.row_bins.width() == data::BinWidth::U16) {
    with_rows.template operator()<std::uint16_t>();
  } else {
    with_rows.template operator()<std::uint32_t>();
  }
}

}  // namespace tervane::tree::histogram
