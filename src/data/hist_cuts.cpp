/*
 * Builds histogram cut values for each column of a DMatrix and the 32-bit pointers that delimit
 * them. The matrix is first made feature-major, as a transposed dense array or as CSC. A
 * categorical feature's cuts are its distinct sorted values; a numeric feature feeds a weighted
 * quantile sketch with unit weights, row weights, or hessian times row weight, the last streamed
 * or sorted first. Small builds run serially with one scratch set, larger ones map features over
 * the pool with pooled scratch and then concatenate. Local bin lookups for both feature kinds
 * close the file.
 */
#include "data/hist_cuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "data/float_sort.h"
#include "data/quantile_sketch.h"
#include "data/transpose.h"
#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::data {
namespace {

// Most cut values 32-bit cut pointers can address; larger totals are refused.
constexpr std::uint64_t kMaxCutPtr = 0xFFFFFFFFu;
// Builds of at most this many cells run on the calling thread.
constexpr std::uint64_t kSerialMaxCells = 0xFFFF;

// Per-thread scratch, reused for every feature a thread builds.
struct ColumnScratch {
  // Present values of a categorical feature, sorted in place.
  std::vector<float> values;
  // Scratch for sort_values.
  std::vector<std::uint32_t> sort_tmp;
  std::vector<std::uint32_t> sort_counts;
  // Value-weight pairs of the Sorted feed.
  std::vector<WeightedValue> pairs;
  SketchBuffers sketch;
};

// Hands scratch sets to pool jobs, so that a thread allocates them about once per build.
// The lock is held only to take or return a set.
class ScratchPool {
 public:
  // A set is made only when none is free, so no more sets exist than jobs holding one at the same
  // time.
  std::unique_ptr<ColumnScratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<ColumnScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give_back(std::unique_ptr<ColumnScratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ColumnScratch>> free_;
};

// Unit: every value weighs 1. Streaming: values reach the sketch in row order with their row's
// weight. Sorted: pairs are stably sorted by value before a single push_sorted.
enum class Feed : std::uint8_t { Unit, Streaming, Sorted };

// How numeric features feed their sketch; weights has one entry per row unless Unit.
struct WeightRule {
  Feed feed;
  std::span<const float> weights;
};

// fn(row, value) for every present value of feature f, in row order.
template <class Fn>
void for_each_present(const ColumnSource& src, std::uint64_t f, Fn&& fn) {
  // Dense columns are feature-major, with feature f's column starting at f * n_rows.
  if (const auto* dense = std::get_if<UninitVector<float>>(&src.columns)) {
    const float* column = dense->data() + f * src.n_rows;
    const float missing = src.missing;
    // A NaN marker needs isnan, since no value compares equal to NaN.
    if (std::isnan(missing)) {
      for (std::uint64_t r = 0; r < src.n_rows; ++r)
        if (!std::isnan(column[r])) fn(r, column[r]);
    } else {
      for (std::uint64_t r = 0; r < src.n_rows; ++r)
        if (column[r] != missing) fn(r, column[r]);
    }
    return;
  }
  // Each stored CSC entry of column f is passed in stored order with its row index.
  const auto& csc = std::get<CscMatrix>(src.columns);
  for (std::uint64_t k = csc.col_ptr[f]; k < csc.col_ptr[f + 1]; ++k)
    fn(std::uint64_t{csc.row_idx[k]}, csc.values[k]);
}

std::uint64_t present_count(const ColumnSource& src, std::uint64_t f) {
  // CSC columns are counted from the pointers; dense columns are scanned.
  if (const auto* csc = std::get_if<CscMatrix>(&src.columns)) return csc->col_ptr[f + 1] - csc->col_ptr[f];
  std::uint64_t h = 0;
  for_each_present(src, f, [&h](std::uint64_t, float) { ++h; });
  return h;
}

void categorical_cuts(const ColumnSource& src, std::uint64_t f, ColumnScratch& s,
                      std::vector<float>& out) {
  s.values.clear();
  for_each_present(src, f, [&s](std::uint64_t, float v) { s.values.push_back(v); });
  // A feature with no present value still gets one cut, 0.0, so it owns one bin.
  if (s.values.empty()) {
    out.push_back(0.0f);
    return;
  }
  sort_values(s.values, s.sort_tmp, s.sort_counts);
  out.push_back(s.values[0]);
  // Keeps the first of each run of equal sorted values; -0.0 sorts before +0.0 and they compare
  // equal, so only -0.0 is kept.
  for (std::size_t i = 1; i < s.values.size(); ++i)
    if (s.values[i] != s.values[i - 1]) out.push_back(s.values[i]);
}

void numeric_cuts(const ColumnSource& src, std::uint64_t f, std::uint64_t max_bin,
                  const WeightRule& rule, ColumnScratch& s, std::vector<float>& out) {
  // The present count and whether every weight is 1 go to the sketch with the thread's sketch
  // buffers.
  const std::uint64_t h = present_count(src, f);
  WQSketch sketch(max_bin, h, rule.feed == Feed::Unit, s.sketch);
  switch (rule.feed) {
    case Feed::Unit:
      for_each_present(src, f, [&sketch](std::uint64_t, float v) { sketch.push(v, 1.0f); });
      break;
    case Feed::Streaming:
      for_each_present(src, f, [&sketch, w = rule.weights](std::uint64_t r, float v) {
        sketch.push(v, w[r]);
      });
      break;
    case Feed::Sorted:
      s.pairs.clear();
      for_each_present(src, f, [&s, w = rule.weights](std::uint64_t r, float v) {
        s.pairs.push_back({v, w[r]});
      });
      // A stable sort keeps equal values in row order; the sketch's pair buffers serve as scratch.
      stable_sort_pairs(s.pairs, s.sketch.pair_buf, s.sketch.pair_counts);
      sketch.push_sorted(s.pairs);
      break;
  }
  sketch.cut_values(out);
}

void feature_cuts(const ColumnSource& src, const std::vector<std::uint8_t>& types, std::uint64_t f,
                  std::uint64_t max_bin, const WeightRule& rule, ColumnScratch& s,
                  std::vector<float>& out) {
  // The low bit of a feature type marks a categorical feature.
  if ((types[f] & 1u) != 0) {
    categorical_cuts(src, f, s, out);
  } else {
    numeric_cuts(src, f, max_bin, rule, s, out);
  }
}

[[noreturn]] void refuse_bins(std::uint64_t bins) {
  throw TervaneError::invalid_data(
      "data", fmt::format("the histogram cuts need {} bins, more than the {} that 32-bit cut "
                          "pointers address; lower `max_bin`",
                          bins, kMaxCutPtr));
}

// Every feature owns at least one bin, so 2^32 features cannot get 32-bit cut pointers.
void check_feature_count(std::uint64_t n_features) {
  // Every feature owns at least one cut, so this many features could never fit 32-bit pointers.
  if (n_features > kMaxCutPtr)
    throw TervaneError::invalid_data(
        "data", fmt::format("{} features need at least as many histogram bins, more than the {} "
                            "that 32-bit cut pointers address",
                            n_features, kMaxCutPtr));
}

HistCuts build(const DMatrix& matrix, const ColumnSource& src, std::uint64_t max_bin,
               const WeightRule& rule) {
  const std::uint64_t n_features = matrix.n_cols();
  TERVANE_CHECK(src.n_cols == n_features && src.n_rows == matrix.n_rows(),
                "column source of another matrix");
  TERVANE_CHECK(matrix.feature_types().size() == n_features, "one feature type per column");
  TERVANE_CHECK(rule.feed == Feed::Unit || rule.weights.size() == matrix.n_rows(),
                "one weight per row");
  check_feature_count(n_features);

  HistCuts cuts;
  cuts.feature_types = matrix.feature_types();
  cuts.n_features = n_features;
  cuts.cut_ptrs.reserve(n_features + 1);
  cuts.cut_ptrs.push_back(0);

  std::uint64_t cells = 0;
  const bool many_cells =
      __builtin_mul_overflow(matrix.n_rows(), n_features, &cells) || cells > kSerialMaxCells;
  // The serial path checks the running total after each feature, so an oversized total is refused
  // before the pointer is narrowed to 32 bits.
  if (n_features <= 1 || !many_cells || parallel::current_num_threads() < 2) {
    ColumnScratch scratch;
    for (std::uint64_t f = 0; f < n_features; ++f) {
      feature_cuts(src, cuts.feature_types, f, max_bin, rule, scratch, cuts.cut_values);
      if (cuts.cut_values.size() > kMaxCutPtr) refuse_bins(cuts.cut_values.size());
      cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
    }
    return cuts;
  }

  ScratchPool pool;
  // Each job borrows a scratch set, builds one feature's cuts into its own vector and returns the
  // set; results come back in feature order.
  std::vector<std::vector<float>> per_feature = parallel::parallel_map(n_features, [&](std::size_t f) {
    std::unique_ptr<ColumnScratch> scratch = pool.take();
    std::vector<float> out;
    feature_cuts(src, cuts.feature_types, f, max_bin, rule, *scratch, out);
    pool.give_back(std::move(scratch));
    return out;
  });
  std::vector<std::uint64_t> counts(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) counts[f] = per_feature[f].size();
  // cut_pointers refuses an oversized total before anything is concatenated.
  cuts.cut_ptrs = cut_pointers(counts);
  cuts.cut_values.reserve(cuts.cut_ptrs.back());
  for (auto& v : per_feature) {
    cuts.cut_values.insert(cuts.cut_values.end(), v.begin(), v.end());
    // Swapping with an empty vector frees each feature's cuts right after they are copied.
    std::vector<float>().swap(v);
  }
  return cuts;
}

// hessian x row weight per row; negative products count as 0.
std::vector<float> hessian_weights(const DMatrix& matrix, HessianColumn hessians) {
  const std::uint64_t n_rows = matrix.n_rows();
  std::uint64_t n_cells = 0;
  // Hessians are row-major with n_outputs per row; the product is overflow-checked before it is
  // compared with the cell count.
  TERVANE_CHECK(hessians.n_outputs > 0 && hessians.output < hessians.n_outputs &&
                    !__builtin_mul_overflow(n_rows, hessians.n_outputs, &n_cells) &&
                    hessians.cells.size() == n_cells,
                "one hessian per row and output");
  const auto& row_weights = matrix.weights();
  TERVANE_CHECK(!row_weights || row_weights->size() == n_rows, "one row weight per row");
  std::vector<float> weights(n_rows);
  // Starts at this output's column and steps one row at a time: with 3 outputs and output 1 it
  // reads cells 1, 4, 7 and so on.
  const GradPair* cell = hessians.cells.data() + hessians.output;
  for (std::uint64_t r = 0; r < n_rows; ++r, cell += hessians.n_outputs) {
    const float w = row_weights ? cell->hess * (*row_weights)[r] : cell->hess;
    // isfinite refuses both infinities and NaN.
    if (!std::isfinite(w))
      throw TervaneError::invalid_data(
          "hessians", fmt::format("the sketch weight of row {} (hessian times row weight) is {}; "
                                  "it must be finite",
                                  r, text::format_f32(w)));
    // Zero and negative weights become 0.
    weights[r] = w > 0.0f ? w : 0.0f;
  }
  return weights;
}

}  // namespace

std::vector<std::uint32_t> cut_pointers(std::span<const std::uint64_t> counts) {
  check_feature_count(counts.size());
  std::uint64_t total = 0;
  // Saturating sum: an overflowing add pins the total at the maximum, which the next check
  // refuses.
  for (std::uint64_t c : counts)
    if (__builtin_add_overflow(total, c, &total)) total = ~std::uint64_t{0};
  if (total > kMaxCutPtr) refuse_bins(total);
  std::vector<std::uint32_t> ptrs;
  ptrs.reserve(counts.size() + 1);
  ptrs.push_back(0);
  total = 0;
  for (std::uint64_t c : counts) {
    total += c;
    // Running totals narrowed after the check: counts 3, 0, 2 give pointers 0, 3, 3, 5.
    ptrs.push_back(static_cast<std::uint32_t>(total));
  }
  return ptrs;
}

ColumnSource ColumnSource::from_dmatrix(const DMatrix& matrix) {
  ColumnSource src;
  src.n_rows = matrix.n_rows();
  src.n_cols = matrix.n_cols();
  src.missing = matrix.missing();
  if (const auto* dense = std::get_if<DenseStorage>(&matrix.storage())) {
    // Dense storage is transposed to feature-major; other storage becomes CSC.
    src.columns = transpose_dense(dense->values.span(), src.n_rows, src.n_cols);
  } else {
    src.columns = matrix.to_csc();
  }
  return src;
}

HistCuts HistCuts::from_dmatrix(const DMatrix& matrix, std::uint64_t max_bin) {
  // Checked before the column source is built.
  check_feature_count(matrix.n_cols());
  const ColumnSource src = ColumnSource::from_dmatrix(matrix);
  const auto& weights = matrix.weights();
  if (!weights) return build(matrix, src, max_bin, {Feed::Unit, {}});
  return build(matrix, src, max_bin, {Feed::Streaming, *weights});
}

HistCuts HistCuts::from_dmatrix_hessians(const DMatrix& matrix, std::uint64_t max_bin,
                                         std::span<const GradPair> hessians,
                                         bool streaming) {
  check_feature_count(matrix.n_cols());
  // The span form holds one hessian per row: one output, output 0.
  const std::vector<float> weights = hessian_weights(matrix, {hessians, 1, 0});
  const ColumnSource src = ColumnSource::from_dmatrix(matrix);
  return build(matrix, src, max_bin, {streaming ? Feed::Streaming : Feed::Sorted, weights});
}

HistCuts HistCuts::from_dmatrix_hessians(const DMatrix& matrix, const ColumnSource& columns,
                                         std::uint64_t max_bin, HessianColumn hessians,
                                         bool streaming) {
  const std::vector<float> weights = hessian_weights(matrix, hessians);
  // The caller's column source is used as given, so no conversion happens here.
  return build(matrix, columns, max_bin, {streaming ? Feed::Streaming : Feed::Sorted, weights});
}

std::uint32_t HistCuts::bin_of(std::uint64_t feature, float value) const {
  TERVANE_CHECK(feature < n_features && cut_ptrs.size() == n_features + 1 &&
                    feature_types.size() == n_features,
                "bin_of: feature index beyond the cuts");
  TERVANE_CHECK(cut_ptrs[feature] <= cut_ptrs[feature + 1] && cut_ptrs[feature + 1] <= cut_values.size(),
                "bin_of: cut pointers out of order or beyond the cuts");
  const std::span<const float> cuts = feature_cuts(feature);
  // The global bin is the feature's first cut index plus the local bin.
  return cut_ptrs[feature] +
         (is_categorical(feature) ? categorical_local_bin(cuts, value) : numeric_local_bin(cuts, value));
}

// Branch-free binary search for the last cut <= x; the result counts cuts <= x, capped at n - 1.
// With cuts 1, 2, 4: x = 0 gives 0, x = 1.5 gives 1, x = 2 gives 2 because a value equal to a cut
// goes above it, and x = 5 gives 3, capped to 2.
std::uint32_t numeric_local_bin(std::span<const float> cuts, float x) {
  const std::size_t n = cuts.size();
  if (n == 0) return 0;
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    base = cuts[mid] <= x ? mid : base;
    size -= half;
  }
  const std::size_t c = cuts[base] <= x ? base + 1 : base;
  return static_cast<std::uint32_t>(std::min(c, n - 1));
}

std::uint32_t categorical_local_bin(std::span<const float> cuts, float x) {
  const auto it = std::lower_bound(cuts.begin(), cuts.end(), x);
  // A value not among the sorted categories maps to local bin 0, the same bin as the first
  // category.
  if (it == cuts.end() || !(*it == x)) return 0;
  return static_cast<std::uint32_t>(it - cuts.begin());
}

}  // namespace tervane::data
