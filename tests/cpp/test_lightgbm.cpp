// LightGBM text models: the document checks in their order, tree conversion (numeric
// thresholds, missing types, category bitsets, linear leaves) and the objective mapping.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "data_testing.h"
#include "model/lightgbm.h"
#include "model/lightgbm_objective.h"
#include "model/lightgbm_tree.h"

namespace tervane::model::lightgbm {
namespace {

// A one-leaf tree. ReadsAModel expects its `leaf_count` of 10 to come out as the leaf's `sum_hess`
// and its 0.5 as `leaf_value`.
const char* const kLeaf = "num_leaves=1\nnum_cat=0\nleaf_value=0.5\nleaf_weight=\nleaf_count=10\n";
// A single split on feature 1 at 0.5 with two leaves. Leaf references are negative: -1 names leaf
// 0 and -2 names leaf 1, and after conversion they become nodes 1 and 2. Their counts 4 and 6
// become those nodes' `sum_hess`.
const char* const kStump =
    "num_leaves=2\nnum_cat=0\nsplit_feature=1\nthreshold=0.5\ndecision_type=2\nleft_child=-1\nright_child=-2\n"
    "leaf_value=-1 1\nleaf_count=4 6\n";

// Builds a complete model text from editable parts, so each test changes one field and renders it
// with str(). In the header, `max_feature_idx=2` implies 3 features, which matches the three names
// and three infos.
struct Text {
  std::string header = "version=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2\n"
                       "objective=regression\nfeature_names=a b c\nfeature_infos=none none none\n";
  // Tree block bodies. A block's position in the vector becomes its `Tree=` index.
  std::vector<std::string> trees = {kLeaf, kStump};
  // Raw lines placed between `parameters:` and `end of parameters`. Each line needs its own
  // trailing newline.
  std::string parameters;
  // When false, no `tree_sizes` line is written, so blocks can be reshaped without their byte
  // counts going stale.
  bool sizes = true;

  // Each block is `Tree=i`, the body and two newlines, and `tree_sizes` records exactly those byte
  // lengths. For example, kLeaf is 65 bytes, so block 0 spans 7 + 65 + 2 = 74 bytes.
  std::string str() const {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < trees.size(); ++i) blocks.push_back("Tree=" + std::to_string(i) + "\n" + trees[i] + "\n\n");
    std::string sizes_line;
    if (sizes) {
      sizes_line = "tree_sizes=";
      for (std::size_t i = 0; i < blocks.size(); ++i) sizes_line += (i ? " " : "") + std::to_string(blocks[i].size());
      sizes_line += "\n";
    }
    // The first line must be `tree`. The header follows, then the sizes line, then the blank line
    // that ends the header.
    std::string out = "tree\n" + header + sizes_line + "\n";
    for (const std::string& b : blocks) out += b;
    // The trailer after the trees is fixed: importances, then the parameters section built from
    // `parameters`.
    out += "end of trees\n\nfeature_importances:\nb=1\n\nparameters:\n" + parameters + "end of parameters\n";
    return out;
  }
};

// Replaces only the first match. A pattern that is not found fails the test but still returns the
// text unchanged, so a mistyped case fails loudly instead of quietly testing the valid model.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The fields borrow m's texts, so they are used while m lives (within the calling expression).
TreeFields fields(const std::map<std::string, std::string>& m) {
  TreeFields f;
  // tree_key turns each key into a slot index of `values`, and its result is dereferenced
  // directly. Every key passed here is one it accepts.
  for (const auto& [k, v] : m) f.values[static_cast<std::size_t>(*tree_key(k))] = v;
  return f;
}

// Returns the bare message, without the `model format error:` prefix or a `tree N:` prefix. If
// conversion succeeds, it returns `<no error>`, so a case that expects an error fails with a
// readable diff. The default of 3 features matches the model header used elsewhere.
std::string convert_error(const std::map<std::string, std::string>& m, std::uint64_t n_features = 3) {
  try {
    convert_tree(fields(m), n_features);
  } catch (const TervaneError& e) {
    return e.get_if<TervaneError::ModelFormat>()->message;
  }
  return "<no error>";
}

TEST(Lightgbm, ReadsAModel) {
  Text t;
  // The repeated `alpha` lines do not stop the import.
  t.parameters = "[alpha: 0.5]\n[alpha: 0.25]\n[boosting: gbdt]\n";
  const BoostedModel m = import_lightgbm_text(t.str());
  ASSERT_EQ(m.trees().size(), 2u);
  EXPECT_EQ(m.n_features, 3u);
  // One output, and its base score is 0.
  EXPECT_EQ(m.base_score, std::vector<float>{0.0f});
  EXPECT_EQ(m.objective().name(), "reg:squarederror");
  const tree::RegTree& leaf = m.trees()[0];
  ASSERT_EQ(leaf.nodes.size(), 1u);
  EXPECT_EQ(leaf.nodes[0].leaf_value, 0.5f);
  EXPECT_EQ(leaf.nodes[0].sum_hess, 10.0f);
  const tree::RegTree& stump = m.trees()[1];
  EXPECT_EQ(stump.nodes[0].split_feature, 1u);
  // The stored condition is the smallest f32 above 0.5 rather than 0.5 itself, so a value equal to
  // the threshold, which LightGBM sends left, stays below the condition.
  EXPECT_EQ(stump.nodes[0].split_cond, std::nextafter(0.5f, 1.0f));
  EXPECT_TRUE(stump.nodes[0].default_left);
  // The leaves come after the single internal node: leaf 0 becomes node 1 and leaf 1 becomes node
  // 2.
  EXPECT_EQ(stump.nodes[0].left, 1);
  EXPECT_EQ(stump.nodes[0].right, 2);
  EXPECT_EQ(stump.nodes[2].leaf_value, 1.0f);
  EXPECT_EQ(stump.nodes[2].sum_hess, 6.0f);
  // Blank lines before the first line, in the header and between blocks; no tree_sizes.
  t.sizes = false;
  // The blank lines go before `tree`, inside the header before `label_index`, and before `Tree=1`.
  // The last of these would lengthen tree 0's span, which is why `tree_sizes` is dropped above.
  const std::string loose = replaced(replaced("\n\n" + t.str(), "label_index", "\nlabel_index"), "Tree=1", "\n\nTree=1");
  EXPECT_EQ(import_lightgbm_text(loose).trees().size(), 2u);
  // A multiclass model without num_tree_per_iteration takes num_class trees per round.
  Text multi;
  // Sets `num_class` to 3, removes `num_tree_per_iteration` and switches to the multiclass
  // objective. The count per round must then come from `num_class`.
  multi.header = replaced(replaced(replaced(multi.header, "num_class=1", "num_class=3"),
                                   "num_tree_per_iteration=1\n", ""),
                          "objective=regression", "objective=multiclass num_class:3");
  // Three trees form exactly one round of 3.
  multi.trees = {kLeaf, kLeaf, kStump};
  const BoostedModel mc = import_lightgbm_text(multi.str());
  EXPECT_EQ(mc.n_outputs, 3u);
  EXPECT_EQ(mc.num_class, 3u);
  EXPECT_EQ(mc.objective().name(), "multi:softprob");
}

TEST(Lightgbm, DocumentMessages) {
  const Text base;
  const std::string good = base.str();
  // Every LF becomes CRLF. Tree 0's block has 8 line ends, so its 74 recorded bytes become 82
  // actual bytes, and the error names CRLF as the cause.
  const std::string crlf = [&] {
    std::string out;
    for (const char c : good) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }();
  // Three trees per round, but 7 trees: 7 is not a multiple of 3.
  Text seven = base;
  seven.header = replaced(replaced(replaced(seven.header, "num_class=1", "num_class=3"), "num_tree_per_iteration=1\n", ""),
                          "objective=regression", "objective=multiclass num_class:3");
  seven.trees = std::vector<std::string>(7, kLeaf);
  Text none = base;
  none.trees.clear();
  // The bare `average_output` line is a header line with no `=`. The refusal names it.
  Text rf = base;
  rf.header += "average_output\n";
  // Cuts out the `tree_sizes=...` line without its newline. The `11` is the length of
  // `tree_sizes=`, so `first` is tree 0's size, 74 here, and `next` is one more, 75.
  const std::size_t at = good.find("tree_sizes=");
  const std::string block_sizes = good.substr(at, good.find('\n', at) - at);
  const std::string first = block_sizes.substr(11, block_sizes.find(' ') - 11);
  const std::string next = std::to_string(std::stoi(first) + 1);
  const std::string spans = "tree 0 spans " + first + " bytes but `tree_sizes` records " + next;
  struct Case {
    std::string text;
    const char* message;
  };
  // Blank-only input still fails the first-line check, even though leading blank lines are
  // accepted before `tree`. A blank line inside a block ends it, so the next line is read where
  // `Tree=1` is expected. `a  b` counts 2 features, so empty tokens are skipped. The largest u64
  // `max_feature_idx` overflows because the feature count is one more. `num_tree_per_iteration=0`
  // reaches the whole-iteration check. `-1.1` is one entry, not two.
  const Case cases[] = {
      {"", "not a LightGBM text model (the first line is not `tree`)"},
      {"\n\n\r\n", "not a LightGBM text model (the first line is not `tree`)"},
      {"trees\n", "not a LightGBM text model (the first line is not `tree`)"},
      {replaced(good, "label_index=0", "label=0"), "unknown header line `label=0`"},
      {replaced(good, "label_index=0", "label_index=0\nlabel_index=1"), "duplicate header key `label_index`"},
      {replaced(good, "version=v4", "version=v3"), "model version \"v3\" is not LightGBM 4.x's `v4`"},
      {replaced(good, "version=v4\n", ""), "model version \"(missing)\" is not LightGBM 4.x's `v4`"},
      {replaced(good, "Tree=0", "Tree=1"), "expected `Tree=0`, found `Tree=1`"},
      {replaced(good, "Tree=1", "Tree 1"), "expected `Tree=1`, found `Tree 1`"},
      {replaced(good, "leaf_count=10", "leaf_count 10"), "tree 0: malformed line `leaf_count 10`"},
      {replaced(good, "num_cat=0\nleaf_value=0.5", "num_cat=0\n\nleaf_value=0.5"),
       "expected `Tree=1`, found `leaf_value=0.5`"},
      {replaced(good, "leaf_count=10", "leaf_counts=10"), "tree 0: unknown key `leaf_counts`"},
      {replaced(good, "leaf_count=10", "=10"), "tree 0: unknown key ``"},
      {replaced(good, "leaf_count=10", "leaf_count=10\nleaf_count=1"), "tree 0: duplicate key `leaf_count`"},
      {good.substr(0, good.find("end of trees")), "truncated: no `end of trees` line"},
      {crlf, "tree 0 spans 82 bytes but `tree_sizes` records 74 (the file has CRLF line ends; LightGBM writes LF)"},
      {replaced(good, block_sizes, "tree_sizes=" + first), "`tree_sizes` does not list the 2 trees"},
      {replaced(good, block_sizes, "tree_sizes=" + first + " x"), "`tree_sizes` does not list the 2 trees"},
      {replaced(good, block_sizes, block_sizes + " 1"), "`tree_sizes` lists more than the 2 trees"},
      {replaced(good, block_sizes, "tree_sizes=" + next + " 1"), spans.c_str()},
      {replaced(good, "max_feature_idx=2", "max_feature_idx=-2"), "invalid `max_feature_idx` value `-2`"},
      {replaced(good, "max_feature_idx=2", "max_feature_idx=18446744073709551615"), "`max_feature_idx` overflows"},
      {replaced(good, "feature_names=a b c", "feature_names=a  b"), "`feature_names` lists 2 features, `max_feature_idx` implies 3"},
      {replaced(good, "feature_infos=none none none\n", ""), "missing header key `feature_infos`"},
      {replaced(good, "feature_infos=none none none", "feature_infos=none none none\nmonotone_constraints=0 0"),
       "`monotone_constraints` lists 2 features, `max_feature_idx` implies 3"},
      {replaced(good, "label_index=0", "label_index=x"), "invalid `label_index` value `x`"},
      {replaced(good, "num_class=1", "num_class= 1x"), "invalid `num_class` value ` 1x`"},
      {seven.str(), "7 trees do not fill whole iterations of 3"},
      {none.str(), "0 trees do not hold one whole iteration of 1 trees"},
      {replaced(good, "num_tree_per_iteration=1", "num_tree_per_iteration=0"),
       "2 trees do not hold one whole iteration of 0 trees"},
      {rf.str(),
       "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
       "predictions but sums them in raw scores and SHAP values, which no single margin can express"},
      {replaced(good, "num_tree_per_iteration=1", "num_tree_per_iteration=2"),
       "`num_tree_per_iteration` 2 does not match the 1 outputs of objective `regression`"},
      {replaced(good, "leaf_value=-1 1", "leaf_value=-1.1"), "tree 1: `leaf_value` has 1 entries, expected 2"},
      {replaced(good, "split_feature=1", "split_feature=3"), "tree 1: node 0: split feature 3 is out of range"},
  };
  // Every case must fail with the common prefix plus its message. SCOPED_TRACE prints the input of
  // any case that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: LightGBM model: ") + c.message,
                         import_lightgbm_text(c.text));
  }
  // A count from the file is checked against the tokens before anything is sized by it.
  EXPECT_EQ(convert_error({{"num_leaves", "1000000000000000000"}, {"num_cat", "0"}, {"leaf_value", "1"}}),
            "`leaf_value` has 1 entries, expected 1000000000000000000");
}

TEST(Lightgbm, NumericSplits) {
  struct Case {
    // Per the error messages, type 1 is zero_as_missing. Per the case comment, type 0 reads
    // missing as 0.
    std::uint32_t missing_type;
    bool default_left;
    double threshold;
    // The expected bit pattern of the f32 condition.
    std::uint32_t cond_bits;
    bool out_left;
    // Whether the converted node's children must be exchanged.
    bool swap;
  };
  // Comparing bits tells 0.0 from -0.0 and catches one-step float differences that a tolerant
  // comparison would miss.
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  // Thresholds inside the zero band collapse to shared conditions: 0.0 and -0.0 give one, and
  // -1e-35f and -1e-40 give another. -2e-35f lies outside the band and keeps its next-float rule.
  // For type 0, the default follows where 0 falls, whatever default_left says: threshold -0.5 with
  // default_left true yields false. For type 1, threshold 0.0 gives different conditions for the
  // two defaults. Thresholds beyond f32 range, 1e300 and infinity, become the lowest f32 with swap
  // set.
  const Case cases[] = {
      {2, true, 0.5, bits(std::nextafter(0.5f, 1.0f)), true, false},
      {2, false, 0.1, bits(0.1f), false, false},  // 0.1f already lies above the double 0.1
      // LightGBM reads |x| <= 1e-35 as 0: that band goes to the side that holds 0.
      {2, false, 0.0, 0x0554AD2F, false, false},
      {2, false, -0.0, 0x0554AD2F, false, false},
      {2, true, -1e-35f, 0x8554AD2E, true, false},
      {2, true, -1e-40, 0x8554AD2E, true, false},
      {2, true, -2e-35f, bits(std::nextafter(-2e-35f, 1.0f)), true, false},
      {0, false, 1e-40, 0x0554AD2F, true, false},  // missing (read as 0) goes left
      {0, false, 1e-35f, 0x0554AD2F, true, false},
      {0, true, -1e-35f, 0x8554AD2E, false, false},
      {0, true, -0.5, bits(std::nextafter(-0.5f, 1.0f)), false, false},
      {1, true, 0.25, bits(std::nextafter(0.25f, 1.0f)), true, false},
      {1, true, 0.0, 0x0554AD2F, true, false},
      {1, false, -0.5, bits(std::nextafter(-0.5f, 1.0f)), false, false},
      {1, false, 0.0, 0x8554AD2E, false, false},
      {2, true, 1e300, bits(std::numeric_limits<float>::lowest()), false, true},
      {0, false, INFINITY, bits(std::numeric_limits<float>::lowest()), false, true},
  };
  for (const Case& c : cases) {
    // The threshold arrives as a double, as parsed from the text, and is narrowed to an f32
    // condition here.
    const NumericSplit s = numeric_split(c.missing_type, c.default_left, c.threshold);
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(bits(s.split_cond), c.cond_bits);
    EXPECT_EQ(s.default_left, c.out_left);
    EXPECT_EQ(s.swap, c.swap);
  }
  // A NaN threshold cannot be ordered against any value, so it is refused.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: threshold is NaN", numeric_split(2, true, NAN));
  // With zero_as_missing, a split can be expressed only when zeros fall on the default side. At
  // -0.5 with default left, both -0.1 and 0.1 exceed -0.5 and go right, yet 0 must go left. No
  // single threshold does that.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: zero_as_missing split at -0.5 sends zeros left while values on both sides "
                       "of zero go the other way, which a threshold cannot express",
                       numeric_split(1, true, -0.5));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: zero_as_missing split at 0.5 sends zeros right while values on both sides "
                       "of zero go the other way, which a threshold cannot express",
                       numeric_split(1, false, 0.5));
}

TEST(Lightgbm, TreeConversion) {
  // Categories: set 0 is words 5 and 1 (codes 0, 2, 32), set 1 is word 8 (code 3).
  const tree::RegTree t = convert_tree(
      fields({{"num_leaves", "3"}, {"num_cat", "2"}, {"split_feature", "0 2"}, {"threshold", "0 1"},
              {"decision_type", "1 1"}, {"left_child", "-1 -2"}, {"right_child", "1 -3"}, {"leaf_value", "1 2 3"},
              {"cat_boundaries", "0 2 3"}, {"cat_threshold", "5 1 8"}, {"split_gain", "0.5 0.25"},
              {"internal_count", "9 4"}, {"shrinkage", "0.1"}}),
      3);
  // Two internal nodes and three leaves. Leaf i becomes node 2 + i.
  ASSERT_EQ(t.nodes.size(), 5u);
  // Set 0's words 5 and 1 give bits 0 and 2 of word 0 (codes 0 and 2) and bit 0 of word 1 (code
  // 32). Set 1's word 8 gives bit 3 (code 3). The sets are flattened in node order.
  EXPECT_EQ(t.categories, (std::vector<std::uint32_t>{0, 2, 32, 3}));
  EXPECT_TRUE(t.nodes[0].is_categorical);
  EXPECT_FALSE(t.nodes[0].default_left);
  // Node 0's left is leaf 0, now node 2, and its right stays internal node 1.
  EXPECT_EQ(t.nodes[0].left, 2);
  EXPECT_EQ(t.nodes[0].right, 1);
  // Node 0 owns categories [0, 3) of the flat list, and node 1 starts where node 0 ends.
  EXPECT_EQ(t.nodes[0].cat_end, 3u);
  EXPECT_EQ(t.nodes[1].cat_begin, 3u);
  EXPECT_EQ(t.nodes[1].left, 3);
  EXPECT_EQ(t.nodes[1].right, 4);
  EXPECT_EQ(t.nodes[1].split_gain, 0.25f);
  // `internal_count` supplies internal nodes' `sum_hess`. With no `leaf_count`, leaves get 0.
  EXPECT_EQ(t.nodes[0].sum_hess, 9.0f);
  EXPECT_EQ(t.nodes[4].sum_hess, 0.0f);
  // Threshold 1e300 swaps the children.
  const tree::RegTree big = convert_tree(fields({{"num_leaves", "2"}, {"num_cat", "0"}, {"split_feature", "0"},
                                                 {"threshold", "1e300"}, {"decision_type", "2"}, {"left_child", "-1"},
                                                 {"right_child", "-2"}, {"leaf_value", "1 2"}}),
                                         3);
  // 1e300 has no f32 form, so the condition becomes the lowest f32 and the children swap. Leaf 0,
  // node 1, goes to the right. default_left is cleared even though decision_type 2 set it.
  EXPECT_EQ(big.nodes[0].left, 2);
  EXPECT_EQ(big.nodes[0].right, 1);
  EXPECT_FALSE(big.nodes[0].default_left);
  // Linear leaves: intercepts only, and with terms.
  const tree::RegTree lin = convert_tree(
      fields({{"num_leaves", "2"}, {"num_cat", "0"}, {"split_feature", "0"}, {"threshold", "0"},
              {"left_child", "-1"}, {"right_child", "-2"}, {"leaf_value", "1 2"}, {"is_linear", "1"},
              {"leaf_const", "0.5 -0.5"}, {"num_features", "0 2"}, {"leaf_features", "2 0"},
              {"leaf_coeff", "0.25 4"}}),
      3);
  ASSERT_TRUE(lin.linear.has_value());
  // There is one offset per node plus a final end. Node 0 is internal and node 1, from
  // `num_features` 0, has no terms, while node 2 owns terms [0, 2).
  EXPECT_EQ(lin.linear->offsets, (std::vector<std::uint32_t>{0, 0, 0, 2}));
  // Intercepts are per node: the internal node gets 0.0 and the leaves take `leaf_const` in order.
  EXPECT_EQ(lin.linear->intercepts, (std::vector<double>{0.0, 0.5, -0.5}));
  EXPECT_EQ(lin.linear->features, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(lin.linear->coeffs, (std::vector<double>{0.25, 4.0}));
  const tree::RegTree consts = convert_tree(
      fields({{"num_leaves", "1"}, {"num_cat", "0"}, {"leaf_value", "1"}, {"is_linear", "1"}, {"num_features", "0"},
              {"leaf_features", " "}}),
      3);
  // A whitespace-only `leaf_features` parses as zero entries. With no `leaf_const`, the single
  // leaf's intercept is 0.0.
  EXPECT_EQ(consts.linear->offsets, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(consts.linear->intercepts, (std::vector<double>{0.0}));
}

TEST(Lightgbm, TreeMessages) {
  const std::map<std::string, std::string> stump = {
      {"num_leaves", "2"}, {"num_cat", "0"},    {"split_feature", "0"}, {"threshold", "0.5"},
      {"left_child", "-1"}, {"right_child", "-2"}, {"leaf_value", "1 2"},
  };
  // The value `<absent>` removes a key from the valid stump, and any other value overwrites it.
  const auto with = [&](std::map<std::string, std::string> edits) {
    std::map<std::string, std::string> m = stump;
    for (auto& [k, v] : edits) {
      if (v == "<absent>") {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return m;
  };
  // This base is itself refused: both splits use threshold 0, so both name set 0. The edits below
  // trip earlier checks first.
  const std::map<std::string, std::string> cat = {
      {"num_leaves", "3"},      {"num_cat", "1"},          {"split_feature", "0 1"},   {"threshold", "0 0"},
      {"decision_type", "1 1"}, {"left_child", "-1 -2"},   {"right_child", "1 -3"},    {"leaf_value", "1 2 3"},
      {"cat_boundaries", "0 1"}, {"cat_threshold", "5"},
  };
  // Unlike `with`, this only overwrites keys and cannot remove them.
  const auto with_cat = [&](std::map<std::string, std::string> edits) {
    std::map<std::string, std::string> m = cat;
    for (auto& [k, v] : edits) m[k] = v;
    return m;
  };
  struct Case {
    std::map<std::string, std::string> tree;
    const char* message;
  };
  // decision_type 12 passes the range check but carries missing type 3. 1e39 is above the f32
  // maximum. Adding 1 to 4294967295 overflows the `num_features` total. 4294967296 does not fit a
  // u32 bitset word. With one set, only threshold 0 names a set, and 2.5 is not an integer.
  const Case cases[] = {
      {with({{"num_leaves", "<absent>"}}), "missing `num_leaves`"},
      {with({{"num_leaves", "0"}}), "`num_leaves` is 0"},
      {with({{"num_leaves", "+-2"}}), "invalid `num_leaves` value `+-2`"},
      {with({{"leaf_value", "<absent>"}}), "missing `leaf_value`"},
      {with({{"leaf_value", "1 x"}}), "`leaf_value` holds an invalid entry `x`"},
      {with({{"leaf_count", "1 -1"}}), "`leaf_count` holds a negative count"},
      {with({{"leaf_weight", ""}}), "`leaf_weight` has 0 entries, expected 2"},
      {with({{"threshold", "<absent>"}}), "missing `threshold`"},
      {with({{"split_gain", "1 2"}}), "`split_gain` has 2 entries, expected 1"},
      {with({{"internal_value", "x"}}), "`internal_value` holds an invalid entry `x`"},
      {with({{"shrinkage", "0.1x"}}), "invalid `shrinkage` value `0.1x`"},
      {with({{"num_cat", "<absent>"}}), "missing `num_cat`"},
      {with({{"num_cat", "18446744073709551615"}}), "`num_cat` overflows"},
      {with({{"split_feature", "-1"}}), "node 0: split feature -1 is out of range"},
      {with({{"decision_type", "16"}}), "node 0: unknown decision_type 16"},
      {with({{"decision_type", "-1"}}), "node 0: unknown decision_type -1"},
      {with({{"decision_type", "12"}}), "node 0: unknown missing type 3"},
      {with({{"left_child", "-3"}}), "node 0: child reference -3 is out of range"},
      {with({{"right_child", "1"}}), "node 0: child reference 1 is out of range"},
      {with({{"threshold", "nan"}}), "node 0: threshold is NaN"},
      {with({{"leaf_value", "1 1e39"}}), "leaf 1 value 1000000000000000000000000000000000000000 is not a finite f32"},
      {with({{"is_linear", "2"}}), "`is_linear` is 2"},
      {with({{"is_linear", "1"}, {"num_features", "0 1"}}), "missing `leaf_features`"},
      {with({{"is_linear", "1"}, {"num_features", "0 1"}, {"leaf_features", "0"}, {"leaf_coeff", "inf"}}),
       "a linear leaf coefficient is not finite"},
      {with({{"is_linear", "1"}, {"num_features", "0 1"}, {"leaf_features", "3"}, {"leaf_coeff", "1"}}),
       "linear leaf feature 3 is out of range"},
      {with({{"is_linear", "1"}, {"num_features", "4294967295 1"}}), "`num_features` overflows"},
      {with_cat({{"cat_boundaries", "1 1"}}), "`cat_boundaries` does not ascend from 0"},
      {with_cat({{"cat_threshold", "5 5"}}), "`cat_threshold` has 2 entries, expected 1"},
      {with_cat({{"cat_threshold", "4294967296"}}), "`cat_threshold` holds an invalid entry `4294967296`"},
      {with_cat({{"threshold", "0 2.5"}}), "node 1: categorical threshold 2.5 names no category set"},
      {with_cat({{"threshold", "0 1"}}), "node 1: categorical threshold 1 names no category set"},
      {with_cat({}), "node 1: category set 0 is used by two splits"},
      {with_cat({{"cat_threshold", "0"}}), "node 0: category set 0 is empty"},
  };
  // Each tree is converted against 3 features through convert_error.
  for (const Case& c : cases) EXPECT_EQ(convert_error(c.tree), c.message);
}

TEST(Lightgbm, Objectives) {
  struct Case {
    // std::nullopt stands for a model with no objective line, which is refused separately from an
    // empty line.
    std::optional<std::string_view> line;
    std::uint64_t num_class;
    Parameters params;
    const char* name;
    // Outputs per round, compared with the number of targets. multiclass gives 3 outputs and 1
    // target, while multiclassova gives 3 of each.
    std::uint64_t outputs;
    std::uint64_t targets;
  };
  // Several objectives map to a shared one: fair gives squared error, mape gives absolute error,
  // and rank_xendcg gives ndcg. Spaces around `alpha` and a doubled space in the objective line
  // are accepted.
  const Case cases[] = {
      {"regression", 1, {}, "reg:squarederror", 1, 1},
      {"regression_l1", 1, {}, "reg:absoluteerror", 1, 1},
      {"huber", 1, {{"alpha", "2.5"}}, "reg:pseudohubererror", 1, 1},
      {"fair", 1, {}, "reg:squarederror", 1, 1},
      {"poisson", 1, {}, "count:poisson", 1, 1},
      {"quantile", 1, {{"alpha", " 0.25 "}}, "reg:quantileerror", 1, 1},
      {"mape", 1, {}, "reg:absoluteerror", 1, 1},
      {"gamma", 1, {}, "reg:gamma", 1, 1},
      {"tweedie", 1, {}, "reg:tweedie", 1, 1},
      {"binary sigmoid:1", 1, {}, "binary:logistic", 1, 1},
      {"multiclass  num_class:3", 3, {}, "multi:softprob", 3, 1},
      {"multiclassova num_class:3 sigmoid:1", 3, {}, "binary:logistic", 3, 3},
      {"cross_entropy", 1, {}, "reg:logistic", 1, 1},
      {"lambdarank", 1, {}, "rank:ndcg", 1, 1},
      {"rank_xendcg", 1, {}, "rank:ndcg", 1, 1},
  };
  for (const Case& c : cases) {
    const MappedObjective m = map_objective(c.line, c.num_class, c.params);
    EXPECT_EQ(m.objective.name(), c.name);
    EXPECT_EQ(m.n_outputs, c.outputs);
    EXPECT_EQ(m.n_targets, c.targets);
  }
  // With no parameter given, poisson uses a max_delta_step of 0.7. `poisson_max_delta_step`
  // overrides it.
  EXPECT_EQ(map_objective("poisson", 1, {}).max_delta_step, 0.7);
  EXPECT_EQ(map_objective("poisson", 1, {{"poisson_max_delta_step", "0.5"}}).max_delta_step, 0.5);
  EXPECT_EQ(map_objective("huber", 1, {{"alpha", "2.5"}}).objective.parts().huber_slope, 2.5);
  // The single quantile `alpha` becomes a one-element list.
  EXPECT_EQ(map_objective("quantile", 1, {{"alpha", " 0.25 "}}).objective.parts().quantile_alpha,
            std::vector<double>{0.25});
  EXPECT_EQ(map_objective("multiclass num_class:3", 3, {}).num_class, 3u);
  struct Refusal {
    std::optional<std::string_view> line;
    std::uint64_t num_class;
    Parameters params;
    const char* message;
  };
  // Accepted objective options are narrow. `sigmoid` needs a value, applies only to binary
  // objectives and must be 1. `num_class:` must match the header for multiclass and is refused on
  // regression even when it matches. `tweedie_variance_power` must lie in [1, 2).
  const Refusal refusals[] = {
      {std::nullopt, 1, {},
       "the model has no objective (trained with a custom objective); tervane cannot tell its prediction transform"},
      {"regression sqrt", 1, {},
       "objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no tervane objective applies"},
      {"binary sigmoid", 1, {}, "objective `binary sigmoid` has an unknown option `sigmoid`"},
      {"binary scale:2", 1, {}, "objective `binary scale:2` has an unknown option `scale:2`"},
      {"binary", 1, {}, "objective `binary` has no `sigmoid`"},
      {"binary sigmoid:2", 1, {},
       "objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which tervane's logistic objectives "
       "fix at 1"},
      {"regression sigmoid:1", 1, {}, "objective `regression sigmoid:1` has an unknown option `sigmoid`"},
      {"multiclass num_class:3", 4, {}, "objective `multiclass num_class:3` does not match `num_class` 4"},
      {"multiclass", 3, {}, "objective `multiclass` does not match `num_class` 3"},
      {"multiclass num_class:1", 1, {}, "objective `multiclass num_class:1` does not match `num_class` 1"},
      {"regression", 2, {}, "objective `regression` with `num_class` 2"},
      {"regression num_class:1", 1, {}, "objective `regression num_class:1` with `num_class` 1"},
      {"cross_entropy_lambda", 1, {},
       "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no tervane objective applies"},
      {"custom", 1, {}, "unsupported objective `custom`"},
      {"", 1, {}, "unsupported objective ``"},
      {"huber", 1, {{"alpha", "inf"}}, "invalid parameter `alpha` value `inf`"},
      {"tweedie", 1, {{"tweedie_variance_power", "2.5"}},
       "objective `tweedie`: invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 2.5"},
  };
  // Refusals carry the same `LightGBM model:` prefix as the document errors.
  for (const Refusal& r : refusals) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: LightGBM model: ") + r.message,
                         map_objective(r.line, r.num_class, r.params));
  }
}

}  // namespace
}  // namespace tervane::model::lightgbm
