#pragma once
// The exact greedy tree builder: grows one single-output tree level by level on the raw
// feature values, trying every threshold between two distinct present values of a node in
// both missing-value directions, and routes rows by their values through the tree itself.
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "grad_pair.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/shared.h"
#include "tree/builder/sorted_columns.h"
#include "tree/reg_tree.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::exact {

struct ExactTree {
  RegTree tree;
  std::vector<LeafRows> leaves;  // empty unless asked for
};

// Rows of the dataset at or above which the row moves use the pool.
inline constexpr std::uint64_t kParallelRows = 4096;
// Cells (rows x features scanned) at or above which a level's feature scan uses the pool: a
// few rows over many features pay for the threads as well as many rows over a few.
inline constexpr std::uint64_t kParallelScanCells = 65536;

class ExactTreeBuilder {
 public:
  // `reuse` is this tree's copy of the run's reuse record; the splits applied while growing
  // are added to it, so later levels see them.
  ExactTreeBuilder(const config::TrainingParams& params, std::optional<ReuseSet> reuse);
  // With a config already derived (its params must outlive the builder).
  ExactTreeBuilder(BuilderConfig config, std::optional<ReuseSet> reuse)
      : config_(std::move(config)), reuse_(std::move(reuse)) {}

  // Grows the tree of `rows` (this tree's row sample) with one gradient pair per dataset row.
  // With keep_leaf_rows, also the rows of every leaf, in order of each leaf's smallest row.
  // Panics when the inputs disagree in their row or feature counts.
  ExactTree build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                        std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                        ColumnSampler& sampler, bool keep_leaf_rows);

  // Off: every candidate is scored, none skipped by the pruning bound (same tree, slower).
  bool prune = true;

 private:
  BuilderConfig config_;
  std::optional<ReuseSet> reuse_;
};

}  // namespace tervane::tree::builder::exact
