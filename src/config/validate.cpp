// TrainingParams::validate: value ranges the conversion leaves open and every combination
// of settings the trainers do not support, checked in a fixed order; the first failure
// is thrown.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <variant>

#include "check.h"
#include "config/params.h"
#include "error.h"
#include "text/number_text.h"

namespace tervane::config {
namespace {

using objective::ObjectiveTag;

// num_parallel_tree must lie in [1, 65536], and symmetric growth needs max_depth in 1..=16.
constexpr std::uint64_t kMaxParallelTrees = 65536;
constexpr std::uint64_t kMaxSymmetricDepth = 16;
// The noise temperature Langevin boosting uses when none is given.
constexpr double kDefaultTemperature = 10000.0;

// Every check throws through here, so validate() stops at the first failure and later checks never
// run.
[[noreturn]] void refuse(const char* key, std::string_view message) {
  throw TervaneError::invalid_parameter(key, message);
}

std::string num(double v) { return text::format_f64(v); }

bool is_gblinear(const TrainingParams& p) { return kind(p.booster) == BoosterKind::Gblinear; }
// True as soon as either penalty is positive; negative values are refused by validate() before
// this is consulted.
bool penalties_on(const TrainingParams& p) {
  return p.toad_penalty_feature > 0.0 || p.toad_penalty_threshold > 0.0;
}
bool any_monotone(const TrainingParams& p) {
  for (Monotone m : p.monotone_constraints) {
    if (m != Monotone::None) return true;
  }
  return false;
}
// False whenever quantized training is off.
bool quantized_renews_leaves(const TrainingParams& p) {
  return p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf;
}

// Pairs each column-sampling key with its member pointer, so one loop checks all three fractions
// and still names the key at fault.
struct ColumnFraction {
  const char* key;
  double TrainingParams::*field;
};
constexpr ColumnFraction kColumnFractions[] = {
    {"colsample_bytree", &TrainingParams::colsample_bytree},
    {"colsample_bylevel", &TrainingParams::colsample_bylevel},
    {"colsample_bynode", &TrainingParams::colsample_bynode},
};

// Range, then float32 safety.
void non_negative_f32(const char* key, double value) {
  // Range comes first, so a negative value fails on range before its float32 conversion is
  // checked.
  check::non_negative(key, value);
  check::narrows(key, value, false);
}

void validate_device(const TrainingParams& p) {
  // metal is refused whatever else is set. cpu returns at the next check, so only wgpu reaches the
  // checks below.
  if (p.device == Device::Metal) {
    refuse("device", "`metal` requires building with the `metal` feature on macOS");
  }
  if (p.device != Device::Wgpu) return;
  const std::string_view gpu = name(p.device);
  // auto passes, e.g. tree_method auto with wgpu is accepted.
  if (p.tree_method == TreeMethod::Exact || p.tree_method == TreeMethod::Approx) {
    refuse("device", fmt::format("`{}` requires `tree_method = hist` (or `auto`)", gpu));
  }
  if (p.use_quantized_grad) {
    refuse("device", fmt::format("`{}` does not support `use_quantized_grad`", gpu));
  }
  if (is_gblinear(p)) {
    refuse("device", fmt::format("`{}` needs a tree booster (`gbtree` or `dart`)", gpu));
  }
  if (p.process_type.is_update()) {
    refuse("device",
           fmt::format("`{}` does not support `process_type = update` (refresh grows no trees)",
                       gpu));
  }
}

// Called only for gblinear. Each option that samples rows or columns or constrains trees must sit
// at its default, checked in this order.
void validate_gblinear(const TrainingParams& p) {
  if (p.num_parallel_tree != 1) {
    refuse("num_parallel_tree", "gblinear grows no trees, so it cannot grow forests; must be 1");
  }
  if (p.subsample != 1.0) {
    refuse("subsample", "gblinear updates from every row and does not subsample; must be 1");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    refuse("sampling_method", "gblinear does not sample rows; `gradient_based` needs a tree booster");
  }
  for (const ColumnFraction& c : kColumnFractions) {
    if (p.*c.field != 1.0) {
      refuse(c.key, "gblinear updates every feature and does not sample columns; must be 1");
    }
  }
  if (any_monotone(p)) refuse("monotone_constraints", "gblinear does not apply monotone constraints");
  if (!p.interaction_constraints.empty()) {
    refuse("interaction_constraints", "gblinear does not apply interaction constraints");
  }
}

void validate_tree_shape(const TrainingParams& p) {
  // Checked for every booster; max_bin 0 or 1 is refused.
  if (p.max_bin < 2) refuse("max_bin", fmt::format("must be >= 2, got {}", p.max_bin));
  // Lossguide with both max_depth and max_leaves at 0 would grow without limit; either one nonzero
  // passes.
  if (p.grow_policy == GrowPolicy::Lossguide && p.max_depth == 0 && p.max_leaves == 0) {
    refuse("max_leaves", "lossguide growth needs a bound: set max_leaves or max_depth");
  }
  if (p.grow_policy != GrowPolicy::Symmetric) return;
  if (is_gblinear(p)) {
    refuse("grow_policy", "`symmetric` growth needs a tree booster (`gbtree` or `dart`)");
  }
  // For example, max_depth 0 reports "got no limit", 17 reports "got 17", and 6 passes.
  if (p.max_depth < 1 || p.max_depth > kMaxSymmetricDepth) {
    const std::string depth = p.max_depth == 0 ? "no limit" : std::to_string(p.max_depth);
    refuse("max_depth", fmt::format("symmetric growth needs a max_depth in 1..={}, got {}",
                                    kMaxSymmetricDepth, depth));
  }
  if (p.max_leaves != 0) {
    refuse("max_leaves", "symmetric growth sizes trees by max_depth; leave max_leaves unset");
  }
}

void validate_training_modes(const TrainingParams& p) {
  // Multi-output trees refuse symmetric growth and reuse penalties even when quantized training is
  // off.
  if (p.multi_strategy == MultiStrategy::MultiOutputTree) {
    if (p.grow_policy == GrowPolicy::Symmetric) {
      refuse("grow_policy",
             "`symmetric` growth is not supported with `multi_strategy=multi_output_tree`");
    }
    if (penalties_on(p)) {
      refuse("toad_penalty_feature",
             "reuse penalties are not supported with `multi_strategy=multi_output_tree`");
    }
  }
  // The remaining checks apply only with quantized training on.
  if (!p.use_quantized_grad) return;
  if (p.tree_method == TreeMethod::Exact || is_gblinear(p)) {
    refuse("use_quantized_grad",
           "quantized training needs a tree booster with `tree_method` hist, approx or auto");
  }
  if (p.multi_strategy == MultiStrategy::MultiOutputTree) {
    refuse("use_quantized_grad", "quantized training grows one-output trees only");
  }
  if (p.grow_policy == GrowPolicy::Symmetric) {
    refuse("use_quantized_grad", "quantized training is not supported with `grow_policy=symmetric`");
  }
  // Reported under quant_train_renew_leaf, the flat key of the option's inner flag.
  if (p.use_quantized_grad->quant_train_renew_leaf && p.path_smooth > 0.0) {
    refuse("quant_train_renew_leaf", "leaf renewal is not supported with `path_smooth`");
  }
}

bool is_ranking(ObjectiveTag t) {
  return t == ObjectiveTag::RankPairwise || t == ObjectiveTag::RankNdcg ||
         t == ObjectiveTag::RankMap || t == ObjectiveTag::RankXendcg;
}

bool is_binary(ObjectiveTag t) {
  return t == ObjectiveTag::BinaryLogistic || t == ObjectiveTag::BinaryLogitRaw ||
         t == ObjectiveTag::BinaryHinge;
}

// Called only when bagging_by_query is set. It requires a ranking objective on a tree booster, no
// balanced bagging, subsample 1 and uniform sampling.
void validate_bagging_by_query(const TrainingParams& p) {
  if (is_gblinear(p)) {
    refuse("bagging_by_query", "query bagging needs a tree booster: `gblinear` samples no rows");
  }
  if (!is_ranking(p.objective.tag())) {
    refuse("bagging_by_query",
           fmt::format("query bagging needs a `rank:*` objective, not `{}`", p.objective.name()));
  }
  if (p.balanced_bagging) {
    refuse("bagging_by_query", "query bagging is not supported together with class-balanced bagging");
  }
  if (p.subsample != 1.0) {
    refuse("subsample", "query bagging replaces `subsample` with its query fraction; leave it at 1");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    refuse("sampling_method",
           "query bagging keeps whole queries; `gradient_based` is not supported with it");
  }
}

// Called only when balanced_bagging is set. The objective must carry one of the three binary tags
// in is_binary.
void validate_balanced_bagging(const TrainingParams& p) {
  if (is_gblinear(p)) {
    refuse("pos_bagging_fraction",
           "balanced bagging needs a tree booster: `gblinear` samples no rows");
  }
  if (!is_binary(p.objective.tag())) {
    refuse("pos_bagging_fraction", fmt::format("balanced bagging needs a `binary:*` objective, not `{}`",
                                               p.objective.name()));
  }
  if (p.subsample != 1.0) {
    refuse("subsample",
           "balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` then); leave "
           "it at 1");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    refuse("sampling_method",
           "balanced bagging samples uniformly within each class; `gradient_based` is not "
           "supported with it");
  }
}

void validate_tree_options(const TrainingParams& p) {
  check::non_negative("path_smooth", p.path_smooth);
  // Picks the first option that is switched on, in the order extra_trees, path_smooth,
  // linear_tree, and names only that one. For example, extra_trees plus linear_tree under gblinear
  // reports extra_trees.
  const char* subject = p.extra_trees          ? "extra_trees"
                        : p.path_smooth > 0.0  ? "path_smooth"
                        : p.linear_tree        ? "linear_tree"
                                               : nullptr;
  if (subject == nullptr) return;
  if (is_gblinear(p)) refuse(subject, "requires a tree booster (`gbtree` or `dart`)");
  if (p.tree_method == TreeMethod::Exact) {
    refuse(subject, "requires the histogram tree builder (`tree_method` `hist`, `approx` or `auto`)");
  }
  if (p.multi_strategy == MultiStrategy::MultiOutputTree) {
    refuse(subject, "is not supported with `multi_strategy=multi_output_tree`");
  }
  // Linear leaves fit with level-wise growth; the other two change the split search.
  if (p.grow_policy == GrowPolicy::Symmetric && std::string_view(subject) != "linear_tree") {
    refuse(subject, "is not supported with `grow_policy=symmetric` (level-wise split search)");
  }
}

// Checks the Langevin, posterior-sampling and model-shrink modes. Conflicts between them come
// first, then the booster and process type, then, only with a mode on, the tree options they
// exclude.
void validate_sglb(const TrainingParams& p) {
  const bool langevin_on = p.langevin.has_value();
  if (p.posterior_sampling) {
    // posterior_sampling derives both the temperature and the shrink rate, so giving either one is
    // refused.
    if (langevin_on && p.langevin->diffusion_temperature) {
      refuse("diffusion_temperature",
             "is derived by `posterior_sampling` (the training row count); leave it unset");
    }
    if (p.model_shrink) {
      refuse("model_shrink_rate",
             "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset");
    }
  } else if (langevin_on) {
    // For example, eta 0.3 with no temperature uses 10000, so s = sqrt(2 / 3000), about 0.0258,
    // which passes.
    const double t = p.langevin->diffusion_temperature.value_or(kDefaultTemperature);
    const double s = std::sqrt(2.0 / (p.eta * t));
    // s must round to a positive, finite float32 (NaN fails both comparisons).
    if (!(s > 0x1p-150 && s < 0x1.ffffffp+127)) {
      refuse("diffusion_temperature",
             fmt::format("gives a Langevin noise scale sqrt(2 / (eta * diffusion_temperature)) "
                         "that is not a finite, positive f32: {} for eta {} and temperature {}",
                         text::format_f64_exp(s), text::format_f64_exp(p.eta),
                         text::format_f64_exp(t)));
    }
  }
  const bool mode_on = langevin_on || p.posterior_sampling;
  // Applies with or without a mode on. For example, rate 4 with eta 0.3 gives 1.2 and is refused,
  // while rate 3 gives 0.9 and passes. The decreasing mode is not checked here.
  if (p.model_shrink && p.model_shrink->mode == ModelShrinkMode::Constant &&
      p.model_shrink->rate * p.eta >= 1.0) {
    refuse("model_shrink_rate",
           fmt::format("the constant shrink coefficient 1 - model_shrink_rate * eta must stay "
                       "positive, got rate {} with eta {}",
                       num(p.model_shrink->rate), num(p.eta)));
  }
  // posterior_sampling counts as shrinking because it derives a shrink rate.
  const bool shrinks = p.model_shrink.has_value() || p.posterior_sampling;
  // Under gbtree with process_type update, the Langevin modes are reported before shrinking.
  if (kind(p.booster) == BoosterKind::Gbtree && p.process_type.is_update()) {
    constexpr const char* kRefresh =
        "is not supported with `process_type = update` (refresh grows no trees)";
    if (mode_on) refuse("langevin", kRefresh);
    if (shrinks) refuse("model_shrink_rate", kRefresh);
  }
  // Every other booster, dart included, refuses both the modes and shrinking.
  if (kind(p.booster) != BoosterKind::Gbtree) {
    if (mode_on) refuse("langevin", "requires `booster = gbtree`");
    if (shrinks) refuse("model_shrink_rate", "requires `booster = gbtree`");
  }
  // The checks below run only with Langevin or posterior sampling on; model_shrink alone stops
  // here.
  if (!mode_on) return;
  if (p.num_parallel_tree != 1) refuse("langevin", "requires `num_parallel_tree = 1`");
  if (any_monotone(p)) refuse("langevin", "is not supported with monotone constraints");
  if (p.linear_tree || p.path_smooth != 0.0) {
    refuse("langevin", "is not supported with `linear_tree` or `path_smooth`");
  }
  if (quantized_renews_leaves(p)) {
    refuse("langevin",
           "is not supported with `quant_train_renew_leaf` (the Langevin leaf re-estimation would "
           "replace the renewed leaves)");
  }
  // Gradient-based sampling with subsample 1 passes, as does subsample below 1 with uniform
  // sampling.
  if (p.sampling_method == SamplingMethod::GradientBased && p.subsample < 1.0) {
    refuse("langevin",
           "is not supported with `sampling_method = gradient_based` (the noise would distort "
           "its row probabilities)");
  }
}

// Shared by the Boulevard booster and the Boulevard EBM; it refuses balanced bagging outright.
void refuse_balanced_bagging(const TrainingParams& p) {
  if (p.balanced_bagging) {
    refuse("pos_bagging_fraction",
           "class-balanced bagging keeps a row with a probability set by its label, so a leaf is "
           "no longer a linear smoother of the labels; Boulevard needs uniform `subsample`");
  }
}

// Returns only for squared error with a weight of exactly 1. Any other objective or weight throws
// on the objective key and names what was given, e.g. weight 2 reports `reg:squarederror` at
// `scale_pos_weight = 2`.
void unweighted_squared_error(const objective::Objective& objective, std::string_view subject) {
  std::string got;
  if (objective.tag() == ObjectiveTag::SquaredError) {
    // For SquaredError the payload holds the scale_pos_weight as a double; std::get throws if it
    // holds another alternative.
    const double weight = std::get<double>(objective.payload());
    if (weight == 1.0) return;
    got = fmt::format("`reg:squarederror` at `scale_pos_weight = {}`", num(weight));
  } else {
    got = fmt::format("`{}`", objective.name());
  }
  refuse("objective", fmt::format("{} supports `reg:squarederror` at `scale_pos_weight = 1` only, "
                                  "got {}",
                                  subject, got));
}

void validate_linear_smoother(const TrainingParams& p) {
  constexpr std::string_view kNonlinear =
      "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  if (p.alpha != 0.0) refuse("alpha", fmt::format("L1 regularization {}; must be 0", kNonlinear));
  const MaxDeltaStep& step = p.max_delta_step;
  // Automatic under count:poisson resolves to 0.7, so it clips like an explicit bound. Automatic
  // under other objectives passes, and so does Unbounded.
  if ((step.kind() == MaxDeltaStep::Kind::Bound && step.bound_value() != 0.0) ||
      (step.kind() == MaxDeltaStep::Kind::Automatic &&
       p.objective.tag() == ObjectiveTag::CountPoisson)) {
    refuse("max_delta_step", fmt::format("clipping leaves {}; leave it unbounded", kNonlinear));
  }
  if (any_monotone(p)) {
    refuse("monotone_constraints", fmt::format("clipping leaves to monotone bounds {}", kNonlinear));
  }
  if (p.use_quantized_grad) {
    refuse("use_quantized_grad", fmt::format("quantized gradients {}", kNonlinear));
  }
  if (p.linear_tree) {
    refuse("linear_tree", "linear leaves are not constant smoothers; Boulevard needs constant leaves");
  }
  if (p.path_smooth != 0.0) {
    refuse("path_smooth", "smoothed leaves mix in their ancestors' rows; must be 0");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    refuse("sampling_method",
           "gradient-based sampling reweights rows by their residuals; Boulevard needs uniform "
           "subsampling");
  }
  if (p.process_type.is_update()) {
    refuse("process_type", "`update` refreshes existing trees; Boulevard models are grown in one run");
  }
}

void refuse_boulevard_learning_rate_above_one(const TrainingParams& p) {
  if (p.eta > 1.0) {
    refuse("eta", fmt::format("Boulevard's learning rate must be in (0, 1], got {}", num(p.eta)));
  }
}

void validate_boulevard(const TrainingParams& p) {
  // validate() calls this only when the booster is Boulevard, so the std::get cannot throw.
  const Boulevard& group = std::get<Boulevard>(p.booster);
  refuse_balanced_bagging(p);
  unweighted_squared_error(p.objective, "`booster = boulevard`");
  // With more than one parallel tree, dropout must be 0 and eta exactly 1. With one tree, eta may
  // be any value in (0, 1].
  if (p.num_parallel_tree > 1) {
    if (group.boulevard_dropout != 0.0) {
      refuse("boulevard_dropout",
             "BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out instead of dropping "
             "trees at random; must be 0");
    }
    if (p.eta != 1.0) {
      refuse("eta", fmt::format("BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, "
                                "got {}",
                                num(p.eta)));
    }
  } else {
    refuse_boulevard_learning_rate_above_one(p);
  }
  validate_linear_smoother(p);
}

// The checks that hold for every EBM come first. The Boulevard checks follow only when
// ebm_boulevard is set.
void validate_ebm(const TrainingParams& p) {
  constexpr std::string_view kFixed = "`booster = ebm` fixes every tree's features to its term";
  if (p.num_parallel_tree != 1) {
    refuse("num_parallel_tree", "`booster = ebm` grows one tree per term at a time; must be 1");
  }
  for (const ColumnFraction& c : kColumnFractions) {
    if (p.*c.field != 1.0) refuse(c.key, fmt::format("{}; must be 1", kFixed));
  }
  if (!p.interaction_constraints.empty()) {
    refuse("interaction_constraints", fmt::format("{}; must be empty", kFixed));
  }
  if (p.linear_tree) refuse("linear_tree", "EBM shape functions need constant leaves");
  if (penalties_on(p)) {
    refuse("toad_penalty_feature", "reuse penalties are not supported with `booster = ebm`");
  }
  if (p.process_type.is_update()) {
    refuse("process_type", "`update` refreshes existing trees; EBM models are grown in one run");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    refuse("sampling_method", "`booster = ebm` samples rows uniformly (`subsample`)");
  }
  if (!std::get<Ebm>(p.booster).ebm_boulevard) return;
  refuse_balanced_bagging(p);
  unweighted_squared_error(p.objective, "`ebm_boulevard`");
  refuse_boulevard_learning_rate_above_one(p);
  // Any set base_score is refused, including a value equal to the default.
  if (p.base_score) {
    refuse("base_score",
           "the Boulevard EBM's centered terms leave the label mean as the intercept; leave it "
           "unset");
  }
  validate_linear_smoother(p);
}

}  // namespace

// Runs the checks in a fixed order and throws the first failure: scalar ranges, penalties, device,
// base_score, the custom objective's name, the distribution split direction, forest size, then the
// booster and mode groups.
void TrainingParams::validate() const {
  const TrainingParams& p = *this;
  // Written negated so that NaN, which fails every comparison, is refused along with infinity, 0
  // and negatives.
  if (!(std::isfinite(eta) && eta > 0.0)) refuse("eta", fmt::format("must be > 0, got {}", num(eta)));
  check::narrows("eta", eta, true);
  non_negative_f32("gamma", gamma);
  non_negative_f32("min_child_weight", min_child_weight);
  if (max_delta_step.kind() == MaxDeltaStep::Kind::Bound) {
    const double bound = max_delta_step.bound_value();
    // The same negated form refuses NaN, infinity, 0 and negatives. Having no bound is expressed
    // by the Unbounded kind instead.
    if (!(std::isfinite(bound) && bound > 0.0)) {
      refuse("max_delta_step",
             fmt::format("a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got {}",
                         num(bound)));
    }
    check::narrows("max_delta_step", bound, true);
  }
  non_negative_f32("lambda", lambda);
  non_negative_f32("alpha", alpha);
  check::unit("subsample", subsample);
  // Zero is refused separately, after the range check.
  if (subsample == 0.0) refuse("subsample", "must be > 0");
  for (const ColumnFraction& c : kColumnFractions) check::unit(c.key, p.*c.field);
  check::non_negative("toad_penalty_feature", toad_penalty_feature);
  check::non_negative("toad_penalty_threshold", toad_penalty_threshold);
  // gblinear with any penalty set is refused before the device checks run.
  if (is_gblinear(p) && (toad_penalty_feature != 0.0 || toad_penalty_threshold != 0.0)) {
    refuse("toad_penalty_feature", "reuse penalties need a tree booster (`gbtree` or `dart`)");
  }
  if (penalties_on(p) &&
      (path_smooth > 0.0 || extra_trees || grow_policy == GrowPolicy::Symmetric)) {
    refuse("toad_penalty_feature",
           "reuse penalties are not supported with `extra_trees`, `path_smooth`, or "
           "`grow_policy=symmetric`");
  }
  validate_device(p);
  if (base_score && !std::isfinite(*base_score)) refuse("base_score", "must be finite");
  // Going by the message, a custom loss named like a built-in objective would reload from a saved
  // model as that built-in, so the name is refused.
  if (objective.tag() == ObjectiveTag::Custom) {
    const std::string loss_name = objective.name();
    if (objective::Objective::is_built_in_name(loss_name)) {
      refuse("objective",
             fmt::format("the custom loss is named `{}`, a built-in objective's name, as which a "
                         "saved model would reload; rename the loss",
                         loss_name));
    }
  }
  // Only distribution objectives carry DistParams; split_direction with one-output trees is
  // refused.
  if (const auto* dist = objective.get_if<objective::DistParams>();
      dist != nullptr && dist->split_direction &&
      multi_strategy != MultiStrategy::MultiOutputTree) {
    refuse("dist_split_direction",
           "chooses the structure of shared trees and needs `multi_strategy=multi_output_tree`");
  }
  // num_parallel_tree 0 or above 65536 is refused before any booster-specific check reads it.
  if (num_parallel_tree < 1 || num_parallel_tree > kMaxParallelTrees) {
    refuse("num_parallel_tree",
           fmt::format("must be in [1, {}], got {}", kMaxParallelTrees, num_parallel_tree));
  }
  // The group checks run in this order, so when several faults are present the earliest group's
  // message wins. The Boulevard and EBM checks come last.
  if (is_gblinear(p)) validate_gblinear(p);
  validate_tree_shape(p);
  validate_training_modes(p);
  if (bagging_by_query) validate_bagging_by_query(p);
  if (balanced_bagging) validate_balanced_bagging(p);
  validate_tree_options(p);
  validate_sglb(p);
  if (kind(booster) == BoosterKind::Boulevard) validate_boulevard(p);
  if (kind(booster) == BoosterKind::Ebm) validate_ebm(p);
}

}  // namespace tervane::config
