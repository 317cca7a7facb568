// The native JSON model document: the writer's exact text, and the reader's struct,
// null, number, name and nesting rules with their positioned messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_testing.h"
#include "json/typed.h"
#include "model/io.h"
#include "model/json_document.h"
#include "model_format_testing.h"

namespace tervane::model {
namespace {

using io::ModelFormat;

// Decodes through the generic io entry point with the JSON format chosen, so every test here runs
// the same path as any caller that selects JSON.
BoostedModel load(std::string_view text) { return io::decode(text, ModelFormat::Json); }

// The text of the error loading `text` raises.
std::string load_error(std::string_view text) {
  // Only TervaneError is caught; any other exception escapes and fails the test instead of
  // becoming a message. The full what() text is returned and compared whole, so both any prefix
  // and the trailing position must match.
  try {
    load(text);
  } catch (const TervaneError& e) {
    return e.what();
  }
  // This sentinel lets a test check for success with the same string comparison it uses for
  // failures, as done after the error table.
  return "<no error>";
}

// A valid document of the object form with `extra` members spliced in before "linear".
std::string document(std::string_view extra = "", std::string_view objective = "reg:squarederror",
                     int n_features = 2) {
  // Builds the object form with every required member. `extra` is pasted in raw, so it must end
  // with ", " to keep the text valid JSON. The objective name is inserted without escaping. The
  // expected columns in ReaderErrors count from the start of this text, so changing any fixed
  // piece here shifts them; for example, the trailing "x" appended to the default document is
  // reported at column 194.
  return std::string(R"({"trees": [], "base_score": [0.5], "objective": ")") + std::string(objective) +
         R"(", "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": )" + std::to_string(n_features) +
         R"(, "tree_weights": [], )" +
         R"("num_parallel_tree": 1, )" + std::string(extra) + R"("linear": null})";
}

// A one-node tree whose children are -1, like the leaves in the written tree below. sum_hess is an
// integer literal, and DefaultsOfAbsentMembers checks that it reads back as 1.0f.
constexpr std::string_view kLeaf =
    R"({"split_feature": 0, "split_cond": 0, "default_left": true, "left": -1, "right": -1, "leaf_value": 0.5, )"
    R"("sum_hess": 1, "split_gain": 0, "is_categorical": false, "cat_begin": 0, "cat_end": 0})";

// Pins the writer's whole text. Integral floats get ".0" (0.0, 16777216.0), large and small
// magnitudes switch to exponent form (1e+13, 1e-7, 1.5e-6), absent optional members are written as
// null, and the pretty layout indents by two spaces.
TEST(JsonModel, ExactText) {
  // The expected text shows the result: a root splitting feature 1 at 0.1, with leaves -3.0 and
  // 16777216.0, stored in nodes 1 and 2.
  BoostedModel m = testing::model_of({testing::stump(1, 0.1f, -3.0f, 16777216.0f)}, 2);
  m.base_score = {0.1f};
  m.set_objective(ModelObjective::named("a\"b\\c\n\x01"), 1e-7);
  m.tree_weights.weights = std::vector<float>{1e13f};
  // Shows where the notation switches: 0.000015 stays in fixed form, 0.0000015 becomes 1.5e-6, and
  // 1e16 becomes 1e+16. The base score -0.0 keeps its sign.
  m.shrinkage = Shrinkage{{0.000015, 0.0000015, 1e16}, {-0.0f}};
  const std::string expected = R"({
  "trees": [
    {
      "nodes": [
        {
          "split_feature": 1,
          "split_cond": 0.1,
          "default_left": true,
          "left": 1,
          "right": 2,
          "leaf_value": 0.0,
          "sum_hess": 4.0,
          "split_gain": 0.75,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        },
        {
          "split_feature": 0,
          "split_cond": 0.0,
          "default_left": true,
          "left": -1,
          "right": -1,
          "leaf_value": -3.0,
          "sum_hess": 2.0,
          "split_gain": 0.0,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        },
        {
          "split_feature": 0,
          "split_cond": 0.0,
          "default_left": true,
          "left": -1,
          "right": -1,
          "leaf_value": 16777216.0,
          "sum_hess": 2.0,
          "split_gain": 0.0,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        }
      ],
      "categories": [],
      "size_leaf_vector": 0,
      "leaf_vectors": [],
      "linear": null
    }
  ],
  "base_score": [
    0.1
  ],
  "objective": "a\"b\\c\n\u0001",
  "objective_params": {
    "scale_pos_weight": 1.0,
    "max_delta_step": 1e-7,
    "tweedie_variance_power": 1.5,
    "huber_slope": 1.0,
    "lambdarank_num_pair_per_sample": 32,
    "quantile_alpha": [],
    "expectile_alpha": [],
    "aft_loss_distribution": "normal",
    "aft_loss_distribution_scale": 1.0,
    "dist_gradient": "fisher",
    "dist_split_direction": "random",
    "distribution": null
  },
  "num_class": 0,
  "n_outputs": 1,
  "n_targets": 1,
  "n_features": 2,
  "best_iteration": null,
  "tree_weights": [
    1e+13
  ],
  "num_parallel_tree": 1,
  "linear": null,
  "shrinkage": {
    "factors": [
      0.000015,
      1.5e-6,
      1e+16
    ],
    "base_score": [
      -0.0
    ]
  },
  "boulevard": null,
  "ebm": null
})";
  EXPECT_EQ(m.encode(ModelFormat::Json), expected);
  // With no trees, the array is written inline as "[]" instead of being spread across lines.
  const std::string empty = testing::model_of({}, 2).encode(ModelFormat::Json);
  EXPECT_NE(empty.find("\"trees\": [],"), std::string::npos);
}

TEST(JsonModel, DefaultsOfAbsentMembers) {
  const BoostedModel plain = load(document());
  // The default max_delta_step depends on the objective name: 0.0 for reg:squarederror but 0.7 for
  // count:poisson, two lines below.
  EXPECT_EQ(plain.max_delta_step(), 0.0);
  EXPECT_FALSE(plain.best_iteration);
  EXPECT_FALSE(plain.shrinkage || plain.boulevard || plain.ebm || plain.linear);
  EXPECT_EQ(load(document("", "count:poisson")).max_delta_step(), 0.7);
  // A distribution follows the objective's name when absent; a stated one must agree.
  const BoostedModel poisson =
      load(document(R"("objective_params": {"dist_gradient": {"natural": null}}, )", "dist:poisson"));
  EXPECT_EQ(StoredObjectiveParams::of(poisson.objective(), 0).distribution, objective::DistFamily::Poisson);
  EXPECT_EQ(StoredObjectiveParams::of(poisson.objective(), 0).dist_gradient, objective::DistGradient::Natural);
  // An explicit null means no distribution, which conflicts with a dist: objective; the message
  // spells null as None.
  EXPECT_EQ(load_error(document(R"("objective_params": {"distribution": null}, )", "dist:gamma")),
            "model format error: objective parameters name distribution None for objective `dist:gamma`");
  EXPECT_EQ(load(document(R"("objective_params": {"distribution": "poisson"}, )", "dist:poisson")).objective().name(),
            "dist:poisson");
  // Unknown members of any shape are skipped; a float member takes an integer.
  const BoostedModel extra = load(document(R"("future": {"a": [[1, {}], null]}, "shrinkage": null, )"
                                           R"("objective_params": {"huber_slope": 2, "x": 1}, )",
                                           "reg:pseudohubererror"));
  EXPECT_EQ(StoredObjectiveParams::of(extra.objective(), 0).huber_slope, 2.0);
  // An array form of 12 elements: the rest take their defaults.
  EXPECT_EQ(load(R"([[], [0.5], "reg:squarederror", {}, 0, 1, 1, 2, null, [], 1, null])").n_features, 2u);
  // Explicit weights of 1.0 stay explicit; whitespace may follow the document.
  const std::string one_tree = R"({"trees": [{"nodes": [)" + std::string(kLeaf) +
                               R"(], "categories": [], "linear": null}], "base_score": [0.5], "objective": "reg:squarederror", )"
                               R"("num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": 2, )"
                               R"("tree_weights": [1.0], "num_parallel_tree": 1, "linear": null})";
  // Trailing spaces, CR, LF and tab after the root value are all accepted.
  const BoostedModel weighted = load(one_tree + " \r\n\t");
  // A weight of exactly 1.0 is kept as an explicit vector rather than dropped.
  EXPECT_EQ(weighted.tree_weights.weights, std::vector<float>{1.0f});
  EXPECT_EQ(weighted.trees()[0].size_leaf_vector, 0u);
  EXPECT_EQ(weighted.trees()[0].nodes[0].sum_hess, 1.0f);
}

TEST(JsonModel, ReaderErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Trees given in array form with too few elements; each message reports the length seen against
  // the 5 that a tree struct has.
  const std::string tree2 = R"({"trees": [[[], []]], "base_score": [0.5], "objective": "x", "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": 2, "tree_weights": [], "num_parallel_tree": 1, "linear": null})";
  const std::string tree3 = R"({"trees": [[[], [], null]], "base_score": [0.5], "objective": "x", "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": 2, "tree_weights": [], "num_parallel_tree": 1, "linear": null})";
  const std::string tree4 = R"({"trees": [[[], [], null, []]], "base_score": [0.5], "objective": "x", "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": 2, "tree_weights": [], "num_parallel_tree": 1, "linear": null})";
  // Two hundred nested arrays under an unknown member: even a value that is only being skipped
  // counts against the depth limit.
  const std::string deep = document(R"("x": )" + std::string(200, '[') + std::string(200, ']') + ", ");
  // Columns are 1-based and point at the character where reading stopped. For the duplicate case,
  // column 21 is the closing quote of the second "trees" key. Empty input reports column 0. An
  // 11-element array is too short, while a 16th element is reported as trailing characters.
  const Case cases[] = {
      {R"({"trees": []})", "missing field `base_score` at line 1 column 13"},
      {R"({"trees": [], "trees": []})", "duplicate field `trees` at line 1 column 21"},
      {R"({"trees": [], "base_score": [0.5], "objective": "x", "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": 2, "tree_weights": [], "num_parallel_tree": 1})",
       "missing field `linear` at line 1 column 161"},
      {R"([[], [0.5], "reg:squarederror", {}, 0, 1, 1, 2, null, [], 1])",
       "invalid length 11, expected struct UncheckedBoostedModel with 15 elements at line 1 column 60"},
      {R"([[], [0.5], "reg:squarederror"])",
       "invalid length 4, expected struct UncheckedBoostedModel with 15 elements at line 1 column 31"},
      {R"([[], [0.5], "reg:squarederror", {}, 0, 1, 1, 2, null, [], 1, null, null, null, null, 1])",
       "trailing characters at line 1 column 86"},
      {tree2, "invalid length 2, expected struct UncheckedRegTree with 5 elements at line 1 column 19"},
      {tree3, "invalid length 4, expected struct UncheckedRegTree with 5 elements at line 1 column 25"},
      {tree4, "invalid length 4, expected struct UncheckedRegTree with 5 elements at line 1 column 29"},
      {document(R"("objective_params": null, )"),
       "invalid type: unit value, expected struct PartialStoredObjectiveParams at line 1 column 201"},
      {document(R"("objective_params": {"dist_gradient": "Fisher"}, )"),
       "unknown variant `Fisher`, expected one of `fisher`, `hessian`, `natural` at line 1 column 223"},
      {document(R"("objective_params": {"distribution": "dist:gamma"}, )"),
       "unknown variant `dist:gamma`, expected one of `normal`, `log_normal`, `gamma`, `poisson`, "
       "`negative_binomial` at line 1 column 226"},
      {document(R"("objective_params": {"huber_slope": null}, )"),
       "invalid type: unit value, expected f64 at line 1 column 217"},
      {document(R"("best_iteration": 1.0, )"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 198"},
      {document(R"("best_iteration": -1, )"), "invalid value: integer `-1`, expected u64 at line 1 column 197"},
      {document(R"("shrinkage": 3, )"), "invalid type: integer `3`, expected struct Shrinkage at line 1 column 191"},
      {R"({"trees": [], "base_score": null})", "invalid type: unit value, expected a sequence at line 1 column 32"},
      {R"({"trees": [], "base_score": [0.5], "objective": "\ud800"})",
       "unexpected end of hex escape at line 1 column 56"},
      {R"("model")", "invalid type: string \"model\", expected struct UncheckedBoostedModel at line 1 column 7"},
      {document() + " x", "trailing characters at line 1 column 194"},
      {document() + "\n" + document(), "trailing characters at line 2 column 1"},
      {deep, "recursion limit exceeded at line 1 column 309"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Streaming the input text names the failing case when a comparison fails.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
  EXPECT_EQ(load_error(document() + "\n"), "<no error>");
}

TEST(JsonModel, ConversionErrors) {
  // The first tree states size_leaf_vector as null and the second omits it. The error names tree
  // 0, so null counts as not stating the value. A multi-output model needs it stated on each tree.
  const std::string two_outputs =
      R"({"trees": [{"nodes": [)" + std::string(kLeaf) + R"(], "categories": [], "size_leaf_vector": null, "linear": null}, )"
      R"({"nodes": [)" + std::string(kLeaf) + R"(], "categories": [], "linear": null}], "base_score": [0.5, 0.5], )"
      R"("objective": "multi:softprob", "num_class": 2, "n_outputs": 2, "n_targets": 1, "n_features": 2, )"
      R"("tree_weights": [], "num_parallel_tree": 1, "linear": null})";
  // The error is checked by kind and by its full text, which carries the "model format error: "
  // prefix but no position.
  const auto e = testing::error_of([&] { load(two_outputs); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::ModelFormat);
  EXPECT_EQ(e->text(), "model format error: tree 0 of a 2-output model does not state size_leaf_vector");
  // Validation errors come back as they are.
  EXPECT_EQ(load_error(document("", "reg:squarederror", 0)),
            "model format error: model has an invalid feature count");
}

TEST(JsonModel, ModelLists) {
  const BoostedModel a = testing::model_of({testing::stump(0, 0.5f, 1.0f, 2.0f)}, 2);
  const BoostedModel b = testing::model_of({}, 4);
  const BoostedModel both[] = {a, b};
  std::string text;
  // The pretty layout nests "models" one level inside the enclosing object, which the indentation
  // in the search string below checks.
  json::Writer w(text, json::Layout::kPretty);
  w.begin_object();
  w.key("kind");
  w.string("forest");
  write_models_member(w, both);
  w.end_object();
  EXPECT_NE(text.find("  \"models\": [\n    {\n      \"trees\": [\n        {\n"), std::string::npos) << text;
  const auto read = [](std::string_view doc) {
    return json::read_text(doc, [](json::Source& src) {
      std::vector<BoostedModel> models;
      // The position of each name in this table is the index `i` given to the callback: 0 for kind
      // and 1 for models.
      static constexpr json::Field kFields[] = {{"kind"}, {"models"}};
      json::read_struct(src, json::StructShape{"Forest", kFields}, [&](json::Source& s, std::size_t i) {
        // The kind is skipped whatever its type, which is why the later documents can use "kind":
        // 1.
        if (i == 0) s.skip_value();
        if (i == 1) models = read_model_list(s);
      });
      return models;
    });
  };
  const std::vector<BoostedModel> back = read(text);
  ASSERT_EQ(back.size(), 2u);
  testing::expect_same_model(a, back[0]);
  testing::expect_same_model(b, back[1]);
  // An empty models array gives an empty vector rather than an error.
  EXPECT_TRUE(read(R"({"kind": 1, "models": []})").empty());
  // This catches json::Error, so a conversion failure inside a model list is reported as a reader
  // error with a position appended.
  const auto error = [&](std::string_view doc) {
    try {
      read(doc);
    } catch (const json::Error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(error(R"({"kind": 1, "models": {}})"), "invalid type: map, expected a sequence at line 1 column 22");
  // A conversion failure carries its text and the position of the element.
  const std::string bad = "{\"kind\": 1, \"models\": [" + document() + ", " +
                          document("", "reg:squarederror", 0) + "]}";
  // The first document converts, so the failure comes from the second, whose feature count is 0.
  EXPECT_EQ(error(bad), "model format error: model has an invalid feature count at line 1 column 410");
  // One model as the next element of an enclosing array, then the array's end.
  std::string pair = "[";
  pair += document();
  pair += ']';
  // Each call to next_model_element returns one model, and it returns an empty result at the
  // array's end. The test then calls end_array itself, so the enclosing array is closed by the
  // caller.
  json::read_text(pair, [&](json::Source& src) {
    src.begin_array("a sequence");
    const std::optional<BoostedModel> first = next_model_element(src);
    EXPECT_TRUE(first && first->n_features == 2);
    EXPECT_FALSE(next_model_element(src));
    src.end_array();
  });
}

}  // namespace
}  // namespace tervane::model
