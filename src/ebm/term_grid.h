#pragma once
// A term's trees as one cartesian grid: every split value the term's trees use on a feature
// cuts that feature's axis, so each cell routes through every tree to one leaf. Cell values
// are the leaves' values spread over their rectangles with a difference table and one
// running sum; the shape functions users see are these values minus the term's mean.
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "model/ebm_info.h"
#include "tree/reg_tree.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::ebm {

enum class AxisKind : std::uint8_t { Numeric, Categorical };

// Numeric: cell c holds the values with exactly c thresholds <= x. Categorical: cell c < L
// holds codes[c], cell L every other code. Cell L + 1 is the missing cell.
struct Axis {
  AxisKind kind = AxisKind::Numeric;
  std::vector<float> thresholds;
  std::vector<std::uint32_t> codes;
  std::uint32_t feature = 0;

  std::uint64_t value_count() const noexcept {
    return kind == AxisKind::Numeric ? thresholds.size() : codes.size();
  }
  std::uint64_t cells() const noexcept { return value_count() + 2; }
  // The cell of one value; NaN or absent is the missing cell.
  std::uint64_t cell_of(std::optional<float> x) const;
  // A value that routes like every value of cell c; none for the missing cell.
  std::optional<float> value_of_cell(std::uint64_t c) const;
};

// A rectangle [lo0, hi0) x [lo1, hi1) of cells.
struct Rect {
  std::uint32_t lo0 = 0, hi0 = 0, lo1 = 0, hi1 = 0;
};

struct Leaf {
  std::vector<Rect> rects;
  std::uint32_t node = 0;
};

struct TermGrid {
  std::vector<Axis> axes;
  std::vector<Leaf> leaves;
  std::vector<std::uint64_t> leaf_starts;
  std::vector<std::uint32_t> node_leaves;
  std::vector<std::uint64_t> node_starts;
  std::uint64_t dim0 = 0, dim1 = 1;

  using TreeRefs = std::vector<std::reference_wrapper<const tree::RegTree>>;

  static TermGrid build(const TreeRefs& trees, std::span<const std::uint32_t> features);
  std::uint64_t cell_of_row(const data::DMatrix& matrix, std::uint64_t row) const;
  std::uint64_t cells() const noexcept { return dim0 * dim1; }

  // d has (dim0 + 1) rows of stride dim1 + 1; its last row and column are not read.
  static std::vector<double> integrate(std::uint64_t dim0, std::uint64_t dim1, std::span<const double> d);
  // Summed-area table of (dim0 + 1) x (dim1 + 1) values.
  static std::vector<double> prefix(std::uint64_t dim0, std::uint64_t dim1, std::span<const double> v);
};

// Grids above this many cells are refused rather than allocated.
inline constexpr std::uint64_t kMaxGridCells = std::uint64_t{1} << 32;

TermGrid grid(const EbmInfo& record, std::span<const tree::RegTree> trees, std::uint32_t term);
// The sum of the term's leaf values on every cell.
std::vector<double> raw_values(std::span<const std::uint32_t> tree_terms, std::span<const tree::RegTree> trees,
                               std::uint32_t term, const TermGrid& grid);
// One mean per term over the matrix rows; NaN without rows.
std::vector<double> term_means_on(const EbmInfo& record, std::span<const tree::RegTree> trees,
                                  const data::DMatrix& matrix);

struct TermAxis {
  AxisKind kind = AxisKind::Numeric;
  std::vector<float> edges;
  std::vector<std::uint32_t> codes;
};

struct TermShape {
  std::vector<std::uint32_t> features;
  std::vector<TermAxis> axes;
  std::vector<double> values;  // row-major, the first feature slowest

  // Throws the dimension mismatch on "term feature values".
  std::uint64_t cell(std::span<const float> values) const;
  double value(std::span<const float> values) const;
};

TermShape shape(const EbmInfo& record, const model::BoostedModel& model, std::uint32_t term);
TermShape term_shape(const model::BoostedModel& model, std::uint64_t term);
// Every term's shape in term order, and the intercept.
std::pair<std::vector<TermShape>, double> shape_functions(const model::BoostedModel& model);

}  // namespace tervane::ebm
