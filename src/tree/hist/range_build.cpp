/*
 * Sums one feature range of a node's histogram, the cells from the range's first bin lo up to hi,
 * and lists the bins in such a range that a node's rows name. Complete feature-major columns go
 * through the column kernels. Otherwise each row's row-major codes are cut to [lo, hi) by
 * codes_in, which needs them ascending. SumOrder::Rows adds each row straight into hist, and
 * SumOrder::Blocks sums fixed row blocks into per-thread cells, then folds each block into hist in
 * block order. range_codes marks bins in a per-thread bit set and drains it in ascending order.
 */
#include "tree/hist/range_build.h"

#include <algorithm>
#include <vector>

#include "panic.h"
#include "tree/hist/backend.h"
#include "tree/hist/driver.h"
#include "tree/hist/kernels.h"

namespace tervane::tree::hist {
namespace {

using Ops = kernels::CellOps<GradStats, GradPair>;

// Rows this short are walked from the front; longer ones are searched.
constexpr std::ptrdiff_t kShortRow = 16;

// The codes of [b, e) (ascending) that lie in [lo, hi).
template <class Code>
inline std::pair<const Code*, const Code*> codes_in(const Code* b, const Code* e, std::uint32_t lo,
                                                    std::uint32_t hi) {
  // Up to 16 codes are scanned from the front; a row of 40 codes takes two binary searches
  // instead.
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
  // offsets needs an entry for every row plus one, as row r ends at offsets[r + 1].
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
    // The codes and pair of the row kPrefetchAhead places on are fetched early, but only while
    // that row lies before end.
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
  // cells is indexed by code - lo and holds at least hi - lo cells; set lists the offsets a block
  // touched.
  std::vector<GradStats> cells;
  std::vector<std::uint32_t> set;
};

// Each thread has its own scratch, so range tasks on different threads never share it; it only
// grows.
thread_local BlockCells BLOCK_CELLS;

// Row blocks of the node's row count, each summed alone into the range's block cells and then
// added into hist in block order. Only the cells a block set are added: an untouched one is
// +0.0, which leaves a sum as it is. A cell that returns to +0.0 may be listed twice; it is
// cleared when first added, so the second time adds +0.0.
template <class Code, class Rows>
void rows_in_blocks(const RowMajor<Code>& codes, Rows rows, std::size_t n, const GradPair* grads,
                    std::uint32_t lo, std::uint32_t hi, GradStats* hist) {
  BlockCells& scratch = BLOCK_CELLS;
  // assign refills every cell with +0.0, so growing keeps the all-zero rule.
  if (scratch.cells.size() < hi - lo) scratch.cells.assign(hi - lo, GradStats{});
  GradStats* local = scratch.cells.data();
  std::vector<std::uint32_t>& set = scratch.set;
  // Block size depends on n alone, not on the thread that runs the range.
  const std::size_t block = driver::fixed_blocks(n, 1).block_rows;
  for (std::size_t b0 = 0; b0 < n; b0 += block) {
    const std::size_t b1 = std::min(n, b0 + block);
    set.clear();
    for (std::size_t i = b0; i < b1; ++i) {
      if (i + kernels::kPrefetchAhead < b1) {
        const std::uint64_t ahead = rows[i + kernels::kPrefetchAhead];
        codes.prefetch(ahead);
        __builtin_prefetch(grads + ahead);
      }
      const std::uint64_t r = rows[i];
      const auto [b, e] = codes.row(r, lo, hi);
      const GradStats v(grads[r].grad, grads[r].hess);
      for (const Code* c = b; c < e; ++c) {
        GradStats& cell = local[*c - lo];
        // An offset is listed when its cell is empty before the add, so each touched cell is
        // listed at least once.
        if (is_empty_cell(cell)) set.push_back(*c - lo);
        cell += v;
      }
    }
    for (const std::uint32_t k : set) {
      // The block's sum is added onto the running total as p + hist, the operand order the
      // whole-node block folds use.
      hist[lo + k] = local[k] + hist[lo + k];
      local[k] = GradStats{};
    }
  }
}

template <class Code, class Rows>
void row_major_range(const data::GHistIndex& index, Rows rows, std::size_t n, const GradPair* grads,
                     std::uint32_t lo, std::uint32_t hi, SumOrder order, GradStats* hist) {
  // Code is chosen by the caller from row_bins.width(), so the variant holds this alternative.
  const auto& codes = std::get<data::UninitVector<Code>>(index.row_bins.codes);
  const RowMajor<Code> major{codes.data(), index.row_offsets.data()};
  if (order == SumOrder::Rows) {
    rows_in_order(major, rows, 0, n, grads, lo, hi, hist);
  } else {
    rows_in_blocks(major, rows, n, grads, lo, hi, hist);
  }
}

template <class Code, class Rows>
void column_range(const data::GHistIndex& index, Rows rows, std::size_t n, const GradPair* grads,
                  std::uint32_t f0, std::uint32_t f1, GradStats* hist) {
  const auto& codes = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
  // Features go to the kernel in groups of at most kMaxGroupColumns; unused column slots stay
  // null.
  for (std::size_t g0 = f0; g0 < f1; g0 += kernels::kMaxGroupColumns) {
    const std::size_t g1 = std::min<std::size_t>(f1, g0 + kernels::kMaxGroupColumns);
    const Code* cols[kernels::kMaxGroupColumns] = {};
    for (std::size_t f = g0; f < g1; ++f) cols[f - g0] = codes.data() + f * index.n_rows;
    kernels::column_groups(cols, static_cast<int>(g1 - g0), grads, rows, n, hist);
  }
}

// One bit per bin of a range, all clear between uses.
thread_local std::vector<std::uint64_t> RANGE_BITS;

template <class Code, class Rows>
void mark_codes(const data::GHistIndex& index, Rows rows, std::size_t n, std::uint32_t f0,
                std::uint32_t f1, std::uint32_t lo, std::uint32_t hi, std::uint64_t* bits) {
  const auto mark = [bits, lo](std::uint32_t code) {
    // Bit b of the range lives in word b / 64, at position b % 64: code lo + 70 sets bit 6 of word
    // 1.
    const std::uint32_t b = code - lo;
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  };
  // Complete columns give every row one code per feature, read at the row's id; rows index alike
  // whether they are a run or a list.
  if (index.column_bins.layout == data::ColumnLayout::Dense) {
    const auto& codes = std::get<data::UninitVector<Code>>(index.column_bins.codes.codes);
    for (std::uint32_t f = f0; f < f1; ++f) {
      const Code* col = codes.data() + static_cast<std::uint64_t>(f) * index.n_rows;
      for (std::size_t i = 0; i < n; ++i) mark(col[rows[i]]);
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

void range_codes(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                 std::uint32_t f0, std::uint32_t f1, std::vector<std::uint32_t>& out) {
  TERVANE_CHECK(builds_ranges(index, SumOrder::Rows) || builds_ranges(index, SumOrder::Blocks),
                "feature ranges read over an index that cannot");
  // cut_ptrs must hold an entry at f1, the end of the range's bins.
  TERVANE_CHECK(f0 <= f1 && f1 <= index.n_features && index.cuts.cut_ptrs.size() > f1,
                "feature range beyond the index");
  const std::uint32_t lo = index.cuts.cut_ptrs[f0];
  const std::uint32_t hi = index.cuts.cut_ptrs[f1];
  // No rows, or features without bins, append nothing and leave the bits as they are.
  if (rows.empty() || lo == hi) return;
  std::vector<std::uint64_t>& bits = RANGE_BITS;
  const std::size_t words = (hi - lo + 63) / 64;
  if (bits.size() < words) bits.assign(words, 0);
  const auto with_rows = [&]<class Code>() {
    if (run) {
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
  // Draining clears each word as it is read, so the set is all clear for the next call. Words
  // ascend and the lowest set bit is taken first, so out gets ascending distinct bins: word 0
  // holding 0b1010 yields lo + 1, then lo + 3.
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t x = bits[w];
    bits[w] = 0;
    while (x != 0) {
      out.push_back(lo + static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(x))));
      x &= x - 1;
    }
  }
}

SumOrder sum_order(const data::GHistIndex& index, std::size_t n_rows, bool run) {
  // Small nodes sum in row order. Above that size, non-dense column layouts go by blocks, and
  // dense columns go by blocks only over long indexes whose node rows are not one run.
  if (n_rows < kParallelHistRows) return SumOrder::Rows;
  if (index.column_bins.layout != data::ColumnLayout::Dense) return SumOrder::Blocks;
  return index.n_rows > kScatteredByFeatureMaxRows && !run ? SumOrder::Blocks : SumOrder::Rows;
}

bool builds_ranges(const data::GHistIndex& index, SumOrder order) {
  // Dense columns serve only row order. Otherwise the index must not be dense and the row-major
  // codes must ascend within each row, as codes_in's searches require.
  if (index.column_bins.layout == data::ColumnLayout::Dense) return order == SumOrder::Rows;
  return !index.dense && index.row_codes_ascending;
}

void build_range(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool run,
                 std::span<const GradPair> grads, std::uint32_t f0, std::uint32_t f1,
                 SumOrder order, std::span<GradStats> hist) {
  TERVANE_CHECK(builds_ranges(index, order), "feature ranges built over an index that cannot");
  TERVANE_CHECK(f0 <= f1 && f1 <= index.n_features && index.cuts.cut_ptrs.size() > f1,
                "feature range beyond the index");
  TERVANE_CHECK(hist.size() == index.total_bins(), "histogram of another bin count");
  const std::uint32_t lo = index.cuts.cut_ptrs[f0];
  const std::uint32_t hi = index.cuts.cut_ptrs[f1];
  // rows[0] is read below for runs, so empty rows must return first.
  if (rows.empty() || lo == hi) return;
  const std::size_t n = rows.size();
  // Dense columns are walked by feature over [f0, f1) and ignore order, as builds_ranges allows
  // only row order there; the row-major path works on bins [lo, hi) and follows order.
  const auto walk = [&]<class Code>(auto rows_of) {
    if (index.column_bins.layout == data::ColumnLayout::Dense) {
      column_range<Code>(index, rows_of, n, grads.data(), f0, f1, hist.data());
    } else {
      row_major_range<Code>(index, rows_of, n, grads.data(), lo, hi, order, hist.data());
    }
  };
  const auto with_rows = [&]<class Code>() {
    if (run) {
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

}  // namespace tervane::tree::hist
