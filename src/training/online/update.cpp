// OnlineModel::update_with_commit and its steps: the row change checked, the new rows
// composed, the model retrained (exact) or updated incrementally (approximate), and the
// state replaced only once the caller commits.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "error.h"
#include "objective/loss.h"
#include "text/number_text.h"
#include "training/eval.h"
#include "training/online/incremental.h"
#include "training/online/online_model.h"
#include "training/validate.h"
#include "training/call_pool.h"

namespace tervane::training::online {
namespace {

// The commit steps below replace model_, data_ and cache_ by move assignment after the caller has
// agreed; these checks make sure none of those assignments can throw, so the object never holds a
// new model with old data or cache.
static_assert(std::is_nothrow_move_assignable_v<model::BoostedModel>);
static_assert(std::is_nothrow_move_assignable_v<data::DMatrix>);
static_assert(std::is_nothrow_move_assignable_v<std::optional<Cache>>);

// Reads the first target's label of a row: with 3 targets, row 2 reads label 6. It gives 0 when
// the matrix has no labels or the index falls past them.
float first_label(const data::DMatrix& m, std::uint64_t row) {
  const auto& labels = m.labels();
  if (!labels) return 0.0f;
  const std::uint64_t at = row * m.n_targets();
  return at < labels->size() ? (*labels)[at] : 0.0f;
}

}  // namespace

// Thrown for a stopped round and for an abandoned commit alike, always before any member is
// assigned, so the model, data and cache stay as they were.
TervaneError interrupted() {
  return TervaneError::invalid_parameter("on_round", "the update was interrupted; nothing changed");
}

// Builds the next training rows: the kept current rows in their order (a true mask entry means
// deleted), then every added row. With 4 rows, row 1 deleted and 2 additions, the result has 5
// rows: 0, 2, 3, then the two added ones. Each row keeps only its first label, so the result has
// one label column; its layout follows the current data, dense or sparse.
data::DMatrix compose(const data::DMatrix& data, const std::vector<bool>& mask, const data::DMatrix* additions) {
  const std::uint64_t cols = data.n_cols();
  std::vector<std::pair<const data::DMatrix*, std::uint64_t>> sources;
  sources.reserve(data.n_rows() + (additions ? additions->n_rows() : 0));
  for (std::uint64_t r = 0; r < data.n_rows(); ++r) {
    if (!mask[r]) sources.emplace_back(&data, r);
  }
  if (additions != nullptr) {
    for (std::uint64_t r = 0; r < additions->n_rows(); ++r) sources.emplace_back(additions, r);
  }
  const std::uint64_t rows = sources.size();
  std::vector<float> labels(rows);
  for (std::uint64_t i = 0; i < rows; ++i) labels[i] = first_label(*sources[i].first, sources[i].second);
  std::optional<data::DMatrix> out;
  if (data.is_dense()) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells)) {
      throw TervaneError::invalid_data("additions", "the composed training data is too large");
    }
    // Cells that for_present does not report keep NaN, which the dense matrix reads as missing.
    std::vector<float> values(cells, std::numeric_limits<float>::quiet_NaN());
    for (std::uint64_t i = 0; i < rows; ++i) {
      float* dst = values.data() + i * cols;
      for_present(*sources[i].first, sources[i].second, [&](std::uint64_t c, float v) { dst[c] = v; });
    }
    out.emplace(data::DMatrix::from_dense_vec(std::move(values), rows, cols));
  } else {
    std::vector<std::uint64_t> indptr{0};
    indptr.reserve(rows + 1);
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (const auto& [src, r] : sources) {
      for_present(*src, r, [&](std::uint64_t c, float v) {
        if (std::isnan(v)) return;  // missing once NaN is the marker
        indices.push_back(static_cast<std::uint32_t>(c));
        values.push_back(v);
      });
      // Closes the row: its entries end at the current count, so a row with no stored value gets
      // an empty range.
      indptr.push_back(indices.size());
    }
    out.emplace(data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), cols));
  }
  data::DMatrix result = std::move(*out).with_label_matrix(labels, 1);
  // Feature types are carried over only when some feature has the low type bit set, the test
  // has_categorical applies when preparing training.
  if (std::any_of(data.feature_types().begin(), data.feature_types().end(), [](std::uint8_t t) { return (t & 1u) != 0; })) result = std::move(result).with_feature_types(data.feature_types());
  return result;
}

// Refuses an added row with a present value at or above its feature's last cut, or on a feature
// without cuts. With cuts {1, 2, 5}, a value of 4.9 passes and 5 is refused. Only the first such
// feature of the first such row is reported.
void check_within_cuts(const Cache& cache, const data::DMatrix& additions) {
  for (std::uint64_t r = 0; r < additions.n_rows(); ++r) {
    std::optional<std::pair<std::uint64_t, float>> beyond;
    for_present(additions, r, [&](std::uint64_t c, float v) {
      if (beyond) return;
      const std::span<const float> cuts = c < cache.cuts.n_features ? cache.cuts.feature_cuts(c) : std::span<const float>();
      if (cuts.empty() || v >= cuts.back()) beyond.emplace(c, v);
    });
    if (beyond) {
      throw TervaneError::invalid_data(
          "additions",
          fmt::format("added row {} has feature {} = {}, beyond the training data's bins, which the approximate mode "
                      "keeps fixed; use the exact mode (`OnlineParams::exact`, Python `mode=Exact()`), or rebuild "
                      "the state on data covering it with `OnlineModel::from_model`",
                      r, beyond->first, text::format_f32(beyond->second)));
    }
  }
}

// Counts node positions whose split feature, condition, left child and default direction match,
// over the trees and nodes both models share. Leaf values are not compared.
std::uint64_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model) {
  const auto& a = old_model.trees();
  const auto& b = new_model.trees();
  std::uint64_t kept = 0;
  for (std::size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    const auto& x = a[t].nodes;
    const auto& y = b[t].nodes;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      kept += x[i].split_feature == y[i].split_feature && x[i].split_cond == y[i].split_cond &&
                      x[i].left == y[i].left && x[i].default_left == y[i].default_left
                  ? 1
                  : 0;
    }
  }
  return kept;
}

// Deletions must be distinct and below the row count. With 3 rows, deleting {0, 1, 2} and adding
// nothing fails, while the same deletions with one added row pass. Additions with zero rows still
// go through the column and type checks.
std::vector<bool> OnlineModel::check_change(const data::DMatrix* additions,
                                            const std::vector<std::uint64_t>& deletions) const {
  const std::uint64_t n = data_.n_rows();
  std::vector<bool> mask(n, false);
  for (const std::uint64_t d : deletions) {
    if (d >= n) throw TervaneError::invalid_parameter("deletions", fmt::format("row {} is out of range for {} rows", d, n));
    if (mask[d]) throw TervaneError::invalid_parameter("deletions", fmt::format("row {} is deleted twice", d));
    mask[d] = true;
  }
  const bool adds = additions != nullptr && additions->n_rows() > 0;
  std::uint64_t kept = 0;
  for (const bool m : mask) kept += m ? 0 : 1;
  if (!adds && kept == 0) {
    throw TervaneError::invalid_parameter("deletions", "an update must leave at least one row");
  }
  if (additions != nullptr) {
    const data::DMatrix& a = *additions;
    check_data(a, "additions");
    if (a.n_cols() != data_.n_cols() || a.feature_types() != data_.feature_types()) {
      throw TervaneError::invalid_data("additions", "added rows need the training data's columns and feature types");
    }
    // In the approximate mode cache_ is set, and added values must fall inside its fixed bins.
    if (approximate_) check_within_cuts(*cache_, a);
  }
  return mask;
}

UpdateReport OnlineModel::update_with_commit(const data::DMatrix* additions,
                                             const std::vector<std::uint64_t>& deletions,
                                             const RoundCallback& on_round, const CommitCallback& commit) {
  const std::vector<bool> mask = check_change(additions, deletions);
  data::DMatrix new_data = compose(data_, mask, additions);
  validate_training_data(params_, new_data);
  const std::shared_ptr<const objective::Loss> loss = online_loss(params_);
  initial_intercepts(params_, *loss, new_data.info(), 1);
  const std::uint64_t rounds = model_.num_boost_rounds();

  // The exact mode retrains from scratch on the composed rows for as many rounds as the current
  // model has.
  if (!approximate_) {
    bool stopped = false;
    Trainer trainer(params_, new_data, rounds);
    trainer.on_round([&](const RoundEval& eval) {
      const RoundAction a = on_round ? on_round(eval) : RoundAction::Continue;
      if (a == RoundAction::Stop) stopped = true;
      return a;
    });
    TrainResult result = std::move(trainer).train();
    // A Stop from the caller, or fewer rounds than before, counts as an interruption, and nothing
    // is replaced.
    if (stopped || result.model.num_boost_rounds() != rounds) throw interrupted();
    if (commit && commit() == CommitAnswer::Abandon) throw interrupted();
    // Every tree is regrown and every row is refreshed, so the report gives the round count and
    // the new row count.
    const UpdateReport report{kept_nodes(model_, result.model), rounds, new_data.n_rows()};
    model_ = std::move(result.model);
    data_ = std::move(new_data);
    return report;
  }

  // The incremental update writes only into this clone; an exception or an abandoned commit drops
  // it and leaves cache_ as it was.
  std::optional<Cache> clone(*cache_);
  const Incremental incremental{params_, data_, new_data, mask, model_, tolerance_};
  auto [trees, report] =
      in_call_pool(params_.nthread, [&] { return Incremental::run(incremental, *clone, on_round); });
  if (commit && commit() == CommitAnswer::Abandon) throw interrupted();
  // from_model admits unit tree weights only, so the weightless model predicts the same.
  model::BoostedModel updated = model_.with_trees(std::move(trees));
  // The new model is checked before anything is assigned; the three moves after it cannot throw.
  validate_trained_model(updated);
  model_ = std::move(updated);
  data_ = std::move(new_data);
  cache_ = std::move(clone);
  return report;
}

}  // namespace tervane::training::online
