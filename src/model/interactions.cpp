// SHAP interaction values: the contribution walk with a stack of the features on the
// current path; coming back up an edge adds the edge's contribution to its feature and
// its product terms with every other active feature of the path to the matrix row of the
// edge's feature. The matrix is then made symmetric and its diagonal takes the main
// effects. One row per task chunk.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "model/model.h"
#include "model/row_block.h"
#include "model/shap_forest.h"
#include "model/shap_walk.h"
#include "parallel/parallel.h"

namespace tervane::model {
namespace shap {
namespace {

constexpr const char* kWhat = "interaction prediction";
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// One edge on the current path.
struct PathEntry {
  double factor;          // the path factor the edge gave its feature
  std::uint32_t feature;
  std::uint32_t previous;  // the entry of the same feature this one shadows, or kNone
  bool shadowed;          // a deeper entry of the same feature is on the stack
};

// (y - 1) / (1 + x (y - 1)) in f32, or in f64 when that is not finite.
float term(float x, double y) {
  const float ym1 = static_cast<float>(y) - 1.0f;
  const float t = ym1 / std::fma(ym1, x, 1.0f);
  if (std::isfinite(t)) return t;
  return static_cast<float>((y - 1.0) / std::fma(y - 1.0, static_cast<double>(x), 1.0));
}

struct Interaction {
  const QuadratureRule& rule;
  std::vector<PathEntry>& stack;
  std::vector<std::uint32_t>& active;  // the features on the path, by first appearance
  std::uint32_t* top;    // per feature: its entry on the stack, or kNone
  float* contribution;  // n_features + 1
  float* matrix;        // the output's (n_features + 1)^2 block, row-major
  std::size_t width;
  float weight = 0.0f;

  void on_push(std::uint32_t feature, const double*, const double* z) {
    const std::uint32_t p = top[feature];
    if (p != kNone) stack[p].shadowed = true;
    if (p == kNone) active.push_back(feature);
    top[feature] = static_cast<std::uint32_t>(stack.size());
    stack.push_back({z[0], feature, p, false});
  }

  void on_return(std::uint32_t a, std::size_t, const float* r, double z, double g) {
    contribution[a] = std::fma(weight, edge_delta(rule, r, z, g), contribution[a]);
    TERVANE_CHECK(!stack.empty(), "return follows a push");
    if (stack.size() == 1) return;
    float d[kRulePoints];
    for (std::size_t q = 0; q < kRulePoints; ++q) {
      d[q] = term(rule.nodes[q], z) - (g == 1.0 ? 0.0f : term(rule.nodes[q], g));
    }
    float* row = matrix + static_cast<std::size_t>(a) * width;
    // The entries that are not shadowed are the top entries of the active features, one
    // per feature, so each matrix cell takes one term whatever the order.
    for (std::size_t i = active.size(); i-- > 0;) {
      if (active[i] == a) continue;
      const PathEntry& e = stack[top[active[i]]];
      const double v = e.factor;
      float s = 0.0f;
      if (v != 1.0) {
        const float w = static_cast<float>(v) - 1.0f;
        for (std::size_t q = 0; q < kRulePoints; ++q) s = s + (d[q] * (r[q] * w)) / std::fma(rule.nodes[q], w, 1.0f);
        if (!std::isfinite(s)) {
          double s64 = 0.0;
          for (std::size_t q = 0; q < kRulePoints; ++q) {
            s64 += static_cast<double>(r[q]) * (v - 1.0) * static_cast<double>(d[q]) /
                   std::fma(static_cast<double>(rule.nodes[q]), v - 1.0, 1.0);
          }
          s = static_cast<float>(s64);
        }
      }
      row[e.feature] = std::fma(weight, s, row[e.feature]);
    }
  }

  void on_pop(std::uint32_t) {
    TERVANE_CHECK(!stack.empty(), "pop follows a push");
    const PathEntry e = stack.back();
    stack.pop_back();
    top[e.feature] = e.previous;
    if (e.previous != kNone) {
      stack[e.previous].shadowed = false;
    } else {
      TERVANE_CHECK(!active.empty() && active.back() == e.feature, "features leave the path in reverse order");
      active.pop_back();
    }
  }
};

// One task's buffers, made when the task takes its first row.
struct TaskScratch {
  TaskScratch(const data::Rows& rows, const ShapForest& forest, const Attribution& a)
      : block(rows),
        top(a.n_features, kNone),
        path(a.n_features, kAbsent),
        contribution(a.width),
        values(a.n_features),
        walk(rule()) {
    stack.reserve(forest.max_depth);
    active.reserve(forest.max_depth);
    walk.reserve(forest.max_depth);
  }

  RowBlock block;
  std::vector<PathEntry> stack;
  std::vector<std::uint32_t> active;
  std::vector<std::uint32_t> top;
  std::vector<double> path;
  std::vector<float> contribution;
  std::vector<float> values;
  Walk<Interaction, 1> walk;
};

// Halves every pair into both triangles, then puts contribution minus the row's other
// entries on the diagonal.
void finish_matrix(float* m, const float* contribution, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    for (std::size_t l = j + 1; l < width; ++l) {
      const float v = (m[j * width + l] + m[l * width + j]) * 0.5f;
      m[j * width + l] = v;
      m[l * width + j] = v;
    }
  }
  for (std::size_t i = 0; i < width; ++i) {
    float d = contribution[i];
    for (std::size_t l = 0; l < width; ++l) {
      if (l != i) d = d - m[i * width + l];
    }
    m[i * width + i] = d;
  }
}

void explain_row(const ShapForest& forest, const Attribution& a, TaskScratch& s, std::uint64_t row, float* out) {
  s.block.load(row, 1);
  const std::span<const float> values = s.block.row(0);
  std::copy(values.begin(), values.end(), s.values.begin());
  const std::size_t block = a.width * a.width;
  for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
    float* m = out + k * block;
    std::fill(s.contribution.begin(), s.contribution.end(), 0.0f);
    Interaction form{rule(), s.stack, s.active, s.top.data(), s.contribution.data(), m, a.width};
    for (const std::uint64_t ti : forest.by_output[k]) {
      const ShapTree& t = forest.trees[ti];
      if (t.nodes[0].is_leaf()) continue;
      TERVANE_CHECK(t.features.back() < a.n_features, "tree splits on a feature outside the row");
      form.weight = forest.weights[ti];
      s.walk.tree(t, s.values.data(), s.path.data(), form);
    }
    float& bias = s.contribution[a.n_features];
    bias = forest.expected[k] + bias;
    bias = a.initial_margins[row * a.n_outputs + k] + bias;
    finish_matrix(m, s.contribution.data(), a.width);
  }
}

}  // namespace
}  // namespace shap

std::vector<float> BoostedModel::predict_interactions(const data::DMatrix& data, const Iterations& iterations) const {
  using namespace shap;
  const Attribution a = attribution_prologue(*this, data, iterations, kWhat);
  const std::uint64_t total = checked_size(kWhat, a, {a.rows, a.n_outputs, a.width, a.width}, sizeof(float));
  checked_size(kWhat, a, {a.n_features, 1}, sizeof(float) * 3 + sizeof(double) + sizeof(std::uint32_t));
  const ShapForest forest =
      linear ? ShapForest{}
             : shap_forest(std::span(trees()).first(a.n_trees), tree_weights.weights ? &*tree_weights.weights : nullptr,
                           num_parallel_tree, n_outputs);
  rule();
  std::vector<float> out(total, 0.0f);
  const data::Rows rows = data::Rows::matrix(data);
  const std::size_t row_values = a.n_outputs * a.width * a.width;
  std::vector<std::unique_ptr<TaskScratch>> scratch(parallel::current_num_threads());
  std::vector<std::vector<float>> linear_rows(linear ? parallel::current_num_threads() : 0);
  parallel::parallel_for(0, a.rows, 1, [&](std::size_t lo, std::size_t hi) {
    const std::size_t worker = parallel::current_worker_index();
    for (std::size_t r = lo; r < hi; ++r) {
      float* m = out.data() + r * row_values;
      if (linear) {
        std::vector<float>& buffer = linear_rows[worker];
        buffer.assign(a.n_outputs * a.width, 0.0f);
        linear_contribs(*linear, data, r, a.initial_margins, buffer);
        for (std::uint64_t k = 0; k < a.n_outputs; ++k) {
          for (std::uint64_t i = 0; i < a.width; ++i) m[k * a.width * a.width + i * a.width + i] = buffer[k * a.width + i];
        }
        continue;
      }
      std::unique_ptr<TaskScratch>& s = scratch[worker];
      if (!s) s = std::make_unique<TaskScratch>(rows, forest, a);
      explain_row(forest, a, *s, r, m);
    }
  });
  return out;
}

}  // namespace tervane::model
