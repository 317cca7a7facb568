/*
 * Runs one Boulevard stage of an EBM. Each round takes gradients at the stage's starting margins
 * plus the recursion's offset, grows one tree per term on its own row sample and seed, and centres
 * each tree to zero mean over the training rows. The round's tree outputs are summed per row and
 * handed back to the recursion. Double-precision running sums of the raw tree outputs for the
 * training rows and for each evaluation set let the evaluation caches be rewritten after every
 * round. At the end every stored tree and the stage's margins are scaled by the same final
 * Boulevard factor, so the trees and the margins agree.
 */
#include "training/ebm/boulevard.h"

#include <algorithm>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "training/boulevard.h"
#include "training/boulevard_recursion.h"
#include "training/row_sampling.h"

namespace tervane::training::ebm {
namespace {

// Combined with the stage number before it goes into the recursion settings, so stage 0 and stage
// 1 pass different values there from the same params.seed.
constexpr std::uint64_t kStageTag = 0xEBB007E7;
// R x K trees for a caller's R could be enormous; the vector grows past this on its own.
constexpr std::uint64_t kReserveRounds = 1024;

// Accumulates float outputs into double sums over the shorter of the two lengths.
void add_rows(std::vector<double>& sum, std::span<const float> v) {
  const std::size_t len = std::min(sum.size(), v.size());
  for (std::size_t i = 0; i < len; ++i) sum[i] += static_cast<double>(v[i]);
}

// Centring moves only the scalar leaf values: term trees have no vector or linear leaves.
void shift_leaves(tree::RegTree& t, float delta) {
  // Each training row lands in exactly one leaf, so adding -mean to every leaf moves the tree's
  // training-row sum to zero, up to float rounding.
  for (auto& node : t.nodes) {
    if (node.is_leaf()) node.leaf_value += delta;
  }
}

}  // namespace

std::vector<TermTree> boulevard_stage(const Run& run, const Prepared& prepared, std::span<const TermRef> terms,
                                      BoulevardMargins& margins, std::uint64_t stage, MarginCaches& caches,
                                      StageState& state, const RoundHook& hook) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::uint64_t n = dtrain.n_rows();
  const std::uint64_t rounds = run.num_boost_round;
  const std::size_t k_terms = terms.size();

  std::vector<TermTree> trees;
  // Reserves for at most kReserveRounds rounds of k_terms trees each; further trees grow the
  // vector as needed.
  trees.reserve(std::min(rounds, kReserveRounds) * k_terms);
  std::vector<double> stage_total(n, 0.0);
  const std::size_t sets = std::min(run.evals.size(), margins.evaluation.size());
  std::vector<std::vector<double>> eval_sums(sets);
  for (std::size_t j = 0; j < sets; ++j) eval_sums[j].assign(margins.evaluation[j].size(), 0.0);

  const boulevard::RecursionSettings settings{std::nullopt, 0.0, params.eta, 1, params.seed, stage ^ kStageTag};
  boulevard::Recursion recursion(settings, n);
  const BaggingInput bagging{run.labels, run.n_positive, run.groups};
  std::vector<float> m(n);

  // Called once per recursion step with the current offsets, a single vector here for the single
  // output. It returns that round's summed, centred tree outputs for the recursion to combine.
  const auto body = [&](const boulevard::Offsets& offsets, Rng& rng, std::uint64_t round, std::uint64_t) {
    TERVANE_CHECK(!offsets.empty(), "a Boulevard EBM round without an offset");
    const std::vector<double>& o = offsets[0];
    const std::size_t len = std::min(o.size(), margins.training.size());
    m.resize(len);
    for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<float>(margins.training[i] + o[i]);
    // The round number is offset by the stage so that stage 1 never reuses stage 0's gradient
    // rounds; with 100 rounds, stage 1's round 0 asks for gradient round 100.
    const std::vector<GradPair> grads = gradients(run, m, round + rounds * stage);

    std::vector<RowList> rows;
    rows.reserve(k_terms);
    // All row samples are drawn first and then all seeds, in term order from the round's
    // generator, so every term's rows and seed are fixed before any tree grows.
    for (std::size_t k = 0; k < k_terms; ++k) rows.push_back(sample_rows(n, params, bagging, rng));
    std::vector<std::uint64_t> seeds(k_terms);
    for (std::uint64_t& s : seeds) s = rng.next_u64();
    // Filled once per round from this round's gradients, before any of the round's trees grow.
    prepared.fill_approx_cache(params, dtrain, grads);

    const auto grow_term = [&](std::size_t k) {
      return grow(params, dtrain, prepared, grads, rows[k], terms[k].features, seeds[k]);
    };
    std::vector<tree::RegTree> grown;
    // Parallel growth needs at least two terms, the CPU device and two threads. Both paths use the
    // same precomputed rows and seeds.
    if (k_terms >= 2 && params.device == config::Device::Cpu && parallel::current_num_threads() >= 2) {
      grown = parallel::parallel_map(k_terms, grow_term);
    } else {
      grown.reserve(k_terms);
      for (std::size_t k = 0; k < k_terms; ++k) grown.push_back(grow_term(k));
    }

    std::vector<double> round_sum(n, 0.0);
    for (std::size_t k = 0; k < k_terms; ++k) {
      tree::RegTree& t = grown[k];
      // Example: if a tree's outputs over n = 4 training rows sum to 12, every leaf moves by -3.
      double s = -0.0;
      for (const float v : boulevard::tree_rows(t, dtrain)) s += static_cast<double>(v);
      shift_leaves(t, static_cast<float>(-s / static_cast<double>(n)));
      add_rows(round_sum, boulevard::tree_rows(t, dtrain));
      // Evaluation sums get the centred but still unscaled outputs; the factor is applied when the
      // sums are read.
      for (std::size_t j = 0; j < sets; ++j) add_rows(eval_sums[j], boulevard::tree_rows(t, *run.evals[j].dataset));
      // Stamped with the global round before it is incremented, so every term tree of a round
      // shares one stamp.
      trees.push_back(TermTree{std::move(t), state.round, terms[k].id});
    }
    const std::size_t total = std::min(stage_total.size(), round_sum.size());
    for (std::size_t i = 0; i < total; ++i) stage_total[i] += round_sum[i];
    boulevard::Outputs out(1, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) out[0][i] = static_cast<float>(round_sum[i]);
    return out;
  };

  // Writes start plus c times the running sums into each evaluation cache in float, so the caches
  // show the stage as if it ended at this round.
  const auto write_eval = [&](double c) {
    const std::size_t buffers = std::min(sets, caches.evaluation.size());
    for (std::size_t j = 0; j < buffers; ++j) {
      std::vector<float>& dst = caches.evaluation[j];
      const std::vector<double>& start = margins.evaluation[j];
      const std::size_t len = std::min({dst.size(), start.size(), eval_sums[j].size()});
      for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<float>(start[i] + c * eval_sums[j][i]);
    }
  };

  for (std::uint64_t r = 0; r < rounds && !state.stopped; ++r) {
    recursion.step(body);
    // The factor is recomputed after each step because it depends on how many rounds the recursion
    // has run.
    write_eval(boulevard::boulevard_factor(recursion.rate(), 1, recursion.rounds()));
    // The hook sees the round before the increment. A stop ends this loop, and because
    // state.stopped persists, a later stage called with the same state runs no rounds.
    const bool stop = hook(state.round);
    ++state.round;
    state.stopped = state.stopped || stop;
  }

  // The trees were stored unscaled, so a single final factor applies to all of them, matching the
  // c used for the margins below.
  const double c = boulevard::boulevard_factor(recursion.rate(), 1, recursion.rounds());
  for (TermTree& t : trees) t.tree.scale_leaves(static_cast<float>(c));
  const std::size_t len = std::min(margins.training.size(), stage_total.size());
  for (std::size_t i = 0; i < len; ++i) margins.training[i] += c * stage_total[i];
  for (std::size_t j = 0; j < sets; ++j) {
    std::vector<double>& e = margins.evaluation[j];
    const std::size_t l = std::min(e.size(), eval_sums[j].size());
    for (std::size_t i = 0; i < l; ++i) e[i] += c * eval_sums[j][i];
  }
  return trees;
}

}  // namespace tervane::training::ebm
