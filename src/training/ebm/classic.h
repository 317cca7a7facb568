#pragma once
// The classic EBM stage: outer bags boosted side by side, each growing one small tree per
// term per cycle on its own margins; every stored tree carries eta / bags so that the
// model predicts the bags' average. A bag can stop on its out-of-bag score and then rolls
// back to its best point.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "grad_pair.h"
#include "metric/metric.h"
#include "training/margin_cache.h"
#include "training/prepare.h"
#include "training/trainer.h"
#include "tree/reg_tree.h"

namespace tervane::training::ebm {

struct TermRef {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> features;  // one or two, ascending
};

struct TermTree {
  tree::RegTree tree;
  std::uint64_t round = 0;  // global round stamp
  std::uint32_t term = 0;
};

struct OobScorer {
  std::shared_ptr<const metric::Metric> metric;
  double sign = 1.0;  // -1 when the metric is maximised: lower is better
};

// Early stopping of one bag within one stage. The window grows as scores arrive: its
// capacity (rounds x terms) is unbounded.
struct BagStopState {
  std::deque<double> window;
  std::uint64_t window_len = 0;
  double tolerance = 0.0;
  double min_seen = INFINITY;
  double min_left = INFINITY;
  double best_score = INFINITY;
  std::uint64_t best_len = 0;
  std::vector<float> best_margins;
  bool stopped = false;

  // Records one score (NaN already read as +inf); sets `stopped` when the window's best fails
  // to beat the best from before it by more than the tolerance.
  void update(double score, std::uint64_t tree_count, std::span<const float> margins);
};

struct Bag {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> row_groups;
  std::uint64_t n_groups = 0;
  std::vector<float> row_labels;  // labels of the bag rows, for class-balanced bagging
  std::vector<float> margins;
  std::vector<TermTree> trees;
  std::optional<data::DMatrix> oob;
  std::vector<std::uint32_t> oob_rows;
  std::optional<BagStopState> stop;
  std::uint64_t index = 0;
  std::uint64_t gradient_round = 0;

  // Lower is better; 0 without out-of-bag rows.
  double score(const objective::Loss& loss, const OobScorer& scorer) const;
};

std::vector<Bag> make_bags(const Run& run, std::uint64_t count, double fraction, bool keep_oob, float base);

// One tree on the term's features only; Newton leaf values, no learning rate.
tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> features, std::uint64_t seed);

std::vector<GradPair> gradients(const Run& run, std::span<const float> margins, std::uint64_t round);

// The per-round hook on the calling thread: true stops the run.
using RoundHook = std::function<bool(std::uint64_t round)>;

struct StageState {
  std::uint64_t round = 0;  // global round counter, over both stages
  bool stopped = false;
};

struct StageSettings {
  std::uint64_t early_stopping_rounds = 0;
  double tolerance = 0.0;
  std::optional<OobScorer> scorer;
};

// Runs one stage (0 main, 1 pairs) on every bag and rolls stopped bags back.
void cycle_bags(const Run& run, const Prepared& prepared, std::vector<Bag>& bags, std::span<const TermRef> terms,
                std::uint64_t stage, const StageSettings& settings, MarginCaches& caches, StageState& state,
                const RoundHook& hook);

}  // namespace tervane::training::ebm
