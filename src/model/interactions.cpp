// SHAP interaction values: the interaction walk (shap_walk.inc) per row, tree and output;
// then the matrix is made symmetric and its diagonal takes the main effects. One row per
// task chunk.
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
#include "parallel/parallel.h"
#include "simd/isa.h"

namespace tervane::model {
namespace shap {
namespace {

// Names the operation in the prologue and size-check messages.
constexpr const char* kWhat = "interaction prediction";

// One task's buffers, made when the task takes its first row.
struct TaskScratch {
  // The feature-sized vectors start with top filled with kNoEntry, path with kAbsent and values
  // with NaN, which wide rows rely on in explain_row. stack and active get the forest's maximum
  // depth reserved, and so does whichever walk, AVX2 or base, this task will run.
  TaskScratch(const data::Rows& rows, const ShapForest& forest, const Attribution& a, bool use_avx2)
      : block(rows),
        top(a.n_features, kNoEntry),
        path(a.n_features, kAbsent),
        contribution(a.width),
        values(a.n_features, std::numeric_limits<float>::quiet_NaN()),
        walk(rule()),
#if defined(__x86_64__)
        walk_avx2(rule()),
#endif
        avx2(use_avx2) {
    stack.reserve(forest.max_depth);
    active.reserve(forest.max_depth);
#if defined(__x86_64__)
    if (avx2) {
      walk_avx2.reserve(forest.max_depth);
      return;
    }
#endif
    walk.reserve(forest.max_depth);
  }

  RowBlock block;
  std::vector<PathEntry> stack;
  std::vector<std::uint32_t> active;
  std::vector<std::uint32_t> top;
  std::vector<double> path;
  std::vector<float> contribution;
  std::vector<float> values;
  base::Walk<base::Interaction, 1> walk;
#if defined(__x86_64__)
  avx2::Walk<avx2::Interaction, 1> walk_avx2;
#endif
  // Set from the same flag for every task; selects the walk explain_row dispatches to.
  bool avx2;
};

// Halves every pair into both triangles, then puts contribution minus the row's other
// entries on the diagonal.
void finish_matrix(float* m, const float* contribution, std::size_t width) {
  // Averaging both orderings makes the matrix symmetric: with width 3, m[0][1] = 2 and m[1][0] = 4
  // both become 3.
  for (std::size_t j = 0; j < width; ++j) {
    for (std::size_t l = j + 1; l < width; ++l) {
      const float v = (m[j * width + l] + m[l * width + j]) * 0.5f;
      m[j * width + l] = v;
      m[l * width + j] = v;
    }
  }
  // Runs after symmetrising, so each diagonal entry is the feature's contribution minus the rest
  // of its row, and the row then sums to the contribution. For example, contribution 5 with
  // off-diagonal entries 3 and 1 gives a diagonal of 1.
  for (std::size_t i = 0; i < width; ++i) {
    float d = contribution[i];
    for (std::size_t l = 0; l < width; ++l) {
      if (l != i) d = d - m[i * width + l];
    }
    m[i * width + i] = d;
  }
}

template <class W, class Form>
void explain_row(const ShapForest& forest, const Attribution& a, TaskScratch& s, W& walk, std::uint64_t row,
                 float* out) {
  // Loads the single row into the task's block, which reports whether it is wide or dense.
  s.block.load(row, 1);
  // Wide rows set only their stored entries in the NaN-filled values, and reset them after.
  const bool wide = s.block.form() == RowBlock::Form::Wide;
  if (wide) {
    s.block.put_stored(0, nullptr, s.values, 1, 0);
  } else {
    const std::span<const float> values = s.block.row(0);
    std::copy(values.begin(), values.end(), s.values.begin());
  }
  // Each output owns one width x width block of out, laid out output after output.
  const std::size_t block = a.width * a.width;
  for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
    float* m = out + k * block;
    // contribution gathers this output's per-feature effects across its trees, with the bias in
    // slot n_features, and must restart at zero for every output.
    std::fill(s.contribution.begin(), s.contribution.end(), 0.0f);
    Form form{rule(), s.stack, s.active, s.top.data(), s.contribution.data(), m, a.width};
    for (const std::uint64_t ti : forest.by_output[k]) {
      const ShapTree& t = forest.trees[ti];
      // A tree whose root is a leaf has no splits to attribute and is skipped.
      if (t.nodes[0].is_leaf()) continue;
      TERVANE_CHECK(t.features.back() < a.n_features, "tree splits on a feature outside the row");
      // One form serves all of this output's trees; only the tree weight changes between them.
      form.weight = forest.weights[ti];
      walk.tree(t, s.values.data(), s.path.data(), form);
    }
    float& bias = s.contribution[a.n_features];
    // The bias slot gets the output's expected value and then the row's initial margin, which is
    // stored row-major by output.
    bias = forest.expected[k] + bias;
    bias = a.initial_margins[row * a.n_outputs + k] + bias;
    // Symmetrises and fills the diagonal only after every tree of this output has been walked.
    finish_matrix(m, s.contribution.data(), a.width);
  }
  // Resets the entries set above, so the NaN-filled buffer is ready for this task's next row.
  if (wide) s.block.clear_stored(0, nullptr, s.values, 1, 0);
}

void explain_row(const ShapForest& forest, const Attribution& a, TaskScratch& s, std::uint64_t row, float* out) {
#if defined(__x86_64__)
  // Instantiates explain_row for the AVX2 walk when that was chosen, otherwise for the base walk.
  if (s.avx2) return explain_row<decltype(s.walk_avx2), avx2::Interaction>(forest, a, s, s.walk_avx2, row, out);
#endif
  explain_row<decltype(s.walk), base::Interaction>(forest, a, s, s.walk, row, out);
}

}  // namespace

std::vector<float> interactions(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations,
                                simd::Isa isa) {
  const Attribution a = attribution_prologue(model, data, iterations, kWhat);
  // total is rows x outputs x width x width floats, computed through checked_size before anything
  // is allocated.
  const std::uint64_t total = checked_size(kWhat, a, {a.rows, a.n_outputs, a.width, a.width}, sizeof(float));
  // Covers the per-feature scratch each task allocates; the returned size is not needed.
  checked_size(kWhat, a, {a.n_features, 1}, sizeof(float) * 3 + sizeof(double) + sizeof(std::uint32_t));
  const std::optional<LinearModel>& linear = model.linear;
  // A linear model needs no forest; otherwise only the first a.n_trees trees are used, with the
  // stored tree weights when there are any.
  const ShapForest forest = linear ? ShapForest{}
                                   : shap_forest(std::span(model.trees()).first(a.n_trees),
                                                 model.tree_weights.weights ? &*model.tree_weights.weights : nullptr,
                                                 model.num_parallel_tree, model.n_outputs);
  // AVX2 is used only when it is requested and the CPU supports it.
  const bool use_avx2 = isa == simd::Isa::Avx2Fma && simd::supports(isa);
  rule();
  // Zero-filled, so linear models, which write only the diagonal, leave every interaction at zero.
  std::vector<float> out(total, 0.0f);
  const data::Rows rows = data::Rows::matrix(data);
  const std::size_t row_values = a.n_outputs * a.width * a.width;
  // One scratch slot per worker, built on that worker's first row and indexed by
  // current_worker_index, so no two tasks share buffers.
  std::vector<std::unique_ptr<TaskScratch>> scratch(parallel::current_num_threads());
  std::vector<std::vector<float>> linear_rows(linear ? parallel::current_num_threads() : 0);
  parallel::parallel_for(0, a.rows, 1, [&](std::size_t lo, std::size_t hi) {
    const std::size_t worker = parallel::current_worker_index();
    for (std::size_t r = lo; r < hi; ++r) {
      float* m = out.data() + r * row_values;
      if (linear) {
        std::vector<float>& buffer = linear_rows[worker];
        // Reset for each row; linear_contribs fills width values per output, and only those go
        // onto the diagonal of that output's block.
        buffer.assign(a.n_outputs * a.width, 0.0f);
        linear_contribs(*linear, data, r, a.initial_margins, buffer);
        for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
          for (std::uint64_t i = 0; i < a.width; ++i) m[k * a.width * a.width + i * a.width + i] = buffer[k * a.width + i];
        }
        continue;
      }
      std::unique_ptr<TaskScratch>& s = scratch[worker];
      if (!s) s = std::make_unique<TaskScratch>(rows, forest, a, use_avx2);
      explain_row(forest, a, *s, r, m);
    }
  });
  return out;
}

}  // namespace shap

std::vector<float> BoostedModel::predict_interactions(const data::DMatrix& data, const Iterations& iterations) const {
  // Uses the best instruction set this machine offers.
  return shap::interactions(*this, data, iterations, simd::best_isa());
}

}  // namespace tervane::model
