/*
 * Shared helpers for the tree builders: a one-pass bound check on row ids, f64 gradient sums over
 * a row list, and the final weight of each leaf from its sums, clamped to its bounds.
 */
#include "tree/builder/shared.h"

#include <algorithm>
#include <cmath>

#include "panic.h"

namespace tervane::tree::builder {

void check_row_ids(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  std::uint32_t max_id = 0;
  for (std::uint32_t r : rows) max_id = std::max(max_id, r);
  // An empty list always passes, since its max_id of 0 never stands for a real row.
  TERVANE_CHECK(rows.empty() || max_id < n_rows, "row id past the end of the rows");
}

GradStats sum_rows(std::span<const GradPair> gradients,
                   std::span<const std::uint32_t> rows) {
  check_row_ids(rows, gradients.size());
  GradStats sum;
  for (std::uint32_t r : rows) sum.add(gradients[r]);
  return sum;
}

void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats,
                          std::span<const Bounds> bounds, const SplitConstants& c) {
  TERVANE_CHECK(stats.size() >= nodes.size(), "node stats shorter than the node array");
  TERVANE_CHECK(bounds.size() >= nodes.size(), "node bounds shorter than the node array");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_leaf()) continue;
    const Bounds& b = bounds[i];
    TERVANE_CHECK(b.lower <= b.upper, "leaf bounds inverted or NaN");
    const double g = stats[i].grad;
    const double h = stats[i].hess;
    double w = 0.0;
    // A leaf whose hessian is not positive or falls below min_child_weight keeps weight 0, which
    // the bounds below may still move.
    if (!(h <= 0.0 || h < c.min_child_weight)) {
      w = -soft_threshold(g, c.alpha) / (c.lambda + h);
      // Caps only when max_delta_step is positive; for example w = -3 with max_delta_step 1
      // becomes -1.
      if (c.max_delta_step > 0.0) {
        if (w < -c.max_delta_step) {
          w = -c.max_delta_step;
        } else if (w > c.max_delta_step) {
          w = c.max_delta_step;
        }
      }
    }
    // Bounds apply after the delta cap, so they take precedence; fmax/fmin return the non-NaN
    // operand, so a NaN w becomes b.lower.
    w = std::fmin(std::fmax(w, b.lower), b.upper);
    nodes[i].leaf_value = static_cast<float>(w);
  }
}

}  // namespace tervane::tree::builder
