#include "tree/builder/budget_histogram.h"

#include <algorithm>
#include <array>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/shared.h"
#include "tree/histogram/backend.h"

namespace tervane::tree::builder::budget {
namespace {

using detail::FoldCell;
using detail::V2d;

constexpr V2d kOneRow = {1.0, 0.0};
constexpr std::size_t kPrefetchAhead = 8;

inline V2d widen(const GradPair& p) {
  return V2d{static_cast<double>(p.grad), static_cast<double>(p.hess)};
}

// Field by field: a 104- or 160-byte struct fill compiles to a string store whose start-up
// costs more than the stores, once per bin.
inline void zero(FoldStats& s) {
  for (std::size_t k = 0; k < kFolds; ++k) {
    s.grad[k] = 0.0;
    s.hess[k] = 0.0;
    s.count[k] = 0;
  }
}

inline void zero(FoldCell* cells) {
  for (std::size_t k = 0; k < kFolds; ++k) {
    cells[k].sums = V2d{0.0, 0.0};
    cells[k].rows = V2d{0.0, 0.0};
  }
}

inline void copy_out(const FoldCell* cells, FoldStats& out) {
  for (std::size_t k = 0; k < kFolds; ++k) {
    out.grad[k] = cells[k].sums[0];
    out.hess[k] = cells[k].sums[1];
    out.count[k] = static_cast<std::uint32_t>(cells[k].rows[0]);
  }
}

template <class Code>
std::span<const Code> codes_of(const data::BinCodes& codes) {
  if constexpr (sizeof(Code) == 2) {
    return codes.u16();
  } else {
    return codes.u32();
  }
}

// The kernels trust the bin codes, which the binned index made: row ids are checked once per
// build.

// Rows over G feature-major columns whose bins start at `lo`: the cell of code b in fold k is
// cells[(b - lo) * 5 + k]. The G cells of a row are distinct (one per feature), so all are
// read before any is written.
template <int G, class Code>
void add_columns(const std::array<const Code*, G>& cols, std::uint32_t lo,
                 std::span<const std::uint32_t> rows, const GradPair* grads, FoldCell* cells) {
  for (const std::uint32_t r : rows) {
    const std::size_t k = r % kFolds;
    const V2d v = widen(grads[r]);
    FoldCell* c[G];
    V2d s[G], n[G];
    for (int g = 0; g < G; ++g) {
      c[g] = cells + (static_cast<std::size_t>(cols[g][r] - lo) * kFolds + k);
    }
    for (int g = 0; g < G; ++g) {
      s[g] = c[g]->sums;
      n[g] = c[g]->rows;
    }
    for (int g = 0; g < G; ++g) {
      c[g]->sums = s[g] + v;
      c[g]->rows = n[g] + kOneRow;
    }
  }
}

// The same over a dense row-major index: row r's codes of features f0 .. f0 + G - 1 are
// bins[r * stride + f0 ..]. Each row costs one cache line instead of G column reads.
template <int G, class Code>
void add_row_group(const Code* bins, std::uint64_t stride, std::uint64_t f0, std::uint32_t lo,
                   std::span<const std::uint32_t> rows, const GradPair* grads, FoldCell* cells) {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      __builtin_prefetch(bins + rows[i + kAhead] * stride + f0);
      __builtin_prefetch(grads + rows[i + kAhead]);
    }
    const std::uint32_t r = rows[i];
    const std::size_t k = r % kFolds;
    const V2d v = widen(grads[r]);
    const Code* b = bins + r * stride + f0;
    FoldCell* c[G];
    V2d s[G], m[G];
    for (int g = 0; g < G; ++g) c[g] = cells + (static_cast<std::size_t>(b[g] - lo) * kFolds + k);
    for (int g = 0; g < G; ++g) {
      s[g] = c[g]->sums;
      m[g] = c[g]->rows;
    }
    for (int g = 0; g < G; ++g) {
      c[g]->sums = s[g] + v;
      c[g]->rows = m[g] + kOneRow;
    }
  }
}

// Where row r's codes lie: from r * stride, `stride` of them (an index whose rows all hold one
// code per feature), or bins[offsets[r] .. offsets[r + 1]).
struct DenseLayout {
  std::uint64_t stride;
  std::uint64_t begin(std::uint32_t r) const { return r * stride; }
  std::uint64_t end(std::uint32_t r) const { return (r + 1) * stride; }
  void prefetch(const std::uint32_t*) const {}
};
struct OffsetLayout {
  const std::uint64_t* offsets;
  std::uint64_t begin(std::uint32_t r) const { return offsets[r]; }
  std::uint64_t end(std::uint32_t r) const { return offsets[r + 1]; }
  // The offsets of a row further ahead, so that its codes can be requested in time.
  void prefetch(const std::uint32_t* ahead) const { __builtin_prefetch(offsets + *ahead); }
};

// Calls add(k, pair, codes, count) for every row, requesting the codes and gradient of the row
// kPrefetchAhead ahead (and, through the layout, the offsets of the row twice as far).
template <class Code, class Layout, class Add>
void each_row(const Code* bins, const Layout& layout, std::span<const std::uint32_t> rows,
              const GradPair* grads, const Add& add) {
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kPrefetchAhead < n) layout.prefetch(&rows[i + 2 * kPrefetchAhead]);
    if (i + kPrefetchAhead < n) {
      const std::uint32_t a = rows[i + kPrefetchAhead];
      const Code* first = bins + layout.begin(a);
      const Code* last = bins + layout.end(a) - 1;
      __builtin_prefetch(first);
      const auto line = [](const Code* x) { return reinterpret_cast<std::uintptr_t>(x) / 64; };
      if (line(first) != line(last)) __builtin_prefetch(last);
      __builtin_prefetch(grads + a);
    }
    const std::uint32_t r = rows[i];
    const std::uint64_t b = layout.begin(r);
    add(r % kFolds, grads[r], bins + b, layout.end(r) - b);
  }
}

// Adds one row into 32-byte cells: its codes are one per feature at most, so its cells are
// distinct and can all be read before any is written.
template <class Code>
inline void add_to_cells(std::size_t k, const GradPair& p, const Code* b, std::size_t m,
                         FoldCell* cells) {
  const V2d v = widen(p);
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    FoldCell* c0 = cells + (static_cast<std::size_t>(b[j]) * kFolds + k);
    FoldCell* c1 = cells + (static_cast<std::size_t>(b[j + 1]) * kFolds + k);
    FoldCell* c2 = cells + (static_cast<std::size_t>(b[j + 2]) * kFolds + k);
    FoldCell* c3 = cells + (static_cast<std::size_t>(b[j + 3]) * kFolds + k);
    const V2d s0 = c0->sums, s1 = c1->sums, s2 = c2->sums, s3 = c3->sums;
    const V2d n0 = c0->rows, n1 = c1->rows, n2 = c2->rows, n3 = c3->rows;
    c0->sums = s0 + v;
    c1->sums = s1 + v;
    c2->sums = s2 + v;
    c3->sums = s3 + v;
    c0->rows = n0 + kOneRow;
    c1->rows = n1 + kOneRow;
    c2->rows = n2 + kOneRow;
    c3->rows = n3 + kOneRow;
  }
  for (; j < m; ++j) {
    FoldCell* c = cells + (static_cast<std::size_t>(b[j]) * kFolds + k);
    c->sums = c->sums + v;
    c->rows = c->rows + kOneRow;
  }
}

// Adds one row into the FoldStats of a histogram; each touched bin is marked.
template <class Code>
inline void add_to_stats(std::size_t k, const GradPair& p, const Code* b, std::size_t m,
                         FoldStats* hist, std::uint8_t* touched) {
  for (std::size_t j = 0; j < m; ++j) {
    hist[b[j]].add(k, p);
    touched[b[j]] = 1;
  }
}

// Features [first, last) in groups of up to four, from the feature-major columns or, with
// `by_rows`, from the dense row-major codes.
template <class Code>
void groups_by_width(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     const GradPair* grads, std::uint32_t first, std::uint32_t last, bool by_rows,
                     std::span<FoldStats> hist) {
  const auto& ptrs = index.cuts.cut_ptrs;
  const std::span<const Code> codes = codes_of<Code>(index.column_bins.codes);
  const Code* row_codes = by_rows ? codes_of<Code>(index.row_bins).data() : nullptr;
  const std::uint64_t stride = index.n_features;
  const std::uint32_t lo = ptrs[first];
  std::vector<FoldCell> cells(static_cast<std::size_t>(ptrs[last] - lo) * kFolds);
  for (std::uint32_t f = first; f < last; f += kHistFeatureGroup) {
    const std::uint32_t g = std::min(kHistFeatureGroup, last - f);
    if (by_rows) {
      switch (g) {
        case 1: add_row_group<1>(row_codes, stride, f, lo, rows, grads, cells.data()); break;
        case 2: add_row_group<2>(row_codes, stride, f, lo, rows, grads, cells.data()); break;
        case 3: add_row_group<3>(row_codes, stride, f, lo, rows, grads, cells.data()); break;
        default: add_row_group<4>(row_codes, stride, f, lo, rows, grads, cells.data()); break;
      }
      continue;
    }
    std::array<const Code*, kHistFeatureGroup> c{};
    for (std::uint32_t i = 0; i < g; ++i) c[i] = codes.data() + (f + i) * index.n_rows;
    switch (g) {
      case 1: add_columns<1, Code>({c[0]}, lo, rows, grads, cells.data()); break;
      case 2: add_columns<2, Code>({c[0], c[1]}, lo, rows, grads, cells.data()); break;
      case 3: add_columns<3, Code>({c[0], c[1], c[2]}, lo, rows, grads, cells.data()); break;
      default: add_columns<4, Code>({c[0], c[1], c[2], c[3]}, lo, rows, grads, cells.data()); break;
    }
  }
  for (std::uint32_t b = lo; b < ptrs[last]; ++b) copy_out(&cells[(b - lo) * kFolds], hist[b]);
}

// build_histogram after its checks.
void fill_groups(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                 const GradPair* grads, std::uint32_t first, std::uint32_t last, bool by_rows,
                 std::span<FoldStats> hist) {
  switch (index.column_bins.codes.width()) {
    case data::BinWidth::U16:
      groups_by_width<std::uint16_t>(index, rows, grads, first, last, by_rows, hist);
      break;
    case data::BinWidth::U32:
      groups_by_width<std::uint32_t>(index, rows, grads, first, last, by_rows, hist);
      break;
  }
}

void check_columns(const data::GHistIndex& index) {
  const unsigned __int128 cells = static_cast<unsigned __int128>(index.n_features) * index.n_rows;
  TERVANE_CHECK(cells <= index.column_bins.codes.size(),
                "feature-major columns shorter than the index");
}

void check_shape(const data::GHistIndex& index, std::span<const FoldStats> hist) {
  const auto& ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(ptrs.size() == index.n_features + 1 && ptrs.back() == index.total_bins() &&
                    hist.size() == index.total_bins(),
                "node histogram does not match the index's bins");
}

}  // namespace

void build_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> gradients, std::uint32_t first, std::uint32_t last,
                     std::span<FoldStats> hist) {
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "per-feature histograms need complete feature-major columns");
  check_shape(index, hist);
  TERVANE_CHECK(first <= last && last <= index.n_features,
                "feature range past the index's features");
  check_columns(index);
  check_row_ids(rows, std::min<std::uint64_t>(index.n_rows, gradients.size()));
  fill_groups(index, rows, gradients.data(), first, last, false, hist);
}

NodeHistogram::NodeHistogram(const data::GHistIndex& index)
    : hist_(index.total_bins()),
      touched_(index.total_bins()),
      cut_ptrs_(index.cuts.cut_ptrs),
      filled_(index.total_bins()),
      n_filled_(index.n_features, 0) {
  check_shape(index, hist_);
}

void NodeHistogram::list_filled(std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t f = first; f < last; ++f) {
    std::uint32_t n = 0;
    for (std::uint32_t b = cut_ptrs_[f]; b < cut_ptrs_[f + 1]; ++b) {
      if (hist_[b].rows() != 0) filled_[cut_ptrs_[f] + n++] = b - cut_ptrs_[f];
    }
    n_filled_[f] = n;
  }
}

void NodeHistogram::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                          std::span<const GradPair> gradients) {
  TERVANE_CHECK(index.cuts.cut_ptrs == cut_ptrs_ && hist_.size() == index.total_bins(),
                "node histogram built for another index");
  check_row_ids(rows, std::min<std::uint64_t>(index.n_rows, gradients.size()));
  const std::uint64_t n_features = index.n_features;

  if (rows.size() >= kParallelRows && index.column_bins.layout == data::ColumnLayout::Dense &&
      parallel::current_num_threads() >= 2) {
    check_columns(index);
    // Scattered rows of a long dataset would read a cache line of every column for each row:
    // each task then reads the rows' row-major codes instead (the same cells, in the same
    // order). Complete columns come with rows that hold one code per feature.
    const bool run = rows.back() >= rows.front() && rows.back() - rows.front() + 1 == rows.size();
    const bool by_rows = !run && index.n_rows > histogram::kScatteredByFeatureMaxRows;
    if (by_rows) {
      TERVANE_CHECK(index.dense && index.row_offsets.size() == index.n_rows + 1 &&
                        index.row_offsets.back() == index.n_rows * n_features &&
                        index.row_bins.width() == index.column_bins.codes.width(),
                    "complete feature-major columns without complete rows");
    }
    // Every cell is rewritten, so nothing needs clearing first.
    const std::size_t groups = (n_features + kHistFeatureGroup - 1) / kHistFeatureGroup;
    parallel::parallel_for(0, groups, 1, [&](std::size_t g, std::size_t) {
      const auto first = static_cast<std::uint32_t>(g * kHistFeatureGroup);
      const auto last = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(n_features, first + kHistFeatureGroup));
      fill_groups(index, rows, gradients.data(), first, last, by_rows, hist_);
      list_filled(first, last);
    });
    return;
  }

  TERVANE_CHECK(index.row_offsets.size() == index.n_rows + 1 &&
                    index.row_offsets.back() <= index.row_bins.size(),
                "row offsets do not match the binned rows");
  // A small node adds into the FoldStats, so the last node's bins are cleared first; a large
  // one goes through fold cells and rewrites every cell. Fold cells take 160 bytes a bin on
  // top of the FoldStats, so past kMaxCellBins bins large nodes add directly too.
  const bool direct = rows.size() < kDirectRows || hist_.size() > kMaxCellBins;
  if (!direct && cells_.empty()) cells_.resize(hist_.size() * kFolds);
  if (direct) {
    for (std::uint64_t f = 0; f < n_features; ++f) {
      const std::uint32_t lo = cut_ptrs_[f];
      for (std::uint32_t i = 0; i < n_filled_[f]; ++i) zero(hist_[lo + filled_[lo + i]]);
    }
  }
  const bool dense = index.dense && index.row_offsets.back() == index.n_rows * n_features;
  const auto pass = [&]<class Code>(std::span<const Code> bins) {
    const auto run = [&](const auto& layout) {
      if (direct) {
        each_row(bins.data(), layout, rows, gradients.data(),
                 [&](std::size_t k, const GradPair& p, const Code* b, std::size_t m) {
                   add_to_stats(k, p, b, m, hist_.data(), touched_.data());
                 });
      } else {
        each_row(bins.data(), layout, rows, gradients.data(),
                 [&](std::size_t k, const GradPair& p, const Code* b, std::size_t m) {
                   add_to_cells(k, p, b, m, cells_.data());
                 });
      }
    };
    if (dense) {
      run(DenseLayout{n_features});
    } else {
      run(OffsetLayout{index.row_offsets.data()});
    }
  };
  switch (index.row_bins.width()) {
    case data::BinWidth::U16: pass(index.row_bins.u16()); break;
    case data::BinWidth::U32: pass(index.row_bins.u32()); break;
  }
  if (!direct) {
    for (std::size_t b = 0; b < hist_.size(); ++b) {
      copy_out(&cells_[b * kFolds], hist_[b]);
      zero(&cells_[b * kFolds]);
    }
    list_filled(0, static_cast<std::uint32_t>(n_features));
    return;
  }
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const std::uint32_t lo = cut_ptrs_[f];
    std::uint32_t n = 0;
    for (std::uint32_t b = lo; b < cut_ptrs_[f + 1]; ++b) {
      if (touched_[b] == 0) continue;
      touched_[b] = 0;
      filled_[lo + n++] = b - lo;
    }
    n_filled_[f] = n;
  }
}

std::span<const std::uint32_t> NodeHistogram::filled(std::uint32_t feature) const {
  TERVANE_CHECK(feature < n_filled_.size(), "feature past the index's features");
  return std::span<const std::uint32_t>(filled_).subspan(cut_ptrs_[feature],
                                                         n_filled_[feature]);
}

}  // namespace tervane::tree::builder::budget
