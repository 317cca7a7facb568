// The flat parameter map: canonical keys and suggestions, the shortcut forms of
// normalize, and the reader's refusals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "json/parse.h"
#include "json/writer.h"
#include "test_config_support.h"

namespace tervane::config::xgboost {
namespace {

using testing::error_of;

// Returns the canonical name, or the message of the TervaneError that canonical_key threw, so one
// table column can hold either outcome. An exception of any other type is not caught here and
// fails the test.
std::string canonical_or_error(std::string_view key) {
  try {
    return canonical_key(key);
  } catch (const TervaneError& e) {
    return e.what();
  }
}

// One table row: an input and the text it should give. MapReaderTakesOneValueSettingsOff reuses it
// with a whole JSON map as the key and, as expected, either the map the result must equal or an
// error message.
struct KeyCase {
  std::string key;
  std::string expected;  // the canonical key, or the error text
};

// The threshold is the key's length in bytes divided by three, and a candidate is offered when its
// character edit distance is within it. For example, `max_dept` is 8 bytes, threshold 2, and one
// insertion from `max_depth`, so it is suggested. `xy` is 2 bytes, threshold 0, so nothing is
// offered. `colsample_by` is 12 bytes, threshold 4, and both `colsample_bynode` and
// `colsample_bytree` are four insertions away; `n` sorts before `t`, so `colsample_bynode` is
// chosen.
TEST(ConfigSchema, CanonicalKeysAliasesAndSuggestions) {
  // This base key is 30 bytes. With 15 extra bytes the key is 45 bytes, threshold 15, and the
  // length gap of 15 still lets the key be measured, at distance 15. With 16 extra bytes the key
  // is 46 bytes, the threshold is still 15, and the gap of 16 rules the key out.
  const std::string lambdarank = "lambdarank_num_pair_per_sample";
  // Matching is case-sensitive, as `ETA` shows. `missing` is a known name that gets its own
  // explanation rather than a suggestion. In the second accented row the key is 5 bytes, threshold
  // 1, and two substitutions from `eta`, so nothing is offered.
  const std::vector<KeyCase> cases = {
      {"eta", "eta"},
      {"learning_rate", "eta"},
      {"min_split_loss", "gamma"},
      {"reg_lambda", "lambda"},
      {"reg_alpha", "alpha"},
      {"random_state", "seed"},
      {"n_jobs", "nthread"},
      {"missing",
       "invalid parameter `missing`: belongs to the data, not the training parameters: set it "
       "when constructing the DMatrix (`DMatrix::from_dense_with_missing`)"},
      // Nearest at distance 3, over the threshold 1.
      {"ETA", "unknown parameter `ETA`"},
      {"max_dept", "unknown parameter `max_dept` (did you mean `max_depth`?)"},
      {"etaa", "unknown parameter `etaa` (did you mean `eta`?)"},
      {"max_leaf", "unknown parameter `max_leaf`"},
      {"xy", "unknown parameter `xy`"},
      // A tie at distance 4: the smaller text in byte order wins.
      {"colsample_by", "unknown parameter `colsample_by` (did you mean `colsample_bynode`?)"},
      // Keys the caller handles itself are still suggested.
      {"updatr", "unknown parameter `updatr` (did you mean `updater`?)"},
      {"learning_rat", "unknown parameter `learning_rat` (did you mean `learning_rate`?)"},
      // Characters, not bytes: one substitution away, threshold 4 bytes / 3 = 1.
      {"et\u00e0", "unknown parameter `et\u00e0` (did you mean `eta`?)"},
      {"\u00e9t\u00e0", "unknown parameter `\u00e9t\u00e0`"},
      // Length gap equal to the threshold is still considered; one more is not.
      {lambdarank + std::string(15, 'x'),
       "unknown parameter `" + lambdarank + std::string(15, 'x') + "` (did you mean `" +
           lambdarank + "`?)"},
      {lambdarank + std::string(16, 'x'),
       "unknown parameter `" + lambdarank + std::string(16, 'x') + "`"},
  };
  // Streaming the key after each check names the failing row in the test output.
  for (const KeyCase& c : cases) EXPECT_EQ(canonical_or_error(c.key), c.expected) << c.key;
}

// The ASCII key is 1,048,576 bytes, threshold 349,525. Every key in the table is far shorter, so
// each length gap exceeds the threshold, no candidate is measured and no suggestion is made.
TEST(ConfigSchema, VeryLongUnknownKeys) {
  const std::string ascii(1 << 20, 'k');
  EXPECT_EQ(canonical_or_error(ascii), "unknown parameter `" + ascii + "`");
  // Three-byte characters keep every candidate within the length threshold, so each is
  // measured; none shares a character with the key, so all tie and the smallest wins.
  std::string wide;
  // 20,000 three-byte characters give 60,000 bytes, so the threshold is 20,000. The key is 20,000
  // characters long and shares none with any candidate, so each distance is 20,000, exactly on the
  // threshold.
  for (int i = 0; i < 20000; ++i) wide += "\u20ac";
  EXPECT_EQ(canonical_or_error(wide),
            "unknown parameter `" + wide + "` (did you mean `aft_loss_distribution`?)");
}

struct NormalizeCase {
  const char* key;
  const char* value;     // JSON
  const char* expected;  // JSON, or the error text
};

// normalize rewrites shortcut forms before the reader sees them. A lone string or number for
// `eval_metric`, `quantile_alpha` or `expectile_alpha` becomes a one-element list, and a
// comma-separated metric string is not split. Values of the wrong kind for a key, such as `"x"`
// for `quantile_alpha` or the string `"0.1"` for `eta`, come back unchanged; the reader refuses
// them later, as ReaderRefusalsByValueKind shows.
TEST(ConfigSchema, NormalizeShortcutForms) {
  // For `monotone_constraints` a string is read as a tuple. The rows show nested parentheses
  // removed, entries trimmed of ASCII and Unicode spaces, empty entries dropped, `+1` accepted and
  // `-0` read as none. Square brackets are not stripped, so `[1,0]` yields the bad entry `[1`.
  // 2^63 is one past the largest signed 64-bit integer and is reported as a bad entry, while -2^63
  // parses and then fails the range check. Messages quote the whole string JSON-escaped but show
  // the bad entry raw.
  const std::vector<NormalizeCase> cases = {
      {"eval_metric", R"("rmse")", R"(["rmse"])"},
      {"eval_metric", R"("rmse,mae")", R"(["rmse,mae"])"},
      {"eval_metric", R"(["rmse","mae"])", R"(["rmse","mae"])"},
      {"quantile_alpha", "0.5", "[0.5]"},
      {"expectile_alpha", "1", "[1]"},
      {"quantile_alpha", R"("x")", R"("x")"},
      {"eta", R"("0.1")", R"("0.1")"},
      {"monotone_constraints", R"~("((1, -1 ,0))")~", R"(["increasing","decreasing","none"])"},
      {"monotone_constraints", R"~("(1,,0)")~", R"(["increasing","none"])"},
      {"monotone_constraints", R"("")", "[]"},
      {"monotone_constraints", R"~("()")~", "[]"},
      {"monotone_constraints", R"~("(+1)")~", R"(["increasing"])"},
      {"monotone_constraints", R"(" \u00a0(1 , -0)\u3000")", R"(["increasing","none"])"},
      {"monotone_constraints", R"("[1,0]")",
       R"(invalid parameter `monotone_constraints`: bad entry `[1` in "[1,0]")"},
      {"monotone_constraints", R"~("(1, x\"y)")~",
       R"~(invalid parameter `monotone_constraints`: bad entry `x"y` in "(1, x\"y)")~"},
      {"monotone_constraints", R"~("(1,\t\u0001)")~",
       "invalid parameter `monotone_constraints`: bad entry `\x01` in \"(1,\\t\\u0001)\""},
      {"monotone_constraints", R"~("(9223372036854775808)")~",
       R"~(invalid parameter `monotone_constraints`: bad entry `9223372036854775808` in "(9223372036854775808)")~"},
      {"monotone_constraints", R"~("(-9223372036854775808)")~",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got "
       "-9223372036854775808"},
      {"monotone_constraints", R"~("(2)")~",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {"monotone_constraints", R"([1, "decreasing", 0, "sideways"])",
       R"(["increasing","decreasing","none","sideways"])"},
      {"monotone_constraints", "[1.0]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 1.0"},
      {"monotone_constraints", "[0, true]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got true"},
      {"monotone_constraints", "[[1]]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got [1]"},
      {"interaction_constraints", R"("[[0, 1], [2]]")", "[[0,1],[2]]"},
      {"interaction_constraints", R"("[[0,1]")",
       "invalid parameter `interaction_constraints`: \"[[0,1]\" is not a list of index lists: "
       "EOF while parsing a list at line 1 column 6"},
      {"interaction_constraints", R"("[[0]] x")",
       "invalid parameter `interaction_constraints`: \"[[0]] x\" is not a list of index lists: "
       "trailing characters at line 1 column 7"},
  };
  // Each value is parsed, normalized and written back as compact JSON, so spacing in the input
  // does not matter; a TervaneError becomes its message instead. In the list rows, the integers
  // -1, 0 and 1 become names and strings pass through unchecked (`sideways` is left for the
  // reader), while floats, booleans and nested lists are refused at this step.
  for (const NormalizeCase& c : cases) {
    std::string got;
    try {
      got = json::to_string(normalize(c.key, json::parse(c.value)));
    } catch (const TervaneError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.key << " " << c.value;
  }
}

// A string holding 200 nested brackets is parsed for `interaction_constraints` under the JSON
// parser's own recursion limit, so it is refused with the parser's message instead of being read
// at any depth. Only the message prefix and the wording of the limit are pinned, not the column.
TEST(ConfigSchema, InteractionStringsKeepTheParsersDepthBudget) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string text = error_of([&] { normalize("interaction_constraints", json::Value(deep)); });
  // rfind starting at position 0 can only match at index 0, so this is a starts-with check.
  EXPECT_EQ(text.rfind("invalid parameter `interaction_constraints`: \"[[[", 0), 0u) << text;
  EXPECT_NE(text.find("is not a list of index lists: recursion limit exceeded at line 1 column "),
            std::string::npos)
      << text;
}

// Rows that should succeed hold `no error`, the text error_of gives when the call completes.
struct ReadCase {
  const char* key;
  const char* value;     // JSON
  const char* expected;  // "ok" or the error text
};

// One entry through the per-key road (canonical key, normalize, read alone).
std::string read_alone(const char* key, const char* value) {
  // A fresh FlatCollector for each call keeps one row's key from counting as already set in the
  // next row.
  return error_of([&] {
    FlatCollector collector;
    collector.add(key, json::parse(value));
  });
}

// The reader's messages name the JSON kind it received and the type it expected. An integer
// literal beyond 64 bits is held as a double, so 2^64 is reported as the float
// 18446744073709552000.0 and refused as a type error, while 2^64 - 1 is still an integer and is
// accepted. `booster` takes a string or a map with exactly one key whose value is null.
// `base_score` accepts null; `model_shrink_rate` does not.
TEST(ConfigSchema, ReaderRefusalsByValueKind) {
  const std::vector<ReadCase> cases = {
      {"eta", "1", "no error"},
      {"eta", R"("0.1")", R"(invalid parameter `eta`: invalid type: string "0.1", expected f64)"},
      {"eta", "null", "invalid parameter `eta`: invalid type: unit value, expected f64"},
      {"max_depth", "3.0",
       "invalid parameter `max_depth`: invalid type: floating point `3.0`, expected usize"},
      {"max_depth", "-1", "invalid parameter `max_depth`: invalid value: integer `-1`, expected usize"},
      {"max_depth", "1e20",
       "invalid parameter `max_depth`: invalid type: floating point `100000000000000000000.0`, "
       "expected usize"},
      // Beyond 64 bits an integer literal is held as a float.
      {"max_bin", "18446744073709551616",
       "invalid parameter `max_bin`: invalid type: floating point `18446744073709552000.0`, "
       "expected usize"},
      {"max_bin", "18446744073709551615", "no error"},
      {"seed", "-1", "invalid parameter `seed`: invalid value: integer `-1`, expected u64"},
      {"extra_seed", "true", "invalid parameter `extra_seed`: invalid type: boolean `true`, expected u64"},
      {"one_drop", "1", "invalid parameter `one_drop`: invalid type: integer `1`, expected a boolean"},
      {"booster", R"("GBTREE")",
       "invalid parameter `booster`: unknown variant `GBTREE`, expected one of `gbtree`, `dart`, "
       "`gblinear`, `boulevard`, `ebm`"},
      {"process_type", R"("x")",
       "invalid parameter `process_type`: unknown variant `x`, expected `default` or `update`"},
      {"booster", R"({"dart": null})", "no error"},
      {"booster", R"({"dart": 1})", "invalid parameter `booster`: invalid type: integer `1`, expected unit"},
      {"booster", "{}", "invalid parameter `booster`: invalid value: map, expected map with a single key"},
      {"booster", R"({"dart": null, "ebm": null})",
       "invalid parameter `booster`: invalid value: map, expected map with a single key"},
      {"booster", "null", "invalid parameter `booster`: invalid type: unit value, expected string or map"},
      {"device", R"("cuda")",
       "invalid parameter `device`: unknown variant `cuda`, expected one of `cpu`, `metal`, `wgpu`"},
      {"dist_gradient", R"("x")",
       "invalid parameter `dist_gradient`: unknown variant `x`, expected one of `fisher`, "
       "`hessian`, `natural`"},
      {"objective", "1", "invalid parameter `objective`: invalid type: integer `1`, expected a string"},
      {"eval_metric", "[1]", "invalid parameter `eval_metric`: invalid type: integer `1`, expected a string"},
      {"eval_metric", "{}", "invalid parameter `eval_metric`: invalid type: map, expected a sequence"},
      {"quantile_alpha", R"("x")",
       R"(invalid parameter `quantile_alpha`: invalid type: string "x", expected a sequence)"},
      {"quantile_alpha", R"([0.5, "a"])",
       R"(invalid parameter `quantile_alpha`: invalid type: string "a", expected f64)"},
      {"monotone_constraints", R"(["up"])",
       "invalid parameter `monotone_constraints`: unknown variant `up`, expected one of `none`, "
       "`increasing`, `decreasing`"},
      {"interaction_constraints", "[[-1]]",
       "invalid parameter `interaction_constraints`: invalid value: integer `-1`, expected u32"},
      {"interaction_constraints", "[[4294967296]]",
       "invalid parameter `interaction_constraints`: invalid value: integer `4294967296`, expected u32"},
      {"interaction_constraints", "[[1.5]]",
       "invalid parameter `interaction_constraints`: invalid type: floating point `1.5`, expected u32"},
      {"interaction_constraints", "[1]",
       "invalid parameter `interaction_constraints`: invalid type: integer `1`, expected a sequence"},
      {"base_score", "null", "no error"},
      {"max_delta_step", "true",
       "invalid parameter `max_delta_step`: invalid type: boolean `true`, expected f64"},
      {"model_shrink_rate", "null",
       "invalid parameter `model_shrink_rate`: invalid type: unit value, expected f64"},
      {"boulevard_truncation", "0", "no error"},
      // An alias is reported under its canonical key.
      {"learning_rate", "[]", "invalid parameter `eta`: invalid type: sequence, expected f64"},
  };
  // Each row is the only entry in its collector.
  for (const ReadCase& c : cases) EXPECT_EQ(read_alone(c.key, c.value), c.expected) << c.key;
}

// flat_from reads a whole map and reports any refusal under the name it is given, here `params`,
// not under the key that failed.
TEST(ConfigSchema, FlatFromReadsKeysInByteOrderAndRefusesAliases) {
  // "eta" sorts before "max_depth", so its refusal is the one reported.
  EXPECT_EQ(error_of([] { flat_from("params", json::parse(R"({"max_depth": -1, "eta": "x"})")); }),
            R"(invalid parameter `params`: invalid type: string "x", expected f64)");
  // This route refuses aliases, although FlatCollector::add accepts them. The message lists the
  // accepted keys in table order, not byte order: it begins with `booster`, `nthread` and `seed`.
  EXPECT_EQ(
      error_of([] { flat_from("params", json::parse(R"({"learning_rate": 0.1})")); }),
      "invalid parameter `params`: unknown field `learning_rate`, expected one of `booster`, "
      "`nthread`, `seed`, `device`, `objective`, `num_class`, `base_score`, `eval_metric`, "
      "`tweedie_variance_power`, `huber_slope`, `lambdarank_num_pair_per_sample`, "
      "`quantile_alpha`, `expectile_alpha`, `aft_loss_distribution`, "
      "`aft_loss_distribution_scale`, `dist_gradient`, `dist_split_direction`, `eta`, `gamma`, "
      "`max_depth`, `max_leaves`, `min_child_weight`, `max_delta_step`, `subsample`, "
      "`colsample_bytree`, `colsample_bylevel`, `colsample_bynode`, `lambda`, `alpha`, "
      "`scale_pos_weight`, `tree_method`, `grow_policy`, `max_bin`, `monotone_constraints`, "
      "`interaction_constraints`, `num_parallel_tree`, `sampling_method`, "
      "`pos_bagging_fraction`, `neg_bagging_fraction`, `bagging_by_query`, `multi_strategy`, "
      "`process_type`, `refresh_leaf`, `extra_trees`, `extra_seed`, `path_smooth`, "
      "`linear_tree`, `linear_lambda`, `use_quantized_grad`, `num_grad_quant_bins`, "
      "`stochastic_rounding`, `quant_train_renew_leaf`, `rate_drop`, `skip_drop`, `one_drop`, "
      "`toad_penalty_feature`, `toad_penalty_threshold`, `langevin`, `diffusion_temperature`, "
      "`model_shrink_rate`, `model_shrink_mode`, `posterior_sampling`, `boulevard_dropout`, "
      "`boulevard_truncation`, `ebm_interactions`, `ebm_outer_bags`, `ebm_bag_fraction`, "
      "`ebm_boulevard`, `ebm_early_stopping_rounds`, `ebm_early_stopping_tolerance`");
}

// For each table key in turn, a map holding only that key must make is_set true for that key
// alone, which shows each key reaches its own flag.
TEST(ConfigSchema, IsSetSeesExactlyTheGivenKey) {
  // A value of each key's kind, in table order; null and zero count as given.
  const std::vector<const char*> values = {
      R"("dart")", "1", "2", R"("cpu")", R"("reg:gamma")", "3", "null", R"(["rmse"])", "1.2",
      "2.0", "8", "[0.5]", "[0.5]", R"("logistic")", "1.5", R"("natural")", R"("all")", "0.1",
      "0", "4", "8", "1", "null", "0.5", "0.5", "0.5", "0.5", "2", "0", "1", R"("hist")",
      R"("lossguide")", "64", R"(["none"])", "[[0]]", "2", R"("uniform")", "0.5", "0.5", "false",
      R"("multi_output_tree")", R"("update")", "true", "false", "7", "0.1", "true", "0.5",
      "true", "8", "false", "true", "0.1", "0.2", "true", "0.1", "0.2", "false", "3", "0",
      R"("decreasing")", "false", "0.1", "0", "1", "2", "0.5", "true", "5", "0.001"};
  // The values are matched to kFlatKeys by index. The size check stops the test if a key is added
  // to the table without a value here, before the loop could index past the end.
  ASSERT_EQ(values.size(), kFlatKeyCount);
  EXPECT_FALSE(Flat{}.is_set("eta"));
  for (std::size_t i = 0; i < kFlatKeyCount; ++i) {
    std::vector<json::Member> one;
    one.push_back(json::Member{std::string(kFlatKeys[i]), json::parse(values[i])});
    // The single-member object goes through flat_from, so a value of the wrong kind in the list
    // would throw and stop the test at that key.
    const Flat flat = flat_from("params", json::Value::object(std::move(one)));
    for (std::size_t k = 0; k < kFlatKeyCount; ++k) {
      EXPECT_EQ(flat.is_set(kFlatKeys[k]), k == i) << kFlatKeys[i] << " / " << kFlatKeys[k];
    }
    // is_set matches canonical names only; neither the alias `learning_rate` nor the empty name is
    // ever reported as set.
    EXPECT_FALSE(flat.is_set("learning_rate"));
    EXPECT_FALSE(flat.is_set(""));
  }
}

// Two keys that map to the same canonical name are refused. The message names the canonical key,
// `eta`, not the alias that came second.
TEST(ConfigSchema, CollectorRefusesASettingGivenTwiceThroughAnAlias) {
  EXPECT_EQ(error_of([] {
              FlatCollector c;
              c.add("eta", json::Value(0.1));
              c.add("learning_rate", json::Value(0.2));
            }),
            "invalid parameter `eta`: is set twice (through an alias)");
  // The value is judged alone first.
  EXPECT_EQ(error_of([] {
              FlatCollector c;
              c.add("reg_alpha", json::Value(0.1));
              c.add("alpha", json::Value("x"));
            }),
            R"(invalid parameter `alpha`: invalid type: string "x", expected f64)");
}

// Accepted rows are compared through their to_xgboost output, so a dropped setting must leave no
// trace there. `4.0` and `[64]` are refused even though they are numerically or structurally close
// to the one accepted value, so the check is on the exact JSON value.
TEST(ConfigSchema, MapReaderTakesOneValueSettingsOff) {
  // Accepted at their one value (and dropped: the result equals the map without them),
  // refused at any other, and checked against the finished parameters in the order given.
  const std::vector<KeyCase> cases = {
      {R"({"max_cat_to_onehot": 4, "max_cat_threshold": 64})", "{}"},
      {R"({"booster": "gblinear", "updater": "coord_descent", "feature_selector": "cyclic"})",
       R"({"booster": "gblinear"})"},
      {R"({"objective": "rank:ndcg", "lambdarank_pair_method": "topk"})",
       R"({"objective": "rank:ndcg"})"},
      {R"({"max_cat_to_onehot": 4.0})",
       "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"},
      {R"({"max_cat_threshold": [64]})",
       "invalid parameter `max_cat_threshold`: is only implemented as 64, got [64]"},
      {R"({"updater": "shotgun", "booster": "gblinear"})",
       R"(invalid parameter `updater`: is only implemented as "coord_descent", got "shotgun")"},
      {R"({"updater": "coord_descent"})",
       "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take "
       "no `updater`"},
      {R"({"feature_selector": "cyclic", "booster": "dart"})",
       "invalid parameter `feature_selector`: is gblinear's coordinate selection; tree boosters "
       "take no `feature_selector`"},
      {R"({"lambdarank_pair_method": "topk", "updater": "coord_descent"})",
       "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART `rank:*` "
       "objectives"},
      // The schema's refusals come before those checks, validation after them.
      {R"({"updater": "coord_descent", "eta": "x"})",
       R"(invalid parameter `eta`: invalid type: string "x", expected f64)"},
      {R"({"updater": "coord_descent", "eta": -1})",
       "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take "
       "no `updater`"},
  };
  for (const KeyCase& c : cases) {
    const std::string got = error_of([&] {
      // testing::params reads the whole map into TrainingParams; any refusal it throws becomes the
      // text for the row.
      const TrainingParams p = testing::params(c.key);
      const std::string expected = json::to_string(testing::params(c.expected).to_xgboost());
      // If the map with the one-value settings serializes differently from the map without them,
      // throwing `kept` turns the mismatch into an error text that matches no expected row.
      if (json::to_string(p.to_xgboost()) != expected) throw std::runtime_error("kept");
    });
    // An expected text that starts with `{` is a map, so the row must succeed; any other text is
    // the message to expect.
    const bool refused = c.expected.front() != '{';
    EXPECT_EQ(got, refused ? c.expected : "no error") << c.key;
  }
}

}  // namespace
}  // namespace tervane::config::xgboost
