// Cross-validation over caller-given folds: request checks, per-fold training on the selected
// rows, fold means and population standard deviations per round, early stopping on the fold
// means, and the refit on every row.
#include "training/cv/cross_validation.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "error.h"
#include "training/eval.h"
#include "training/trainer.h"

namespace tervane::training::cv {
namespace {

// Fold i's rows of one part: present, inside dtrain, and keeping query groups whole.
void check_rows(const data::DMatrix& dtrain, std::uint64_t fold, const char* part,
                std::span<const std::uint64_t> rows) {
  // An empty part is rejected before the bounds and group checks, so those checks always see at
  // least one row.
  if (rows.empty()) throw TervaneError::invalid_parameter("folds", fmt::format("fold {} has no {} rows", fold, part));
  const std::uint64_t n = dtrain.n_rows();
  // Row indices are positions in dtrain, so any index from n_rows upward is out of range.
  for (const std::uint64_t r : rows) {
    if (r >= n) {
      throw TervaneError::invalid_parameter(
          "folds", fmt::format("fold {}: {} row {} is out of bounds for {} rows", fold, part, r, n));
    }
  }
  // An empty optional skips the group check. Otherwise a non-empty error string is the group
  // problem found for these rows, quoted after the fold and part.
  const std::optional<data::GroupSelection> groups = dtrain.selected_group_sizes(rows);
  if (groups && !groups->error.empty()) {
    throw TervaneError::invalid_parameter("folds", fmt::format("fold {}: its {} rows {}", fold, part, groups->error));
  }
}

// Every check runs before any fold trains, so a bad last fold fails without training the earlier
// ones. Fold numbers in the messages start at 0.
void check_request(const CrossValidation& r) {
  if (r.folds.empty()) throw TervaneError::invalid_parameter("folds", "no folds");
  // This refuses an EBM booster whose early_stopping is set.
  if (const auto* ebm = std::get_if<config::Ebm>(&r.params.booster); ebm && ebm->early_stopping) {
    throw TervaneError::invalid_parameter(
        "ebm_early_stopping_rounds",
        "cross-validation averages the folds round by round, but stopping each fold's bags on its own held-out "
        "rows ends the folds' stages at different rounds; stop on the fold means with early_stopping_rounds "
        "instead");
  }
  // target_stats_label is only accepted together with target_stats, and it needs one value per
  // dtrain row.
  if (r.target_stats_label) {
    if (!r.target_stats) {
      throw TervaneError::invalid_parameter("target_stats_label",
                                            "needs target_stats: it is the target the encoder is fitted on");
    }
    if (r.target_stats_label->size() != r.dtrain.n_rows()) {
      throw TervaneError::dimension_mismatch("target_stats_label length (one per row)", r.dtrain.n_rows(),
                                             r.target_stats_label->size());
    }
  }
  if (r.init_model != nullptr && r.target_stats) {
    throw TervaneError::invalid_parameter("target_stats",
                                          "cannot be refitted per fold when continuing init_model, which was "
                                          "trained on its own encoding of those columns");
  }
  for (std::size_t i = 0; i < r.folds.size(); ++i) {
    check_rows(r.dtrain, i, "training", r.folds[i].train);
    check_rows(r.dtrain, i, "test", r.folds[i].test);
  }
}

// Mean summed in fold order and the population standard deviation; NaN for no values.
MeanStd fold_summary(std::span<const double> x) {
  // No values give NaN for both the mean and the deviation.
  if (x.empty()) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return MeanStd{nan, nan};
  }
  // This divides by k, not k - 1, giving the population deviation. For values 1 and 3: mean 2,
  // squared deviations 1 + 1 = 2, std sqrt(2 / 2) = 1.
  const auto k = static_cast<double>(x.size());
  double sum = 0.0;
  for (const double v : x) sum += v;
  const double mean = sum / k;
  double squares = 0.0;
  for (const double v : x) squares += (v - mean) * (v - mean);
  return MeanStd{mean, std::sqrt(squares / k)};
}

// The round after which the last result's means stop improving for `patience` rounds.
std::uint64_t best_round(std::span<const MeanStd> means, bool maximise, std::uint64_t patience) {
  // The best value starts at the worst infinity, so any finite first mean improves on it. A NaN
  // mean never compares true and counts as a stalled round.
  double best = maximise ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::uint64_t best_at = 0;
  std::uint64_t stalled = 0;
  for (std::size_t r = 0; r < means.size(); ++r) {
    const double x = means[r].mean;
    // The comparison is strict, so a tie counts as a stall. Minimising with patience 2 over 0.5,
    // 0.4, 0.45, 0.46: round 1 is best, rounds 2 and 3 stall, the loop breaks, and it returns 1.
    if (maximise ? x > best : x < best) {
      best = x;
      best_at = r;
      stalled = 0;
    } else if (++stalled >= patience) {
      break;
    }
  }
  return best_at;
}

}  // namespace

data::TargetStatsFit fit_encoder(const data::OrderedTargetEncoder& encoder, std::span<const std::uint64_t> columns,
                                 const data::DMatrix& data, std::optional<std::span<const float>> labels) {
  // Without explicit labels, the encoder is fitted on data's own labels. Given labels are checked
  // for length and then finiteness before fitting.
  if (!labels) return encoder.fit_transform(data, columns);
  if (labels->size() != data.n_rows()) {
    throw TervaneError::dimension_mismatch("target statistics labels", data.n_rows(), labels->size());
  }
  for (const float y : *labels) {
    if (!std::isfinite(y)) throw TervaneError::invalid_data("labels", "ordered target statistics need finite labels");
  }
  return encoder.fit_labels(data, columns, *labels);
}

FoldScores CrossValidation::scores(std::size_t metric_count) const {
  FoldScores scores(metric_count);
  // One buffer is reused across folds. It is cleared before each fold's labels are gathered.
  std::vector<float> labels;
  for (const FoldRows& fold : folds) {
    data::DMatrix train = dtrain.select_rows(fold.train);
    data::DMatrix test = dtrain.select_rows(fold.test);
    // The encoder is fitted on the fold's training rows only. The test rows are encoded with that
    // fitted encoder, so no test label reaches the encoding.
    if (target_stats) {
      std::optional<std::span<const float>> fold_labels;
      if (target_stats_label) {
        labels.clear();
        // The external labels are picked by the fold's training indices. They then line up with
        // the rows select_rows produced in the same order.
        for (const std::uint64_t r : fold.train) labels.push_back((*target_stats_label)[r]);
        fold_labels = labels;
      }
      data::TargetStatsFit fit = fit_encoder(target_stats->encoder, target_stats->columns, train, fold_labels);
      train = std::move(fit.matrix);
      test = fit.encoder.transform(test);
    }
    Trainer trainer(params, train, num_boost_round);
    trainer.eval(test, "test");
    trainer.init_model = init_model;
    const EvalHistory history = std::move(trainer).train().history;
    // The history is row-major, with width values per round. Column m of round r sits at r * width
    // + m, and columns beyond metric_count are ignored.
    const std::uint64_t width = history.row_width();
    const std::uint64_t used = std::min<std::uint64_t>(width, metric_count);
    for (std::uint64_t r = 0; r < history.rows(); ++r) {
      for (std::uint64_t m = 0; m < used; ++m) {
        auto& rounds = scores[m];
        // Round lists grow as needed. If folds record different numbers of rounds, the later
        // rounds hold fewer fold values.
        if (rounds.size() <= r) rounds.resize(r + 1);
        rounds[r].push_back(history.values[r * width + m]);
      }
    }
  }
  return scores;
}

std::vector<CvResult> CrossValidation::results() const {
  check_request(*this);
  const std::shared_ptr<const objective::Loss> loss = params.loss(dtrain.n_targets());
  const std::vector<std::unique_ptr<metric::Metric>> metrics = configured_metrics(params.eval_metric, *loss);
  // The last metric's direction decides early stopping. With no metrics this is false.
  const bool maximise = !metrics.empty() && metrics.back()->maximize();

  const FoldScores per_fold = scores(metrics.size());
  std::vector<CvResult> results;
  results.reserve(metrics.size());
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    CvResult result{std::string(metrics[m]->name()), {}};
    result.values.reserve(per_fold[m].size());
    for (const std::vector<double>& round : per_fold[m]) result.values.push_back(fold_summary(round));
    results.push_back(std::move(result));
  }

  // Early stopping looks only at the last metric's fold means. keep is the best round plus one,
  // and every metric is cut to that same length.
  if (early_stopping_rounds > 0 && !results.empty() && !results.back().values.empty()) {
    const std::uint64_t keep = best_round(results.back().values, maximise, early_stopping_rounds) + 1;
    for (CvResult& r : results) {
      if (r.values.size() > keep) r.values.resize(keep);
    }
  }
  return results;
}

std::vector<CvResult> CrossValidation::run(CrossValidation request) { return request.results(); }

CvRefit CrossValidation::refit(CrossValidation request) {
  std::vector<CvResult> results = request.results();
  // The round count is taken after any early-stopping truncation. It is 0 when there are no
  // metrics or no recorded rounds.
  const std::uint64_t rounds = results.empty() ? 0 : results.front().values.size();
  std::optional<data::TargetStatsFit> fit;
  if (request.target_stats) {
    fit.emplace(fit_encoder(request.target_stats->encoder, request.target_stats->columns, request.dtrain,
                            request.target_stats_label));
  }
  // The refit encodes every row and trains on the encoded matrix when target statistics are
  // requested.
  const data::DMatrix& data = fit ? fit->matrix : request.dtrain;
  // The trainer is given num_boost_round, and the callback stops it after `rounds` calls. If
  // cross-validation kept 37 of 100 rounds, the 37th call returns Stop. A count of 0 trains 0
  // rounds.
  Trainer trainer(request.params, data, rounds == 0 ? 0 : request.num_boost_round);
  trainer.init_model = request.init_model;
  std::uint64_t calls = 0;
  trainer.on_round([&calls, rounds](const RoundEval&) {
    return ++calls == rounds ? RoundAction::Stop : RoundAction::Continue;
  });
  model::BoostedModel model = std::move(trainer).train().model;
  std::optional<data::FittedTargetEncoder> encoder;
  // An encoder is returned only when target statistics were fitted for the refit.
  if (fit) encoder.emplace(std::move(fit->encoder));
  return CvRefit{std::move(model), std::move(results), std::move(encoder), rounds};
}

}  // namespace tervane::training::cv
