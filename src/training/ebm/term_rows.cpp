#include "training/ebm/term_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "parallel/parallel.h"
#include "panic.h"
#include "training/boulevard.h"

namespace tervane::training::ebm {
namespace {

constexpr std::size_t kRowChunk = 4096;

// Few enough thresholds that counting them beats walking the tree.
constexpr std::size_t kMaxCuts = 16;

// A one-feature tree with at most this many thresholds is added by selects, without a table
// lookup.
constexpr std::size_t kMaxSelectCuts = 4;

// m[r] += the value of col[r]'s cell, counted without branches (random rows mispredict them).
// The thresholds and values come by value so that the stores to m cannot alias them.
template <std::size_t K, bool NanMissing>
void add_single_axis(const float* col, float* m, std::size_t lo, std::size_t hi, std::array<float, K + 1> cuts,
                     std::array<float, K + 2> values, float missing) {
  for (std::size_t r = lo; r < hi; ++r) {
    const float x = col[r];
    std::uint32_t c = 0;
    for (std::size_t k = 0; k < K; ++k) c += static_cast<std::uint32_t>(!(x < cuts[k]));
    const bool absent = NanMissing ? x != x : x == missing;
    m[r] += values[absent ? K + 1 : c];
  }
}

// One split feature of a tree: its thresholds, ascending and distinct. A value's cell is the
// number of thresholds it is not below (a present NaN counts past all of them and, like the
// largest values, goes right at every split); a missing value has the cell after those.
struct TableAxis {
  std::uint32_t feature = 0;
  std::vector<float> cuts;
};

// The leaf value of every cell of a numeric tree on at most two features, row-major.
struct CellTable {
  std::vector<TableAxis> axes;
  std::vector<float> values;
};

// No table for a tree with categorical splits, linear leaves, NaN thresholds, more than two
// split features or many thresholds, or a split feature beyond the matrix: those are walked.
std::optional<CellTable> cell_table(const tree::RegTree& tree, std::uint64_t n_cols) {
  if (tree.linear) return std::nullopt;
  CellTable t;
  std::size_t cuts = 0;
  for (const tree::Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    if (node.is_categorical || std::isnan(node.split_cond) || node.split_feature >= n_cols) return std::nullopt;
    auto it = std::find_if(t.axes.begin(), t.axes.end(),
                           [&](const TableAxis& a) { return a.feature == node.split_feature; });
    if (it == t.axes.end()) {
      if (t.axes.size() == 2) return std::nullopt;
      t.axes.push_back(TableAxis{node.split_feature, {}});
      it = t.axes.end() - 1;
    }
    it->cuts.push_back(node.split_cond);
    if (++cuts > kMaxCuts) return std::nullopt;
  }
  std::size_t cells = 1;
  for (TableAxis& a : t.axes) {
    std::sort(a.cuts.begin(), a.cuts.end());
    a.cuts.erase(std::unique(a.cuts.begin(), a.cuts.end()), a.cuts.end());
    cells *= a.cuts.size() + 2;
  }
  // Each cell routes as its lower bound does (-inf for the first); the missing cell as missing.
  const auto representative = [](const TableAxis& a, std::size_t c) -> std::optional<float> {
    if (c == a.cuts.size() + 1) return std::nullopt;
    return c == 0 ? -std::numeric_limits<float>::infinity() : a.cuts[c - 1];
  };
  t.values.resize(cells);
  for (std::size_t cell = 0; cell < cells; ++cell) {
    std::size_t rest = cell;
    std::array<std::optional<float>, 2> rep{};
    for (std::size_t k = t.axes.size(); k-- > 0;) {
      const std::size_t dim = t.axes[k].cuts.size() + 2;
      rep[k] = representative(t.axes[k], rest % dim);
      rest /= dim;
    }
    const auto get = [&](std::uint32_t f) -> std::optional<float> {
      for (std::size_t k = 0; k < t.axes.size(); ++k) {
        if (t.axes[k].feature == f) return rep[k];
      }
      return std::nullopt;
    };
    t.values[cell] = tree.nodes[tree.find_leaf(get)].leaf_value;
  }
  return t;
}

}  // namespace

TermColumns::TermColumns(const data::DMatrix& matrix)
    : matrix_(&matrix), n_rows_(matrix.n_rows()), missing_(matrix.missing()) {
  const auto* dense = std::get_if<data::DenseStorage>(&matrix.storage());
  if (dense == nullptr) return;
  const std::uint64_t cols = matrix.n_cols();
  const std::span<const float> values = dense->values.span();
  TERVANE_CHECK(values.size() == n_rows_ * cols, "dense storage of another shape");
  columns_.resize(values.size());
  parallel::parallel_for(0, n_rows_, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const float* row = &values[r * cols];
      for (std::uint64_t c = 0; c < cols; ++c) columns_[c * n_rows_ + r] = row[c];
    }
  });
}

void TermColumns::add_tree_rows(const tree::RegTree& tree, std::span<float> margins) const {
  const std::size_t n = std::min<std::size_t>(margins.size(), n_rows_);
  std::optional<CellTable> table;
  if (!columns_.empty()) table = cell_table(tree, matrix_->n_cols());
  if (!table) {
    const std::vector<float> out = boulevard::tree_rows(tree, *matrix_);
    const std::size_t len = std::min(out.size(), margins.size());
    for (std::size_t i = 0; i < len; ++i) margins[i] += out[i];
    return;
  }
  const CellTable& t = *table;
  const bool nan_missing = std::isnan(missing_);
  if (t.axes.size() == 1 && t.axes[0].cuts.size() <= kMaxSelectCuts) {
    const float* col = &columns_[t.axes[0].feature * n_rows_];
    const auto run = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      std::array<float, K + 2> values{};
      std::array<float, K + 1> cuts{};
      std::copy_n(t.values.begin(), K + 2, values.begin());
      std::copy_n(t.axes[0].cuts.begin(), K, cuts.begin());
      parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
        if (nan_missing) {
          add_single_axis<K, true>(col, margins.data(), lo, hi, cuts, values, missing_);
        } else {
          add_single_axis<K, false>(col, margins.data(), lo, hi, cuts, values, missing_);
        }
      });
    };
    switch (t.axes[0].cuts.size()) {
      case 0: return run(std::integral_constant<std::size_t, 0>{});
      case 1: return run(std::integral_constant<std::size_t, 1>{});
      case 2: return run(std::integral_constant<std::size_t, 2>{});
      case 3: return run(std::integral_constant<std::size_t, 3>{});
      default: return run(std::integral_constant<std::size_t, 4>{});
    }
  }
  const float missing = missing_;
  const auto cell_of = [missing](std::span<const float> cuts, float v) {
    std::uint32_t c = 0;
    for (const float cut : cuts) c += !(v < cut) ? 1u : 0u;
    return data::matches_missing(v, missing) ? static_cast<std::uint32_t>(cuts.size() + 1) : c;
  };
  parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    std::span<const float> values = t.values;
    float* m = margins.data();
    if (t.axes.size() == 1) {
      const std::span<const float> cuts = t.axes[0].cuts;
      const float* col = &columns_[t.axes[0].feature * n_rows_];
      for (std::size_t r = lo; r < hi; ++r) m[r] += values[cell_of(cuts, col[r])];
      return;
    }
    if (t.axes.empty()) {
      for (std::size_t r = lo; r < hi; ++r) m[r] += values[0];
      return;
    }
    const std::span<const float> cuts_a = t.axes[0].cuts;
    const std::span<const float> cuts_b = t.axes[1].cuts;
    const float* ca = &columns_[t.axes[0].feature * n_rows_];
    const float* cb = &columns_[t.axes[1].feature * n_rows_];
    const std::size_t dim1 = cuts_b.size() + 2;
    for (std::size_t r = lo; r < hi; ++r) m[r] += values[cell_of(cuts_a, ca[r]) * dim1 + cell_of(cuts_b, cb[r])];
  });
}

}  // namespace tervane::training::ebm
