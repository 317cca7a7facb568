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

  bool is_histogram() const noexcept { return data.index() == 0; }
  bool is_approx() const noexcept { return data.index() == 2; }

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
data::GHistIndex approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                              std::span<const GradPair> gradients, bool const_hess);

}  // namespace tervane::training
