#pragma once
// OnlineModel: a trained tree model kept with its parameters and training rows, so that rows
// can be added and deleted in place. The exact mode retrains on the changed rows; the
// approximate mode keeps every tree's node statistics (Cache) and updates the trees from them
// (incremental.h). Only settings whose trees depend on nothing but the training rows are
// accepted.
//
// Cache entries are shared between a cache and its clones and copied on first write, so an
// update works on a cheap clone and copies only the node histograms and gradient lists it
// changes; a failed update drops its clone and leaves the original untouched.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/hist_cuts.h"
#include "grad_pair.h"
#include "model/model.h"
#include "tree/grad_stats.h"
#include "training/online/cache_memory.h"
#include "training/trainer.h"

namespace tervane::training::online {

// The update mode: exact, or approximate with a tolerance in (0, 1].
struct OnlineParams {
  bool is_approximate = false;
  double tolerance = 1.0;

  static OnlineParams exact() { return {}; }
  // Refuses a tolerance outside (0, 1] (NaN included) on key `tolerance`.
  static OnlineParams approximate(double tolerance);
};

using Hist = PooledVector<tree::GradStats>;
using GradBuffer = PageVector<GradPair>;

// A gradient list of `rows` unwritten pairs.
inline std::shared_ptr<GradBuffer> new_grads(std::uint64_t rows, const std::shared_ptr<PagePool>& pages) {
  return std::make_shared<GradBuffer>(rows, PageAllocator<GradPair>(pages));
}

struct NodeCache {
  std::shared_ptr<const Hist> hist;  // null: empty (a leaf, or a node no row reaches)
  double grad = 0.0;
  double hess = 0.0;
};

struct TreeCache {
  std::vector<NodeCache> nodes;                       // one per node of the tree
  std::shared_ptr<const GradBuffer> grads;  // per training row, before this tree
};

struct Cache {
  data::HistCuts cuts;  // fixed at creation
  std::vector<TreeCache> trees;
  double tolerance = 1.0;
  bool dense = true;  // every training row has every feature; only ever cleared
  std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();  // histogram storage
  std::shared_ptr<PagePool> pages = std::make_shared<PagePool>();     // gradient list storage
};

// A node histogram that this holder may write: zeros for an empty one, a private copy of a
// shared one.
Hist& writable_hist(NodeCache& node, std::uint64_t total_bins, const std::shared_ptr<BlockPool>& blocks);

// The three counts of a committed update.
struct UpdateReport {
  std::uint64_t kept_nodes = 0;
  std::uint64_t regrown_subtrees = 0;
  std::uint64_t refreshed_rows = 0;
};

enum class CommitAnswer : std::uint8_t { Commit, Abandon };
using CommitCallback = std::function<CommitAnswer()>;

class OnlineModel {
 public:
  // Checks parameters, data and model; in the approximate mode builds the cache on a pool
  // of params.nthread threads.
  static OnlineModel from_model(model::BoostedModel model, const config::TrainingParams& params,
                                const data::DMatrix& data, OnlineParams mode);

  // Adds `additions`, deletes the rows `deletions` of the current data and brings the model
  // up to date. Nothing changes unless every step succeeds and `commit` answers Commit.
  UpdateReport update_with_commit(const data::DMatrix* additions,
                                  const std::vector<std::uint64_t>& deletions,
                                  const RoundCallback& on_round, const CommitCallback& commit);

  // The deletion mask over the current rows, after every check of the change.
  std::vector<bool> check_change(const data::DMatrix* additions,
                                 const std::vector<std::uint64_t>& deletions) const;

  const config::TrainingParams& params() const noexcept { return params_; }
  bool approximate() const noexcept { return approximate_; }
  double tolerance() const noexcept { return tolerance_; }
  const model::BoostedModel& model() const noexcept { return model_; }
  const data::DMatrix& data() const noexcept { return data_; }
  const std::optional<Cache>& cache() const noexcept { return cache_; }

 private:
  OnlineModel(config::TrainingParams params, OnlineParams mode, model::BoostedModel model,
              data::DMatrix data, std::optional<Cache> cache);

  config::TrainingParams params_;
  bool approximate_ = false;
  double tolerance_ = 1.0;
  model::BoostedModel model_;
  data::DMatrix data_;
  std::optional<Cache> cache_;
};

// Refuses parameters or data that in-place updates cannot reproduce, first failure first.
void check_supported(const config::TrainingParams& params, const data::DMatrix& data,
                     bool approximate);

// One label per row and no other meta information; `what` names the dataset.
void check_data(const data::DMatrix& data, const char* what);

// The loss training builds for one label column with the resolved max_delta_step.
std::shared_ptr<const objective::Loss> online_loss(const config::TrainingParams& params);

// Bytes the approximate mode would keep: 16 per global bin for every internal node, 8 per
// row and tree.
std::uint64_t cache_bytes(const model::BoostedModel& model, std::uint64_t total_bins,
                          std::uint64_t rows);

// The cache of a model trained with `params` on `data` (approximate mode).
Cache build_cache(const model::BoostedModel& model, const config::TrainingParams& params,
                  const data::DMatrix& data, double tolerance);

}  // namespace tervane::training::online
