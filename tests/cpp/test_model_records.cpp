// The Boulevard and EBM records a model may carry: validation against the model, EBM
// stages, and their JSON readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data_testing.h"
#include "json/source.h"
#include "model/model.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using ebm::EbmInfo;
using ebm::Stage;
using inference::BoulevardInfo;
using tree::RegTree;
using tree::TreeSplit;

// An infinity that finite-only range checks must reject.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Message of the JSON error `f` throws.
template <class F>
std::string json_error(F&& f) {
  // Returns the message of a json::Error. Other exceptions propagate, and a call that does not
  // throw yields "<no error>", so any comparison fails visibly.
  try {
    f();
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

RegTree split_on(std::uint32_t feature, bool categorical = false) {
  // A tree whose root, starting as a leaf of 1.0, is expanded into one split on `feature` at 0.5.
  // The categorical form attaches the one-category set {1}.
  RegTree t = RegTree::with_root(1.0f);
  const std::vector<std::uint32_t> set = {1};
  TreeSplit s{feature, true, 0.5f, std::nullopt};
  if (categorical) s.categories = std::span<const std::uint32_t>(set);
  t.expand(0, s, 0, 1, 0, 1);
  return t;
}

TEST(BoulevardRecord, Validation) {
  struct Case {
    void (*edit)(BoulevardInfo&, BoostedModel&);
    const char* text;  // nullptr: valid
  };
  // Traced ranges: dropout lies in [0, 1), so NaN and 1 fail, while -0.0 passes because it equals
  // 0. reg_lambda -0.0 passes but -1e-300 fails. truncation denorm_min passes but 0 and infinity
  // fail. With dropout and subsample both bad, dropout is reported first. Two parallel trees need
  // dropout 0 and a learning_rate of exactly 1. Non-default objective parts, per-tree output
  // weights and linear leaves each disqualify the model. An empty tree list is accepted.
  const Case cases[] = {
      {[](BoulevardInfo&, BoostedModel&) {}, nullptr},
      {[](BoulevardInfo& b, BoostedModel&) { b.dropout = std::nan(""); }, "dropout must be in [0, 1)"},
      {[](BoulevardInfo& b, BoostedModel&) { b.dropout = 1.0; }, "dropout must be in [0, 1)"},
      {[](BoulevardInfo& b, BoostedModel&) { b.dropout = -0.0; }, nullptr},
      {[](BoulevardInfo& b, BoostedModel&) { b.learning_rate = 0.0; }, "learning_rate must be in (0, 1]"},
      {[](BoulevardInfo& b, BoostedModel&) { b.subsample = 0.0; }, "subsample must be in (0, 1]"},
      {[](BoulevardInfo& b, BoostedModel&) { b.reg_lambda = -0.0; }, nullptr},
      {[](BoulevardInfo& b, BoostedModel&) { b.reg_lambda = -1e-300; }, "reg_lambda must be finite and >= 0"},
      {[](BoulevardInfo& b, BoostedModel&) { b.reg_lambda = kInf; }, "reg_lambda must be finite and >= 0"},
      {[](BoulevardInfo& b, BoostedModel&) { b.truncation = std::numeric_limits<double>::denorm_min(); }, nullptr},
      {[](BoulevardInfo& b, BoostedModel&) { b.truncation = 0.0; }, "truncation must be finite and > 0"},
      {[](BoulevardInfo& b, BoostedModel&) { b.truncation = kInf; }, "truncation must be finite and > 0"},
      {[](BoulevardInfo& b, BoostedModel&) { b.dropout = 2.0; b.subsample = 0.0; }, "dropout must be in [0, 1)"},
      {[](BoulevardInfo& b, BoostedModel& m) { m.num_parallel_tree = 2; b.learning_rate = 0.999999; },
       "BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1"},
      {[](BoulevardInfo&, BoostedModel& m) { m.num_parallel_tree = 2; }, nullptr},
      {[](BoulevardInfo&, BoostedModel& m) {
         objective::ObjectiveParts p;
         p.scale_pos_weight = 2.0;
         m.set_objective(ModelObjective(*objective::Objective::from_parts("reg:squarederror", p)), 0.0);
       },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
      {[](BoulevardInfo&, BoostedModel& m) { m.tree_weights.weights = {{1.0f, 0.5f}}; },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
      {[](BoulevardInfo&, BoostedModel& m) {
         m.trees_mut()[0].linear = tree::LinearLeaves{{0, 0, 0, 0}, {0, 0, 0}, {}, {}};
       },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
      {[](BoulevardInfo&, BoostedModel& m) { m.trees_mut().clear(); }, nullptr},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh two-tree model over 2 features, so no edit leaks into the next case.
    BoostedModel m = testing::model_of({split_on(0), split_on(1)}, 2);
    BoulevardInfo b;
    // A learning_rate of 1 makes the unedited record valid. It is also why the two-parallel-tree
    // case with no other edit passes.
    b.learning_rate = 1.0;
    c.edit(b, m);
    if (c.text == nullptr) {
      EXPECT_NO_THROW(b.validate(m));
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                           std::string("model format error: invalid Boulevard record: ") + c.text, b.validate(m));
    }
  }
}

TEST(BoulevardRecord, Json) {
  const auto read = [](std::string_view text) { return json::read_text(text, BoulevardInfo::read_json); };
  // The object form ignores unknown keys such as "extra" and reads a null truncation as unset. A
  // seed at the largest 64-bit value survives intact.
  const BoulevardInfo a = read(
      R"({"seed": 18446744073709551615, "dropout": 0.25, "learning_rate": 1, "subsample": 0.5,
          "reg_lambda": 2.0, "truncation":   null, "intercept_from_labels": true, "extra": [{}]})");
  EXPECT_EQ(a.dropout, 0.25);
  EXPECT_EQ(a.learning_rate, 1.0);
  EXPECT_FALSE(a.truncation);
  EXPECT_EQ(a.seed, 18446744073709551615u);
  EXPECT_TRUE(a.intercept_from_labels);
  // The array form is positional with 7 elements: the fifth is truncation and the sixth the seed.
  const BoulevardInfo b = read("[0, 0.5, 1, 0, 3.5, 7, false]");
  EXPECT_EQ(b.truncation, 3.5);
  EXPECT_EQ(b.seed, 7u);
  struct Case {
    const char* text;
    const char* error;
  };
  // truncation must be present even though it may be null. Duplicate keys and short arrays are
  // refused. Columns point at where the reader stopped, for example column 109 at the closing
  // brace.
  const Case errors[] = {
      {R"({"dropout": 0, "learning_rate": 1, "subsample": 1, "reg_lambda": 0, "seed": 1, "intercept_from_labels": true})",
       "missing field `truncation` at line 1 column 109"},
      {R"({"dropout": 0, "dropout": 0})", "duplicate field `dropout` at line 1 column 24"},
      {"[0, 0.5, 1, 0, null, 7]", "invalid length 6, expected struct BoulevardInfo with 7 elements at line 1 column 23"},
      {"\"x\"", "invalid type: string \"x\", expected struct BoulevardInfo at line 1 column 3"},
      {"[0, 0.5, 1, 0, \"big\", 7, false]", "invalid type: string \"big\", expected f64 at line 1 column 20"},
  };
  for (const Case& c : errors) EXPECT_EQ(json_error([&] { read(c.text); }), c.error) << c.text;
}

// A model of EBM trees over 3 features, one per entry of `features`.
BoostedModel ebm_model(const std::vector<std::uint32_t>& features) {
  // One single-split tree per listed feature, in order, in a model with 3 features.
  std::vector<RegTree> trees;
  for (std::uint32_t f : features) trees.push_back(split_on(f));
  return testing::model_of(std::move(trees), 3);
}

TEST(EbmRecord, Validation) {
  struct Case {
    EbmInfo info;
    std::vector<std::uint32_t> tree_features;
    const char* text;  // nullptr: valid
  };
  // Fields run in order: terms, tree_terms, term_means, boulevard. tree_terms needs one entry per
  // tree, and term_means one finite value per term. Each term names one or two strictly ascending
  // features below 3, so {1, 1}, {2, 1}, three features and {3} fail. Each tree's term index must
  // exist, and its splits must lie within that term. In the second case, trees split on 0, 2 and 0
  // under terms {0}, {0, 2} and {0, 2}, so all pass.
  const Case cases[] = {
      {EbmInfo{{}, {}, {}, std::nullopt}, {}, nullptr},
      {EbmInfo{{{0}, {0, 2}}, {0, 1, 1}, {0.5, -0.5}, std::nullopt}, {0, 2, 0}, nullptr},
      {EbmInfo{{{0}}, {0}, {0.5}, std::nullopt}, {0, 0}, "1 tree terms for 2 trees"},
      {EbmInfo{{{0}}, {0}, {}, std::nullopt}, {0}, "0 term means for 1 terms"},
      {EbmInfo{{{0}}, {0}, {kInf}, std::nullopt}, {0}, "term means must be finite"},
      {EbmInfo{{{1, 1}}, {0}, {0}, std::nullopt}, {1}, "term 0 must name one or two ascending features below 3"},
      {EbmInfo{{{0}, {2, 1}}, {0}, {0, 0}, std::nullopt}, {0}, "term 1 must name one or two ascending features below 3"},
      {EbmInfo{{{0, 1, 2}}, {0}, {0}, std::nullopt}, {0}, "term 0 must name one or two ascending features below 3"},
      {EbmInfo{{{3}}, {}, {0}, std::nullopt}, {}, "term 0 must name one or two ascending features below 3"},
      {EbmInfo{{{0}}, {1}, {0}, std::nullopt}, {0}, "tree 0 names term 1 of 1"},
      {EbmInfo{{{0}}, {0}, {0}, std::nullopt}, {1}, "tree 0 splits outside its term's features"},
  };
  for (const Case& c : cases) {
    // The trees come from the case's own feature list, so the tree count checked against
    // tree_terms is that list's length.
    const BoostedModel m = ebm_model(c.tree_features);
    if (c.text == nullptr) {
      EXPECT_NO_THROW(c.info.validate(m));
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: invalid EBM record: ") + c.text,
                           c.info.validate(m));
    }
  }
  // Feature 2 of term [0, 2] split numerically in one tree and categorically in another.
  BoostedModel mixed = testing::model_of({split_on(2), split_on(2, true)}, 3);
  const EbmInfo pair{{{0, 2}}, {0, 0}, {0}, std::nullopt};
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: invalid EBM record: term 0 splits feature 2 both numerically and categorically",
                       pair.validate(mixed));
  const EbmInfo single{{{0}}, {0}, {0}, std::nullopt};
  const char* shape = "model format error: invalid EBM record: only single-output scalar tree ensembles are EBMs";
  BoostedModel weighted = ebm_model({0});
  // Per-tree output weights make the model no longer a plain scalar ensemble, so it is refused
  // even when the terms are valid.
  weighted.tree_weights.weights = {{0.5f}};
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, shape, single.validate(weighted));
  // The extra shape arguments to model_of also trigger the shape refusal, with the same message as
  // the weighted model.
  BoostedModel parallel = testing::model_of({split_on(0), split_on(0)}, 3, 1, 2);
  const EbmInfo two{{{0}}, {0, 0}, {0}, std::nullopt};
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, shape, two.validate(parallel));
}

TEST(EbmRecord, BoulevardStages) {
  const std::vector<std::vector<std::uint32_t>> terms = {{0}, {1}, {0, 1}};
  const auto stages = [&](std::vector<std::uint32_t> tree_terms) {
    return EbmInfo{terms, std::move(tree_terms), {0, 0, 0}, ebm::EbmBoulevard{}}.stages();
  };
  // The expected values fit term bounds, tree bounds, a stage number and a round count. {0, 1, 0,
  // 1, 2, 2} gives a main stage of terms 0 to 2 over trees 0 to 4 in 2 rounds, then a pair stage
  // of term 2 over trees 4 to 6 in 2 rounds. With {0, 1} the pair stage is empty, with 0 rounds.
  EXPECT_EQ(stages({0, 1, 0, 1, 2, 2}), (std::vector<Stage>{{0, 2, 0, 4, 0, 2}, {2, 3, 4, 6, 1, 2}}));
  EXPECT_EQ(stages({0, 1}), (std::vector<Stage>{{0, 2, 0, 2, 0, 1}, {2, 3, 2, 2, 1, 0}}));
  const std::string order = "model format error: invalid EBM record: a Boulevard EBM stage must hold whole rounds of its 2 terms in term order";
  // Out of term order ({0, 1, 1, 0}) and a partial round ({0, 1, 0}) both break the whole-rounds
  // rule. A pair tree ahead of main trees is refused separately.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, order, stages({0, 1, 1, 0}));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, order, stages({0, 1, 0}));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: invalid EBM record: a Boulevard EBM's trees must be its main stage, then its pair stage",
                       stages({2, 0, 1}));
  // Listing a pair between the main terms is refused by `stages` before any trees are considered.
  const EbmInfo unordered{{{0}, {0, 1}, {1}}, {}, {0, 0, 0}, ebm::EbmBoulevard{}};
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: invalid EBM record: a Boulevard EBM lists its main terms before its pairs",
                       unordered.stages());
  // Validation of the settings, the objective and the stages.
  const BoostedModel m = ebm_model({0, 1, 0, 1, 0, 1});
  // `validate` runs the settings check, the objective check and the stage split together.
  const auto check = [&](ebm::EbmBoulevard b) {
    EbmInfo(EbmInfo{terms, {0, 1, 0, 1, 2, 2}, {0, 0, 0}, b}).validate(m);
  };
  // Positions are learning_rate, subsample, reg_lambda. A reg_lambda of -0.0 counts as 0 and
  // passes, while a NaN learning_rate fails the (0, 1] range.
  EXPECT_NO_THROW(check(ebm::EbmBoulevard{1.0, 1.0, -0.0}));
  const std::string prefix = "model format error: invalid EBM record: ";
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, prefix + "learning_rate must be in (0, 1]",
                       check(ebm::EbmBoulevard{std::nan(""), 1.0, 0.0}));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, prefix + "subsample must be in (0, 1]", check(ebm::EbmBoulevard{1.0, 0.0, 0.0}));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, prefix + "reg_lambda must be finite and >= 0",
                       check(ebm::EbmBoulevard{1.0, 1.0, kInf}));
  BoostedModel logistic = m;
  // A Boulevard EBM requires reg:squarederror, so switching to logistic is refused.
  logistic.set_objective(ModelObjective(*objective::Objective::from_parts("binary:logistic", {})), 0.0);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, prefix + "a Boulevard EBM is a reg:squarederror model",
                       (EbmInfo{terms, {0, 1, 0, 1, 2, 2}, {0, 0, 0}, ebm::EbmBoulevard{}}.validate(logistic)));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, order,
                       (EbmInfo{terms, {0, 1, 1, 0, 2, 2}, {0, 0, 0}, ebm::EbmBoulevard{}}.validate(ebm_model({0, 1, 1, 0, 0, 1}))));
  // The trees of one term, among the first min(tree_terms, trees) trees.
  const auto trees = EbmInfo::term_trees(std::vector<std::uint32_t>{0, 1, 0, 1, 2, 2, 0}, m.trees(), 0);
  ASSERT_EQ(trees.size(), 2u);
  // The result refers to the model's own trees, so the addresses match and nothing is copied.
  EXPECT_EQ(&trees[1].get(), &m.trees()[2]);
}

TEST(EbmRecord, Json) {
  const auto read = [](std::string_view text) { return json::read_text(text, EbmInfo::read_json); };
  // Unknown keys are ignored, and a null boulevard is left unset.
  const EbmInfo a = read(R"({"tree_terms": [0, 1], "terms": [[0], [1, 2]], "term_means": [0.5, -1],
                             "boulevard": null, "other": {"x": [1]}})");
  EXPECT_EQ(a.terms, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}}));
  EXPECT_EQ(a.tree_terms, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(a.term_means, (std::vector<double>{0.5, -1.0}));
  EXPECT_FALSE(a.boulevard);
  // The array form takes four positional elements. The boulevard settings may be an object or a
  // three-element array, in which the second element is subsample, per the 0.2 check.
  const EbmInfo b = read(R"([[[0]], [0], [0.0], {"reg_lambda": 2, "learning_rate": 0.5, "subsample": 1}])");
  ASSERT_TRUE(b.boulevard);
  EXPECT_EQ(b.boulevard->learning_rate, 0.5);
  EXPECT_EQ(b.boulevard->reg_lambda, 2.0);
  EXPECT_EQ(read(R"([[], [], [], [0.1, 0.2, 0.3]])").boulevard->subsample, 0.2);
  struct Case {
    const char* text;
    const char* error;
  };
  // boulevard is required even though it may be null. A negative feature index fails u32 parsing.
  // Error columns mark where the reader stopped in each text.
  const Case errors[] = {
      {R"({"terms": [], "tree_terms": [], "term_means": []})", "missing field `boulevard` at line 1 column 49"},
      {R"({"terms": [], "terms": []})", "duplicate field `terms` at line 1 column 21"},
      {"[[], [], []]", "invalid length 3, expected struct EbmInfo with 4 elements at line 1 column 12"},
      {"[[], [], [], [1, 1]]", "invalid length 2, expected struct EbmBoulevard with 3 elements at line 1 column 19"},
      {"[[], [], [], true]", "invalid type: boolean `true`, expected struct EbmBoulevard at line 1 column 17"},
      {"7", "invalid type: integer `7`, expected struct EbmInfo at line 1 column 1"},
      {"[[[-1]], [], [], null]", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
  };
  for (const Case& c : errors) EXPECT_EQ(json_error([&] { read(c.text); }), c.error) << c.text;
}

}  // namespace
}  // namespace tervane::model
