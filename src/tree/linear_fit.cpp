/*
 * Fits a linear model in every leaf of a tree. fit_linear_leaves groups the rows by leaf, either
 * from the builder's lists or by routing each row with find_leaf. It takes each leaf's numeric
 * path features from path_features and fits every node independently with fit_leaf. fit_leaf
 * builds hessian-weighted normal equations over the rows that are complete and passes them to
 * solve. The per-node results are packed in node order into a LinearLeaves that replaces the
 * tree's linear field.
 */
#include "tree/linear_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/dmatrix.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::tree::linear {
namespace {

// Routing chunk size for parallel_for, used only from 8192 rows up.
constexpr std::size_t kRoutePiece = 4096;
constexpr std::size_t kSerialRouteRows = 8192;
// Scaled by the reference pivot and n, this sets the threshold below which solve calls a pivot
// negligible.
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// The single-precision value of 1e-35, widened: smaller coefficients are dropped.
constexpr double kMinCoefficient = 1.0000000180025095e-35;

// n * n with a panic on overflow, used to size the dense system.
std::size_t checked_square(std::size_t n) {
  std::size_t out;
  TERVANE_CHECK(!__builtin_mul_overflow(n, n, &out), "linear leaf system size overflows");
  return out;
}

// Solves A w = b (n x n, row-major) by Gaussian elimination with complete pivoting;
// nothing when a pivot is negligible against the first one or the solution is not finite.
std::optional<std::vector<double>> solve(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  // perm[i] names the unknown that now sits in column i after the column swaps.
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  double reference = 0.0;
  for (std::size_t m = 0; m < n; ++m) {
    // Starting below zero makes sure some entry is picked even when every magnitude is 0.
    double best = -1.0;
    std::size_t pr = m, pc = m;
    for (std::size_t i = m; i < n; ++i) {
      for (std::size_t j = m; j < n; ++j) {
        const double v = std::fabs(a[i * n + j]);
        if (v > best) {
          best = v;
          pr = i;
          pc = j;
        }
      }
    }
    // The first pivot is the largest magnitude in the whole matrix, and every later pivot is
    // measured against it.
    if (m == 0) reference = best;
    // Example: n 3 and reference 10 need a pivot above about 6.7e-15. A zero reference or an
    // all-NaN block fails this test as well.
    if (!(best > reference * kEpsilon * static_cast<double>(n))) return std::nullopt;
    // Rows are swapped together with b, so the equations stay the same.
    if (pr != m) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[m * n + j], a[pr * n + j]);
      std::swap(b[m], b[pr]);
    }
    // A column swap reorders the unknowns, which is why perm is updated with it.
    if (pc != m) {
      for (std::size_t i = 0; i < n; ++i) std::swap(a[i * n + m], a[i * n + pc]);
      std::swap(perm[m], perm[pc]);
    }
    // Eliminates below the pivot only, leaving an upper-triangular system for back substitution.
    for (std::size_t i = m + 1; i < n; ++i) {
      const double factor = a[i * n + m] / a[m * n + m];
      if (factor == 0.0) continue;
      for (std::size_t j = m; j < n; ++j) a[i * n + j] -= factor * a[m * n + j];
      b[i] -= factor * b[m];
    }
  }
  std::vector<double> w(n);
  // Back substitution from the last row up; i counts n-1 down to 0.
  for (std::size_t i = n; i-- > 0;) {
    double sum = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) sum += a[i * n + j] * w[j];
    w[i] = (b[i] - sum) / a[i * n + i];
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(w[i])) return std::nullopt;
    // Undoes the column permutation: position i holds unknown perm[i].
    out[perm[i]] = w[i];
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types) {
  // Inner nodes keep empty lists.
  std::vector<std::vector<std::uint32_t>> out(nodes.size());
  if (nodes.empty()) return out;
  // Each stack entry carries a copy of the path so far, so siblings do not share the list.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack;
  stack.emplace_back(0, std::vector<std::uint32_t>{});
  while (!stack.empty()) {
    auto [i, features] = std::move(stack.back());
    stack.pop_back();
    TERVANE_CHECK(i < nodes.size(), "child index outside the tree");
    const Node& n = nodes[i];
    if (n.is_leaf()) {
      out[i] = std::move(features);
      continue;
    }
    const std::uint32_t f = n.split_feature;
    // A type byte with bit 0 set marks the feature as categorical.
    const bool categorical_type = f < feature_types.size() && (feature_types[f] & 1u) != 0;
    if (!n.is_categorical && !categorical_type) {
      // A sorted insert keeps the list ascending and distinct when a feature repeats along the
      // path.
      const auto at = std::lower_bound(features.begin(), features.end(), f);
      if (at == features.end() || *at != f) features.insert(at, f);
    }
    // In a tree, each inner node visited adds one net entry. A cycle would grow the stack until
    // this check panics instead of looping forever.
    TERVANE_CHECK(stack.size() < 2 * nodes.size(), "tree walk: a node is reached twice");
    stack.emplace_back(static_cast<std::size_t>(n.left), features);
    stack.emplace_back(static_cast<std::size_t>(n.right), std::move(features));
  }
  return out;
}

std::optional<LeafModel> fit_leaf(std::span<const std::uint32_t> path, std::span<const std::uint32_t> rows,
                                  const data::DMatrix& data, std::span<const GradPair> gradients, double lambda) {
  // The unknowns are d coefficients plus an intercept in the last position.
  const std::size_t d = path.size();
  const std::size_t n = d + 1;
  std::size_t packed;
  TERVANE_CHECK(!__builtin_mul_overflow(n, n + 1, &packed), "linear leaf system size overflows");
  // The upper triangle of the symmetric n x n matrix, stored row by row. Example: d 2 gives n 3
  // and 6 entries.
  std::vector<double> s(packed / 2, 0.0);
  std::vector<double> r(n, 0.0);
  // x[d] is never overwritten and stays 1, so it serves as the intercept column.
  std::vector<float> x(n, 1.0f);
  std::size_t used = 0;
  for (const std::uint32_t row : rows) {
    TERVANE_CHECK(row < gradients.size(), "row id beyond the gradients");
    bool complete = true;
    // A row missing any path feature is skipped entirely; the next complete row overwrites every
    // x[k].
    for (std::size_t k = 0; k < d && complete; ++k) {
      const std::optional<float> v = data.get(row, path[k]);
      complete = v.has_value();
      if (complete) x[k] = *v;
    }
    if (!complete) continue;
    const double g = gradients[row].grad;
    const double h = gradients[row].hess;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double xk = x[k];
      r[k] += g * xk;
      // s sums h * x * x^T and r sums g * x.
      for (std::size_t l = k; l < n; ++l) s[at++] += (h * xk) * static_cast<double>(x[l]);
    }
    ++used;
  }
  // Needs more complete rows than features; for example, d 2 needs at least 3.
  if (used <= d) return std::nullopt;
  std::vector<double> a(checked_square(n));
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Unpacks the triangle into both halves of the dense matrix.
    for (std::size_t l = k; l < n; ++l) a[k * n + l] = a[l * n + k] = s[at++];
  }
  // Lambda is added to the coefficient diagonals only; the intercept at index d is not
  // regularised.
  for (std::size_t k = 0; k < d; ++k) a[k * n + k] += lambda;
  std::vector<double> b(n);
  // With b = -r, the solution is the Newton step -(XᵀHX + λ)⁻¹ Xᵀg.
  for (std::size_t k = 0; k < n; ++k) b[k] = -r[k];
  const std::optional<std::vector<double>> w = solve(a, b, n);
  if (!w) return std::nullopt;
  LeafModel out;
  out.intercept = (*w)[d];
  for (std::size_t k = 0; k < d; ++k) {
    // Terms stay in ascending feature order because the path is ascending.
    if (std::fabs((*w)[k]) > kMinCoefficient) out.terms.emplace_back(path[k], (*w)[k]);
  }
  return out;
}

void fit_linear_leaves(RegTree& tree, const data::DMatrix& data, std::span<const GradPair> gradients,
                       std::span<const std::uint32_t> rows, double lambda,
                       const std::vector<builder::LeafRows>* leaf_rows) {
  const std::size_t n_nodes = tree.nodes.size();
  // A single-node tree returns before anything is assigned, so its linear field is left as it was.
  if (n_nodes == 1) return;
  std::vector<std::vector<std::uint32_t>> members(n_nodes);
  if (leaf_rows != nullptr) {
    for (const builder::LeafRows& l : *leaf_rows) {
      TERVANE_CHECK(l.node < n_nodes, "leaf list names a node outside the tree");
      // Rows are copied; a node listed twice keeps its last list.
      members[l.node] = l.rows;
    }
  } else {
    // Results are stored by position, so parallel workers never write the same slot. The serial
    // fill after routing then keeps each leaf's rows in input order, whatever the thread count.
    std::vector<std::uint32_t> leaf_of(rows.size());
    const auto route = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t row = rows[i];
        leaf_of[i] = static_cast<std::uint32_t>(tree.find_leaf([&](std::uint32_t f) { return data.get(row, f); }));
      }
    };
    if (rows.size() < kSerialRouteRows) {
      route(0, rows.size());
    } else {
      parallel::parallel_for(0, rows.size(), kRoutePiece, route);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TERVANE_CHECK(leaf_of[i] < n_nodes, "routed leaf outside the tree");
      members[leaf_of[i]].push_back(rows[i]);
    }
  }
  const std::vector<std::vector<std::uint32_t>> paths = path_features(tree.nodes, data.feature_types());
  // Inner nodes get an empty model (intercept 0, no terms), which is the shape
  // is_valid_for_features requires of them.
  const std::vector<LeafModel> fits = parallel::parallel_map(n_nodes, [&](std::size_t i) {
    const Node& node = tree.nodes[i];
    if (!node.is_leaf()) return LeafModel{};
    std::optional<LeafModel> fit = fit_leaf(paths[i], members[i], data, gradients, lambda);
    // An unfit leaf falls back to its constant value with no terms.
    return fit ? std::move(*fit) : LeafModel{node.leaf_value, {}};
  });
  TERVANE_CHECK(fits.size() == n_nodes, "one linear leaf result per node");
  LinearLeaves out;
  out.offsets.reserve(n_nodes + 1);
  out.offsets.push_back(0);
  out.intercepts.reserve(n_nodes);
  for (const LeafModel& fit : fits) {
    out.intercepts.push_back(fit.intercept);
    for (const auto& [feature, coeff] : fit.terms) {
      out.features.push_back(feature);
      out.coeffs.push_back(coeff);
    }
    TERVANE_CHECK(out.features.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "linear leaf terms exceed the offset range");
    // offsets[i + 1] is the running term count after node i, so node i's terms are [offsets[i],
    // offsets[i+1]).
    out.offsets.push_back(static_cast<std::uint32_t>(out.features.size()));
  }
  tree.linear = std::move(out);
}

}  // namespace tervane::tree::linear
