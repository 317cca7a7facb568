#pragma once
// The training data in the one form the tree method grows on, prepared once per run: the
// binned index with its histogram backend (hist), the sorted columns (exact), or the
// hessian-weighted index built lazily from the gradients (approx). build_tree is the one
// place a tree method meets its tree builder.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "grad_pair.h"
#include "model/once_cell.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/shared.h"
#include "tree/builder/sorted_columns.h"
#include "tree/histogram/backend.h"
#include "tree/reg_tree.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace tervane::training {

// A binned index filled at most once; a second caller waits for the first.
using IndexCell = model::OnceCell<data::GHistIndex>;

// The filled columns of a dataset declared far wider: the tree methods bin, sort, sum and
// search only these, and the trees grown on them are renumbered back to the dataset's columns.
struct ColumnSelection {
  tree::SharedFeatures columns;  // ascending; index feature i is dataset column columns[i]
  data::DMatrix matrix;          // the dataset's cells in those columns only

  // A selection when at least half the dataset's columns hold no present cell (and some do).
  static std::shared_ptr<const ColumnSelection> of(const data::DMatrix& dtrain);
};

struct HistogramData {
  data::GHistIndex index;
  std::unique_ptr<tree::histogram::HistogramBackend> owned_backend;  // a GPU backend, or none
  const tree::histogram::HistogramBackend* backend = nullptr;
  bool no_zero_weights = true;  // no row weighs exactly 0
};

struct ExactData {
  tree::builder::exact::SortedColumns columns;
};

struct ApproxData {
  IndexCell index;  // the run's index when the hessian is constant
  // The transposed features the per-tree cuts are sketched from (non-constant hessian).
  std::optional<data::ColumnSource> columns;
  bool const_hess = false;
};

// What one tree is grown from.
struct TreeInput {
  std::span<const GradPair> gradients;  // one cell per training row, this tree's output
  std::span<const std::uint32_t> rows;  // ascending
  const IndexCell* round_index = nullptr;  // approx: shared by an output group's trees
};

struct GrownTree {
  tree::RegTree tree;
  std::vector<tree::builder::LeafRows> leaf_rows;  // empty unless asked for
};

struct Prepared {
  std::variant<HistogramData, ExactData, ApproxData> data;
  // Node histograms kept from tree to tree by the histogram methods.
  std::shared_ptr<tree::builder::hist_tree::HistPool> hist_pool =
      std::make_shared<tree::builder::hist_tree::HistPool>();
  std::shared_ptr<tree::builder::hist_tree::LossguideMemo> lossguide_memo =
      std::make_shared<tree::builder::hist_tree::LossguideMemo>();
  // The columns the data above holds, when not all of the dataset's.
  std::shared_ptr<const ColumnSelection> selection = nullptr;

  bool is_histogram() const noexcept { return data.index() == 0; }
  bool is_approx() const noexcept { return data.index() == 2; }
  // The matrix indexes are binned from: the selected columns, or the dataset.
  const data::DMatrix& binned(const data::DMatrix& dtrain) const {
    return selection ? selection->matrix : dtrain;
  }

  // The builders' config, its features numbered as the data above numbers them.
  tree::builder::BuilderConfig builder_config(const config::TrainingParams& params) const;

  // Grows one unscaled tree; records it in `reuse` when given. `seed` is the tree's
  // quantization seed.
  GrownTree build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                       const TreeInput& input, tree::ColumnSampler& sampler,
                       tree::ReuseSet* reuse, std::uint64_t seed, bool want_leaf_rows) const;

  // Builds the run's approx index from these gradients unless it exists (constant hessian
  // only; nothing for the other forms).
  void fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const GradPair> gradients) const;

  // An approx index from one gradient column, built through the prepared columns.
  data::GHistIndex approx_index_of(const config::TrainingParams& params,
                                   const data::DMatrix& dtrain,
                                   std::span<const GradPair> gradients) const;
};

// The index binned on cuts sketched with weights hessian x row weight: values streamed one by
// one for a constant hessian, each feature's pairs sorted as one batch otherwise.
// columns_left_out: as for GHistIndex::from_dmatrix.
data::GHistIndex approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                              std::span<const GradPair> gradients, bool const_hess,
                              bool columns_left_out);

}  // namespace tervane::training
