/*
 * Trains an explainable boosting model in two stages: one term per feature is boosted first,
 * either by bagged cyclic rounds or by the boulevard stage, then fast_pairs ranks feature pairs on
 * gradients of the main-stage margins and a second stage boosts the chosen pairs. Both branches
 * fill a Boosted with the grown trees, the pair terms and the round at which the pair stage began.
 * into_model then trims the trees to the best iteration when the reporter tracked one, and writes
 * the trees and the term record into the model. The reporter's finish_round is the per-round hook
 * shared by both stages.
 */
#include "training/ebm/train_ebm.h"

#include <fmt/format.h>

#include <algorithm>

#include "ebm/term_grid.h"
#include "error.h"
#include "panic.h"
#include "training/ebm/boulevard.h"
#include "training/ebm/fast.h"
#include "training/margin_cache.h"
#include "training/prepare.h"

namespace tervane::training::ebm {
namespace {

// Moves every bag's trees into one list and empties the bags. The stable sort keeps bag order
// within a round, so round 3's tree from bag 0 precedes bag 1's. into_model's partition_point
// relies on this ascending order.
std::vector<TermTree> model_order(std::vector<Bag>& bags) {
  std::vector<TermTree> all;
  for (Bag& bag : bags) {
    for (TermTree& t : bag.trees) all.push_back(std::move(t));
    bag.trees.clear();
  }
  std::stable_sort(all.begin(), all.end(), [](const TermTree& a, const TermTree& b) { return a.round < b.round; });
  return all;
}

// Pair term ids continue after the main terms: with 10 features, pairs[0] gets id 10 and pairs[2]
// gets id 12. That matches the index each pair takes in the record's term list, which holds the
// main terms first.
std::vector<TermRef> pair_refs(const std::vector<std::vector<std::uint32_t>>& pairs, std::uint64_t n_features) {
  std::vector<TermRef> out;
  out.reserve(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    out.push_back(TermRef{static_cast<std::uint32_t>(n_features + k), pairs[k]});
  }
  return out;
}

void classic_branch(Run& run, const Prepared& prepared, const config::Ebm& group,
                    const std::vector<TermRef>& main_terms, float base, const std::optional<OobScorer>& scorer,
                    MarginCaches& caches, StageState& state, const RoundHook& hook, Boosted& boosted) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::uint64_t n_features = dtrain.n_cols();
  const std::uint64_t es_rounds = group.early_stopping ? group.early_stopping->rounds : 0;
  std::vector<Bag> bags = make_bags(run, group.ebm_outer_bags, group.ebm_bag_fraction, es_rounds > 0, base);
  StageSettings settings;
  if (es_rounds > 0 && scorer) {
    settings = StageSettings{es_rounds, group.early_stopping->tolerance, scorer};
  }
  // The evaluation margins are copied only when a scorer drives early stopping and a pair stage
  // follows, so they can be rebuilt after the main stage.
  std::optional<std::vector<std::vector<float>>> kept_eval;
  if (settings.scorer && group.ebm_interactions > 0) kept_eval = caches.evaluation;

  cycle_bags(run, prepared, bags, main_terms, 0, settings, caches, state, hook);

  if (group.ebm_interactions > 0 && !state.stopped) {
    // The snapshot is restored and every tree the bags still hold is replayed onto it in round
    // order. The pair stage then starts from evaluation margins of exactly the kept main-stage
    // trees.
    if (kept_eval) {
      caches.evaluation = std::move(*kept_eval);
      std::vector<const TermTree*> kept;
      for (const Bag& bag : bags) {
        for (const TermTree& t : bag.trees) kept.push_back(&t);
      }
      std::stable_sort(kept.begin(), kept.end(),
                       [](const TermTree* a, const TermTree* b) { return a->round < b->round; });
      const std::size_t sets = std::min(run.evals.size(), caches.evaluation.size());
      for (const TermTree* t : kept) {
        for (std::size_t s = 0; s < sets; ++s) {
          add_tree_margins(t->tree, *run.evals[s].dataset, caches.evaluation[s], 1, false, 0);
        }
      }
    }
    const std::uint64_t n = dtrain.n_rows();
    std::vector<float> averaged(n);
    // Averages each bag's offset from the base, then adds the base back. With base 0.5 and two
    // bags at 0.9 and 0.7, sum = 0.4 + 0.2 = 0.6, and the row gets 0.5 + 0.5 * 0.6 = 0.8.
    const double inv = 1.0 / static_cast<double>(bags.size());
    const auto b64 = static_cast<double>(base);
    for (std::uint64_t r = 0; r < n; ++r) {
      // -0.0 is the exact additive identity, so a single bag's offset passes through unchanged.
      double sum = -0.0;
      for (const Bag& bag : bags) sum += static_cast<double>(bag.margins[r]) - b64;
      averaged[r] = static_cast<float>(b64 + inv * sum);
    }
    const std::vector<GradPair> grads = gradients(run, averaged, run.num_boost_round);
    boosted.pair_terms = fast::fast_pairs(params, dtrain, prepared, grads, group.ebm_interactions);
    // The round counter at the start of the pair stage. into_model drops the pair terms when the
    // cutoff falls before it.
    boosted.pair_round = state.round;
    const std::vector<TermRef> pair_terms = pair_refs(boosted.pair_terms, n_features);
    cycle_bags(run, prepared, bags, pair_terms, 1, settings, caches, state, hook);
  } else {
    boosted.pair_round = state.round;
  }
  boosted.trees = model_order(bags);
}

void boulevard_branch(Run& run, const Prepared& prepared, const config::Ebm& group,
                      const std::vector<TermRef>& main_terms, float base, MarginCaches& caches, StageState& state,
                      const RoundHook& hook, Boosted& boosted) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::uint64_t n_features = dtrain.n_cols();
  const auto b64 = static_cast<double>(base);
  BoulevardMargins margins;
  // Boulevard margins are kept in double, starting at the base score for the training rows and for
  // each evaluation set.
  margins.training.assign(dtrain.n_rows(), b64);
  for (const auto& e : run.evals) margins.evaluation.emplace_back(e.dataset->n_rows(), b64);
  boosted.trees = boulevard_stage(run, prepared, main_terms, margins, 0, caches, state, hook);
  boosted.pair_round = state.round;
  if (group.ebm_interactions > 0 && !state.stopped) {
    // The gradients are taken on a float copy of the double training margins.
    std::vector<float> m(margins.training.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(margins.training[i]);
    const std::vector<GradPair> grads = gradients(run, m, run.num_boost_round);
    boosted.pair_terms = fast::fast_pairs(params, dtrain, prepared, grads, group.ebm_interactions);
    const std::vector<TermRef> pair_terms = pair_refs(boosted.pair_terms, n_features);
    std::vector<TermTree> more = boulevard_stage(run, prepared, pair_terms, margins, 1, caches, state, hook);
    for (TermTree& t : more) boosted.trees.push_back(std::move(t));
  }
  boosted.boulevard = tervane::ebm::EbmBoulevard{params.eta, params.subsample, params.lambda};
}

}  // namespace

void Boosted::into_model(model::BoostedModel& model, const data::DMatrix& matrix,
                         std::optional<std::uint64_t> cutoff) && {
  if (cutoff) {
    // Needs trees ascending by round. For rounds [0, 0, 1, 2] and cutoff 1, the first three are
    // kept.
    const auto end = std::partition_point(trees.begin(), trees.end(),
                                          [&](const TermTree& t) { return t.round <= *cutoff; });
    trees.erase(end, trees.end());
    if (*cutoff < pair_round) pair_terms.clear();
  }
  tervane::ebm::EbmInfo record;
  record.boulevard = boulevard;
  // Main terms come first and pairs are appended, so a term's index equals its id from pair_refs.
  record.terms = std::move(main_terms);
  for (auto& p : pair_terms) record.terms.push_back(std::move(p));
  record.tree_terms.reserve(trees.size());
  // tree_terms runs parallel to the model's trees; each tree is pushed with weight 1.
  for (TermTree& t : trees) {
    record.tree_terms.push_back(t.term);
    model.push_tree_weighted(std::move(t.tree), 1.0f);
  }
  // Term means need the final tree list, so they are computed only after every tree is pushed.
  record.term_means = tervane::ebm::term_means_on(record, model.trees(), matrix);
  model.ebm = std::move(record);
}

TrainResult train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const auto& group = std::get<config::Ebm>(params.booster);
  const data::DMatrix& dtrain = run.dtrain;
  const Prepared prepared = run.prepare();
  MarginCaches caches = MarginCaches::create(model, dtrain, run.evals);
  EvalPlan plan = run.eval_plan();
  std::optional<OobScorer> scorer;
  if (!plan.metrics.empty()) {
    const auto& m = plan.metrics.back();
    // Uses the last metric and flips its sign when that metric is maximised.
    scorer = OobScorer{m, m->maximize() ? -1.0 : 1.0};
  }
  reporter.watch(std::move(plan), run.early_stopping_rounds, 0);

  const std::uint64_t n_features = dtrain.n_cols();
  // n(n-1)/2 distinct pairs: 5 features give 10. With fewer than 2 features there are 0, so any
  // positive ebm_interactions throws.
  const std::uint64_t pairs = n_features < 2 ? 0 : n_features * (n_features - 1) / 2;
  if (group.ebm_interactions > pairs) {
    throw TervaneError::invalid_parameter(
        "ebm_interactions",
        fmt::format("{} features have {} pairs, got {}", n_features, pairs, group.ebm_interactions));
  }
  TERVANE_CHECK(!model.base_score.empty(), "an EBM model without a base score");
  const float base = model.base_score[0];

  Boosted boosted;
  std::vector<TermRef> main_terms;
  main_terms.reserve(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    // Main term f has id f and covers feature f alone.
    main_terms.push_back(TermRef{static_cast<std::uint32_t>(f), {static_cast<std::uint32_t>(f)}});
    boosted.main_terms.push_back({static_cast<std::uint32_t>(f)});
  }

  StageState state;
  const RoundHook hook = [&](std::uint64_t round) { return reporter.finish_round(round, caches.evaluation); };
  if (group.ebm_boulevard) {
    boulevard_branch(run, prepared, group, main_terms, base, caches, state, hook, boosted);
  } else {
    classic_branch(run, prepared, group, main_terms, base, scorer, caches, state, hook, boosted);
  }

  const EvalHistory& history = reporter.history();
  const std::uint64_t width = history.row_width();
  const std::uint64_t best = reporter.best_iteration();
  // Trimming applies only when early stopping was active and the best iteration falls inside the
  // recorded history. For example, start 0, 20 rows and best 12 is tracked.
  const bool tracked = reporter.direction() != Direction::Off && best >= history.start && width > 0 &&
                       best - history.start < history.rows();
  if (tracked) {
    std::move(boosted).into_model(model, dtrain, best);
  } else {
    std::move(boosted).into_model(model, dtrain, std::nullopt);
  }
  TrainResult result = std::move(reporter).into_result(std::move(model));
  // into_result has already set best_iteration to a round. For an EBM it is overwritten with the
  // index of the last kept tree, e.g. 30 kept trees give 29.
  if (tracked) {
    const std::uint64_t kept = result.model.trees().size();
    result.model.best_iteration = kept == 0 ? 0 : kept - 1;
  }
  return result;
}

}  // namespace tervane::training::ebm
