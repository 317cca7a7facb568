// Training-request validation and the trained-model check.
#include "training/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "error.h"
#include "grad_pair.h"
#include "tree/compact.h"

namespace tervane::training {
namespace {

using config::BoosterKind;

// Throws InvalidData naming the field, optionally the dataset, and the message.
[[noreturn]] void refuse_data(const char* what, std::optional<std::string> dataset, std::string message) {
  throw TervaneError(TervaneError::InvalidData{what, std::move(dataset), std::move(message)});
}

[[noreturn]] void refuse_param(const char* key, const std::string& message) {
  throw TervaneError::invalid_parameter(key, message);
}

// Returns nullopt when the 64-bit product overflows; for example, 2^32 · 2^32 does.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// group_ptr must start at 0, end at n_rows and rise strictly, so every group is non-empty and
// every row is covered. For 5 rows, {0,2,5} passes; {0,2,2,5} fails (an empty group) and {0,4}
// fails (row 4 uncovered). A missing group table is refused first.
void validate_query_groups(const data::DMatrix& dtrain) {
  const auto& groups = dtrain.groups();
  if (!groups) {
    refuse_data("group_sizes", std::nullopt, "`bagging_by_query` requires query group sizes on the training dataset");
  }
  const auto& ptr = groups->group_ptr;
  bool ok = !ptr.empty() && ptr.front() == 0 && ptr.back() == dtrain.n_rows();
  for (std::size_t i = 1; ok && i < ptr.size(); ++i) ok = ptr[i] > ptr[i - 1];
  if (!ok) {
    refuse_data("group_sizes", std::nullopt,
                "`bagging_by_query` requires non-empty query groups covering all training rows");
  }
}

// Balanced bagging needs one label column whose values are exactly 0 or 1; a label of 0.5 is
// refused. Missing labels are reported as an empty-dataset error rather than invalid data.
void validate_balanced_labels(const data::DMatrix& dtrain) {
  if (dtrain.n_targets() != 1) {
    refuse_data("labels", std::nullopt, "balanced bagging requires exactly one label column");
  }
  const auto& labels = dtrain.labels();
  if (!labels) throw TervaneError::empty_dataset("train: balanced bagging requires binary labels");
  if (!std::all_of(labels->begin(), labels->end(), [](float y) { return y == 0.0f || y == 1.0f; })) {
    refuse_data("labels", std::nullopt, "balanced bagging requires labels exactly 0 or 1");
  }
}

// The first dataset of the request with base margins: the training set, else an evaluation set.
std::optional<std::string> first_with_base_margin(const RequestView& request) {
  // The training set is reported under the fixed name "dtrain". Evaluation sets are checked in
  // request order, so the first match is named.
  if (request.dtrain.base_margin()) return std::string("dtrain");
  for (const EvalDataset& e : request.evals) {
    if (e.dataset->base_margin()) return e.name;
  }
  return std::nullopt;
}

void validate_ebm(const RequestView& request, const objective::Loss& loss, const config::Ebm& ebm) {
  const auto reason = [](std::string_view text) { return fmt::format("`booster = ebm`: {}", text); };
  // A missing ebm early_stopping counts as 0 rounds, which turns off both stopping checks below.
  const std::uint64_t ebm_rounds = ebm.early_stopping ? ebm.early_stopping->rounds : 0;
  // Every outer bag draws at least one row.
  if (request.dtrain.n_rows() == 0) throw TervaneError::empty_dataset("train: dtrain has no rows");
  // Refused only when both stopping rules are active.
  if (request.early_stopping_rounds > 0 && ebm_rounds > 0) {
    refuse_param("early_stopping_rounds",
                 reason("cannot be combined with `ebm_early_stopping_rounds`: the two stopping rules "
                        "would pick different models"));
  }
  if (request.dtrain.n_targets() != 1) {
    refuse_data("labels", std::nullopt,
                reason(fmt::format("needs one label column, got {}", request.dtrain.n_targets())));
  }
  if (loss.n_outputs() != 1) {
    refuse_param("objective", reason(fmt::format("needs a single-output objective, got `{}`", loss.name())));
  }
  if (request.dtrain.base_margin()) {
    refuse_data("base_margin", std::nullopt,
                reason("base margins are not supported: the terms and their centering assume the "
                       "intercept alone"));
  }
  // Query groups alone are allowed; the refusal needs EBM early stopping as well.
  if (ebm_rounds > 0 && request.dtrain.groups()) {
    refuse_param("ebm_early_stopping_rounds",
                 reason("early stopping scores each bag's held-out rows, which split the query groups; "
                        "not supported with query groups"));
  }
  if (request.dtrain.feature_weights()) {
    refuse_data("feature_weights", std::nullopt, "`booster = ebm` does not sample columns");
  }
  // ebm_boulevard also carries every Boulevard restriction, and reports under its own label.
  if (ebm.ebm_boulevard) validate_boulevard_request(request, loss, "ebm_boulevard");
}

}  // namespace

// The limit is the largest 32-bit value, so every row id fits the uint32_t row lists.
void validate_training_rows(std::uint64_t n_rows) {
  if (n_rows > kMaxTrainingRows) {
    refuse_data("n_rows", std::string("dtrain"),
                fmt::format("training supports at most {} rows (row ids are 32-bit), got {}", kMaxTrainingRows,
                            n_rows));
  }
}

void validate_split_columns(const data::DMatrix& dtrain) {
  constexpr std::uint64_t kLast = tree::compact::kMaxFeature;
  // Declared but empty columns cost nothing and are never split on.
  if (const auto last = dtrain.last_present_column(kLast + 1)) {
    refuse_data("columns", std::string("dtrain"),
                fmt::format("column {} holds values, but trees split on columns up to {} only", *last, kLast));
  }
}

// The checks run in a fixed order and the first failure is thrown. The order is: parameters; row
// count; split columns (not for gblinear); multi-output-tree limits; early stopping needing an
// evaluation set; query groups; labels; balanced labels; each dataset; constraints; booster
// limits; shrinkage margins; iteration size.
void validate_request(const config::TrainingParams& params, const data::DMatrix& dtrain,
                      std::span<const EvalDataset> evals, std::uint64_t early_stopping_rounds,
                      const objective::Loss& loss) {
  params.validate();
  validate_training_rows(dtrain.n_rows());
  const std::uint64_t n_outputs = loss.n_outputs();
  const BoosterKind booster = config::kind(params.booster);
  if (booster != BoosterKind::Gblinear) validate_split_columns(dtrain);
  // For a multi-output tree, exact and approx are always refused. A non-CPU device is refused only
  // when the loss has more than one output.
  if (params.multi_strategy == config::MultiStrategy::MultiOutputTree && booster != BoosterKind::Gblinear) {
    if (params.tree_method == config::TreeMethod::Exact || params.tree_method == config::TreeMethod::Approx) {
      refuse_param("multi_strategy", "`multi_output_tree` requires `tree_method=hist` (or `auto`)");
    }
    if (n_outputs > 1 && params.device != config::Device::Cpu) {
      refuse_param("device",
                   fmt::format("`{}` does not support `multi_strategy = multi_output_tree` (the "
                               "vector-leaf builder has its own histogram loop)",
                               config::name(params.device)));
    }
  }
  if (early_stopping_rounds > 0 && evals.empty()) {
    refuse_param("early_stopping_rounds", "requires at least one evaluation dataset");
  }
  if (params.bagging_by_query) validate_query_groups(dtrain);
  if (loss.requires_labels() && !dtrain.labels()) {
    throw TervaneError::empty_dataset("train: dtrain has no labels");
  }
  if (params.balanced_bagging) validate_balanced_labels(dtrain);

  // Evaluation sets are held to the training set's target, feature and output counts, not their
  // own.
  const DatasetExpectations expect{dtrain.n_targets(), dtrain.n_cols(), n_outputs};
  validate_dataset(loss, expect, dtrain, "dtrain");
  for (const EvalDataset& e : evals) validate_dataset(loss, expect, *e.dataset, e.name);
  validate_constraints(params, dtrain.n_cols());
  const RequestView request{params, dtrain, evals, early_stopping_rounds};
  validate_booster(request, loss);
  validate_shrinkage_margins(request);
  model::BoostedModel::check_iteration_size(n_outputs, params.num_parallel_tree);
}

// Labels must hold rows × training targets values: 100 rows with 3 targets need 300. A dataset
// without labels is refused only if the loss needs them. Errors thrown by the loss's own info
// check are re-thrown with the dataset name attached.
void validate_dataset(const objective::Loss& loss, const DatasetExpectations& expect,
                      const data::DMatrix& dataset, const std::string& name) {
  const std::uint64_t rows = dataset.n_rows();
  if (const auto& labels = dataset.labels()) {
    const std::optional<std::uint64_t> expected = checked_mul(rows, expect.n_targets);
    if (!expected) refuse_data("labels", std::nullopt, "expected length overflows usize");
    if (labels->size() != *expected) {
      throw TervaneError::dimension_mismatch("labels length (n_rows * training n_targets)", *expected,
                                             labels->size());
    }
  } else if (loss.requires_labels()) {
    refuse_data("labels", name, "missing; the objective needs labels");
  }
  if (dataset.n_cols() != expect.n_features) {
    throw TervaneError::dimension_mismatch("dataset feature count", expect.n_features, dataset.n_cols());
  }
  const std::optional<std::uint64_t> cells = checked_mul(rows, expect.n_outputs);
  if (const auto& margin = dataset.base_margin()) {
    if (!cells) refuse_data("base_margin", std::nullopt, "expected length overflows usize");
    // A base margin may hold one value per row or one per row and output. For 100 rows and 3
    // outputs, 100 or 300 pass; any other length reports 300 as expected.
    if (margin->size() != rows && margin->size() != *cells) {
      throw TervaneError::dimension_mismatch("base_margin length", *cells, margin->size());
    }
  }
  // Margins and gradients hold rows x outputs cells of up to sizeof(GradPair) bytes each.
  if (!cells || !checked_mul(*cells, sizeof(GradPair))) {
    refuse_data("n_rows", name,
                fmt::format("{} rows x {} outputs overflow the size of a margin buffer", rows,
                            expect.n_outputs));
  }
  try {
    loss.validate_info(dataset.info());
  } catch (TervaneError& error) {
    throw TervaneError::in_dataset(std::move(error), name);
  }
}

void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain) {
  validate_dataset(loss, DatasetExpectations{dtrain.n_targets(), dtrain.n_cols(), loss.n_outputs()},
                   dtrain, "dtrain");
}

// monotone_constraints may be shorter than the feature count but not longer. Each interaction
// group must be non-empty, and every index in it must be below n_features.
void validate_constraints(const config::TrainingParams& params, std::uint64_t n_features) {
  if (params.monotone_constraints.size() > n_features) {
    refuse_param("monotone_constraints", "contains more entries than the training matrix has features");
  }
  for (const auto& group : params.interaction_constraints) {
    if (group.empty()) refuse_param("interaction_constraints", "constraint groups cannot be empty");
    for (const std::uint32_t f : group) {
      if (f >= n_features) {
        throw TervaneError(TervaneError::FeatureIndexOutOfBounds{f, n_features});
      }
    }
  }
}

// Feature weights are refused for gblinear and for process_type update. Boulevard and EBM then get
// their own checks; the remaining boosters have none here.
void validate_booster(const RequestView& request, const objective::Loss& loss) {
  const BoosterKind booster = config::kind(request.params.booster);
  const bool feature_weights = request.dtrain.feature_weights().has_value();
  if (booster == BoosterKind::Gblinear && feature_weights) {
    refuse_data("feature_weights", std::nullopt, "gblinear does not sample columns");
  }
  if (request.params.process_type.is_update() && feature_weights) {
    refuse_data("feature_weights", std::nullopt, "`process_type=update` does not sample columns");
  }
  switch (booster) {
    case BoosterKind::Boulevard:
      validate_boulevard_request(request, loss, "booster = boulevard");
      break;
    case BoosterKind::Ebm:
      validate_ebm(request, loss, std::get<config::Ebm>(request.params.booster));
      break;
    case BoosterKind::Gbtree:
    case BoosterKind::Dart:
    case BoosterKind::Gblinear:
      break;
  }
}

// Boulevard refuses early stopping and every objective except reg:squarederror. It also needs one
// label column and refuses a base margin on the training set or on any evaluation set. Row weights
// may be absent, but if present each must be exactly 1.
void validate_boulevard_request(const RequestView& request, const objective::Loss& loss,
                                const char* what) {
  const auto reason = [what](std::string_view text) { return fmt::format("`{}`: {}", what, text); };
  if (request.early_stopping_rounds > 0) {
    refuse_param("early_stopping_rounds",
                 reason("the model averages every round, so it cannot stop at a best iteration"));
  }
  const std::string name = loss.name();
  if (name != "reg:squarederror") {
    refuse_param("objective", reason(fmt::format("supports reg:squarederror only, got `{}`", name)));
  }
  if (request.dtrain.n_targets() != 1) {
    refuse_data("labels", std::nullopt,
                reason(fmt::format("needs one label column, got {}", request.dtrain.n_targets())));
  }
  if (const auto& weights = request.dtrain.weights()) {
    if (std::any_of(weights->begin(), weights->end(), [](float w) { return w != 1.0f; })) {
      refuse_data("weights", std::nullopt, reason("row weights other than 1 are not supported"));
    }
  }
  if (std::optional<std::string> dataset = first_with_base_margin(request)) {
    refuse_data("base_margin", std::move(dataset), reason("base margins are not supported"));
  }
}

void validate_shrinkage_margins(const RequestView& request) {
  // Only runs for posterior_sampling or model_shrink, the two settings from which training_modes
  // derives shrinkage.
  if (!request.params.posterior_sampling && !request.params.model_shrink) return;
  if (std::optional<std::string> dataset = first_with_base_margin(request)) {
    refuse_data("base_margin", std::move(dataset),
                "model shrinkage (`model_shrink_rate`) is not supported with a `base_margin`");
  }
}

void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  const std::shared_ptr<const objective::Loss> loss = params.loss(dtrain.n_targets());
  // No evaluation sets and early stopping 0, so the checks that depend on those pass trivially.
  validate_request(params, dtrain, {}, 0, *loss);
}

void validate_trained_model(const model::BoostedModel& model) {
  try {
    model.validate_structure();
  } catch (const TervaneError& error) {
    // The message of a model-format error is kept as is; any other error contributes its text.
    const auto* format = error.get_if<TervaneError::ModelFormat>();
    throw TervaneError::model_format(
        fmt::format("training produced an invalid model: {}", format ? format->message : error.text()));
  }
}

}  // namespace tervane::training
