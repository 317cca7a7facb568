// SHAP contributions: rows in chunks of 8 on the pool, each chunk walked once per tree for
// all 8 rows (one row at a time for a shorter last chunk); gblinear models by their weights.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "model/model.h"
#include "model/row_block.h"
#include "model/shap.h"
#include "model/shap_forest.h"
#include "model/shap_walk.h"
#include "model/shap_walk8.h"
#include "parallel/parallel.h"
#include "simd/isa.h"

namespace tervane::model {
namespace shap {
namespace {

// Names this operation in the error messages thrown by attribution_prologue and checked_size.
constexpr const char* kWhat = "contribution prediction";
// Rows per chunk. A full chunk walks each tree once for all 8 rows, and a shorter last chunk falls
// back to one row at a time.
constexpr std::size_t kGroupRows = 8;
// The values buffers start as NaN, so any slot a row does not set reads as missing.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One task's buffers, made when the task takes its first chunk; feature-major over the
// forest's slots.
struct TaskScratch {
  // Buffers are feature-major over slots: slot f of lane l sits at f * 8 + l. frames8 holds one
  // frame per depth level, including the root's, and the walks reserve max_depth so that walking a
  // tree does not have to grow them.
  TaskScratch(const data::Rows& rows, const ShapForest& forest, std::uint64_t n_slots)
      : block(rows),
        values8(kGroupRows * n_slots, kNaN),
        scratch8(kGroupRows * n_slots),
        path8(kGroupRows * n_slots, kAbsent),
        frames8(forest.max_depth + 1),
        walk8(rule()),
        values1(n_slots, kNaN),
        scratch1(n_slots),
        path1(n_slots, kAbsent),
        walk1(rule())
#if defined(__x86_64__)
        ,
        walk1_avx2(rule())
#endif
  {
    walk8.reserve(forest.max_depth);
    walk1.reserve(forest.max_depth);
#if defined(__x86_64__)
    walk1_avx2.reserve(forest.max_depth);
#endif
  }

  // Built without a slot form, since this code only stages rows and reads them through row,
  // put_stored and clear_stored.
  RowBlock block;
  std::vector<float> values8;
  std::vector<float> scratch8;
  std::vector<double> path8;
  std::vector<Frame8> frames8;
  base::Walk<base::Additive<kGroupRows>, kGroupRows> walk8;
  std::vector<float> values1;
  std::vector<float> scratch1;
  std::vector<double> path1;
  base::Walk<base::Additive<1>, 1> walk1;
#if defined(__x86_64__)
  avx2::Walk<avx2::Additive<1>, 1> walk1_avx2;
#endif
};

// The read-only state shared by every task of one call. out holds rows × n_outputs × width floats,
// with width = n_features + 1 and the last cell of each group for the bias.
struct Request {
  const ShapForest& forest;
  const data::ColumnSlots& slots;
  const Attribution& a;
  std::span<float> out;
  bool avx2;

  // For n_outputs 2 and width 5, row 3 output 1 starts at (3 × 2 + 1) × 5 = 35.
  float* row_out(std::uint64_t row, std::uint64_t k) const { return out.data() + (row * a.n_outputs + k) * a.width; }

  // Called after every tree of output k has been added. It writes the cell at index n_features,
  // which no tree column reaches because the checks keep columns below n_features. It adds the
  // forest's expected value, then the row's initial margin.
  void bias(std::uint64_t row, std::uint64_t k) const {
    float& b = row_out(row, k)[a.n_features];
    b = (b + forest.expected[k]) + a.initial_margins[row * a.n_outputs + k];
  }

  // Rows r0 .. r0 + 8 through every tree, side by side. Wide rows set only their stored
  // entries in the NaN-filled values, and reset them after.
  void group(TaskScratch& s, std::uint64_t r0) const {
    const bool wide = s.block.form() == RowBlock::Form::Wide;
    const std::span<const std::uint32_t> columns = slots.columns();
    for (std::size_t l = 0; l < kGroupRows; ++l) {
      if (wide) {
        s.block.put_stored(l, &slots, s.values8, kGroupRows, l);
        continue;
      }
      const std::span<const float> row = s.block.row(l);
      // Gathers column columns[f] of row l into slot f of lane l.
      for (std::size_t f = 0; f < columns.size(); ++f) s.values8[f * kGroupRows + l] = row[columns[f]];
    }
    // The distance between consecutive rows' groups for the same output, which lets the AVX2
    // routine write all 8 rows from row r0's pointer.
    const std::size_t stride = a.n_outputs * a.width;
    for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
      for (const std::uint64_t ti : forest.by_output[k]) {
        const ShapTree& t = forest.trees[ti];
        // A tree whose root is a leaf attributes nothing to features. Its value is already in
        // forest.expected, since its root mean is that leaf.
        if (t.nodes[0].is_leaf()) continue;
        // columns is sorted and distinct, so its last entry is the largest column the tree splits
        // on.
        TERVANE_CHECK(t.columns.back() < a.n_features, "tree splits on a feature outside the row");
        const float w = forest.weights[ti];
        if (avx2) {
          explain8_avx2(rule(), t, w, s.values8.data(), s.path8.data(), s.scratch8.data(), s.frames8,
                        row_out(r0, k), stride);
          continue;
        }
        // Only the tree's own slots are zeroed, because the walk accumulates into them and other
        // slots are neither written nor read here.
        for (const std::uint32_t f : t.features) std::fill_n(s.scratch8.begin() + f * kGroupRows, kGroupRows, 0.0f);
        base::Additive<kGroupRows> form{rule(), s.scratch8.data()};
        s.walk8.tree(t, s.values8.data(), s.path8.data(), form);
        for (std::size_t i = 0; i < t.features.size(); ++i) {
          const std::uint32_t f = t.features[i];
          for (std::size_t l = 0; l < kGroupRows; ++l) {
            float& o = row_out(r0 + l, k)[t.columns[i]];
            // Adds scratch × weight to the output with a single rounding.
            o = std::fma(s.scratch8[f * kGroupRows + l], w, o);
          }
        }
      }
      for (std::size_t l = 0; l < kGroupRows; ++l) bias(r0 + l, k);
    }
    // Puts the stored entries back to NaN so that the next chunk's wide rows start from an all-NaN
    // buffer.
    for (std::size_t l = 0; wide && l < kGroupRows; ++l) s.block.clear_stored(l, &slots, s.values8, kGroupRows, l);
  }

  // The AVX2 walk exists only in x86-64 builds, and elsewhere the baseline walk always runs.
  void walk1(TaskScratch& s, const ShapTree& t) const {
#if defined(__x86_64__)
    if (avx2) {
      avx2::Additive<1> form{rule(), s.scratch1.data()};
      return s.walk1_avx2.tree(t, s.values1.data(), s.path1.data(), form);
    }
#endif
    base::Additive<1> form{rule(), s.scratch1.data()};
    s.walk1.tree(t, s.values1.data(), s.path1.data(), form);
  }

  // Staged row l (row `row` of the data) through every tree.
  void single(TaskScratch& s, std::uint64_t row, std::uint64_t l) const {
    const bool wide = s.block.form() == RowBlock::Form::Wide;
    if (wide) {
      s.block.put_stored(l, &slots, s.values1, 1, 0);
    } else {
      const std::span<const float> values = s.block.row(l);
      const std::span<const std::uint32_t> columns = slots.columns();
      // Gathers row l's values into slot order, one lane wide.
      for (std::size_t f = 0; f < columns.size(); ++f) s.values1[f] = values[columns[f]];
    }
    for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
      float* o = row_out(row, k);
      for (const std::uint64_t ti : forest.by_output[k]) {
        const ShapTree& t = forest.trees[ti];
        if (t.nodes[0].is_leaf()) continue;
        TERVANE_CHECK(t.columns.back() < a.n_features, "tree splits on a feature outside the row");
        // Zeroes only this tree's slots before the walk accumulates into them, as in group.
        for (const std::uint32_t f : t.features) s.scratch1[f] = 0.0f;
        walk1(s, t);
        const float w = forest.weights[ti];
        for (std::size_t i = 0; i < t.features.size(); ++i) {
          float& out_f = o[t.columns[i]];
          out_f = std::fma(s.scratch1[t.features[i]], w, out_f);
        }
      }
      bias(row, k);
    }
    // Restores NaN in the slots that put_stored set, keeping values1 clean for the next row.
    if (wide) s.block.clear_stored(l, &slots, s.values1, 1, 0);
  }
};

}  // namespace

// Feature f adds value × weights[f × k_count + k] to output k. With 3 columns, width is 4, so
// feature 1 of output 1 lands at 1 × 4 + 1 = 5. Missing features are never written and keep
// whatever out holds, which contributions zero-fills. The bias cell gets initial margin plus bias.
void linear_contribs(const LinearModel& lin, const data::DMatrix& data, std::uint64_t row,
                     std::span<const float> initial_margins, std::span<float> out) {
  const std::uint64_t k_count = lin.bias.size();
  const std::uint64_t width = data.n_cols() + 1;
  TERVANE_CHECK(out.size() >= k_count * width && lin.weights.size() >= data.n_cols() * k_count,
                "gblinear contributions outside the output group");
  const auto put = [&](std::uint64_t f, float v) {
    for (std::uint64_t k = 0; k < k_count; ++k) out[k * width + f] = v * lin.weights[f * k_count + k];
  };
  // For CSR, only stored entries are visited, and stored values matching the missing marker are
  // skipped.
  if (const auto* csr = std::get_if<data::CsrStorage>(&data.storage())) {
    for (std::uint64_t e = csr->indptr[row]; e < csr->indptr[row + 1]; ++e) {
      const float v = csr->values[e];
      if (!data::matches_missing(v, data.missing())) put(csr->indices[e], v);
    }
  } else {
    for (std::uint64_t f = 0; f < data.n_cols(); ++f) {
      // For other storage, each column is asked for its value, and get returns none for missing
      // cells.
      if (const std::optional<float> v = data.get(row, f)) put(f, *v);
    }
  }
  for (std::uint64_t k = 0; k < k_count; ++k) {
    out[k * width + data.n_cols()] = initial_margins[row * k_count + k] + lin.bias[k];
  }
}

std::vector<float> contributions(const BoostedModel& m, const data::DMatrix& data, const Iterations& iterations,
                                 simd::Isa isa) {
  const Attribution a = attribution_prologue(m, data, iterations, kWhat);
  // total = rows × n_outputs × width, and checked_size throws if that product or its byte size
  // overflows.
  const std::uint64_t total = checked_size(kWhat, a, {a.rows, a.n_outputs, a.width}, sizeof(float));
  const std::optional<LinearModel>& linear = m.linear;
  // gblinear models get an empty forest and never touch the tree path.
  ShapForest forest =
      linear ? ShapForest{}
             : shap_forest(std::span(m.trees()).first(a.n_trees), m.tree_weights.weights ? &*m.tree_weights.weights : nullptr,
                           m.num_parallel_tree, m.n_outputs);
  const data::ColumnSlots slots = to_slots(forest);
  // Rows are read at the slots' columns before any tree is walked.
  TERVANE_CHECK(slots.size() == 0 || slots.columns().back() < a.n_features, "tree splits on a feature outside the row");
  rule();
  std::vector<float> out(total, 0.0f);
  const data::Rows rows = data::Rows::matrix(data);
  // AVX2 is used only when it was both requested and is supported.
  const Request request{forest, slots, a, out, isa == simd::Isa::Avx2Fma && simd::supports(isa)};
  // Rounds up: 20 rows make 3 chunks, the last of 4 rows.
  const std::uint64_t n_chunks = (a.rows + kGroupRows - 1) / kGroupRows;
  // One slot per worker, filled on first use, so each task reuses its own buffers across its
  // chunks.
  std::vector<std::unique_ptr<TaskScratch>> scratch(parallel::current_num_threads());
  parallel::parallel_for(0, n_chunks, 1, [&](std::size_t lo, std::size_t hi) {
    std::unique_ptr<TaskScratch>& s = scratch[parallel::current_worker_index()];
    for (std::size_t c = lo; c < hi; ++c) {
      const std::uint64_t r0 = c * kGroupRows;
      const std::uint64_t n = std::min<std::uint64_t>(kGroupRows, a.rows - r0);
      // Each row gets the subspan holding its n_outputs × width cells.
      if (linear) {
        for (std::uint64_t r = r0; r < r0 + n; ++r) {
          linear_contribs(*linear, data, r, a.initial_margins,
                          std::span(out).subspan(r * a.n_outputs * a.width, a.n_outputs * a.width));
        }
        continue;
      }
      if (!s) s = std::make_unique<TaskScratch>(rows, forest, slots.size());
      s->block.load(r0, n);
      // Only a full chunk of 8 takes the side-by-side walk. The rows of a shorter last chunk walk
      // one by one.
      if (n == kGroupRows) {
        request.group(*s, r0);
        continue;
      }
      for (std::uint64_t l = 0; l < n; ++l) request.single(*s, r0 + l, l);
    }
  });
  return out;
}

}  // namespace shap

// Uses the best instruction set found at run time; the walks give the same bits either way.
std::vector<float> BoostedModel::predict_contribs(const data::DMatrix& data, const Iterations& iterations) const {
  return shap::contributions(*this, data, iterations, simd::best_isa());
}

}  // namespace tervane::model
