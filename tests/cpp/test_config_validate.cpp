// TrainingParams::validate, the guard against changed parameters, and the export to a
// flat map with its round trip through the whole reading pipeline.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/xgboost/pipeline.h"
#include "json/writer.h"
#include "objective/custom.h"
#include "test_config_support.h"
#include "text/number_text.h"

namespace tervane::config {
namespace {

using metric::EvalMetric;
using metric::MetricTag;
using testing::convert;
using testing::error_of;
using testing::params;

// Each call makes a fresh CustomLoss under the given name, reporting RMSE, whose gradient callback
// writes nothing into its output span. The tests here only validate, compare or export it and
// never train with it. Because every call allocates a new loss, two calls with the same name give
// two distinct objects, and the guard test relies on that.
objective::Objective custom_objective(std::string name) {
  // The loss is held through a shared pointer, so copying a TrainingParams that holds this
  // objective shares the one loss object instead of creating another. The identity comparison in
  // the guard test depends on that.
  return objective::Objective::custom(std::make_shared<objective::CustomLoss>(
      std::move(name), EvalMetric::plain(MetricTag::Rmse),
      [](std::span<const float>, std::span<const float>, objective::Weights,
         std::span<GradPair>) {},
      1));
}

// One row of the EachRuleOnce table: a parameter map, an optional direct edit of the converted
// record, and the exact message validate() is expected to throw.
struct ValidateCase {
  const char* map;                    // JSON, converted first
  // The edit reaches values a JSON map cannot carry, such as an infinite base_score or a custom
  // loss object. Null means the converted record is validated unchanged.
  void (*edit)(TrainingParams&);      // applied after the conversion, may be null
  std::string expected;               // the error text, or "no error"
};

// Builds the number text of an expected message with text::format_f64, so rows with extreme values
// compare against that formatter's output rather than a hand-written spelling. Those values sit at
// float32 edges: 1e-300 and 1e-46 round to zero as floats, and 1e39 exceeds the float maximum of
// about 3.4e38, so each fails an "in f32" rule.
std::string f64(double v) { return text::format_f64(v); }

// Every check of the validation once, in the order it runs.
TEST(ConfigValidate, EachRuleOnce) {
  // none has type std::nullptr_t and converts to the null function pointer in each row's edit
  // field; it keeps the rows that need no edit short.
  constexpr auto none = nullptr;
  // Each row changes only the settings its rule needs and leaves the rest at their defaults, so
  // every earlier check passes and the row's own rule is the one that reports. The Langevin rows
  // trace sqrt(2 / (eta * temperature)): 1e-10 * 1e-320 underflows to 0 and gives inf; 1e-40 *
  // 1e-40 gives about 1.41e40, above the f32 maximum; 1e30 * 1e300 overflows to inf and gives 0.
  // The model_shrink_rate row uses the default eta: 1 - 4 * 0.3 = -0.2.
  const std::vector<ValidateCase> cases = {
      {"{}", none, "no error"},
      {R"({"eta": 0})", none, "invalid parameter `eta`: must be > 0, got 0"},
      {R"({"eta": 1e-300})", none,
       "invalid parameter `eta`: must stay positive and finite in f32, got " + f64(1e-300)},
      {R"({"eta": 1e39})", none,
       "invalid parameter `eta`: must stay positive and finite in f32, got " + f64(1e39)},
      {R"({"gamma": -1})", none, "invalid parameter `gamma`: must be >= 0, got -1"},
      {R"({"gamma": 1e39})", none, "invalid parameter `gamma`: must stay finite in f32, got " + f64(1e39)},
      {R"({"min_child_weight": -0.5})", none,
       "invalid parameter `min_child_weight`: must be >= 0, got -0.5"},
      {R"({"max_delta_step": -1})", none,
       "invalid parameter `max_delta_step`: a bound must be > 0 (no bound is "
       "`MaxDeltaStep::Unbounded`), got -1"},
      {R"({"max_delta_step": 1e-46})", none,
       "invalid parameter `max_delta_step`: must stay positive and finite in f32, got " + f64(1e-46)},
      {R"({"lambda": -1})", none, "invalid parameter `lambda`: must be >= 0, got -1"},
      {R"({"alpha": 1e39})", none, "invalid parameter `alpha`: must stay finite in f32, got " + f64(1e39)},
      {R"({"subsample": 1.5})", none, "invalid parameter `subsample`: must be in [0, 1], got 1.5"},
      {R"({"subsample": 0})", none, "invalid parameter `subsample`: must be > 0"},
      {R"({"colsample_bylevel": -0.5})", none,
       "invalid parameter `colsample_bylevel`: must be in [0, 1], got -0.5"},
      {R"({"toad_penalty_threshold": -1})", none,
       "invalid parameter `toad_penalty_threshold`: must be >= 0, got -1"},
      {R"({"booster": "gblinear", "toad_penalty_threshold": 0.5})", none,
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` "
       "or `dart`)"},
      {R"({"toad_penalty_feature": 0.5, "extra_trees": true})", none,
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`extra_trees`, `path_smooth`, or `grow_policy=symmetric`"},
      {R"({"device": "metal"})", none,
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {R"({"device": "wgpu", "tree_method": "approx"})", none,
       "invalid parameter `device`: `wgpu` requires `tree_method = hist` (or `auto`)"},
      {R"({"device": "wgpu", "use_quantized_grad": true})", none,
       "invalid parameter `device`: `wgpu` does not support `use_quantized_grad`"},
      {R"({"device": "wgpu", "booster": "gblinear"})", none,
       "invalid parameter `device`: `wgpu` needs a tree booster (`gbtree` or `dart`)"},
      {R"({"device": "wgpu", "process_type": "update"})", none,
       "invalid parameter `device`: `wgpu` does not support `process_type = update` (refresh "
       "grows no trees)"},
      {"{}", [](TrainingParams& p) { p.base_score = std::numeric_limits<double>::infinity(); },
       "invalid parameter `base_score`: must be finite"},
      {"{}", [](TrainingParams& p) { p.objective = custom_objective("reg:gamma"); },
       "invalid parameter `objective`: the custom loss is named `reg:gamma`, a built-in "
       "objective's name, as which a saved model would reload; rename the loss"},
      {R"({"objective": "dist:gamma", "dist_split_direction": "random"})", none,
       "invalid parameter `dist_split_direction`: chooses the structure of shared trees and needs "
       "`multi_strategy=multi_output_tree`"},
      {R"({"num_parallel_tree": 65537})", none,
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"},
      // gblinear.
      {R"({"booster": "gblinear", "num_parallel_tree": 2})", none,
       "invalid parameter `num_parallel_tree`: gblinear grows no trees, so it cannot grow "
       "forests; must be 1"},
      {R"({"booster": "gblinear", "subsample": 0.5})", none,
       "invalid parameter `subsample`: gblinear updates from every row and does not subsample; "
       "must be 1"},
      {R"({"booster": "gblinear", "sampling_method": "gradient_based"})", none,
       "invalid parameter `sampling_method`: gblinear does not sample rows; `gradient_based` "
       "needs a tree booster"},
      {R"({"booster": "gblinear", "colsample_bynode": 0.5})", none,
       "invalid parameter `colsample_bynode`: gblinear updates every feature and does not sample "
       "columns; must be 1"},
      {R"({"booster": "gblinear", "monotone_constraints": [0, 1]})", none,
       "invalid parameter `monotone_constraints`: gblinear does not apply monotone constraints"},
      {R"({"booster": "gblinear", "interaction_constraints": [[0]]})", none,
       "invalid parameter `interaction_constraints`: gblinear does not apply interaction "
       "constraints"},
      // Tree shape.
      {R"({"max_bin": 1})", none, "invalid parameter `max_bin`: must be >= 2, got 1"},
      {R"({"grow_policy": "lossguide", "max_depth": 0})", none,
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or max_depth"},
      {R"({"booster": "gblinear", "grow_policy": "symmetric"})", none,
       "invalid parameter `grow_policy`: `symmetric` growth needs a tree booster (`gbtree` or "
       "`dart`)"},
      {R"({"grow_policy": "symmetric", "max_depth": 0})", none,
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"},
      {R"({"grow_policy": "symmetric", "max_depth": 17})", none,
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got 17"},
      {R"({"grow_policy": "symmetric", "max_leaves": 4})", none,
       "invalid parameter `max_leaves`: symmetric growth sizes trees by max_depth; leave "
       "max_leaves unset"},
      // Training modes.
      {R"({"multi_strategy": "multi_output_tree", "grow_policy": "symmetric"})", none,
       "invalid parameter `grow_policy`: `symmetric` growth is not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"multi_strategy": "multi_output_tree", "toad_penalty_feature": 0.5})", none,
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"use_quantized_grad": true, "tree_method": "exact"})", none,
       "invalid parameter `use_quantized_grad`: quantized training needs a tree booster with "
       "`tree_method` hist, approx or auto"},
      {R"({"use_quantized_grad": true, "multi_strategy": "multi_output_tree"})", none,
       "invalid parameter `use_quantized_grad`: quantized training grows one-output trees only"},
      {R"({"use_quantized_grad": true, "grow_policy": "symmetric"})", none,
       "invalid parameter `use_quantized_grad`: quantized training is not supported with "
       "`grow_policy=symmetric`"},
      {R"({"use_quantized_grad": true, "quant_train_renew_leaf": true, "path_smooth": 0.5})", none,
       "invalid parameter `quant_train_renew_leaf`: leaf renewal is not supported with "
       "`path_smooth`"},
      // Bagging by query.
      {R"({"booster": "gblinear", "objective": "rank:ndcg", "bagging_by_query": true,
           "subsample": 0.5})", none,
       "invalid parameter `bagging_by_query`: query bagging needs a tree booster: `gblinear` "
       "samples no rows"},
      {R"({"bagging_by_query": true, "subsample": 0.5})", none,
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not "
       "`reg:squarederror`"},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5,
           "pos_bagging_fraction": 0.5})", none,
       "invalid parameter `bagging_by_query`: query bagging is not supported together with "
       "class-balanced bagging"},
      {R"({"objective": "rank:pairwise", "bagging_by_query": true, "subsample": 0.5})",
       [](TrainingParams& p) { p.subsample = 0.5; },
       "invalid parameter `subsample`: query bagging replaces `subsample` with its query "
       "fraction; leave it at 1"},
      {R"({"objective": "rank:xendcg", "bagging_by_query": true, "subsample": 0.5,
           "sampling_method": "gradient_based"})", none,
       "invalid parameter `sampling_method`: query bagging keeps whole queries; `gradient_based` "
       "is not supported with it"},
      // Balanced bagging.
      {R"({"booster": "gblinear", "objective": "binary:logistic", "pos_bagging_fraction": 0.5})",
       none,
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a tree booster: "
       "`gblinear` samples no rows"},
      {R"({"pos_bagging_fraction": 0.5})", none,
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a `binary:*` objective, "
       "not `reg:squarederror`"},
      {R"({"objective": "binary:hinge", "neg_bagging_fraction": 0.5, "subsample": 0.5})", none,
       "invalid parameter `subsample`: balanced bagging replaces `subsample` (LightGBM ignores "
       "`bagging_fraction` then); leave it at 1"},
      {R"({"objective": "binary:logitraw", "neg_bagging_fraction": 0.5,
           "sampling_method": "gradient_based"})", none,
       "invalid parameter `sampling_method`: balanced bagging samples uniformly within each "
       "class; `gradient_based` is not supported with it"},
      // Tree options.
      {R"({"path_smooth": -1})", none, "invalid parameter `path_smooth`: must be >= 0, got -1"},
      {R"({"booster": "gblinear", "extra_trees": true})", none,
       "invalid parameter `extra_trees`: requires a tree booster (`gbtree` or `dart`)"},
      {R"({"path_smooth": 0.5, "tree_method": "exact"})", none,
       "invalid parameter `path_smooth`: requires the histogram tree builder (`tree_method` "
       "`hist`, `approx` or `auto`)"},
      {R"({"linear_tree": true, "multi_strategy": "multi_output_tree"})", none,
       "invalid parameter `linear_tree`: is not supported with `multi_strategy=multi_output_tree`"},
      {R"({"extra_trees": true, "grow_policy": "symmetric"})", none,
       "invalid parameter `extra_trees`: is not supported with `grow_policy=symmetric` "
       "(level-wise split search)"},
      // Langevin boosting, posterior sampling, model shrinkage.
      {R"({"langevin": true, "posterior_sampling": true, "diffusion_temperature": 5})", none,
       "invalid parameter `diffusion_temperature`: is derived by `posterior_sampling` (the "
       "training row count); leave it unset"},
      {R"({"langevin": true, "posterior_sampling": true})",
       [](TrainingParams& p) { p.model_shrink = ModelShrink{0.1, ModelShrinkMode::Constant}; },
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / "
       "(2 * rows)); leave it unset"},
      {R"({"langevin": true, "diffusion_temperature": 1e-320, "eta": 1e-10})", none,
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: inf for eta 1e-10 and "
       "temperature 1e-320"},
      {R"({"langevin": true, "diffusion_temperature": 1e-40, "eta": 1e-40})", none,
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 1.4142135623730953e40 for eta "
       "1e-40 and temperature 1e-40"},
      {R"({"langevin": true, "diffusion_temperature": 1e300, "eta": 1e30})", none,
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 0e0 for eta 1e30 and "
       "temperature 1e300"},
      {R"({"model_shrink_rate": 4})", none,
       "invalid parameter `model_shrink_rate`: the constant shrink coefficient 1 - "
       "model_shrink_rate * eta must stay positive, got rate 4 with eta 0.3"},
      {R"({"process_type": "update", "langevin": true})", none,
       "invalid parameter `langevin`: is not supported with `process_type = update` (refresh "
       "grows no trees)"},
      {R"({"process_type": "update", "model_shrink_rate": 0.1})", none,
       "invalid parameter `model_shrink_rate`: is not supported with `process_type = update` "
       "(refresh grows no trees)"},
      {R"({"booster": "dart", "langevin": true})", none,
       "invalid parameter `langevin`: requires `booster = gbtree`"},
      {R"({"booster": "dart", "model_shrink_rate": 0.1})", none,
       "invalid parameter `model_shrink_rate`: requires `booster = gbtree`"},
      {R"({"langevin": true, "num_parallel_tree": 2})", none,
       "invalid parameter `langevin`: requires `num_parallel_tree = 1`"},
      {R"~({"posterior_sampling": true, "monotone_constraints": "(0,-1)"})~", none,
       "invalid parameter `langevin`: is not supported with monotone constraints"},
      {R"({"langevin": true, "path_smooth": 0.5})", none,
       "invalid parameter `langevin`: is not supported with `linear_tree` or `path_smooth`"},
      {R"({"langevin": true, "use_quantized_grad": true, "quant_train_renew_leaf": true})", none,
       "invalid parameter `langevin`: is not supported with `quant_train_renew_leaf` (the "
       "Langevin leaf re-estimation would replace the renewed leaves)"},
      {R"({"langevin": true, "sampling_method": "gradient_based", "subsample": 0.5})", none,
       "invalid parameter `langevin`: is not supported with `sampling_method = gradient_based` "
       "(the noise would distort its row probabilities)"},
      // Boulevard.
      {R"({"booster": "boulevard", "objective": "binary:logistic", "pos_bagging_fraction": 0.5})",
       none,
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a "
       "probability set by its label, so a leaf is no longer a linear smoother of the labels; "
       "Boulevard needs uniform `subsample`"},
      {R"({"booster": "boulevard", "objective": "binary:logistic"})", none,
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `binary:logistic`"},
      {R"({"booster": "boulevard", "scale_pos_weight": 2})", none,
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `reg:squarederror` at `scale_pos_weight = 2`"},
      {R"({"booster": "boulevard", "num_parallel_tree": 4, "boulevard_dropout": 0.5})", none,
       "invalid parameter `boulevard_dropout`: BRAT-P (`num_parallel_tree > 1`) leaves one tree "
       "per round out instead of dropping trees at random; must be 0"},
      {R"({"booster": "boulevard", "num_parallel_tree": 4, "eta": 0.5})", none,
       "invalid parameter `eta`: BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be "
       "1, got 0.5"},
      {R"({"booster": "boulevard", "eta": 1.5})", none,
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {R"({"booster": "boulevard", "alpha": 0.5})", none,
       "invalid parameter `alpha`: L1 regularization makes leaf values nonlinear in the labels, "
       "which Boulevard inference cannot represent; must be 0"},
      {R"({"booster": "boulevard", "max_delta_step": 0.5})", none,
       "invalid parameter `max_delta_step`: clipping leaves makes leaf values nonlinear in the "
       "labels, which Boulevard inference cannot represent; leave it unbounded"},
      {R"({"booster": "boulevard", "monotone_constraints": [1]})", none,
       "invalid parameter `monotone_constraints`: clipping leaves to monotone bounds makes leaf "
       "values nonlinear in the labels, which Boulevard inference cannot represent"},
      {R"({"booster": "boulevard", "use_quantized_grad": true})", none,
       "invalid parameter `use_quantized_grad`: quantized gradients makes leaf values nonlinear "
       "in the labels, which Boulevard inference cannot represent"},
      {R"({"booster": "boulevard", "linear_tree": true})", none,
       "invalid parameter `linear_tree`: linear leaves are not constant smoothers; Boulevard "
       "needs constant leaves"},
      {R"({"booster": "boulevard", "path_smooth": 0.5})", none,
       "invalid parameter `path_smooth`: smoothed leaves mix in their ancestors' rows; must be 0"},
      {R"({"booster": "boulevard", "sampling_method": "gradient_based"})", none,
       "invalid parameter `sampling_method`: gradient-based sampling reweights rows by their "
       "residuals; Boulevard needs uniform subsampling"},
      {R"({"booster": "boulevard", "process_type": "update"})", none,
       "invalid parameter `process_type`: `update` refreshes existing trees; Boulevard models are "
       "grown in one run"},
      // EBM.
      {R"({"booster": "ebm", "num_parallel_tree": 2})", none,
       "invalid parameter `num_parallel_tree`: `booster = ebm` grows one tree per term at a time; "
       "must be 1"},
      {R"({"booster": "ebm", "colsample_bylevel": 0.5})", none,
       "invalid parameter `colsample_bylevel`: `booster = ebm` fixes every tree's features to its "
       "term; must be 1"},
      {R"({"booster": "ebm", "interaction_constraints": [[0, 1]]})", none,
       "invalid parameter `interaction_constraints`: `booster = ebm` fixes every tree's features "
       "to its term; must be empty"},
      {R"({"booster": "ebm", "linear_tree": true})", none,
       "invalid parameter `linear_tree`: EBM shape functions need constant leaves"},
      {R"({"booster": "ebm", "toad_penalty_feature": 0.5})", none,
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`booster = ebm`"},
      {R"({"booster": "ebm", "process_type": "update"})", none,
       "invalid parameter `process_type`: `update` refreshes existing trees; EBM models are "
       "grown in one run"},
      {R"({"booster": "ebm", "sampling_method": "gradient_based"})", none,
       "invalid parameter `sampling_method`: `booster = ebm` samples rows uniformly (`subsample`)"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "objective": "binary:logistic",
           "pos_bagging_fraction": 0.5})", none,
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a "
       "probability set by its label, so a leaf is no longer a linear smoother of the labels; "
       "Boulevard needs uniform `subsample`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "objective": "reg:gamma"})", none,
       "invalid parameter `objective`: `ebm_boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `reg:gamma`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "eta": 1.5})", none,
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "base_score": 0.5, "alpha": 0.5})", none,
       "invalid parameter `base_score`: the Boulevard EBM's centered terms leave the label mean "
       "as the intercept; leave it unset"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "alpha": 0.5})", none,
       "invalid parameter `alpha`: L1 regularization makes leaf values nonlinear in the labels, "
       "which Boulevard inference cannot represent; must be 0"},
  };
  // Each map goes through convert(), which skips validation, so validate() is called here directly
  // and is the only source of the error. Reading through params() instead would throw inside the
  // pipeline, before any edit could be applied.
  for (const ValidateCase& c : cases) {
    TrainingParams p = convert(c.map);
    // The rank:pairwise row needs its edit: the round-trip test shows a map with bagging_by_query
    // and subsample 0.5 passing the whole pipeline, so the map alone does not reach the "leave it
    // at 1" rule. Setting the field directly does.
    if (c.edit != nullptr) c.edit(p);
    // error_of catches only TervaneError, so any other exception escapes the lambda and fails the
    // test outright. Streaming c.map names the failing row in gtest's output.
    EXPECT_EQ(error_of([&] { p.validate(); }), c.expected) << c.map;
  }
}

// Two faults at once: the first check in validation order reports.
TEST(ConfigValidate, OrderOfChecks) {
  // Each map breaks two rules, and the expected message comes from the check that runs first. For
  // example, eta = 0 is reported before gamma = -1, and the metal device check precedes the
  // num_parallel_tree range check, matching their order in the EachRuleOnce table.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"eta": 0, "gamma": -1})", "invalid parameter `eta`: must be > 0, got 0"},
      {R"({"subsample": 0, "colsample_bytree": 2})", "invalid parameter `subsample`: must be > 0"},
      {R"({"booster": "gblinear", "toad_penalty_feature": 0.5, "device": "metal"})",
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` "
       "or `dart`)"},
      {R"({"device": "metal", "num_parallel_tree": 0})",
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {R"({"extra_trees": true, "linear_tree": true, "tree_method": "exact"})",
       "invalid parameter `extra_trees`: requires the histogram tree builder (`tree_method` "
       "`hist`, `approx` or `auto`)"},
      {R"({"booster": "dart", "langevin": true, "num_parallel_tree": 2})",
       "invalid parameter `langevin`: requires `booster = gbtree`"},
      {R"({"booster": "boulevard", "objective": "binary:logistic", "eta": 1.5})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `binary:logistic`"},
  };
  // params() runs the full reading pipeline, so these orders must also hold when validation runs
  // inside from_xgboost rather than through a direct validate() call.
  for (const auto& [map, expected] : cases) {
    EXPECT_EQ(error_of([&] { params(map); }), expected) << map;
  }
}

// Settings at the edge of an accepted range, or combinations next to a refused one, that the whole
// pipeline must accept.
TEST(ConfigValidate, BoundaryValuesThatPass) {
  // Each entry sits beside a refusal above. num_parallel_tree 65536 and max_depth 16 are the tops
  // of [1, 65536] and 1..=16. max_delta_step 0 is accepted though -1 is not. Lossguide with
  // max_depth 0 passes once max_leaves gives a bound. model_shrink_rate 3 keeps 1 - 3 * 0.3 = 0.1
  // positive. Langevin with gradient_based sampling passes at the default subsample, while the
  // refused row also sets subsample 0.5.
  const char* passing[] = {
      R"({"eta": 1e-40})",  // a float32 subnormal is still positive
      R"({"max_delta_step": 0.5})",
      R"({"max_delta_step": 0})",
      R"({"device": "wgpu"})",
      R"({"num_parallel_tree": 65536})",
      R"({"grow_policy": "symmetric", "max_depth": 16})",
      R"({"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 31})",
      R"({"grow_policy": "symmetric", "linear_tree": true})",
      R"({"langevin": true})",
      R"({"model_shrink_rate": 3})",
      R"({"langevin": true, "sampling_method": "gradient_based"})",
      R"({"booster": "boulevard", "num_parallel_tree": 4, "eta": 1})",
      R"({"booster": "ebm", "ebm_boulevard": true})",
      R"({"booster": "dart", "rate_drop": 1})",
      R"({"objective": "dist:gamma", "dist_split_direction": "all",
          "multi_strategy": "multi_output_tree"})",
  };
  // params() validates, so "no error" means reading and validation both accepted the map.
  for (const char* map : passing) EXPECT_EQ(error_of([&] { params(map); }), "no error") << map;
}

// ---- guard ------------------------------------------------------------------------------

constexpr const char* kReason = "budget mode derives the learning rate, tree shape, and round count itself";

// Runs the guard on user against reference under the key name "budget" with the shared reason, and
// returns the thrown message or "no error".
std::string guard(const TrainingParams& user, const TrainingParams& reference) {
  return error_of([&] { user.refuse_changes_from(reference, "budget", kReason); });
}

// Builds the expected refusal: one message naming `budget`, the reason, and the differing keys
// exactly as the caller passes them. The keys must already be backquoted and in byte order, e.g.
// "`colsample_bytree`, `eta`, `max_depth`".
std::string refusal(const std::string& keys) {
  return std::string("invalid parameter `budget`: ") + kReason + "; leave " + keys + " at the default";
}

// The guard lists every differing key, sorted by bytes. For example, max_bin, max_delta_step,
// max_depth and max_leaves sort by their fifth and later characters: 'b' before 'd', then "delta"
// before "depth" since 'e' precedes 'p', then 'd' before 'l'.
TEST(ConfigGuard, NamesEveryDifferingKeyInByteOrder) {
  struct Case {
    const char* user;
    const char* reference;
    std::string expected;
  };
  // The rows show what counts as a difference. -0.0 equals 0, and an explicit
  // ebm_early_stopping_rounds of 0 equals leaving it out. max_delta_step 0 differs from the unset
  // default, so a bound of zero and no bound are distinct values. boulevard_truncation, the EBM
  // stopping settings, refresh_leaf and diffusion_temperature are reported under booster,
  // process_type or langevin, the key that holds them.
  const std::vector<Case> cases = {
      {"{}", "{}", "no error"},
      {R"({"gamma": -0.0})", R"({"gamma": 0})", "no error"},
      {R"({"eta": 0.5})", "{}", refusal("`eta`")},
      {R"({"max_depth": 3, "eta": 0.5, "colsample_bytree": 0.5})", "{}",
       refusal("`colsample_bytree`, `eta`, `max_depth`")},
      {R"({"max_leaves": 3, "max_depth": 3, "max_delta_step": 1, "max_bin": 3})", "{}",
       refusal("`max_bin`, `max_delta_step`, `max_depth`, `max_leaves`")},
      {R"({"neg_bagging_fraction": 0.5})", "{}", refusal("`neg_bagging_fraction`")},
      {R"({"booster": "boulevard", "boulevard_truncation": 2})", R"({"booster": "boulevard"})",
       refusal("`booster`")},
      {R"({"booster": "ebm"})", R"({"booster": "ebm", "ebm_early_stopping_rounds": 0})", "no error"},
      {R"({"booster": "ebm", "ebm_bag_fraction": 0.5, "ebm_early_stopping_rounds": 5})",
       R"({"booster": "ebm", "ebm_bag_fraction": 0.5, "ebm_early_stopping_rounds": 5,
           "ebm_early_stopping_tolerance": 1e-4})",
       refusal("`booster`")},
      {R"({"booster": "ebm", "ebm_bag_fraction": 0.5, "ebm_early_stopping_rounds": 5})",
       R"({"booster": "ebm", "ebm_bag_fraction": 0.5})", refusal("`booster`")},
      {R"({"process_type": "update", "refresh_leaf": true})",
       R"({"process_type": "update", "refresh_leaf": false})", refusal("`process_type`")},
      {R"({"langevin": true})", R"({"langevin": true, "diffusion_temperature": 10000})",
       refusal("`langevin`")},
      {"{}", R"({"max_delta_step": 0.7})", refusal("`max_delta_step`")},
      {R"({"max_delta_step": 0})", "{}", refusal("`max_delta_step`")},
      // Settings held inside another key report that key.
      {R"({"objective": "binary:logistic", "scale_pos_weight": 2})",
       R"({"objective": "binary:logistic"})", refusal("`objective`")},
      {R"({"eval_metric": "ndcg@3"})", R"({"eval_metric": "ndcg@4"})", refusal("`eval_metric`")},
      {R"({"extra_trees": true, "extra_seed": 1})", R"({"extra_trees": true})",
       refusal("`extra_trees`")},
      {R"({"linear_tree": true, "linear_lambda": 1})", R"({"linear_tree": true})",
       refusal("`linear_tree`")},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 8})",
       R"({"use_quantized_grad": true})", refusal("`use_quantized_grad`")},
      {R"({"model_shrink_rate": 0.1, "model_shrink_mode": "decreasing"})",
       R"({"model_shrink_rate": 0.1})", refusal("`model_shrink_rate`")},
      {R"({"booster": "dart", "one_drop": true, "seed": 4, "base_score": 0.5})",
       R"({"booster": "dart"})", refusal("`base_score`, `booster`, `seed`")},
  };
  // Both sides go through convert(), without validation, so the guard is exercised on the records
  // alone. Streaming c.user names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(guard(convert(c.user), convert(c.reference)), c.expected) << c.user;
  }
}

TEST(ConfigGuard, NaNDiffersFromItselfAndCustomLossesCompareByIdentity) {
  TrainingParams a = convert("{}");
  // NaN compares unequal to itself, so a record checked against itself still reports eta. This
  // matches ordinary floating-point equality, which also lets -0.0 match 0 in the table above.
  a.eta = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(guard(a, a), refusal("`eta`"));

  // The custom loss can only be set on the record after conversion, since a parameter map names
  // built-in objectives.
  TrainingParams custom = convert("{}");
  custom.objective = custom_objective("my_loss");
  // Copying the record copies the shared pointer, so both objectives refer to one loss and the
  // guard sees no change.
  const TrainingParams copy = custom;  // shares the loss
  EXPECT_EQ(guard(copy, custom), "no error");
  TrainingParams other = custom;
  // A second loss with the same name and behaviour is a different object, so the guard refuses:
  // custom losses match by identity, not by name.
  other.objective = custom_objective("my_loss");
  EXPECT_EQ(guard(other, custom), refusal("`objective`"));
}

// ---- export -----------------------------------------------------------------------------

std::string exported(const TrainingParams& p) {
  // The export itself may throw TervaneError, as the Refusals test shows for records it cannot
  // write or that fail validation. Its message is returned in place of the JSON, so a test can
  // compare either outcome with one string.
  try {
    // json::to_string gives the compact form, without spaces, that the expected strings below are
    // written in.
    return json::to_string(p.to_xgboost());
  } catch (const TervaneError& e) {
    return e.what();
  }
}

// Converts without validation, so any validation error comes from to_xgboost itself, as the eta =
// 0 case in Refusals shows.
std::string exported(const char* map) { return exported(convert(map)); }

// The default record states its settings explicitly instead of omitting defaults. Keys come out in
// byte order, and real values keep a decimal point (0.0, 1.0) while counts stay integers (256, 6,
// 0).
TEST(ConfigExport, DefaultsStateEverySetting) {
  // Optional settings such as max_delta_step, base_score and the booster-specific ones are absent
  // here; KeysAndValueForms checks when they appear.
  EXPECT_EQ(exported("{}"),
            R"({"alpha":0.0,"booster":"gbtree","colsample_bylevel":1.0,"colsample_bynode":1.0,)"
            R"("colsample_bytree":1.0,"device":"cpu","eta":0.3,"eval_metric":[],)"
            R"("extra_trees":false,"gamma":0.0,"grow_policy":"depthwise",)"
            R"("interaction_constraints":[],"lambda":1.0,"linear_tree":false,"max_bin":256,)"
            R"("max_depth":6,"max_leaves":0,"min_child_weight":1.0,"monotone_constraints":[],)"
            R"("multi_strategy":"one_output_per_tree","nthread":0,"num_parallel_tree":1,)"
            R"("objective":"reg:squarederror","path_smooth":0.0,"posterior_sampling":false,)"
            R"("process_type":"default","sampling_method":"uniform","scale_pos_weight":1.0,)"
            R"("seed":0,"subsample":1.0,"toad_penalty_feature":0.0,)"
            R"("toad_penalty_threshold":0.0,"tree_method":"auto","use_quantized_grad":false})");
}

// A key of the export and its compact JSON value, or "absent".
std::string entry(const char* map, const char* key) {
  // The export is not wrapped in error_of, so an export error propagates out of the test instead
  // of producing a mismatched string.
  const json::Value out = convert(map).to_xgboost();
  // find returns a pointer into out, valid only while out lives; null means the key was not
  // exported.
  const json::Value* v = out.find(key);
  return v == nullptr ? "absent" : json::to_string(*v);
}

// Checks single exported keys: whether an optional key appears and how its value is spelled.
TEST(ConfigExport, KeysAndValueForms) {
  struct Case {
    const char* map;
    const char* key;
    const char* expected;
  };
  // Textual monotone "(1,0,-1)" and interaction "[[3,1],[2]]" constraints come out as JSON arrays.
  // A tweedie-nloglik without a parameter gains @1.5, while an explicit 1.2345678 is kept.
  // scale_pos_weight is dropped for multi:softprob. max_delta_step appears as 0.0 when set to 0
  // and is absent when unset. refresh_leaf and num_grad_quant_bins appear, as true and 4, only
  // when their owning mode is on.
  const std::vector<Case> cases = {
      {R"({"objective": "multi:softprob", "num_class": 3})", "num_class", "3"},
      {R"({"objective": "multi:softprob", "num_class": 3})", "scale_pos_weight", "absent"},
      {R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9],
           "eval_metric": "quantile"})", "quantile_alpha", "[0.1,0.9]"},
      {R"({"huber_slope": 2, "eval_metric": ["mphe", "rmse"]})", "huber_slope", "2.0"},
      {R"({"huber_slope": 2, "eval_metric": ["mphe", "rmse"]})", "eval_metric", R"(["mphe","rmse"])"},
      {R"({"eval_metric": ["tweedie-nloglik@1.2345678", "tweedie-nloglik", "ndcg@5"]})",
       "eval_metric", R"(["tweedie-nloglik@1.2345678","tweedie-nloglik@1.5","ndcg@5"])"},
      {R"({"objective": "dist:gamma", "eval_metric": "crps"})", "dist_gradient", R"("fisher")"},
      {R"({"objective": "dist:gamma", "eval_metric": "crps"})", "dist_split_direction", "absent"},
      {R"({"max_delta_step": 0})", "max_delta_step", "0.0"},
      {R"({"max_delta_step": 0.7})", "max_delta_step", "0.7"},
      {"{}", "max_delta_step", "absent"},
      {R"({"base_score": 0.5})", "base_score", "0.5"},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})",
       "bagging_by_query", "true"},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})", "subsample",
       "0.5"},
      {R"({"subsample": 0.5})", "bagging_by_query", "absent"},
      {R"({"langevin": true, "model_shrink_rate": 0})", "langevin", "true"},
      {R"({"langevin": true, "model_shrink_rate": 0})", "model_shrink_rate", "0.0"},
      {R"({"langevin": true, "model_shrink_rate": 0})", "diffusion_temperature", "absent"},
      {R"({"langevin": true, "posterior_sampling": true})", "model_shrink_rate", "absent"},
      {R"({"langevin": true})", "model_shrink_mode", R"("constant")"},
      {R"({"booster": "boulevard"})", "boulevard_truncation", "0.0"},
      {R"({"booster": "ebm"})", "ebm_early_stopping_rounds", "0"},
      {R"({"booster": "ebm"})", "ebm_early_stopping_tolerance", "absent"},
      {R"({"booster": "dart"})", "one_drop", "false"},
      {"{}", "rate_drop", "absent"},
      {R"~({"monotone_constraints": "(1,0,-1)"})~", "monotone_constraints", "[1,0,-1]"},
      {R"({"interaction_constraints": "[[3,1],[2]]"})", "interaction_constraints", "[[3,1],[2]]"},
      {R"({"process_type": "update"})", "refresh_leaf", "true"},
      {"{}", "refresh_leaf", "absent"},
      {R"({"use_quantized_grad": true})", "num_grad_quant_bins", "4"},
      {R"({"objective": "survival:aft", "eval_metric": "aft-nloglik"})", "aft_loss_distribution",
       R"("normal")"},
  };
  // Several rows share a map, so streaming both map and key identifies the failing row.
  for (const Case& c : cases) EXPECT_EQ(entry(c.map, c.key), c.expected) << c.map << " " << c.key;
}

// Records the flat map cannot express, and one that fails validation, must make the export throw
// with a message naming the offending key.
TEST(ConfigExport, Refusals) {
  TrainingParams custom = convert("{}");
  custom.objective = custom_objective("my_loss");
  // eta 0 alone would fail validation, yet the expected message is about the objective, so the
  // custom-loss refusal is reached first.
  custom.eta = 0.0;  // the custom objective is refused before validation
  EXPECT_EQ(exported(custom),
            "invalid parameter `objective`: the custom loss `my_loss` has no XGBoost flat form");
  // A converted map with eta 0 fails export with validate()'s message, so to_xgboost validates
  // before writing.
  EXPECT_EQ(exported(R"({"eta": 0})"), "invalid parameter `eta`: must be > 0, got 0");

  TrainingParams crps = convert("{}");
  // In the flat form, crps and nll take their family from a dist:* objective. A gamma metric
  // therefore has no spelling under reg:squarederror, and the export refuses it.
  crps.eval_metric = {EvalMetric::crps(objective::DistFamily::Gamma)};
  EXPECT_EQ(exported(crps),
            "invalid parameter `eval_metric`: `crps` of the `dist:gamma` family has no flat form "
            "with objective `reg:squarederror` (XGBoost's form takes the family from the "
            "`dist:*` objective)");
  TrainingParams other_family = convert(R"({"objective": "dist:normal"})");
  // The same rule applies when the objective is a dist:* of another family: a gamma metric cannot
  // take its family from dist:normal.
  other_family.eval_metric = {EvalMetric::nll(objective::DistFamily::Gamma)};
  EXPECT_EQ(exported(other_family),
            "invalid parameter `eval_metric`: `nll` of the `dist:gamma` family has no flat form "
            "with objective `dist:normal` (XGBoost's form takes the family from the `dist:*` "
            "objective)");

  TrainingParams quantiles = convert(R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9]})");
  // The flat form has one quantile_alpha, read by both the objective and the quantile metric. A
  // metric asking for [0.5] conflicts with the configured [0.1, 0.9], and the export refuses it.
  quantiles.eval_metric = {EvalMetric::quantile({0.5})};
  EXPECT_EQ(exported(quantiles),
            "invalid parameter `eval_metric`: `quantile` reads `quantile_alpha` = [0.5] in "
            "XGBoost's flat form, which the configuration sets to [0.1,0.9]");
  TrainingParams slopes = convert("{}");
  // One huber_slope likewise serves every mphe metric. With slopes 1.0 and 2.0, the message
  // reports 2.0 against the configuration's 1.0.
  slopes.eval_metric = {EvalMetric::mphe(1.0), EvalMetric::mphe(2.0)};
  EXPECT_EQ(exported(slopes),
            "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 2.0 in XGBoost's flat "
            "form, which the configuration sets to 1.0");
}

// Exported and read back through the whole pipeline, a record is the one it came from.
TEST(ConfigExport, RoundTripThroughTheFullPipeline) {
  // Each map combines many optional settings. Together they cover query bagging, Boulevard, both
  // EBM forms, dart with AFT and refresh, balanced bagging with posterior sampling, distributional
  // multi-output trees, quantiles with decreasing shrink, gblinear, and an explicit Langevin
  // temperature. Every map must pass params(), which validates.
  const char* maps[] = {
      R"({"objective": "rank:ndcg", "lambdarank_num_pair_per_sample": 7, "bagging_by_query": true,
          "subsample": 0.25, "eval_metric": ["tweedie-nloglik@1.2345678", "ndcg@5", "map"],
          "max_delta_step": 0, "langevin": true, "model_shrink_rate": 0, "seed": 42,
          "extra_trees": true, "extra_seed": 9, "interaction_constraints": "[[0,1],[2]]",
          "nthread": 2, "max_bin": 64, "grow_policy": "lossguide", "max_leaves": 31,
          "device": "wgpu"})",
      R"({"booster": "boulevard", "boulevard_dropout": 0.25, "max_delta_step": 0,
          "eval_metric": ["rmse", "mphe"], "huber_slope": 2, "eta": 1, "subsample": 0.5})",
      R"~({"booster": "ebm", "ebm_interactions": 2, "ebm_outer_bags": 3, "ebm_bag_fraction": 0.75,
          "monotone_constraints": "(1,0,-1)", "use_quantized_grad": true,
          "num_grad_quant_bins": 8, "stochastic_rounding": false})~",
      R"({"booster": "ebm", "ebm_bag_fraction": 0.5, "ebm_early_stopping_rounds": 4,
          "ebm_early_stopping_tolerance": 0.001})",
      R"({"booster": "dart", "rate_drop": 0.1, "one_drop": true, "objective": "survival:aft",
          "aft_loss_distribution": "logistic", "eval_metric": "aft-nloglik",
          "process_type": "update", "refresh_leaf": false, "linear_tree": true,
          "linear_lambda": 0.5, "tree_method": "hist"})",
      R"({"objective": "binary:logistic", "scale_pos_weight": 2, "pos_bagging_fraction": 0.5,
          "langevin": true, "posterior_sampling": true, "toad_penalty_feature": 0.1})",
      R"({"objective": "dist:gamma", "dist_split_direction": "cyclic", "dist_gradient": "hessian",
          "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]})",
      R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9], "eval_metric": "quantile",
          "model_shrink_rate": 0.5, "model_shrink_mode": "decreasing", "base_score": 0.5,
          "max_delta_step": 0.7, "path_smooth": 0.125, "sampling_method": "gradient_based"})",
      R"({"booster": "gblinear", "objective": "count:poisson", "alpha": 0.5, "lambda": 0})",
      R"({"langevin": true, "diffusion_temperature": 100})",
  };
  // Each map is read and validated, then exported, then read back with from_xgboost from the
  // exported object.
  for (const char* map : maps) {
    const TrainingParams original = params(map);
    // The export must not throw for these maps; a throw here escapes the loop and fails the test.
    const json::Value flat = original.to_xgboost();
    const TrainingParams back = xgboost::from_xgboost(flat.as_object());
    // With the original as reference, the guard must find no differing key, so every setting
    // survives the trip, including those held inside another key. On failure, the exported JSON is
    // printed for diagnosis.
    EXPECT_EQ(error_of([&] { back.refuse_changes_from(original, "params", "round trip"); }),
              "no error")
        << map << "\n" << json::to_string(flat);
    // Exporting the read-back record must reproduce the same compact text, so the export is stable
    // across a second pass.
    EXPECT_EQ(json::to_string(back.to_xgboost()), json::to_string(flat)) << map;
  }
}

}  // namespace
}  // namespace tervane::config
