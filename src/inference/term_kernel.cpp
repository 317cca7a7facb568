/*
 * Builds the kernel of one EBM stage from its terms' trees, working on grid cells rather than
 * rows. TermPart::build maps every training row to its cell, counts rows per cell, and gives each
 * grid leaf the weight 1/((s + count) * trees). It also stores each row's mean kernel value. A
 * kernel row is made by stamping leaf weights onto the rectangles of a difference array,
 * integrating it once, and reading each training row's cell. TermKernel sums the parts' row means
 * into the stage's means and grand mean, and uses them to double-centre every row. Each thread
 * needs its own scratch from TermKernel::scratch.
 */
#include "inference/term_kernel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::inference {
namespace {

// Training rows per parallel item when assigning cells.
constexpr std::size_t kRowChunk = 1024;

// Puts w on the four corners of r with alternating signs in the (dim0 + 1) x (dim1 + 1) array, so
// the single integrate pass in spread spreads it over the rectangle instead of writing every cell.
void add_rect(std::span<double> d, std::uint64_t stride, const ebm::Rect& r, double w) {
  d[r.lo0 * stride + r.lo1] += w;
  d[r.lo0 * stride + r.hi1] -= w;
  d[r.hi0 * stride + r.lo1] -= w;
  d[r.hi0 * stride + r.hi1] += w;
}

double mean_of(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x;
  // An empty span gives 0 rather than a division by zero.
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

}  // namespace

TermPart TermPart::build(const ebm::EbmInfo& record, std::span<const tree::RegTree> trees, std::uint32_t term,
                         const data::DMatrix& train, double s) {
  TERVANE_CHECK(term < record.terms.size(), "term index past the EBM record");
  TermPart p;
  p.trees = ebm::EbmInfo::term_trees(record.tree_terms, trees, term);
  p.grid = ebm::TermGrid::build(p.trees, record.terms[term]);
  const std::uint64_t n = train.n_rows();
  p.cells.resize(n);
  parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) p.cells[r] = static_cast<std::uint32_t>(p.grid.cell_of_row(train, r));
  });
  // Rows per cell, whose prefix lets any leaf's row count be read from its rectangles.
  std::vector<double> counts(p.grid.cells(), 0.0);
  for (const std::uint32_t c : p.cells) counts[c] += 1.0;
  const std::vector<double> pre = ebm::TermGrid::prefix(p.grid.dim0, p.grid.dim1, counts);
  const std::uint64_t stride = p.grid.dim1 + 1;
  const auto tc = static_cast<double>(p.trees.size());
  p.leaf_weights.assign(p.grid.leaves.size(), 0.0);
  for (std::size_t j = 0; j < p.trees.size(); ++j) {
    const tree::RegTree& t = p.trees[j];
    for (std::uint64_t k = p.grid.leaf_starts[j]; k < p.grid.leaf_starts[j + 1]; ++k) {
      const ebm::Leaf& leaf = p.grid.leaves[k];
      double count = 0.0;
      for (const ebm::Rect& r : leaf.rects) {
        // Inclusion-exclusion on the prefix array gives the rows inside one rectangle. A leaf's
        // count is the sum over its rectangles.
        count += pre[r.hi0 * stride + r.hi1] - pre[r.lo0 * stride + r.hi1] - pre[r.hi0 * stride + r.lo1] +
                 pre[r.lo0 * stride + r.lo1];
      }
      const auto cover = static_cast<double>(t.nodes[leaf.node].sum_hess);
      // sum_hess is compared with the rows that reach the leaf in train; fewer rows than that is
      // refused.
      if (count < cover) {
        throw TervaneError::invalid_data(
            "train", fmt::format("a leaf of term [{}] was grown on {} rows but only {} of these rows reach it: "
                                 "pass the rows the model was trained on",
                                 fmt::join(record.terms[term], ", "), text::format_f64(cover),
                                 text::format_f64(count)));
      }
      // For example, s = 1, count = 9 and two trees give 1 / (10 * 2) = 0.05. A leaf that no row
      // reaches gets 0, so later loops skip it.
      p.leaf_weights[k] = count > 0.0 ? 1.0 / ((s + count) * tc) : 0.0;
    }
  }
  p.row_means.assign(n, 0.0);
  // With v = per-cell counts, row j gets the sum over its leaves of w_l * count_l, which is the
  // sum of k_p(i, j) over all rows i. Dividing by n below makes it a mean.
  p.add_cell_sums_product(counts, p.row_means);
  const auto nf = static_cast<double>(n);
  for (double& m : p.row_means) m /= nf;
  return p;
}

void TermPart::spread(std::span<double> diff, std::span<double> out) const {
  const std::vector<double> value = ebm::TermGrid::integrate(grid.dim0, grid.dim1, diff);
  // Writes only where both the cell list and out have entries.
  const std::size_t len = std::min(cells.size(), out.size());
  for (std::size_t j = 0; j < len; ++j) out[j] += value[cells[j]];
}

void TermPart::add_cell_vector(std::uint64_t cell, TermScratch& scratch, std::span<double> out) const {
  const std::uint64_t stride = grid.dim1 + 1;
  scratch.diff.assign((grid.dim0 + 1) * stride, 0.0);
  // Cells are numbered row-major. For example, dim1 = 5 and cell 13 give c0 = 2 and c1 = 3.
  const std::uint64_t c0 = cell / grid.dim1;
  const std::uint64_t c1 = cell % grid.dim1;
  const std::optional<float> v0 = grid.axes[0].value_of_cell(c0);
  // A term with one axis has no second value, so only axis 0 is consulted for its splits.
  const std::optional<float> v1 = grid.axes.size() == 2 ? grid.axes[1].value_of_cell(c1) : std::nullopt;
  for (std::size_t j = 0; j < trees.size(); ++j) {
    const tree::RegTree& t = trees[j];
    std::uint64_t i = 0;
    while (!t.nodes[i].is_leaf()) {
      const tree::Node& node = t.nodes[i];
      // Any split not on axis 0's feature is taken to be on axis 1.
      const std::optional<float>& v = node.split_feature == grid.axes[0].feature ? v0 : v1;
      const bool left = tree::RegTree::goes_left(t.categories, node, v.has_value(), v.value_or(0.0f));
      i = static_cast<std::uint64_t>(left ? node.left : node.right);
      TERVANE_CHECK(i < t.nodes.size(), "term kernel: child index outside the tree");
    }
    // Maps tree j's leaf node i to its grid leaf through the per-tree offsets in node_starts.
    const std::uint32_t leaf = grid.node_leaves[grid.node_starts[j] + i];
    const double w = leaf_weights[leaf];
    if (w == 0.0) continue;
    for (const ebm::Rect& r : grid.leaves[leaf].rects) add_rect(scratch.diff, stride, r, w);
  }
  spread(scratch.diff, out);
}

void TermPart::add_cell_sums_product(std::span<const double> v, std::span<double> out) const {
  const std::uint64_t stride = grid.dim1 + 1;
  const std::vector<double> pre = ebm::TermGrid::prefix(grid.dim0, grid.dim1, v);
  std::vector<double> diff((grid.dim0 + 1) * stride, 0.0);
  // Leaves past either vector's length are ignored.
  const std::size_t leaves = std::min(grid.leaves.size(), leaf_weights.size());
  for (std::size_t k = 0; k < leaves; ++k) {
    const double w = leaf_weights[k];
    if (w == 0.0) continue;
    double u = 0.0;
    for (const ebm::Rect& r : grid.leaves[k].rects) {
      u += pre[r.hi0 * stride + r.hi1] - pre[r.lo0 * stride + r.hi1] - pre[r.hi0 * stride + r.lo1] +
           pre[r.lo0 * stride + r.lo1];
    }
    // A leaf whose cells sum to zero adds nothing, so its rectangles are not stamped.
    if (u == 0.0) continue;
    for (const ebm::Rect& r : grid.leaves[k].rects) add_rect(diff, stride, r, w * u);
  }
  spread(diff, out);
}

void TermPart::add_centred_cross_row(std::uint64_t cell, TermScratch& scratch, std::span<double> out) const {
  const std::uint64_t n = cells.size();
  std::vector<double> s(n, 0.0);
  add_cell_vector(cell, scratch, s);
  // Subtracting the training row means and then the mean of the result centres the new row against
  // the training kernel's own centring.
  for (std::uint64_t j = 0; j < n; ++j) s[j] -= row_means[j];
  const double m = mean_of(s);
  const std::size_t len = std::min<std::size_t>(n, out.size());
  for (std::size_t j = 0; j < len; ++j) out[j] += s[j] - m;
}

std::vector<double> TermPart::cell_sums(std::span<const double> z) const {
  std::vector<double> sums(grid.cells(), 0.0);
  const std::size_t len = std::min(cells.size(), z.size());
  // Rows past either span's length are ignored.
  for (std::size_t j = 0; j < len; ++j) sums[cells[j]] += z[j];
  return sums;
}

TermKernel::TermKernel(std::vector<TermPart> parts, std::uint64_t n)
    : parts_(std::move(parts)), row_means_(n, 0.0), n_rows_(n) {
  for (const TermPart& p : parts_) {
    const std::size_t len = std::min<std::size_t>(n, p.row_means.size());
    // The kernel is the sum of the parts, so its row means are the sums of the parts' row means.
    for (std::size_t j = 0; j < len; ++j) row_means_[j] += p.row_means[j];
  }
  double s = 0.0;
  for (const double m : row_means_) s += m;
  // n = 0 divides by 1, which leaves the grand mean at 0.
  grand_mean_ = s / static_cast<double>(std::max<std::uint64_t>(n, 1));
}

// diff starts empty because add_cell_vector sizes it for each part; row holds one value per
// training row.
TermScratch TermKernel::scratch() const { return TermScratch{{}, std::vector<double>(n_rows_)}; }

void TermKernel::add_row(std::uint64_t i, Scratch& scratch, std::span<double> out) const {
  TERVANE_CHECK(i < n_rows_, "term kernel row past the training rows");
  scratch.row.assign(n_rows_, 0.0);
  for (const TermPart& p : parts_) p.add_cell_vector(p.cells[i], scratch, scratch.row);
  // The kernel is symmetric, so row and column means agree. out[j] gets K(i, j) - mean_i - mean_j
  // + grand mean, the doubly centred entry.
  const double head = grand_mean_ - row_means_[i];
  const std::size_t len = std::min<std::size_t>(n_rows_, out.size());
  // scratch.row is filled from zero for every row i, so a scratch can be reused across rows.
  for (std::size_t j = 0; j < len; ++j) out[j] += head + (scratch.row[j] - row_means_[j]);
}

void TermKernel::add_cross_row(std::span<const std::uint64_t> cells, Scratch& scratch, std::span<double> out) const {
  TERVANE_CHECK(cells.size() == parts_.size(), "one cell per term part");
  // Each part adds its own centred row into the same out, so out must be zeroed by the caller.
  for (std::size_t p = 0; p < parts_.size(); ++p) parts_[p].add_centred_cross_row(cells[p], scratch, out);
}

}  // namespace tervane::inference
