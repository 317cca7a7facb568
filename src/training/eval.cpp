// The evaluation plan, the round reporter and early stopping.
#include "training/eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "error.h"

namespace tervane::training {

// Without configured metrics, the loss's default metric is the only one. Each metric is built for
// the loss's output count.
std::vector<std::unique_ptr<metric::Metric>> configured_metrics(
    std::span<const metric::EvalMetric> eval_metric, const objective::Loss& loss) {
  const std::uint64_t n_outputs = loss.n_outputs();
  std::vector<std::unique_ptr<metric::Metric>> out;
  if (eval_metric.empty()) {
    out.push_back(loss.default_metric().build(n_outputs));
    return out;
  }
  out.reserve(eval_metric.size());
  for (const metric::EvalMetric& m : eval_metric) out.push_back(m.build(n_outputs));
  return out;
}

// The configured metrics come before custom_metric, which is moved out of the run, so the custom
// metric is the last one and drives early stopping.
EvalPlan Run::eval_plan() {
  EvalPlan plan;
  for (auto& m : configured_metrics(params.eval_metric, *loss)) plan.metrics.emplace_back(std::move(m));
  if (custom_metric) plan.metrics.emplace_back(std::move(custom_metric));
  const std::uint64_t n_outputs = loss->n_outputs();
  if (dtrain.n_targets() > 1) {
    for (const auto& m : plan.metrics) {
      if (!m->supports_label_matrix()) {
        throw TervaneError::invalid_parameter(
            "eval_metric", fmt::format("metric `{}` does not support multi-target labels", m->name()));
      }
    }
  }
  plan.sets.reserve(evals.size());
  for (const EvalDataset& e : evals) {
    const data::MetaInfo info = e.dataset->info();
    for (const auto& m : plan.metrics) {
      try {
        m->validate_info(info);
      } catch (TervaneError& error) {
        // A metric's complaint about a set is rethrown tagged with that set's name.
        throw TervaneError::in_dataset(std::move(error), e.name);
      }
      if (const std::optional<std::uint64_t> w = m->prediction_width(info)) {
        if (*w != n_outputs) {
          throw TervaneError::invalid_parameter(
              "eval_metric",
              fmt::format("metric `{}` reads {} prediction(s) per row of dataset `{}`, but the "
                          "model has {} outputs",
                          m->name(), *w, e.name, n_outputs));
        }
      } else {
        // With no labels c is 1. Otherwise the outputs must split evenly over the label columns: 6
        // outputs over 3 columns pass, 4 over 3 throw.
        const std::uint64_t c = std::max<std::uint64_t>(info.labels ? info.n_targets : 1, 1);
        if (n_outputs % c != 0) {
          throw TervaneError::invalid_parameter(
              "eval_metric",
              fmt::format("metric `{}` needs a whole number of the model's {} outputs per label "
                          "column of dataset `{}` ({} columns)",
                          m->name(), n_outputs, e.name, c));
        }
      }
    }
    plan.sets.push_back(info);
  }
  plan.loss = loss;
  // The plan holds a span over the run's evals, so that vector must outlive the plan.
  plan.datasets = evals;
  return plan;
}

void RoundReporter::watch(std::optional<EvalPlan> plan, std::uint64_t early_stopping_rounds,
                          std::uint64_t start) {
  plan_ = std::move(plan);
  early_stopping_rounds_ = early_stopping_rounds;
  best_iteration_ = start;
  stalled_ = 0;
  direction_ = Direction::Off;
  // Direction stays Off unless early stopping is requested and a metric exists. best_ starts at
  // the worst infinity, so the first finite score counts as an improvement.
  if (early_stopping_rounds > 0 && plan_ && !plan_->metrics.empty()) {
    const bool maximize = plan_->metrics.back()->maximize();
    direction_ = maximize ? Direction::Maximise : Direction::Minimise;
    best_ = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  history_ = EvalHistory{};
  history_.start = start;
  if (plan_) {
    for (const EvalDataset& e : plan_->datasets) history_.set_names.push_back(e.name);
    for (const auto& m : plan_->metrics) history_.metric_names.emplace_back(m->name());
  }
}

bool RoundReporter::finish_round(std::uint64_t iteration,
                                 std::span<const std::vector<float>> eval_margins) {
  if (!plan_) {
    // Without a plan, only the callback runs, and it sees no values and no reporter.
    return callback_ && callback_(RoundEval({}, iteration, nullptr)) == RoundAction::Stop;
  }
  EvalPlan& plan = *plan_;
  plan.row.clear();
  double x = 0.0;
  for (std::size_t s = 0; s < plan.sets.size(); ++s) {
    TERVANE_CHECK(s < eval_margins.size(), "an evaluation set without margins");
    // Scoring uses a copy, so eval_transform never alters the cached margins.
    plan.scratch.assign(eval_margins[s].begin(), eval_margins[s].end());
    plan.loss->eval_transform(plan.scratch);
    for (const auto& m : plan.metrics) {
      // After the loops, x holds the last metric on the last set, the value early stopping
      // compares.
      x = m->eval_info(plan.scratch, plan.sets[s]);
      plan.row.push_back(x);
    }
  }
  history_.values.insert(history_.values.end(), plan.row.begin(), plan.row.end());

  bool stop = false;
  if (direction_ != Direction::Off) {
    // Only strict improvement resets the count; ties stall. With 3 rounds, three non-improving
    // rounds in a row stop training.
    const bool improved = direction_ == Direction::Minimise ? x < best_ : x > best_;
    if (improved) {
      best_ = x;
      best_iteration_ = iteration;
      stalled_ = 0;
    } else {
      ++stalled_;
      stop = stalled_ >= early_stopping_rounds_;
    }
  }
  bool callback_stop = false;
  if (callback_) {
    const std::uint64_t width = history_.row_width();
    if (width == 0) {
      callback_stop = callback_(RoundEval({}, iteration, nullptr)) == RoundAction::Stop;
    } else {
      // The callback sees the row just appended, with its iteration derived from the history's
      // start and row count.
      const std::span<const double> last(history_.values.data() + history_.values.size() - width, width);
      callback_stop =
          callback_(RoundEval(last, history_.start + (history_.rows() - 1), this)) == RoundAction::Stop;
    }
  }
  return stop || callback_stop;
}

TrainResult RoundReporter::into_result(model::BoostedModel model) && {
  std::optional<double> best_score;
  const std::uint64_t width = history_.row_width();
  if (direction_ != Direction::Off && best_iteration_ >= history_.start && width > 0 &&
      best_iteration_ - history_.start < history_.rows()) {
    const std::uint64_t r = best_iteration_ - history_.start;
    // The last metric's value in the best row: with width 4 and r = 2, that is index 11.
    best_score = history_.values[(r + 1) * width - 1];
    // A model with shrinkage is cut to the first best_iteration + 1 rounds when later rounds
    // exist.
    if (model.shrinkage && best_iteration_ + 1 < model.num_boost_rounds()) {
      model = model.shrunk_prefix(*model.shrinkage, best_iteration_ + 1);
    }
    model.best_iteration = best_iteration_;
  }
  plan_.reset();
  callback_ = nullptr;
  return TrainResult{std::move(model), best_score, std::move(history_)};
}

}  // namespace tervane::training
