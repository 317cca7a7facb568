#pragma once
// Tree refresh (`process_type` update): the trees of an initial model keep their structure,
// and round by round each node's hessian sum, each split's gain and (with `refresh_leaf`)
// each leaf's value are recomputed from the current data and gradients.
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "grad_pair.h"
#include "model/model.h"
#include "tree/grad_stats.h"
#include "tree/reg_tree.h"
#include "training/margin_cache.h"
#include "training/trainer.h"

namespace tervane::training {

// What a refresh applies; lambda, alpha and max_delta_step rounded to float32.
struct RefreshSettings {
  double eta = 0.3;
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no bound
  std::uint64_t num_parallel_tree = 1;
  bool refresh_leaf = true;

  static RefreshSettings from_params(const config::TrainingParams& params);
};

// Per node, the gradient sums of the rows whose path passes through it. Blocks of rows are
// summed in parallel and merged in block order, so the sums do not depend on the threads.
std::vector<tree::GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& dtrain,
                                                std::span<const GradPair> gradients);

// Writes hessian sums, split gains and (with refresh_leaf) leaf values from `stats`.
void refresh_tree(tree::RegTree& tree, std::span<const tree::GradStats> stats, const RefreshSettings& settings);

// Refreshes round t's trees (old trees t x T .. t x T + T - 1) from gradients at the
// training margins, adds them to the margins and appends them to the model with weight 1.
// `gradients` holds rows x n_outputs cells; `column` is scratch for one output.
void refresh_round(const Run& run, std::uint64_t t, std::vector<tree::RegTree>& old_trees,
                   model::BoostedModel& model, MarginCaches& caches, std::span<GradPair> gradients,
                   std::vector<GradPair>& column);

}  // namespace tervane::training
