#pragma once
// Growing one round's trees once its gradients and row subsets exist: one single-output tree
// per (output group, parallel tree) slot, grown in parallel when nothing forbids it, or one
// vector-leaf tree per parallel tree. Every tree is renewed (Langevin) and scaled by
// eta / num_parallel_tree here; the round loop adds them to the margins and the model.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grad_pair.h"
#include "objective/loss.h"
#include "rng.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "training/trainer.h"
#include "tree/builder/multi/grow.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace tervane::training {

struct TreeSlot {
  std::span<const std::uint32_t> rows;  // ascending
  std::uint64_t group = 0;               // output k
  std::uint64_t parallel = 0;            // parallel tree p
  bool want_leaf_rows = false;
  bool margins_from_leaf_rows = false;
};

// Read-only for the trees of a round.
struct RoundContext {
  const Run& run;
  const Prepared& prepared;
  std::span<const GradPair> gradients;        // rows x n_outputs, what the trees grow on
  std::span<const GradPair> clean_gradients;  // before Langevin noise (else the same)
  std::span<const IndexCell> round_indexes;   // approx: one per output group, or none
  std::uint64_t n_outputs = 1;
  std::uint64_t iteration = 0;
};

// The column sampler of one tree: the training matrix's feature weights and the run's
// colsample fractions.
tree::ColumnSampler column_sampler(const Run& run, std::uint64_t seed);

// `sampling_method` gradient_based with `subsample` < 1.
bool gradient_sampling_active(const config::TrainingParams& params);

// The slots of a one-tree-per-output round, in slot order (output by output).
std::vector<TreeSlot> round_slots(const Run& run, const Prepared& prepared,
                                  const std::optional<std::vector<RowList>>& subsets,
                                  std::span<const std::uint32_t> all_rows, bool dropped);

// Grows every slot; the trees in slot order. `scratch` holds one output's or every output's
// regrouped gradients.
std::vector<GrownTree> grow_round(const RoundContext& ctx, Rng& rng, std::span<const TreeSlot> slots,
                                  tree::ReuseSet* reuse, std::vector<GradPair>& scratch);

// Grows, renews and scales one slot's tree.
GrownTree grow_sampled_tree(const RoundContext& ctx, const TreeSlot& slot, const TreeInput& input,
                            tree::ColumnSampler& sampler, std::uint64_t quant_seed,
                            tree::ReuseSet* reuse);

// Grows the round's vector-leaf trees, one per parallel tree, renewed and scaled, from the
// structure gradients (and the full ones for the leaves when the split gradients are reduced).
std::vector<GrownTree> grow_vector_trees(const RoundContext& ctx, Rng& rng,
                                         const tree::builder::multi::MultiGradients& gradients,
                                         const std::optional<std::vector<RowList>>& subsets,
                                         std::span<const std::uint32_t> all_rows);

// A one-tree-per-output round refuses an objective that supplies reduced split gradients.
void reject_split_gradient(const objective::Loss& loss, std::uint64_t iteration,
                           std::span<const GradPair> gradients);

// Quantized training refuses non-finite gradients instead of quantizing them to nothing.
void check_quantizable(std::span<const GradPair> gradients, std::uint64_t n_outputs,
                       std::uint64_t iteration);

}  // namespace tervane::training
