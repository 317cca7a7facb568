// The Boulevard driver and its training round body.
#include "training/boulevard.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "grad_pair.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "training/boulevard_recursion.h"
#include "training/grow_round.h"
#include "training/margin_cache.h"
#include "training/prepare.h"
#include "training/row_reader.h"
#include "training/row_sampling.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace tervane::training::boulevard {
namespace {

// Rows per parallel_for chunk when tree_rows evaluates one tree on every row of a matrix.
constexpr std::size_t kRowChunk = 1024;
// Rows per chunk when a round builds its margins and resets its gradients; each row costs only an
// add and two stores, so chunks are large.
constexpr std::size_t kMarginChunk = 65536;

// One run's fixed inputs and running evaluation sums.
class Boost {
 public:
  // Holds references to the run, the prepared state, the model and the optional reuse set, so all
  // of them must outlive the Boost. base_score.at(0) throws on an empty base score, which
  // train_boulevard checks before it builds a Boost.
  Boost(Run& run, const Prepared& prepared, model::BoostedModel& model, std::optional<tree::ReuseSet>& reuse,
        std::span<const std::vector<float>> eval_buffers)
      : run_(run), prepared_(prepared), model_(model), reuse_(reuse), base_(model.base_score.at(0)) {
    // One f64 accumulator per evaluation buffer, sized like that buffer and zeroed. Each round
    // adds its trees' unscaled outputs here, so eval_margins can apply a new factor without
    // predicting the earlier trees again.
    eval_sums_.reserve(eval_buffers.size());
    for (const std::vector<float>& b : eval_buffers) eval_sums_.emplace_back(b.size(), 0.0);
  }

  // Grows one tree per offset and returns each tree's training-row outputs.
  Outputs operator()(const Offsets& offsets, Rng& rng, std::uint64_t, std::uint64_t) {
    const config::TrainingParams& params = run_.params;
    const data::DMatrix& dtrain = run_.dtrain;
    const std::uint64_t n = dtrain.n_rows();
    const std::size_t m = offsets.size();

    // The buffers live across rounds: fresh pages for every round's rows cost more than
    // the loops that fill them.
    if (gradients_.size() < m) gradients_.resize(m);
    // margins_ is shared by all slots of the round: for slot k it holds that slot's offset plus
    // the base score only until gradient_info has read it.
    margins_.resize(n);
    for (std::size_t k = 0; k < m; ++k) {
      const std::vector<double>& o = offsets[k];
      // An offset longer than n is accepted; only its first n entries are read.
      TERVANE_CHECK(o.size() >= n, "Boulevard offset shorter than the training rows");
      gradients_[k].resize(n);
      parallel::parallel_for(0, n, kMarginChunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          // The margin is offset plus base score: an offset of 0.25 with base 0.5 gives 0.75. At
          // round 0 a single-slot offset is all zero, so the gradients are taken at the base
          // score.
          margins_[i] = static_cast<float>(o[i] + static_cast<double>(base_));
          gradients_[k][i] = GradPair{};
        }
      });
      // Must finish before the next slot overwrites margins_.
      run_.loss->gradient_info(margins_, run_.info, gradients_[k]);
    }
    // gradients_ never shrinks, so the span keeps only the first m buffers and drops any left from
    // an earlier round with more slots.
    const std::span<const std::vector<GradPair>> gradients(gradients_.data(), m);
    // Every row subset is drawn before any column-sampler seed.
    const BaggingInput bagging{run_.labels, run_.n_positive, run_.groups};
    std::vector<RowList> rows;
    rows.reserve(m);
    // Each slot gets its own row subsample, drawn in slot order from the round generator that also
    // supplies the sampler seeds below.
    for (std::size_t k = 0; k < m; ++k) rows.push_back(sample_rows(n, params, bagging, rng));
    std::vector<tree::ColumnSampler> samplers;
    samplers.reserve(m);
    // Each column sampler is seeded with a fresh 64-bit draw, taken in slot order after all the
    // row draws.
    for (std::size_t k = 0; k < m; ++k) samplers.push_back(column_sampler(run_, rng.next_u64()));
    // The approximate cache is filled once per round from slot 0's gradients, before any tree of
    // the round is built.
    if (m > 0) prepared_.fill_approx_cache(params, dtrain, gradients[0]);

    // Builds slot k's tree from its gradients, rows and sampler; only the tree of the build result
    // is kept.
    const auto grow = [&](std::size_t k, tree::ReuseSet* reuse) {
      const TreeInput input{gradients[k], rows[k], nullptr};
      return prepared_.build_tree(params, dtrain, input, samplers[k], reuse, 0, false).tree;
    };
    std::vector<tree::RegTree> trees;
    // Trees grow in parallel only with at least two slots, no reuse set, the CPU device and at
    // least two threads. Otherwise they grow one after another in slot order, and the serial path
    // hands the same reuse set to each build in turn.
    if (m >= 2 && !reuse_ && params.device == config::Device::Cpu && parallel::current_num_threads() >= 2) {
      trees = parallel::parallel_map(m, [&](std::size_t k) { return grow(k, nullptr); });
    } else {
      trees.reserve(m);
      for (std::size_t k = 0; k < m; ++k) trees.push_back(grow(k, reuse_ ? &*reuse_ : nullptr));
    }

    Outputs out;
    out.reserve(m);
    for (tree::RegTree& t : trees) {
      // Training-row outputs are returned in slot order, matching the order of the offsets.
      out.push_back(tree_rows(t, dtrain));
      // Only evaluation sets that have both a sum buffer and a dataset entry are updated.
      const std::size_t sets = std::min(eval_sums_.size(), run_.evals.size());
      for (std::size_t s = 0; s < sets; ++s) {
        // The tree's raw outputs on the set are added unscaled; eval_margins applies the Boulevard
        // factor later.
        const std::vector<float> v = tree_rows(t, *run_.evals[s].dataset);
        std::vector<double>& sum = eval_sums_[s];
        const std::size_t len = std::min(sum.size(), v.size());
        for (std::size_t i = 0; i < len; ++i) sum[i] += static_cast<double>(v[i]);
      }
      // Moved only after all its outputs are taken; weight 1 because train_boulevard rescales
      // every leaf once at the end.
      model_.push_tree_weighted(std::move(t), 1.0f);
    }
    return out;
  }

  // Every evaluation margin becomes the prediction of the model scaled by `factor`.
  void eval_margins(double factor, std::span<std::vector<float>> buffers) const {
    const double base = static_cast<double>(base_);
    const std::size_t sets = std::min(eval_sums_.size(), buffers.size());
    for (std::size_t s = 0; s < sets; ++s) {
      const std::vector<double>& sum = eval_sums_[s];
      std::vector<float>& margin = buffers[s];
      const std::size_t len = std::min(sum.size(), margin.size());
      // For example, factor 0.5, sum 3.0 and base 0.2 give a margin of 1.7.
      for (std::size_t i = 0; i < len; ++i) margin[i] = static_cast<float>(factor * sum[i] + base);
    }
  }

 private:
  Run& run_;
  const Prepared& prepared_;
  model::BoostedModel& model_;
  std::optional<tree::ReuseSet>& reuse_;
  // The first base score, added to every margin built here.
  float base_;
  // Per evaluation set and row, the f64 sum of every tree grown so far.
  std::vector<std::vector<double>> eval_sums_;
  std::vector<std::vector<GradPair>> gradients_;  // one per tree of a round
  std::vector<float> margins_;
};

}  // namespace

// Builds the prepared state, reuse set and margin caches once, runs one recursion step per round
// with evaluation at the current factor, then scales the leaves so the stored model predicts with
// that factor.
TrainResult train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const Prepared prepared = run.prepare();
  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(
      run.dtrain.n_cols(), model.trees(), params.toad_penalty_feature, params.toad_penalty_threshold);
  // caches.evaluation is handed to the Boost and overwritten by eval_margins after every round.
  MarginCaches caches = MarginCaches::create(model, run.dtrain, run.evals);
  reporter.watch(run.eval_plan(), run.early_stopping_rounds, 0);
  TERVANE_CHECK(!model.base_score.empty(), "a Boulevard model without a base score");

  // std::get throws std::bad_variant_access when the booster is not Boulevard.
  const auto& group = std::get<config::Boulevard>(params.booster);
  const RecursionSettings settings{group.boulevard_truncation, group.boulevard_dropout, params.eta,
                                   params.num_parallel_tree,   params.seed,              kTrainingTag};
  Recursion recursion(settings, run.dtrain.n_rows());
  Boost boost(run, prepared, model, reuse, caches.evaluation);
  for (std::uint64_t r = 0; r < run.num_boost_round; ++r) {
    // step calls the Boost with the round's offsets and then increments rounds(), so after round r
    // the factor below uses r + 1. For example, one slot with rate 0.09 after 3 rounds gives 1.09
    // / 3.
    recursion.step(boost);
    boost.eval_margins(boulevard_factor(recursion.rate(), settings.parallel_trees, recursion.rounds()),
                       caches.evaluation);
    // An early stop keeps every tree already pushed; the rescaling below still runs.
    if (reporter.finish_round(r, caches.evaluation)) break;
  }

  const auto factor = static_cast<float>(
      boulevard_factor(recursion.rate(), settings.parallel_trees, recursion.rounds()));
  // Every tree the model holds is scaled by the same factor, so plain prediction gives base plus
  // factor times the sum of tree outputs, which is what the evaluation margins showed.
  for (tree::RegTree& t : model.trees_mut()) t.scale_leaves(factor);
  // The final flag is true when no base score was configured.
  model.boulevard = inference::BoulevardInfo{group.boulevard_dropout,   params.eta,  params.subsample,
                                             params.lambda,             group.boulevard_truncation,
                                             params.seed,               !params.base_score.has_value()};
  return std::move(reporter).into_result(std::move(model));
}

std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& matrix) {
  const std::uint64_t n = matrix.n_rows();
  std::vector<float> out(n);
  const MatrixRows reader(matrix);
  // Chunks write disjoint entries of out, so no locking is needed.
  parallel::parallel_for(0, n, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const auto row = reader.row(r);
      out[r] = tree.leaf_output(tree.find_leaf(row), row);
    }
  });
  return out;
}

}  // namespace tervane::training::boulevard
