// Binning runs in row blocks. Each block writes its codes straight into the index's buffer at
// the block's largest possible offset (rows x features for dense data, its stored entries for
// CSR); blocks that skipped missing cells are moved down afterwards, so the common complete
// case is binned with no copy. The result equals binning the blocks separately and
// concatenating them in order.
#include "data/ghist_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/feature_major.h"
#include "data/transpose.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

// Rows per tile in bin_dense; a tile with no missing cell is binned one feature at a time instead
// of cell by cell.
constexpr std::uint64_t kTileRows = 64;
// Matrices of at most this many cells, with the product not overflowing, are binned as one block
// on the calling thread.
constexpr std::uint64_t kSerialMaxCells = 0xFFFF;
// Fewest rows row_block_size gives a parallel block.
constexpr std::uint64_t kMinBlockRows = 1024;
// Total bin counts up to this get 16-bit codes, since the largest code, total_bins - 1, is then at
// most 0xFFFF.
constexpr std::uint64_t kNarrowMaxBins = 0x10000;
// A 16-bit Sparse copy needs 0xFFFF free for the sentinel.
constexpr std::uint64_t kSparseNarrowMaxBins = 0xFFFE;

// Result of binning one row block: codes written from the block's start, the largest global code
// among them, and whether every row held one code per feature in column order.
struct BlockOut {
  std::uint64_t n_codes = 0;
  std::uint32_t max_bin = 0;
  bool dense = true;
};

// With a NaN marker, x != x is the NaN test, because x == missing is never true when missing is
// NaN.
template <bool kNanMarker>
inline bool is_missing(float x, float missing) {
  if constexpr (kNanMarker) {
    return x != x;
  } else {
    return x == missing;
  }
}

// Scans all n cells without stopping at the first hit.
template <bool kNanMarker>
bool any_missing(const float* v, std::uint64_t n, float missing) {
  bool found = false;
  for (std::uint64_t i = 0; i < n; ++i) found |= is_missing<kNanMarker>(v[i], missing);
  return found;
}

// Global code of one present cell. Categorical features use an exact match among the feature's
// cuts, numeric ones use the search tables, and the feature's first bin is added.
inline std::uint32_t bin_cell(const BinSearch& s, std::uint64_t f, float x) {
  const FeatureSearch& fs = s.features[f];
  if (fs.categorical) {
    return static_cast<std::uint32_t>(fs.first_bin) +
           categorical_local_bin({s.cuts->cut_values.data() + fs.first_bin, fs.n_cuts}, x);
  }
  return static_cast<std::uint32_t>(fs.first_bin) +
         numeric_local_bin(fs, s.padded_values.data(), s.block_keys.data(), x);
}

// One feature's cells of a complete tile: in[i * stride] -> out[i * stride] for i < rows.
// Returns the largest local bin written.
template <class Code>
std::uint32_t bin_tile_feature(const BinSearch& s, const FeatureSearch& fs, const float* in,
                               Code* out, std::uint64_t stride, std::uint64_t rows) {
  const auto first = static_cast<std::uint32_t>(fs.first_bin);
  std::uint32_t max_local = 0;
  if (fs.categorical) {
    const std::span<const float> cuts(s.cuts->cut_values.data() + fs.first_bin, fs.n_cuts);
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::uint32_t local = categorical_local_bin(cuts, in[i * stride]);
      out[i * stride] = static_cast<Code>(first + local);
      max_local = std::max(max_local, local);
    }
  } else if (fs.keys_len == 16) {
    // Up to 256 cuts: one group of keys.
    const float* keys = s.block_keys.data() + fs.keys_start;
    const float* values = s.padded_values.data() + fs.values_start;
    const auto last = static_cast<std::uint32_t>(fs.n_cuts - 1);
    const std::uint64_t values_len = fs.values_len;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const float x = in[i * stride];
      // count_le16 on the block keys, times 16, picks the start of a group of padded values. A
      // start at or past values_len maps straight to the last bin; otherwise count_le16 within
      // that group adds the position inside it.
      const std::uint32_t p = 16 * count_le16(keys, x);
      std::uint32_t local = p >= values_len ? last : p + count_le16(values + p, x);
      // Caps at n_cuts - 1, as numeric_local_bin does, so values above the top cut share the last
      // bin.
      local = std::min(local, last);
      out[i * stride] = static_cast<Code>(first + local);
      max_local = std::max(max_local, local);
    }
  } else {
    // Remaining numeric features go through numeric_local_bin cell by cell.
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::uint32_t local =
          numeric_local_bin(fs, s.padded_values.data(), s.block_keys.data(), in[i * stride]);
      out[i * stride] = static_cast<Code>(first + local);
      max_local = std::max(max_local, local);
    }
  }
  return max_local;
}

template <class Code, bool kNanMarker>
BlockOut bin_dense(const float* values, float missing, const BinSearch& s, std::uint64_t first,
                   std::uint64_t end, Code* out, std::uint64_t* row_ends) {
  const std::uint64_t nf = s.features.size();
  BlockOut res;
  // Tiles of kTileRows rows; the last tile may be shorter.
  for (std::uint64_t t = first; t < end; t += kTileRows) {
    const std::uint64_t rows = std::min(kTileRows, end - t);
    const float* tile = values + t * nf;
    // ends[i] receives the end of row t + i, counted from the block's first code.
    std::uint64_t* ends = row_ends + (t - first);
    if (!any_missing<kNanMarker>(tile, rows * nf, missing)) {
      // Feature j of row i lands at o + i * nf + j, its place in the row-major tile, so a complete
      // tile's codes come out in storage order.
      Code* o = out + res.n_codes;
      for (std::uint64_t j = 0; j < nf; ++j) {
        const FeatureSearch& fs = s.features[j];
        const std::uint32_t local = bin_tile_feature(s, fs, tile + j, o + j, nf, rows);
        res.max_bin = std::max(res.max_bin, static_cast<std::uint32_t>(fs.first_bin) + local);
      }
      // Every row of a complete tile holds nf codes, so each end is nf past the previous one.
      for (std::uint64_t i = 0; i < rows; ++i) ends[i] = res.n_codes + (i + 1) * nf;
      res.n_codes += rows * nf;
      continue;
    }
    // A tile with any missing cell is binned row by row, skipping missing cells; a row that lost a
    // cell clears dense.
    for (std::uint64_t i = 0; i < rows; ++i) {
      const float* row = tile + i * nf;
      const std::uint64_t before = res.n_codes;
      for (std::uint64_t j = 0; j < nf; ++j) {
        if (is_missing<kNanMarker>(row[j], missing)) continue;
        const std::uint32_t code = bin_cell(s, j, row[j]);
        out[res.n_codes++] = static_cast<Code>(code);
        res.max_bin = std::max(res.max_bin, code);
      }
      ends[i] = res.n_codes;
      if (res.n_codes - before != nf) res.dense = false;
    }
  }
  return res;
}

template <class Code, bool kNanMarker>
BlockOut bin_csr(const CsrStorage& csr, float missing, const BinSearch& s, std::uint64_t first,
                 std::uint64_t end, Code* out, std::uint64_t* row_ends) {
  const std::uint64_t nf = s.features.size();
  const std::uint64_t* indptr = csr.indptr.data();
  const std::uint32_t* indices = csr.indices.data();
  const float* values = csr.values.data();
  BlockOut res;
  for (std::uint64_t r = first; r < end; ++r) {
    std::uint64_t pos = 0;
    bool complete = true;
    // Stored entries equal to the marker are skipped, so a CSR block can write fewer codes than
    // code_bound reserved.
    for (std::uint64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
      const std::uint32_t col = indices[k];
      const float x = values[k];
      if (is_missing<kNanMarker>(x, missing)) continue;
      if (col >= nf) [[unlikely]]
        panic(fmt::format("csr column {} beyond the {} features of the cuts", col, nf));
      const std::uint32_t code = bin_cell(s, col, x);
      out[res.n_codes++] = static_cast<Code>(code);
      res.max_bin = std::max(res.max_bin, code);
      // pos counts kept entries so far; a row is complete only when its kept columns are exactly
      // 0, 1, ..., nf - 1 in that order.
      complete &= col == pos;
      ++pos;
    }
    complete &= pos == nf;
    row_ends[r - first] = res.n_codes;
    res.dense &= complete;
  }
  return res;
}

// Most codes rows [first, end) can produce.
std::uint64_t code_bound(const DMatrix& matrix, std::uint64_t first, std::uint64_t end) {
  // The CSR bound counts every stored entry, including those that turn out missing; the dense
  // bound is rows times columns.
  if (const auto* csr = std::get_if<CsrStorage>(&matrix.storage()))
    return csr->indptr[end] - csr->indptr[first];
  return (end - first) * matrix.n_cols();
}

template <class Code>
BlockOut bin_block(const DMatrix& matrix, const BinSearch& s, std::uint64_t first,
                   std::uint64_t end, Code* out, std::uint64_t* row_ends) {
  const float missing = matrix.missing();
  // The marker test is chosen once per block, so the cell loops run one fixed comparison.
  const bool nan_marker = std::isnan(missing);
  if (const auto* dense = std::get_if<DenseStorage>(&matrix.storage())) {
    return nan_marker ? bin_dense<Code, true>(dense->values.data(), missing, s, first, end, out, row_ends)
                      : bin_dense<Code, false>(dense->values.data(), missing, s, first, end, out, row_ends);
  }
  const auto& csr = std::get<CsrStorage>(matrix.storage());
  return nan_marker ? bin_csr<Code, true>(csr, missing, s, first, end, out, row_ends)
                    : bin_csr<Code, false>(csr, missing, s, first, end, out, row_ends);
}

template <class Code>
void bin_matrix(const DMatrix& matrix, const BinSearch& search, std::uint64_t block_rows,
                GHistIndex& index) {
  const std::uint64_t n_rows = matrix.n_rows();
  // block_rows 0 means one block of all rows. With 2500 rows in blocks of 1024 there are 3 blocks
  // starting at 0, 1024 and 2048, and block_first(3) clamps to 2500.
  const std::uint64_t n_blocks = block_rows == 0 ? 1 : (n_rows + block_rows - 1) / block_rows;
  const std::uint64_t rows_per_block = block_rows == 0 ? n_rows : block_rows;
  auto block_first = [&](std::uint64_t b) { return std::min(n_rows, b * rows_per_block); };

  // Prefix sums of the block bounds; block b writes from bound_at[b], so blocks running at once
  // never share code slots.
  std::vector<std::uint64_t> bound_at(n_blocks + 1, 0);
  for (std::uint64_t b = 0; b < n_blocks; ++b)
    bound_at[b + 1] = bound_at[b] + code_bound(matrix, block_first(b), block_first(b + 1));
  UninitVector<Code> codes(bound_at[n_blocks]);
  // Each block writes row ends relative to its own first code from row_offsets[block_first(b) +
  // 1]; shift turns them into global offsets below.
  index.row_offsets.resize(n_rows + 1);
  index.row_offsets[0] = 0;

  std::vector<BlockOut> outs(n_blocks);
  auto run = [&](std::uint64_t b) {
    outs[b] = bin_block<Code>(matrix, search, block_first(b), block_first(b + 1),
                              codes.data() + bound_at[b], index.row_offsets.data() + block_first(b) + 1);
  };
  if (n_blocks == 1) {
    run(0);
  } else {
    parallel::parallel_for(0, n_blocks, 1, [&](std::size_t b, std::size_t) { run(b); });
  }

  // Move blocks down over what earlier blocks left unused, then shift their row ends.
  std::vector<std::uint64_t> base(n_blocks);
  std::uint64_t written = 0;
  std::uint32_t max_bin = 0;
  bool dense = true;
  // Blocks are compacted in ascending order. A block writes at most its bound, so written never
  // exceeds bound_at[b] and a move only goes down, never over a block not yet moved. memmove is
  // used because source and destination may overlap.
  for (std::uint64_t b = 0; b < n_blocks; ++b) {
    if (bound_at[b] != written && outs[b].n_codes > 0)
      std::memmove(codes.data() + written, codes.data() + bound_at[b], outs[b].n_codes * sizeof(Code));
    base[b] = written;
    written += outs[b].n_codes;
    max_bin = std::max(max_bin, outs[b].max_bin);
    dense = dense && outs[b].dense;
  }
  // Adds the block's new start to its row ends; blocks touch disjoint rows, and a block whose base
  // is 0 is left as is.
  auto shift = [&](std::uint64_t b) {
    if (base[b] == 0) return;
    for (std::uint64_t r = block_first(b); r < block_first(b + 1); ++r) index.row_offsets[r + 1] += base[b];
  };
  if (n_blocks == 1) {
    shift(0);
  } else {
    parallel::parallel_for(0, n_blocks, 1, [&](std::size_t b, std::size_t) { shift(b); });
  }
  codes.resize(written);
  // Frees spare capacity above an eighth of the codes: 800 codes in 1000 slots leave 200 unused,
  // more than 100, so the buffer shrinks.
  if (codes.capacity() - written > written / 8) codes.shrink_to_fit();

  // With no codes max_bin stays 0 and means nothing, so the range check needs written > 0.
  if (written > 0 && max_bin >= index.cuts.total_bins())
    panic(fmt::format("binned index {} is outside the {} histogram bins", max_bin,
                      index.cuts.total_bins()));
  index.row_bins.codes = std::move(codes);
  index.dense = dense;
}

// Whether every row's codes strictly ascend, checked over chunks of rows on the pool.
template <class Code>
bool codes_ascend(std::span<const Code> codes, std::span<const std::uint64_t> offsets) {
  if (offsets.size() < 2) return true;
  const std::uint64_t n_rows = offsets.size() - 1;
  // Rows are split into chunks of 8192 for the pool; each chunk ANDs its rows' strict-ascent
  // tests, and the chunk results are ANDed starting from true.
  return parallel::parallel_reduce(
      std::uint64_t{0}, n_rows, std::uint64_t{8192}, true,
      [&](std::uint64_t lo, std::uint64_t hi) {
        bool ok = true;
        for (std::uint64_t r = lo; r < hi; ++r) {
          for (std::uint64_t k = offsets[r] + 1; k < offsets[r + 1]; ++k) ok &= codes[k - 1] < codes[k];
        }
        return ok;
      },
      [](bool a, bool b) { return a && b; });
}

// The dense copy transposes the row-major codes into n_features columns of n_rows codes.
template <class Code>
ColumnBins dense_column_bins(const GHistIndex& index, std::span<const Code> codes) {
  ColumnBins out;
  out.layout = ColumnLayout::Dense;
  out.codes.codes = transpose_dense<Code>(codes, index.n_rows, index.n_features);
  return out;
}

}  // namespace

// Allocates size codes of the chosen width without initializing them.
BinCodes BinCodes::of_width(BinWidth width, std::size_t size) {
  BinCodes out;
  if (width == BinWidth::U16) {
    out.codes = UninitVector<std::uint16_t>(size);
  } else {
    out.codes = UninitVector<std::uint32_t>(size);
  }
  return out;
}

std::span<const std::uint16_t> BinCodes::u16() const {
  const auto* v = std::get_if<UninitVector<std::uint16_t>>(&codes);
  TERVANE_CHECK(v != nullptr, "16-bit codes asked of a 32-bit index");
  return *v;
}

std::span<const std::uint32_t> BinCodes::u32() const {
  const auto* v = std::get_if<UninitVector<std::uint32_t>>(&codes);
  TERVANE_CHECK(v != nullptr, "32-bit codes asked of a 16-bit index");
  return *v;
}

std::uint64_t row_block_size(std::uint64_t n_rows, std::uint64_t n_features, std::size_t threads) {
  std::uint64_t cells = 0;
  // An overflowing product counts as many cells. With 2000 rows of 100 features there are 200000
  // cells; 8 threads would get 250 rows each, raised to 1024, giving two blocks.
  const bool many = __builtin_mul_overflow(n_rows, n_features, &cells) || cells > kSerialMaxCells;
  if (threads <= 1 || !many) return 0;
  return std::max<std::uint64_t>((n_rows + threads - 1) / threads, kMinBlockRows);
}

BinnedRows bin_rows(const DMatrix& matrix, const BinSearch& search, std::uint64_t first,
                    std::uint64_t end, bool narrow) {
  TERVANE_CHECK(search.features.size() == matrix.n_cols(), "search table of another matrix");
  // An empty or reversed range passes whatever end is; otherwise end must not pass the last row.
  TERVANE_CHECK(end <= first || end <= matrix.n_rows(), "row block beyond the matrix");
  BinnedRows out;
  // An empty range still gets codes of the requested width.
  if (end <= first) {
    out.bins = BinCodes::of_width(narrow ? BinWidth::U16 : BinWidth::U32, 0);
    return out;
  }
  const std::uint64_t bound = code_bound(matrix, first, end);
  out.row_ends.resize(end - first);
  // Codes are allocated to the block's bound, binned, then cut to the number actually written.
  auto run = [&]<class Code>(UninitVector<Code> codes) {
    const BlockOut res = bin_block<Code>(matrix, search, first, end, codes.data(), out.row_ends.data());
    codes.resize(res.n_codes);
    out.bins.codes = std::move(codes);
    out.max_bin = res.max_bin;
    out.dense = res.dense;
  };
  if (narrow) {
    run(UninitVector<std::uint16_t>(bound));
  } else {
    run(UninitVector<std::uint32_t>(bound));
  }
  return out;
}

GHistIndex GHistIndex::from_dmatrix(const DMatrix& matrix, HistCuts cuts, bool columns_left_out) {
  TERVANE_CHECK(cuts.n_features == matrix.n_cols(),
                "cuts of another matrix: the column counts differ");
  GHistIndex index;
  index.cuts = std::move(cuts);
  index.n_rows = matrix.n_rows();
  index.n_features = matrix.n_cols();
  const std::size_t threads = parallel::current_num_threads();
  const std::uint64_t total_bins = index.cuts.total_bins();
  const bool narrow = total_bins <= kNarrowMaxBins;
  const BinSearch search = BinSearch::build(index.cuts);
  const std::uint64_t block_rows = row_block_size(index.n_rows, index.n_features, threads);
  if (narrow) {
    bin_matrix<std::uint16_t>(matrix, search, block_rows, index);
  } else {
    bin_matrix<std::uint32_t>(matrix, search, block_rows, index);
  }
  // Columns selected from a wider matrix never make complete rows, so dense is cleared even when
  // every selected cell is present; an empty matrix keeps its flag.
  if (columns_left_out && index.n_rows > 0) index.dense = false;

  // Dense rows count as ascending; otherwise the offsets' length and last value are checked before
  // the codes are scanned.
  index.row_codes_ascending =
      index.dense || (index.row_offsets.size() == index.n_rows + 1 &&
                      index.row_offsets.back() <= index.row_bins.size() &&
                      (narrow ? codes_ascend(index.row_bins.u16(), std::span<const std::uint64_t>(index.row_offsets))
                              : codes_ascend(index.row_bins.u32(), std::span<const std::uint64_t>(index.row_offsets))));
  if (index.dense) {
    index.column_bins = narrow ? dense_column_bins(index, index.row_bins.u16())
                               : dense_column_bins(index, index.row_bins.u32());
    return index;
  }
  // Rows times features in 128 bits cannot overflow. The sparse copy is skipped when it would take
  // more than twice the cells of the row codes, or more cells than 64 bits count.
  const unsigned __int128 cells = static_cast<unsigned __int128>(index.n_rows) * index.n_features;
  const unsigned __int128 codes = index.row_bins.size();
  const bool too_sparse = cells > 2 * codes || cells > ~std::uint64_t{0};
  // A 16-bit sparse copy reserves 0xFFFF for missing cells. With 0xFFFF bins the top code is
  // 0xFFFE and the sentinel stays free; with 0x10000 bins code 0xFFFF would collide, so no copy is
  // built.
  if (too_sparse || (narrow && total_bins > kSparseNarrowMaxBins)) {
    index.column_bins.codes = BinCodes::of_width(index.row_bins.width(), 0);  // Absent
    return index;
  }
  index.column_bins = sparse_column_bins(index);
  return index;
}

}  // namespace tervane::data
