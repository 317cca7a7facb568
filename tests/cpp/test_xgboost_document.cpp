// XGBoost model documents: the exported skeleton and its refusals, tree weights folded
// into leaves, the typed-array policy, the import's steps and messages, and round trips of
// every exportable model in both byte forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_testing.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/io.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"
#include "model/xgboost/xgboost.h"
#include "model_fixtures.h"
#include "xgboost_testing.h"

namespace tervane::model::xgboost {
namespace {

using json::Value;

// Tests the XGBoost export and import: exporting models to XGBoost document values, refusing the
// models it cannot carry, and importing hand-edited documents back. The small helpers support
// these checks. `compact` renders a value as compact text so tests can compare whole documents as
// strings, and `at` walks nested keys. `classes_model` builds multi-group models, and `document`
// derives import inputs from one valid template by text edits. Failures are checked through
// `EXPECT_TERVANE_ERROR` with the full "model format error: " message, and round trips go through
// `io::detect` and `io::decode` in both the JSON and UBJSON forms.
std::string compact(const Value& v) { return json::to_string(v); }

// Follows each key in turn with `find`. A missing key records a test failure naming that key and
// returns the root `v`, not the last object reached, so the calling expectation fails on its own
// instead of dereferencing null.
const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* p = &v;
  for (const std::string_view k : path) {
    p = p->find(k);
    EXPECT_NE(p, nullptr) << k;
    if (p == nullptr) return v;
  }
  return *p;
}

// Builds classes × parallel × rounds stumps, where tree i has leaves -i and i so trees stay
// distinguishable. For example, (3, 2, 4) gives 24 trees. The second argument to `model_of` shows
// up as `num_feature` "2" in the Layout test.
BoostedModel classes_model(std::uint64_t classes, std::uint64_t parallel, std::uint64_t rounds) {
  std::vector<tree::RegTree> trees;
  for (std::uint64_t i = 0; i < classes * parallel * rounds; ++i) {
    trees.push_back(testing::stump(0, 0.5f, -static_cast<float>(i), static_cast<float>(i)));
  }
  return testing::model_of(std::move(trees), 2, classes, parallel);
}

// Pins the whole exported text for one stump over three features, so key order (sorted here),
// float formatting and the string-typed numeric parameters all count.
TEST(XgboostExport, ExactDocument) {
  BoostedModel m = testing::model_of({testing::stump(1, 0.25f, -1.5f, 2.0f)}, 3);
  m.base_score = {0.1f};
  const std::string expected =
      R"({"learner":{"attributes":{},"feature_names":[],"feature_types":[],"gradient_booster":{"model":{)"
      R"("gbtree_model_param":{"num_parallel_tree":"1","num_trees":"1"},"iteration_indptr":[0,1],"tree_info":[0],)"
      R"("trees":[{"base_weights":[0.0,-1.5,2.0],"categories":[],"categories_nodes":[],"categories_segments":[],)"
      R"("categories_sizes":[],"default_left":[1,1,1],"id":0,"left_children":[1,-1,-1],)"
      R"("loss_changes":[0.75,0.0,0.0],"parents":[2147483647,0,0],"right_children":[2,-1,-1],)"
      R"("split_conditions":[0.25,-1.5,2.0],"split_indices":[1,0,0],"split_type":[0,0,0],)"
      R"("sum_hessian":[4.0,2.0,2.0],"tree_param":{"num_deleted":"0","num_feature":"3","num_nodes":"3",)"
      R"("size_leaf_vector":"0"}}]},"name":"gbtree"},"learner_model_param":{"base_score":"[0.1]",)"
      R"("boost_from_average":"0","num_class":"0","num_feature":"3","num_target":"1"},)"
      R"("objective":{"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}}},"version":[3,4,2]})";
  // The model's `base_score` of {0.1} is written as the string "[0.1]" inside
  // `learner_model_param`.
  EXPECT_EQ(compact(model_to_value(m)), expected);
}

TEST(XgboostExport, Layout) {
  // Three classes with two parallel trees each make 6 trees per iteration, so `iteration_indptr`
  // steps by 6 over 4 rounds. `tree_info` lists each tree's group, with the two parallel trees of
  // a class side by side, and the default base score repeats 0.5 once per class.
  const Value three = model_to_value(classes_model(3, 2, 4));
  const Value& model = at(three, {"learner", "gradient_booster", "model"});
  EXPECT_EQ(at(model, {"trees"}).as_array().size(), 24u);
  EXPECT_EQ(compact(at(model, {"iteration_indptr"})), "[0,6,12,18,24]");
  EXPECT_EQ(compact(at(model, {"tree_info"})), "[0,0,1,1,2,2,0,0,1,1,2,2,0,0,1,1,2,2,0,0,1,1,2,2]");
  EXPECT_EQ(compact(at(three, {"learner", "learner_model_param"})),
            R"({"base_score":"[0.5,0.5,0.5]","boost_from_average":"0","num_class":"3","num_feature":"2",)"
            R"("num_target":"1"})");

  // With `best_iteration` 1 only iterations 0 and 1 are exported. That is 2 of the 10 single-tree
  // rounds, and it is reflected in `num_trees` (written as a string) and in `iteration_indptr`.
  BoostedModel best = classes_model(1, 1, 10);
  best.best_iteration = 1;
  const Value b = model_to_value(best);
  EXPECT_EQ(at(b, {"learner", "gradient_booster", "model", "trees"}).as_array().size(), 2u);
  EXPECT_EQ(compact(at(b, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_trees"})), "\"2\"");
  EXPECT_EQ(compact(at(b, {"learner", "gradient_booster", "model", "iteration_indptr"})), "[0,1,2]");

  // Trees with a leaf vector of size 3 cover all three targets at once. Each iteration is then one
  // tree, and every `tree_info` entry is group 0 while `num_target` carries the 3.
  Rng rng(1);
  const std::vector<float> data = testing::random_data(rng, 32, 2);
  testing::RandomTreeOptions vec;
  vec.size_leaf_vector = 3;
  BoostedModel v = testing::model_of({testing::random_tree(rng, data, 2, vec), testing::random_tree(rng, data, 2, vec)},
                                     2, 3, 1);
  v.set_objective(ModelObjective(), 0.0);
  // Clearing `num_class` and setting `n_targets` makes this a multi-target model rather than a
  // multi-class one.
  v.num_class = 0;
  v.n_targets = 3;
  const Value vd = model_to_value(v);
  EXPECT_EQ(compact(at(vd, {"learner", "gradient_booster", "model", "tree_info"})), "[0,0]");
  EXPECT_EQ(compact(at(vd, {"learner", "gradient_booster", "model", "iteration_indptr"})), "[0,1,2]");
  EXPECT_EQ(compact(at(vd, {"learner", "learner_model_param", "num_target"})), "\"3\"");

  // A model with no trees still writes the layout: `iteration_indptr` holds only its leading 0,
  // and `tree_info` and `trees` are empty.
  const Value none = model_to_value(testing::model_of({}, 2));
  EXPECT_EQ(compact(at(none, {"learner", "gradient_booster", "model"})),
            R"({"gbtree_model_param":{"num_parallel_tree":"1","num_trees":"0"},"iteration_indptr":[0],)"
            R"("tree_info":[],"trees":[]})");
}

// Each model here must fail with a ModelFormat error whose text is exactly "model format error: "
// followed by the case's message.
TEST(XgboostExport, Refusals) {
  // Builds an empty two-feature model with the named built objective and an optional `num_class`.
  // This lets each case isolate one reason for refusal.
  const auto with_objective = [](const char* name, std::uint64_t num_class = 0) {
    BoostedModel m = testing::model_of({}, 2);
    objective::ObjectiveParts parts;
    m.set_objective(testing::built_objective(name, parts), 0.0);
    m.num_class = num_class;
    return m;
  };
  BoostedModel gblinear = with_objective("dist:normal");
  // Attaching a linear model turns the model into a gblinear one, which the export refuses
  // whatever its objective.
  gblinear.linear = LinearModel{{0.5f, 0.5f}, {0.0f}};
  Rng rng(2);
  const std::vector<float> data = testing::random_data(rng, 32, 4);
  BoostedModel linear_leaves = with_objective("rank:xendcg");
  linear_leaves.n_features = 4;
  // A single linear-leaf tree is enough to make the export refuse.
  linear_leaves.trees_mut().push_back(testing::linear_leaf_tree(rng, data, 4));
  BoostedModel named = testing::model_of({}, 2);
  // A named objective with no XGBoost mapping fails with a different message from the
  // tervane-extension objectives.
  named.set_objective(ModelObjective::named("mine"), 0.0);
  struct Case {
    const BoostedModel* model;
    const char* text;
  };
  const BoostedModel dist = with_objective("dist:normal");
  const BoostedModel xendcg = with_objective("rank:xendcg");
  // A regression objective combined with three classes has no XGBoost form, even though each
  // setting works alone.
  const BoostedModel classes = with_objective("reg:squarederror", 3);
  const Case cases[] = {
      {&gblinear, "XGBoost model export does not support gblinear models"},
      {&linear_leaves,
       "XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native binary or "
       "JSON format"},
      {&dist, "objective `dist:normal` is a tervane extension that XGBoost models cannot carry; save the model in the "
              "native binary or JSON format"},
      {&xendcg, "objective `rank:xendcg` is a tervane extension that XGBoost models cannot carry; save the model in "
                "the native binary or JSON format"},
      {&named, "objective `mine` has no XGBoost equivalent; cannot export"},
      {&classes, "`num_class` 3 with objective `reg:squarederror` has no XGBoost equivalent; cannot export"},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text,
                         model_to_value(*c.model));
  }
  // A loss that no longer builds (several targets under a one-target objective).
  BoostedModel targets = with_objective("count:poisson");
  targets.n_targets = 2;
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective `count:poisson` has no XGBoost equivalent; cannot export",
                       model_to_value(targets));
}

// XGBoost reads tree weights only in its DART booster: exported weights (DART's, or model
// shrinkage's) are folded into the leaves and no "weight_drop" is written.
TEST(XgboostExport, TreeWeightsFoldIntoLeaves) {
  // Two stumps whose weights are 0.5 and 1/3. The first tree's leaves 3 and -1 must come out as
  // 1.5 and -0.5, while its split value 0.5 stays unscaled.
  BoostedModel m = testing::model_of({testing::stump(0, 0.5f, 3.0f, -1.0f), testing::stump(1, 0.5f, 0.1f, 7.0f)}, 2);
  m.tree_weights.weights = std::vector<float>{0.5f, 1.0f / 3.0f};
  const Value d = model_to_value(m);
  const Value& model = at(d, {"learner", "gradient_booster", "model"});
  EXPECT_EQ(model.find("weight_drop"), nullptr);
  EXPECT_EQ(compact(at(model.find("trees")->as_array()[0], {"split_conditions"})), "[0.5,1.5,-0.5]");
  // The expected leaf is computed in float, 7 × (1/3), and compared exactly. The export must
  // therefore scale leaves with the same float multiplication.
  const float third = 7.0f * (1.0f / 3.0f);
  EXPECT_EQ(at(model.find("trees")->as_array()[1], {"base_weights"}).as_array()[2].as_f64(), static_cast<double>(third));
  // Folding the weights into the leaves must not change what the reimported model predicts.
  testing::expect_same_predictions(m, model_from_value(d));

  BoostedModel unit = m;
  // Unit weights also write no "weight_drop", so there is never a weights array to read back.
  unit.tree_weights.weights = std::vector<float>{1.0f, 1.0f};
  EXPECT_EQ(at(model_to_value(unit), {"learner", "gradient_booster", "model"}).find("weight_drop"), nullptr);
}

// `xgboost_typed_array` picks the UBJSON element type for an array from its key and the object
// holding it, and std::nullopt means an ordinary untyped array. The cases show the rules.
// `split_indices` widen to I64 only when the holder's `tree_param.num_feature` exceeds 2147483647,
// and are I32 at that bound or when it is absent. For "values", an "offsets" sibling gives I8, and
// a numeric "type" of 8 or 16 selects F64 or I64. Type 17, a text type and a missing type leave it
// untyped.
TEST(XgboostExport, TypedArrayPolicy) {
  using ubjson::ElementType;
  const Value tree = json::parse(R"({"tree_param": {"num_feature": "3000000000"}})");
  const Value small = json::parse(R"({"tree_param": {"num_feature": "2147483647"}})");
  const Value plain = Value::empty_object();
  struct Case {
    const char* key;
    const Value* holder;
    std::optional<ElementType> type;
  };
  const Value offsets = json::parse(R"({"offsets": [], "type": 7})");
  const Value type8 = json::parse(R"({"type": 8})");
  const Value type16 = json::parse(R"({"type": 16})");
  const Value type17 = json::parse(R"({"type": 17})");
  const Value type_text = json::parse(R"({"type": "7"})");
  const Case cases[] = {
      {"split_conditions", &plain, ElementType::F32}, {"weights", &plain, ElementType::F32},
      {"split_type", &plain, ElementType::U8},        {"sorted_idx", &plain, ElementType::I32},
      {"categories_sizes", &plain, ElementType::I64}, {"split_indices", &tree, ElementType::I64},
      {"split_indices", &small, ElementType::I32},    {"split_indices", &plain, ElementType::I32},
      {"values", &offsets, ElementType::I8},          {"values", &type8, ElementType::F64},
      {"values", &type16, ElementType::I64},          {"values", &type17, std::nullopt},
      {"values", &type_text, std::nullopt},           {"values", &plain, std::nullopt},
      {"tree_info", &plain, std::nullopt},            {"weight_drop", &plain, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xgboost_typed_array(c.key, *c.holder), c.type) << c.key;
}

// Documents around a scalar leaf: `edits` replace pieces of the text.
const std::string kLeaf =
    R"({"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [0.25], )"
    R"("default_left": [1]})";
// A minimal valid import: two scalar-leaf trees in group 0 with `num_parallel_tree` 1, and
// `base_score` "[0.5]". LEAF marks where `kLeaf` is expanded.
const std::string kDocument =
    R"({"learner": {"gradient_booster": {"model": {"gbtree_model_param": {"num_parallel_tree": "1"}, )"
    R"("trees": [LEAF, LEAF], "tree_info": [0, 0]}, "name": "gbtree"}, )"
    R"("learner_model_param": {"num_feature": "2", "num_class": "0", "num_target": "1", "base_score": "[0.5]"}, )"
    R"("objective": {"name": "reg:squarederror"}}, "version": [3, 2, 0]})";

// Applies the edits in order, each replacing the first occurrence of its `from` in the
// already-edited text and failing the test if it is absent. Only afterwards is every LEAF
// expanded. Edits can therefore target placeholders such as "LEAF, LEAF" or "LEAF]", and a
// replacement that itself contains LEAF is still expanded.
std::string document(std::vector<std::pair<std::string, std::string>> edits) {
  std::string text = kDocument;
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "LEAF") == 0) {
      out += kLeaf;
      // Moving ahead three here, plus the loop's increment, steps past all four characters of
      // "LEAF".
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(XgboostImport, Messages) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edits;
    const char* text;
  };
  // Each case breaks one rule of the template. Some need several edits, such as changing both the
  // objective and `num_class`, to reach a later check. The first case replaces the whole document
  // with an empty array.
  const Case cases[] = {
      {{{kDocument, "[]"}}, "missing `learner`"},
      {{{R"("learner": {)", R"("learner": 5, "x": {)"}}, "missing `gradient_booster`"},
      {{{R"("name": "gbtree")", R"("name": 5)"}}, "invalid `name` 5"},
      {{{R"("name": "gbtree")", R"("name": "dart")"}}, "unsupported gradient_booster `dart`: only `gbtree` is supported"},
      {{{R"("model": {)", R"("modell": {)"}}, "missing `model`"},
      {{{"learner_model_param", "param"}}, "missing `learner_model_param`"},
      {{{R"("num_feature": "2")", R"("num_feature": "-1")"}}, "missing/invalid `num_feature`"},
      {{{R"("num_feature": "2")", R"("num_feature": 10.5)"}}, "missing/invalid `num_feature`"},
      {{{R"("num_class": "0")", R"("num_class": "abc")"}}, "invalid `num_class` \"abc\""},
      {{{R"("num_target": "1")", R"("num_target": -1)"}}, "invalid `num_target` -1"},
      {{{R"("objective": {"name": "reg:squarederror"})", R"("objective": 3)"}}, "`objective` is not an object: 3"},
      {{{R"("name": "reg:squarederror")", R"("name": null)"}}, "invalid `name` null"},
      {{{"reg:squarederror", "dist:gamma"}},
       "objective `dist:gamma` is a tervane extension that XGBoost models cannot carry; save the model in the native "
       "binary or JSON format"},
      {{{R"("num_target": "1")", R"("num_target": "2")"}, {"reg:squarederror", "count:poisson"}},
       "`num_target` 2: invalid labels: objective `count:poisson` supports one target per row, got 2"},
      {{{"reg:squarederror\"}", R"(reg:quantileerror", "quantile_loss_param": {"quantile_alpha": "[0.1,0.9]"}})"}},
       "`num_target` 1 does not match the 2 outputs of objective `reg:quantileerror`"},
      {{{"reg:squarederror\"}", R"(reg:quantileerror"})"}},
       "invalid objective parameters: invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {{{R"("trees": [LEAF, LEAF])", R"("trees": {})"}}, "missing `model.trees` array"},
      {{{R"(, "tree_info": [0, 0])", ""}}, "missing `tree_info`"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0])"}}, "`tree_info` has 1 entries for 2 trees"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 1])"}}, "`tree_info` group 1 out of range for 1 outputs"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, -1])"}}, "`tree_info` contains an invalid integer -1"},
      {{{R"("num_parallel_tree": "1")", R"("num_parallel_tree": "1.5")"}}, "invalid `num_parallel_tree`"},
      {{{R"("num_parallel_tree": "1")", R"("num_parallel_tree": "0")"}}, "invalid `num_parallel_tree`"},
      {{{R"("num_parallel_tree": "1")", R"("num_parallel_tree": "3")"}},
       "2 trees do not form whole iterations of 3 (num_parallel_tree × outputs)"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "iteration_indptr": [0, 3])"}},
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "iteration_indptr": [0, 2, 1, 2])"}},
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "iteration_indptr": [0, 0, 2])"}},
       "iteration 1: outputs have unequal or varying tree counts; layout is not representable"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [], "iteration_indptr": [0, 0])"}, {"LEAF, LEAF", ""}},
       "`iteration_indptr` contains an empty iteration"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 1], "iteration_indptr": [0, 2])"},
        {R"("num_class": "0")", R"("num_class": "3")"},
        {R"("name": "reg:squarederror")", R"("name": "multi:softprob")"}},
       "2 trees cannot hold one iteration of 3 outputs"},
      {{{"LEAF]", R"({"left_children": []}])"}}, "tree 1: model format error: tree contains no nodes"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "weight_drop": 1)"}}, "`weight_drop` is not an array"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "weight_drop": [1])"}},
       "`weight_drop` has 1 entries for 2 trees"},
      {{{R"("tree_info": [0, 0])", R"("tree_info": [0, 0], "weight_drop": [1, "x"])"}},
       "`weight_drop` contains a non-numeric entry"},
      {{{R"("base_score": "[0.5]")", R"("base_score": 0.5)"}}, "missing/invalid `base_score`"},
      {{{R"("base_score": "[0.5]")", R"("base_score": "0.5")"}}, "invalid `base_score` `0.5`"},
      {{{"LEAF]", R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [5, 0, 0], )"
                  R"("split_conditions": [0.5, 1, 2], "default_left": [1, 1, 1]}])"}},
       "tree 1 contains invalid nodes"},
  };
  // The trace prints the edited document, so a failing case shows exactly which text was imported.
  for (const Case& c : cases) {
    const std::string text = document(c.edits);
    SCOPED_TRACE(text);
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text,
                         import_xgboost_json(text));
  }
  // The unedited template must import, which shows that each failure above comes from its own
  // edit.
  EXPECT_NO_THROW(import_xgboost_json(document({})));
}

// `iteration_tree_order` takes the gbtree model object, the tree count and the number of output
// groups. It returns the storage index of each tree in group-by-group order within each iteration,
// plus the trees per group in one iteration.
TEST(XgboostImport, IterationOrder) {
  struct Case {
    const char* model;
    std::size_t n;
    std::uint64_t groups;
    std::vector<std::size_t> order;
    std::uint64_t per_group;
  };
  // Traces of the cases: with tree_info [1,0,0,1,1,0] and two groups, each two-tree iteration is
  // sorted by group, giving {1,0}, {2,3}, {5,4}. With [0,1,1,0] and "2.0" parallel trees (accepted
  // as 2), group 0 sits at 0 and 3 and group 1 at 1 and 2. An `iteration_indptr` of [0,4]
  // overrides `num_parallel_tree` "7": 4 trees over 2 groups gives 2 per group. With no trees, the
  // per-group count falls back to `num_parallel_tree`, or 1 when it is absent.
  const Case cases[] = {
      {R"({"tree_info": [0, 1, 2, 0, 1, 2], "gbtree_model_param": {"num_parallel_tree": "1"}})", 6, 3,
       {0, 1, 2, 3, 4, 5}, 1},
      {R"({"tree_info": [0, 0, 1, 1], "iteration_indptr": [0, 4], "gbtree_model_param": {"num_parallel_tree": "7"}})",
       4, 2, {0, 1, 2, 3}, 2},
      {R"({"tree_info": [1, 0, 0, 1, 1, 0]})", 6, 2, {1, 0, 2, 3, 5, 4}, 1},
      {R"({"tree_info": [0, 1, 1, 0], "gbtree_model_param": {"num_parallel_tree": "2.0"}})", 4, 2, {0, 3, 1, 2}, 2},
      {R"({"tree_info": [], "gbtree_model_param": {"num_parallel_tree": "4"}})", 0, 3, {}, 4},
      {R"({"tree_info": []})", 0, 1, {}, 1},
  };
  for (const Case& c : cases) {
    const auto [order, per_group] = iteration_tree_order(json::parse(c.model), c.n, c.groups);
    EXPECT_EQ(order, c.order) << c.model;
    EXPECT_EQ(per_group, c.per_group) << c.model;
  }
  // One iteration of three trees gives group 0 two trees and group 1 one, which is uneven, so the
  // whole layout is refused.
  EXPECT_TERVANE_ERROR(
      ErrorKind::ModelFormat,
      "model format error: iteration 0: outputs have unequal or varying tree counts; layout is not representable",
      iteration_tree_order(json::parse(R"({"tree_info": [0, 0, 1], "iteration_indptr": [0, 3]})"), 3, 2));
}

// Trees stored group 1 first come back group by group, with their "weight_drop" entries.
TEST(XgboostImport, ReordersTreesAndWeights) {
  // Under multi:softprob with two classes, stored tree 0 belongs to group 1. The second tree, with
  // leaf -3, is group 0 and must come first. Its weight_drop entry, given as the string "1.0",
  // moves with it.
  const std::string text = document({
      {R"("tree_info": [0, 0])", R"("tree_info": [1, 0], "weight_drop": [0.5, "1.0"])"},
      {R"("num_class": "0")", R"("num_class": "2")"},
      {R"("name": "reg:squarederror")", R"("name": "multi:softprob")"},
      {"LEAF, LEAF", R"(LEAF, {"left_children": [-1], "right_children": [-1], "split_indices": [0], )"
                     R"("split_conditions": [-3], "default_left": [1]})"},
  });
  const BoostedModel m = import_xgboost_json(text);
  ASSERT_EQ(m.trees().size(), 2u);
  EXPECT_EQ(m.trees()[0].nodes[0].leaf_value, -3.0f);
  EXPECT_EQ(m.trees()[1].nodes[0].leaf_value, 0.25f);
  EXPECT_EQ(*m.tree_weights.weights, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(m.n_outputs, 2u);
  // The single "[0.5]" base score expands to one entry per output.
  EXPECT_EQ(m.base_score, (std::vector<float>{0.5f, 0.5f}));
  // Without an objective the model is reg:squarederror; "num_feature" in its number forms.
  for (const char* features : {"10", "\"10\"", "\"1e1\"", "10.0"}) {
    const BoostedModel d =
        import_xgboost_json(document({{R"("num_feature": "2")", std::string("\"num_feature\": ") + features},
                                      {R"(, "objective": {"name": "reg:squarederror"})", ""}}));
    EXPECT_EQ(d.n_features, 10u);
    EXPECT_EQ(d.objective().name(), "reg:squarederror");
  }
}

TEST(XgboostImport, UbjsonDocumentFraming) {
  const BoostedModel m = testing::model_of({testing::stump(1, 0.25f, -1.5f, 2.0f)}, 3);
  const std::string bytes = export_xgboost_ubjson(m);
  // Leading and trailing 'N' markers around the top-level value are skipped on import.
  EXPECT_EQ(import_xgboost_ubjson("NN" + bytes + "N").trees().size(), 1u);
  // With "NZ" appended, the 'N' is skipped, and the 'Z' at offset bytes.size() + 1 is reported as
  // trailing.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: UBJSON at byte " + std::to_string(bytes.size() + 1) +
                           ": trailing bytes after the top-level value",
                       import_xgboost_ubjson(bytes + "NZ"));
  // "NN" alone leaves no value after the skipped markers, so the error points at byte 2, the end
  // of input.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: UBJSON at byte 2: unexpected end of input",
                       import_xgboost_ubjson("NN"));
  // Ordinary arrays stay ordinary: "iteration_indptr" follows "gbtree_model_param".
  EXPECT_NE(bytes.find(std::string("iteration_indptr[#L")), std::string::npos);
  // `split_indices` is written as a typed, counted array, while `iteration_indptr` just before it
  // is counted but untyped, as the policy returns no type for that key.
  EXPECT_NE(bytes.find(std::string("split_indices[$l#L")), std::string::npos);
}

// The exporters stream the tree objects; their bytes are those of the document value, and
// a float UBJSON cannot pack fails with the same message.
TEST(XgboostExport, StreamedBytesMatchTheDocument) {
  // Besides the shared fixtures, a 3000000000-feature model forces I64 split indices, and a NaN
  // leaf makes the UBJSON encoding fail.
  std::vector<testing::NamedModel> models = testing::format_fixtures();
  models.push_back({"split_indices as int64", testing::model_of({testing::stump(1, 0.25f, -1.5f, 2.0f)}, 3000000000)});
  models.push_back({"non-finite leaf", testing::model_of({testing::stump(0, 0.5f, NAN, 2.0f)}, 2)});
  // The bytes, or the message of the failure.
  const auto outcome = [](auto write) -> std::string {
    try {
      return write();
    } catch (const TervaneError& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Wraps `xgboost_typed_array` as the encoder's typed-array callback, so the reference bytes use
  // the same element types as the exporter.
  const auto policy = [](std::string_view key, const Value& holder) { return xgboost_typed_array(key, holder); };
  for (const testing::NamedModel& f : models) {
    SCOPED_TRACE(f.name);
    // The reference JSON is the pretty layout of the whole document value, which
    // `export_xgboost_json` must reproduce while streaming the trees.
    const std::string json_text = outcome([&] { return json::to_string(model_to_value(f.model), json::Layout::kPretty); });
    const std::string ubjson_bytes = outcome([&] {
      ubjson::Encoder encoder(policy);
      encoder.value(model_to_value(f.model));
      return std::move(encoder).take();
    });
    EXPECT_EQ(outcome([&] { return export_xgboost_json(f.model); }), json_text);
    EXPECT_EQ(outcome([&] { return export_xgboost_ubjson(f.model); }), ubjson_bytes);
    // This check confirms that the NaN case really fails in UBJSON, rather than both sides quietly
    // agreeing on some bytes.
    if (f.name == "non-finite leaf") {
      EXPECT_TRUE(ubjson_bytes.starts_with("error: ")) << ubjson_bytes;
    }
  }
}

// Every model XGBoost can carry comes back predicting the same: the same leaves, and
// margins bit for bit (up to the base score's trip through the output scale).
TEST(XgboostRoundTrip, EveryExportableFixture) {
  // Fixtures that `model_to_value` refuses are skipped, and the rest go through both XGBoost byte
  // forms.
  for (const testing::NamedModel& f : testing::format_fixtures()) {
    SCOPED_TRACE(f.name);
    Value document;
    try {
      document = model_to_value(f.model);
    } catch (const TervaneError&) {
      continue;
    }
    for (const io::ModelFormat format : {io::ModelFormat::XgboostJson, io::ModelFormat::XgboostUbjson}) {
      const std::string bytes = f.model.encode(format);
      // The format is detected from the bytes themselves before decoding, so detection is tested
      // as well.
      const BoostedModel back = io::decode(bytes, *io::detect(bytes));
      EXPECT_EQ(back.objective().name(), f.model.objective().name());
      // Tree weights are folded into the leaves on export, so none are read back.
      EXPECT_FALSE(back.tree_weights.weights.has_value());
      ASSERT_EQ(back.base_score.size(), f.model.base_score.size());
      // Base scores must agree to 1e-6. Predictions must match exactly only when every base score
      // came back identical and the model had no shrinkage, whose folding into the leaves can
      // round differently. Otherwise a 1e-5 tolerance applies.
      bool same_base = true;
      for (std::size_t k = 0; k < back.base_score.size(); ++k) {
        EXPECT_NEAR(back.base_score[k], f.model.base_score[k], 1e-6f);
        same_base = same_base && back.base_score[k] == f.model.base_score[k];
      }
      testing::expect_same_predictions(f.model, back, same_base && !f.model.shrinkage ? 0.0f : 1e-5f);
      // The document read back writes the same document.
      EXPECT_EQ(compact(model_to_value(back)), compact(model_to_value(import_xgboost_json(compact(document)))));
    }
  }
}

}  // namespace
}  // namespace tervane::model::xgboost
