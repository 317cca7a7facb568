/*
 * Trains the classic EBM stage. make_bags fixes each outer bag's rows, its optional out-of-bag
 * matrix, and the group ids and labels of its rows. For each cycle, every bag then runs through
 * all terms in order; each term grows one tree from gradients at the bag's own margins and adds
 * that tree's eta-scaled outputs back to them. Bags do not touch each other during a cycle, so
 * they may run in parallel. After each cycle, the trees stamped with the current round go into the
 * evaluation caches and the round hook runs. Bags that stopped early are finally trimmed back to
 * their best tree count and margins.
 */
#include "training/ebm/classic.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "rng.h"
#include "training/ebm/term_rows.h"
#include "training/row_sampling.h"
#include "tree/sampler.h"

namespace tervane::training::ebm {
namespace {

constexpr std::uint64_t G = kGoldenGamma;
constexpr std::uint64_t kBagTag = 0xEBBA6;
constexpr std::uint64_t kCycleTag = 0xEB0C7C;

// Short alias used when building the per-bag and per-cycle seeds.
std::uint64_t sm(std::uint64_t x) { return splitmix64(x); }

// A capacity guess: the mean plus four standard-deviation-sized margins plus 16. For p 0.5 and m
// 100 this gives 50 + 28.28 + 16, truncated to 94.
std::size_t expected(double p, std::uint64_t m) {
  const double e = p * static_cast<double>(m);
  return static_cast<std::size_t>(e + 4.0 * std::sqrt(e) + 16.0);
}

// Whether a tree takes all of its bag's rows, drawing nothing.
bool takes_bag_rows(const config::TrainingParams& params) {
  return !params.bagging_by_query && !params.balanced_bagging && params.subsample >= 1.0;
}

// The rows of one tree, drawn from the bag's rows (not called when the tree takes them all).
std::vector<std::uint32_t> tree_rows_of(const config::TrainingParams& params, const Bag& bag, Rng& rng) {
  const std::vector<std::uint32_t>& rows = bag.rows;
  const std::uint64_t m = rows.size();
  // Query bagging keeps each group with probability q, then keeps the bag rows whose group was
  // kept, in bag order.
  if (params.bagging_by_query) {
    const double q = *params.bagging_by_query;
    std::vector<std::uint8_t> selected(bag.n_groups, 0);
    for (std::uint64_t g = 0; g < bag.n_groups; ++g) selected[g] = rng.next_f64() < q ? 1 : 0;
    const auto filter = [&] {
      std::vector<std::uint32_t> out;
      const std::size_t len = std::min(rows.size(), bag.row_groups.size());
      for (std::size_t i = 0; i < len; ++i) {
        if (selected[bag.row_groups[i]]) out.push_back(rows[i]);
      }
      return out;
    };
    std::vector<std::uint32_t> out = filter();
    // If no group was kept, one bag row is drawn and its group forced in, so the tree still gets
    // rows; row_groups has one entry per bag row, so the draw below m indexes it.
    if (out.empty() && !bag.row_groups.empty()) {
      selected[bag.row_groups[rng.below(m)]] = 1;
      out = filter();
    }
    return out;
  }
  // Positions within the bag, drawn as for a training set of the bag's rows.
  const BaggingInput positions{bag.row_labels, 0, nullptr};
  std::vector<std::uint32_t> picked = sample_rows(m, params, positions, rng);
  // p only sizes the reservation below; balanced bagging uses the larger of its two class
  // fractions.
  const double p = params.balanced_bagging
                       ? std::max(params.balanced_bagging->pos_bagging_fraction,
                                  params.balanced_bagging->neg_bagging_fraction)
                       : params.subsample;
  std::vector<std::uint32_t> out;
  out.reserve(std::min(expected(p, m), picked.size()));
  // Positions are mapped back to training-row indices.
  for (const std::uint32_t i : picked) out.push_back(rows[i]);
  return out;
}

// The per-cycle inputs every bag reads; none of them is written during a cycle.
struct CycleInput {
  const Run& run;
  const Prepared& prepared;
  const TermColumns& columns;
  std::span<const TermRef> terms;
  std::uint64_t stage;
  std::uint64_t cycle;
  std::uint64_t round;
  const std::optional<OobScorer>& scorer;
  float eta;
  float inv_bags;
  bool scale_bags;
};

void run_cycle(Bag& bag, const CycleInput& in) {
  const config::TrainingParams& params = in.run.params;
  const data::DMatrix& dtrain = in.run.dtrain;
  // The seed depends only on the seed, stage, cycle and bag index, not on thread or scheduling, so
  // parallel and sequential cycles draw the same values.
  Rng rng(sm(params.seed ^ kCycleTag ^ (in.stage * G) ^ sm(bag.index ^ (in.cycle * G))));
  for (const TermRef& term : in.terms) {
    // A bag that stops mid-cycle skips its remaining terms.
    if (bag.stop && bag.stop->stopped) return;
    // Gradients are taken before each term from margins that already include the earlier terms'
    // trees of this cycle; gradient_round counts this bag's trees across stages.
    const std::vector<GradPair> grads = gradients(in.run, bag.margins, bag.gradient_round);
    ++bag.gradient_round;
    const bool all_rows = takes_bag_rows(params);
    // Rows are drawn, consuming generator values, only when the tree does not take every bag row.
    const std::vector<std::uint32_t> drawn = all_rows ? std::vector<std::uint32_t>{} : tree_rows_of(params, bag, rng);
    const std::span<const std::uint32_t> rows = all_rows ? std::span<const std::uint32_t>(bag.rows) : drawn;
    in.prepared.fill_approx_cache(params, dtrain, grads);
    tree::RegTree t = grow(params, dtrain, in.prepared, grads, rows, term.features, rng.next_u64());
    // The margins get eta-scaled outputs, while only the stored copy is also scaled by 1 / bags.
    // With eta 0.01 and 8 bags, the margins move by 0.01 x leaf and the stored tree carries
    // 0.00125 x leaf.
    t.scale_leaves(in.eta);
    in.columns.add_tree_rows(t, bag.margins);
    if (in.scale_bags) t.scale_leaves(in.inv_bags);
    bag.trees.push_back(TermTree{std::move(t), in.round, term.id});
    if (in.scorer && bag.stop) {
      double s = bag.score(*in.run.loss, *in.scorer);
      // NaN counts as +inf, so it can never become the best score.
      if (std::isnan(s)) s = INFINITY;
      // The tree count so far becomes best_len if this score is the best.
      bag.stop->update(s, bag.trees.size(), bag.margins);
    }
  }
}

}  // namespace

void BagStopState::update(double s, std::uint64_t tree_count, std::span<const float> margins) {
  // The strict comparison keeps the earlier, shorter point on ties.
  if (s < best_score) {
    best_score = s;
    best_len = tree_count;
    best_margins.assign(margins.begin(), margins.end());
  }
  // The threshold uses the best scores seen before this one; while both are still infinite, the
  // product is not finite and the threshold falls back to 0.
  double thr = tolerance * std::fmin(std::fabs(min_seen), std::fabs(min_left));
  if (!std::isfinite(thr)) thr = 0.0;
  min_seen = std::fmin(min_seen, s);
  // Once the window holds window_len scores, its oldest score moves into min_left.
  if (window_len >= 1 && window.size() >= window_len) {
    min_left = std::fmin(min_left, window.front());
    window.pop_front();
  }
  window.push_back(s);
  double m = INFINITY;
  for (const double v : window) m = std::fmin(m, v);
  // Example with window_len 2 and tolerance 0: after scores 1.0, 0.9 and 0.95, min_left is 1.0,
  // which beats 0.9, so the bag goes on. A fourth score of 0.97 moves 0.9 into min_left, the
  // window's best becomes 0.95, and the bag stops.
  if (window.size() >= window_len && !(min_left - thr > m)) stopped = true;
}

double Bag::score(const objective::Loss& loss, const OobScorer& scorer) const {
  // Without out-of-bag rows every score is 0, so the first score sets the best and no later one is
  // strictly lower.
  if (!oob) return 0.0;
  std::vector<float> preds;
  preds.reserve(oob_rows.size());
  // Reads the bag's margins at its out-of-bag rows, in ascending row order.
  for (const std::uint32_t r : oob_rows) preds.push_back(margins[r]);
  loss.eval_transform(preds);
  // The sign makes lower better for maximised metrics as well.
  return scorer.sign * scorer.metric->eval_info(preds, oob->info());
}

std::vector<Bag> make_bags(const Run& run, std::uint64_t count, double fraction, bool keep_oob, float base) {
  const std::uint64_t n = run.dtrain.n_rows();
  // Row indices are stored as uint32, which bounds n.
  TERVANE_CHECK(n > 0 && n <= std::uint64_t{0xFFFFFFFF} + 1, "EBM bags need 1 to 2^32 training rows");
  std::vector<std::uint32_t> group_of;
  std::uint64_t n_groups = 0;
  if (run.params.bagging_by_query && run.groups != nullptr) {
    group_of.resize(n);
    for (const data::GroupRange g : run.groups->iter_ranges()) {
      // Group ids are numbered 0, 1, ... in range order; rows outside every range keep id 0.
      for (std::uint64_t r = g.first; r < g.end && r < n; ++r) group_of[r] = static_cast<std::uint32_t>(n_groups);
      ++n_groups;
    }
  }
  std::vector<Bag> bags;
  bags.reserve(count);
  for (std::uint64_t b = 0; b < count; ++b) {
    Bag bag;
    bag.index = b;
    if (fraction >= 1.0) {
      bag.rows.resize(n);
      for (std::uint64_t r = 0; r < n; ++r) bag.rows[r] = static_cast<std::uint32_t>(r);
    } else {
      // Each bag draws from its own seeded stream; rows are visited in order, so bag.rows is
      // ascending.
      Rng rng(sm(run.params.seed ^ kBagTag ^ (b * G)));
      bag.rows.reserve(expected(fraction, n));
      for (std::uint64_t r = 0; r < n; ++r) {
        if (rng.next_f64() < fraction) bag.rows.push_back(static_cast<std::uint32_t>(r));
      }
      // A bag that drew no rows gets one random row instead.
      if (bag.rows.empty()) bag.rows.push_back(static_cast<std::uint32_t>(rng.below(n)));
    }
    if (keep_oob) {
      std::vector<std::uint64_t> out;
      std::size_t k = 0;
      // The walk relies on bag.rows being ascending, which both branches above ensure.
      for (std::uint64_t r = 0; r < n; ++r) {
        if (k < bag.rows.size() && bag.rows[k] == r) {
          ++k;
        } else {
          out.push_back(r);
          bag.oob_rows.push_back(static_cast<std::uint32_t>(r));
        }
      }
      // Thrown, for example, when the bag fraction is 1 or more and early stopping is on, since
      // the bag then holds every row.
      if (out.empty()) {
        throw TervaneError::invalid_parameter(
            "ebm_early_stopping_rounds",
            fmt::format("outer bag {} holds out no rows to stop on; lower `ebm_bag_fraction`", b));
      }
      bag.oob.emplace(run.dtrain.select_rows(out));
    }
    if (n_groups > 0) {
      bag.n_groups = n_groups;
      bag.row_groups.reserve(bag.rows.size());
      for (const std::uint32_t r : bag.rows) bag.row_groups.push_back(group_of[r]);
    }
    if (run.params.balanced_bagging) {
      TERVANE_CHECK(run.labels.size() >= n, "class-balanced bagging needs one label per row");
      bag.row_labels.reserve(bag.rows.size());
      for (const std::uint32_t r : bag.rows) bag.row_labels.push_back(run.labels[r]);
    }
    // Margins cover every training row, not just the bag rows; gradients are taken over all rows,
    // while trees grow only on the bag's rows.
    bag.margins.assign(n, base);
    bags.push_back(std::move(bag));
  }
  return bags;
}

tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> features, std::uint64_t seed) {
  // The sampler offers only the term's features; the same seed also goes into the tree build.
  tree::ColumnSampler sampler = tree::ColumnSampler::over(features, seed);
  const TreeInput input{gradients, rows, nullptr};
  return prepared.build_tree(params, dtrain, input, sampler, nullptr, seed, false).tree;
}

std::vector<GradPair> gradients(const Run& run, std::span<const float> margins, std::uint64_t round) {
  // One gradient pair per margin entry.
  std::vector<GradPair> out(margins.size());
  run.loss->gradient_info_at(margins, run.info, out, round);
  return out;
}

void cycle_bags(const Run& run, const Prepared& prepared, std::vector<Bag>& bags, std::span<const TermRef> terms,
                std::uint64_t stage, const StageSettings& settings, MarginCaches& caches, StageState& state,
                const RoundHook& hook) {
  const config::TrainingParams& params = run.params;
  // Per-bag stopping needs both a scorer and a positive round count.
  const bool stopping = settings.scorer.has_value() && settings.early_stopping_rounds > 0;
  if (stopping) {
    // The window is counted in trees, rounds x terms, saturating at UINT64_MAX on overflow or when
    // there are no terms; 10 rounds over 5 terms give 50 scores.
    const std::uint64_t w = terms.size() == 0 || settings.early_stopping_rounds > UINT64_MAX / terms.size()
                                ? UINT64_MAX
                                : settings.early_stopping_rounds * terms.size();
    for (Bag& bag : bags) {
      BagStopState s;
      s.window_len = w;
      s.tolerance = settings.tolerance;
      // The starting best is the bag before any tree of this stage, so a stage that never improves
      // rolls back to where it began.
      s.best_score = bag.score(*run.loss, *settings.scorer);
      s.best_len = bag.trees.size();
      s.best_margins = bag.margins;
      bag.stop = std::move(s);
    }
  }
  const auto outer = static_cast<float>(bags.size());
  const bool parallel_bags =
      bags.size() >= 2 && params.device == config::Device::Cpu && parallel::current_num_threads() >= 2;
  const TermColumns columns(run.dtrain);
  for (std::uint64_t c = 0; c < run.num_boost_round; ++c) {
    const CycleInput in{run,
                        prepared,
                        columns,
                        terms,
                        stage,
                        c,
                        state.round,
                        settings.scorer,
                        static_cast<float>(params.eta),
                        1.0f / outer,
                        bags.size() > 1};
    if (parallel_bags) {
      parallel::parallel_for(0, bags.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) run_cycle(bags[b], in);
      });
    } else {
      for (Bag& bag : bags) run_cycle(bag, in);
    }
    const std::size_t sets = std::min(run.evals.size(), caches.evaluation.size());
    for (const Bag& bag : bags) {
      // Trees are pushed with non-decreasing round stamps, so trees stamped with the current round
      // or later form a suffix. Those are the ones added to the evaluation caches, already scaled
      // by eta / bags.
      const auto first = std::partition_point(bag.trees.begin(), bag.trees.end(),
                                              [&](const TermTree& t) { return t.round < state.round; });
      for (auto it = first; it != bag.trees.end(); ++it) {
        for (std::size_t s = 0; s < sets; ++s) {
          add_tree_margins(it->tree, *run.evals[s].dataset, caches.evaluation[s], 1, false, 0);
        }
      }
    }
    const bool stop = hook(state.round);
    ++state.round;
    state.stopped = state.stopped || stop;
    if (bags.empty() || state.stopped) break;
    // Ends the stage early once every bag has its own stop set.
    if (std::all_of(bags.begin(), bags.end(), [](const Bag& b) { return b.stop && b.stop->stopped; })) break;
  }
  for (Bag& bag : bags) {
    if (!bag.stop) continue;
    // Trims each stopped bag to its best tree count and restores the margins saved at that point.
    bag.trees.resize(std::min<std::size_t>(bag.trees.size(), bag.stop->best_len));
    TERVANE_CHECK(bag.stop->best_margins.size() == bag.margins.size(), "best margins of another length");
    bag.margins = std::move(bag.stop->best_margins);
    bag.stop.reset();
  }
}

}  // namespace tervane::training::ebm
