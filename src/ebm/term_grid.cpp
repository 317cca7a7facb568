/*
 * Builds a term's cell grid from its trees and turns it into per-cell values. build_axis collects
 * and sorts each feature's split points. TermGrid::build walks every tree with per-axis cell masks
 * to find each leaf's rectangles. raw_values stamps leaf values into a difference table, and
 * integrate sums that table into one value per cell. term_means_on averages those values over a
 * matrix's rows, and shape and shape_functions subtract the stored term means to give centred
 * TermShapes. Leaves are stored tree by tree in the order the term's trees are given, and
 * raw_values relies on that same order when it reads leaf_starts.
 */
#include "ebm/term_grid.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "data/category_code.h"
#include "error.h"
#include "model/model.h"
#include "panic.h"

namespace tervane::ebm {
namespace {

// A strict total order on floats, including NaN bit patterns, which std::sort needs and plain <
// does not give once NaN is present. Numerically it is ascending, with -0 placed just below +0.
bool total_less(float a, float b) {
  const auto key = [](float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    // For a negative value the arithmetic shift gives all ones, so the XOR flips every bit but the
    // sign and the keys then compare as signed integers. Example: -2.0f gets a smaller key than
    // -1.0f, as their values require.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  return key(a) < key(b);
}

// Two passes over the trees. The first makes the axis categorical if any split on the feature is
// categorical. The second then collects only splits of that kind, so a feature with mixed splits
// keeps its category codes and drops its numeric thresholds.
Axis build_axis(const TermGrid::TreeRefs& trees, std::uint32_t feature) {
  Axis axis;
  axis.feature = feature;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) {
      if (!n.is_leaf() && n.split_feature == feature && n.is_categorical) axis.kind = AxisKind::Categorical;
    }
  }
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) {
      if (n.is_leaf() || n.split_feature != feature) continue;
      if (axis.kind == AxisKind::Categorical) {
        if (!n.is_categorical) continue;
        TERVANE_CHECK(n.cat_begin <= n.cat_end && n.cat_end <= t.categories.size(),
                      "category range outside the tree's categories");
        axis.codes.insert(axis.codes.end(), t.categories.begin() + n.cat_begin, t.categories.begin() + n.cat_end);
      } else {
        axis.thresholds.push_back(n.split_cond);
      }
    }
  }
  // Sorted, duplicate-free lists are what cell_of's binary searches and other_code rely on.
  std::sort(axis.codes.begin(), axis.codes.end());
  axis.codes.erase(std::unique(axis.codes.begin(), axis.codes.end()), axis.codes.end());
  std::sort(axis.thresholds.begin(), axis.thresholds.end(), total_less);
  // Equality, not the sort key, decides which thresholds are duplicates, so -0 and +0, adjacent
  // after sorting, collapse into one threshold.
  axis.thresholds.erase(
      std::unique(axis.thresholds.begin(), axis.thresholds.end(), [](float a, float b) { return a == b; }),
      axis.thresholds.end());
  return axis;
}

// The smallest non-negative code not on the axis: routes like every other code.
std::uint32_t other_code(std::span<const std::uint32_t> codes) {
  // Relies on codes being sorted and unique: c counts up while the codes run 0, 1, 2, ... and
  // stops at the first gap. Example: codes {0, 1, 3} give 2, and no codes give 0.
  std::uint32_t c = 0;
  for (const std::uint32_t v : codes) {
    if (v == c) {
      ++c;
    } else if (v > c) {
      break;
    }
  }
  return c;
}

// The maximal runs of set entries as half-open [lo, hi) ranges, in ascending order. Example: mask
// 0,1,1,0,1 gives (1,3) and (4,5); an all-zero mask gives none.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(const std::vector<std::uint8_t>& mask) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::uint32_t i = 0;
  const auto n = static_cast<std::uint32_t>(mask.size());
  while (i < n) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    const std::uint32_t lo = i;
    while (i < n && mask[i]) ++i;
    out.emplace_back(lo, i);
  }
  return out;
}

// A tree node still to visit, with one 0/1 mask per axis marking the cells whose values reach that
// node.
struct Entry {
  std::uint32_t node;
  std::vector<std::uint8_t> mask0, mask1;
};

[[noreturn]] void not_ebm() {
  throw TervaneError::incompatible_model("model", "not an EBM: train it with `booster = ebm`");
}

}  // namespace

// Numeric cells come from upper_bound, which counts the thresholds <= x. Example with thresholds
// {1, 5}: x = 0.5 gives 0, x = 1 gives 1, x = 7 gives 2. Categorical values go through
// data::category_code and a binary search of the sorted codes; a code not in the list lands in
// cell L.
std::uint64_t Axis::cell_of(std::optional<float> x) const {
  const std::uint64_t l = value_count();
  if (!x || std::isnan(*x)) return l + 1;
  if (kind == AxisKind::Numeric) {
    return static_cast<std::uint64_t>(std::upper_bound(thresholds.begin(), thresholds.end(), *x) -
                                      thresholds.begin());
  }
  const std::uint32_t code = data::category_code(*x);
  const auto it = std::lower_bound(codes.begin(), codes.end(), code);
  return it != codes.end() && *it == code ? static_cast<std::uint64_t>(it - codes.begin()) : l;
}

// Numeric cell 0 takes -infinity, which is below every threshold. Cell c > 0 takes thresholds[c -
// 1], which has exactly c thresholds <= it because the list is sorted and unique. Categorical cell
// L takes other_code, a code absent from the list.
std::optional<float> Axis::value_of_cell(std::uint64_t c) const {
  const std::uint64_t l = value_count();
  if (c >= l + 1) return std::nullopt;
  if (kind == AxisKind::Numeric) return c == 0 ? -INFINITY : thresholds[c - 1];
  return static_cast<float>(c < l ? codes[c] : other_code(codes));
}

TermGrid TermGrid::build(const TreeRefs& trees, std::span<const std::uint32_t> features) {
  TERVANE_CHECK(!features.empty() && features.size() <= 2, "a term has one or two features");
  TermGrid g;
  for (const std::uint32_t f : features) g.axes.push_back(build_axis(trees, f));
  g.dim0 = g.axes[0].cells();
  g.dim1 = g.axes.size() == 2 ? g.axes[1].cells() : 1;
  // The check divides instead of multiplying, so computing it cannot overflow dim0 * dim1.
  if (g.dim0 > kMaxGridCells / g.dim1) {
    throw TervaneError::incompatible_model(
        "term", fmt::format("its grid has {} x {} cells, more than 2^32", g.dim0, g.dim1));
  }
  // leaf_starts and node_starts get one entry per tree here and a closing entry after the loop.
  // Tree j's leaves are then [leaf_starts[j], leaf_starts[j + 1]), and its nodes start at
  // node_starts[j].
  for (const tree::RegTree& t : trees) {
    g.leaf_starts.push_back(g.leaves.size());
    const std::uint64_t base = g.node_leaves.size();
    g.node_starts.push_back(base);
    // Slots of nodes that are not reached as leaves keep 0xFFFFFFFF; every leaf the walk reaches
    // gets its index into leaves.
    g.node_leaves.resize(base + t.nodes.size(), 0xFFFFFFFFu);
    std::vector<Entry> stack;
    // Depth-first walk starting at the root, which every cell reaches.
    stack.push_back(Entry{0, std::vector<std::uint8_t>(g.dim0, 1), std::vector<std::uint8_t>(g.dim1, 1)});
    while (!stack.empty()) {
      // The reference is taken again on each pass because the push_back below can reallocate the
      // stack.
      Entry& top = stack.back();
      TERVANE_CHECK(top.node < t.nodes.size(), "term grid: child index outside the tree");
      const tree::Node& node = t.nodes[top.node];
      if (!node.is_leaf()) {
        const bool first = node.split_feature == g.axes[0].feature;
        TERVANE_CHECK(first || (g.axes.size() == 2 && node.split_feature == g.axes[1].feature),
                      "term tree splits on a feature outside its term");
        const Axis& axis = first ? g.axes[0] : g.axes[1];
        // Both children start from this node's mask on the split axis. Each live cell is routed
        // through the node with a representative value and cleared from the side it does not take.
        // The missing cell is routed with has_value = false.
        std::vector<std::uint8_t>& right = first ? top.mask0 : top.mask1;
        std::vector<std::uint8_t> left = right;
        for (std::uint64_t c = 0; c < axis.cells(); ++c) {
          if (!right[c]) continue;
          const std::optional<float> v = axis.value_of_cell(c);
          const bool goes_left = tree::RegTree::goes_left(t.categories, node, v.has_value(), v.value_or(0.0f));
          (goes_left ? right : left)[c] = 0;
        }
        Entry next{static_cast<std::uint32_t>(node.left), {}, {}};
        if (first) {
          next.mask0 = std::move(left);
          next.mask1 = top.mask1;
        } else {
          next.mask0 = top.mask0;
          next.mask1 = std::move(left);
        }
        // The current entry becomes the right child in place. This is done before push_back, which
        // may invalidate `top`; the left child is pushed on top and is visited first.
        top.node = static_cast<std::uint32_t>(node.right);
        stack.push_back(std::move(next));
        continue;
      }
      Leaf leaf;
      leaf.node = top.node;
      // A leaf's cells are the cartesian product of its live runs on the two axes, so it is stored
      // as one rectangle per pair of runs. With one axis, mask1 is the single cell 0, and every
      // rectangle spans [0, 1) on it.
      for (const auto& [lo0, hi0] : runs(top.mask0)) {
        for (const auto& [lo1, hi1] : runs(top.mask1)) leaf.rects.push_back(Rect{lo0, hi0, lo1, hi1});
      }
      g.node_leaves[base + top.node] = static_cast<std::uint32_t>(g.leaves.size());
      g.leaves.push_back(std::move(leaf));
      stack.pop_back();
    }
  }
  g.leaf_starts.push_back(g.leaves.size());
  g.node_starts.push_back(g.node_leaves.size());
  return g;
}

// Row-major index with the first axis slowest. For a one-axis term dim1 = 1 and c1 = 0, so the
// index is the first axis's cell.
std::uint64_t TermGrid::cell_of_row(const data::DMatrix& matrix, std::uint64_t row) const {
  const std::uint64_t c0 = axes[0].cell_of(matrix.get(row, axes[0].feature));
  const std::uint64_t c1 = axes.size() == 2 ? axes[1].cell_of(matrix.get(row, axes[1].feature)) : 0;
  return c0 * dim1 + c1;
}

// A two-dimensional running sum. r accumulates along row i, and the previous output row adds
// everything above it, so out[i][j] is the sum of d over [0, i] x [0, j].
std::vector<double> TermGrid::integrate(std::uint64_t dim0, std::uint64_t dim1, std::span<const double> d) {
  std::vector<double> out(dim0 * dim1, 0.0);
  const std::uint64_t stride = dim1 + 1;
  for (std::uint64_t i = 0; i < dim0; ++i) {
    double r = 0.0;
    for (std::uint64_t j = 0; j < dim1; ++j) {
      r += d[i * stride + j];
      out[i * dim1 + j] = i == 0 ? r : r + out[(i - 1) * dim1 + j];
    }
  }
  return out;
}

// s has a zero first row and column, and s[i + 1][j + 1] is the sum of v over [0, i] x [0, j]. The
// sum over any rectangle then takes four lookups.
std::vector<double> TermGrid::prefix(std::uint64_t dim0, std::uint64_t dim1, std::span<const double> v) {
  const std::uint64_t stride = dim1 + 1;
  std::vector<double> s((dim0 + 1) * stride, 0.0);
  for (std::uint64_t i = 0; i < dim0; ++i) {
    double r = 0.0;
    for (std::uint64_t j = 0; j < dim1; ++j) {
      r += v[i * dim1 + j];
      s[(i + 1) * stride + j + 1] = r + s[i * stride + j + 1];
    }
  }
  return s;
}

TermGrid grid(const EbmInfo& record, std::span<const tree::RegTree> trees, std::uint32_t term) {
  TERVANE_CHECK(term < record.terms.size(), "term index past the EBM record");
  return TermGrid::build(EbmInfo::term_trees(record.tree_terms, trees, term), record.terms[term]);
}

// Each rectangle gets +v, -v, -v, +v at its four corners, so that integrate's running sum adds v
// exactly inside [lo0, hi0) x [lo1, hi1). Example with one axis (dim1 = 1, stride 2), dim0 = 4,
// rect [1, 3) x [0, 1) and v = 2: d gets +2 at 2, -2 at 3, -2 at 6, +2 at 7, and integrate yields
// 0, 2, 2, 0.
std::vector<double> raw_values(std::span<const std::uint32_t> tree_terms, std::span<const tree::RegTree> trees,
                               std::uint32_t term, const TermGrid& g) {
  const auto refs = EbmInfo::term_trees(tree_terms, trees, term);
  const std::uint64_t stride = g.dim1 + 1;
  std::vector<double> d((g.dim0 + 1) * stride, 0.0);
  // refs must come in the order build saw the trees, since leaf_starts[j] indexes tree j's leaves.
  // Leaves worth 0 are skipped because they would add nothing.
  for (std::size_t j = 0; j < refs.size(); ++j) {
    const tree::RegTree& t = refs[j];
    for (std::uint64_t k = g.leaf_starts[j]; k < g.leaf_starts[j + 1]; ++k) {
      const Leaf& leaf = g.leaves[k];
      const auto v = static_cast<double>(t.nodes[leaf.node].leaf_value);
      if (v == 0.0) continue;
      for (const Rect& r : leaf.rects) {
        d[r.lo0 * stride + r.lo1] += v;
        d[r.lo0 * stride + r.hi1] -= v;
        d[r.hi0 * stride + r.lo1] -= v;
        d[r.hi0 * stride + r.hi1] += v;
      }
    }
  }
  return TermGrid::integrate(g.dim0, g.dim1, d);
}

std::vector<double> term_means_on(const EbmInfo& record, std::span<const tree::RegTree> trees,
                                  const data::DMatrix& matrix) {
  std::vector<double> means;
  means.reserve(record.terms.size());
  const std::uint64_t n = matrix.n_rows();
  for (std::uint32_t t = 0; t < record.terms.size(); ++t) {
    // With no rows the mean is NaN, and the term's grid is never built.
    if (n == 0) {
      means.push_back(NAN);
      continue;
    }
    const TermGrid g = grid(record, trees, t);
    const std::vector<double> raw = raw_values(record.tree_terms, trees, t, g);
    double sum = 0.0;
    for (std::uint64_t r = 0; r < n; ++r) sum += raw[g.cell_of_row(matrix, r)];
    means.push_back(sum / static_cast<double>(n));
  }
  return means;
}

// Rebuilds a lookup Axis from each stored TermAxis, with its edges as thresholds; the feature
// field is not read by cell_of. Cells are combined in Horner form, index * cells + cell, so the
// first feature varies slowest, as in values. Example with 4 and 3 cells: cells (2, 1) give 2 * 3
// + 1 = 7.
std::uint64_t TermShape::cell(std::span<const float> x) const {
  if (x.size() != features.size()) {
    throw TervaneError::dimension_mismatch("term feature values", features.size(), x.size());
  }
  std::uint64_t index = 0;
  for (std::size_t a = 0; a < axes.size(); ++a) {
    const TermAxis& ax = axes[a];
    Axis axis{ax.kind, ax.edges, ax.codes, 0};
    index = axis.cell_of(x[a]) + index * axis.cells();
  }
  return index;
}

double TermShape::value(std::span<const float> x) const { return values[cell(x)]; }

// Centres the raw cell values by subtracting the term's stored mean; the grid thresholds become
// the axis edges.
TermShape shape(const EbmInfo& record, const model::BoostedModel& model, std::uint32_t term) {
  const TermGrid g = grid(record, model.trees(), term);
  TermShape s;
  s.values = raw_values(record.tree_terms, model.trees(), term, g);
  const double mean = record.term_means.at(term);
  for (double& v : s.values) v -= mean;
  s.features = record.terms[term];
  for (const Axis& a : g.axes) s.axes.push_back(TermAxis{a.kind, a.thresholds, a.codes});
  return s;
}

TermShape term_shape(const model::BoostedModel& model, std::uint64_t term) {
  if (!model.ebm) not_ebm();
  const std::uint64_t count = model.ebm->terms.size();
  if (term >= count) {
    throw TervaneError::incompatible_model("term", fmt::format("the model has {} terms, got {}", count, term));
  }
  return shape(*model.ebm, model, static_cast<std::uint32_t>(term));
}

// Each shape is its raw values minus its term mean. Adding every term mean and the first base
// score therefore gives an intercept with which the sum of the shapes reproduces the raw term
// values plus the base score.
std::pair<std::vector<TermShape>, double> shape_functions(const model::BoostedModel& model) {
  if (!model.ebm) not_ebm();
  const EbmInfo& record = *model.ebm;
  std::vector<TermShape> shapes;
  shapes.reserve(record.terms.size());
  // -0.0 is the additive identity that also keeps a sum of only -0.0 terms at -0.0.
  double intercept = -0.0;
  for (std::uint32_t t = 0; t < record.terms.size(); ++t) {
    shapes.push_back(shape(record, model, t));
    intercept += record.term_means[t];
  }
  intercept += static_cast<double>(model.base_score.at(0));
  return {std::move(shapes), intercept};
}

}  // namespace tervane::ebm
