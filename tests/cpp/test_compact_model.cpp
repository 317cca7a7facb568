// The compact encoder and the compact model's predictions: encodings chosen per feature
// and per tree, refusals, metadata, and margins and predictions equal to the model's own
// bit for bit on any thread count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compact_testing.h"
#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/compact/decode.h"
#include "model/compact/encode.h"
#include "model/io.h"
#include "model/model.h"
#include "model_format_testing.h"
#include "pool_testing.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::model::compact {
namespace {

using testing::f32_bits;
using testing::model_of;
using testing::stump;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The feature map of an encoded frame, read back field by field.
std::vector<MapSpec> map_of(const std::string& frame) {
  // The metadata is decoded first because the header read depends on it.
  const auto [metadata, stream] = split_frame(frame);
  const Meta meta = Meta::decode(metadata);
  // Zero padding lets the bit reader read past the frame's last byte.
  const std::string padded = frame + std::string(kPadding, '\0');
  // The reader gets the frame's total bit length and starts at the first bit of the stream, after
  // the metadata.
  BitReader r(reinterpret_cast<const unsigned char*>(padded.data()), 8 * frame.size(),
              8 * (frame.size() - stream.size()));
  // The header must be read before the feature map, since the map's field widths come from it.
  const Header h = read_header(r, meta);
  return read_feature_map(r, h, Widths::of(h));
}

// Stump on `feature` whose split sends the codes in `set` to one leaf; both leaves get weight 1.
tree::RegTree categorical_stump(std::uint32_t feature, std::vector<std::uint32_t> set, float left, float right) {
  tree::RegTree t = tree::RegTree::with_root(1.0f);
  t.expand(0, tree::TreeSplit{feature, true, 0.0f, std::span<const std::uint32_t>(set)}, left, 1.0f, right, 1.0f);
  return t;
}

// A chain of `depth` splits on feature 0, each sending values below d left to a leaf.
tree::RegTree chain(std::uint32_t depth) {
  tree::RegTree t = tree::RegTree::with_root(1.0f);
  std::int64_t node = 0;
  for (std::uint32_t d = 0; d < depth; ++d) {
    // Each split on threshold d gets left leaf value d and right value 0.5. The chain continues
    // down the right child, so a chain of n splits holds 2n + 1 nodes.
    const auto [l, r] = t.expand(static_cast<std::uint64_t>(node), tree::TreeSplit{0, true, static_cast<float>(d), std::nullopt},
                                 static_cast<float>(d), 1.0f, 0.5f, 1.0f);
    (void)l;
    node = r;
  }
  return t;
}

TEST(CompactEncoder, ThresholdWidthCodes) {
  struct Case {
    std::vector<float> thresholds;  // ascending in total order
    NumericType type;
    std::uint8_t code;
  };
  using enum NumericType;
  const Case cases[] = {
      {{0, 1}, Unsigned, 0},
      {{-1, 0}, Signed, 0},
      {{-2}, Signed, 1},
      {{3}, Unsigned, 1},
      {{-1, 5}, Signed, 2},
      {{255}, Unsigned, 3},
      {{-128, 127}, Signed, 3},
      {{300}, Unsigned, 4},
      {{65535}, Unsigned, 4},
      {{-32768, 32767}, Signed, 4},
      {{65536}, Unsigned, 5},
      {{-32769}, Signed, 5},
      {{4294967040.0f}, Unsigned, 5},
      {{-2147483648.0f}, Signed, 5},
      {{0.5f, 1.5f}, Float, 4},
      {{-0.0f}, Float, 4},
      {{-0.0f, 0.0f}, Float, 4},
      {{-1.5f, 65504.0f}, Float, 4},
      {{0.1f}, Float, 5},
      {{8589934592.0f}, Float, 5},
      {{-3.0f, 1e-8f, 0.25f}, Float, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.thresholds));
    std::vector<tree::RegTree> trees;
    // Each threshold becomes its own stump on feature 0, so feature 0's dictionary holds every
    // threshold of the case.
    for (const float t : k.thresholds) trees.push_back(stump(0, t, -1.0f, 1.0f));
    const BoostedModel m = model_of(std::move(trees), 1);
    const std::string frame = encode(m);
    const std::vector<MapSpec> map = map_of(frame);
    ASSERT_EQ(map.size(), 1u);
    // Whole values are stored as unsigned or signed integers, with a width code that grows with
    // magnitude. Values that are not whole are stored as Float. -0.0 also counts as Float, so its
    // sign bit survives the bit-for-bit check below.
    EXPECT_EQ(map[0].type, k.type);
    EXPECT_EQ(map[0].width_code, k.code);
    const CompactModel c = CompactModel::decode(frame);
    // Decoded thresholds must match the inputs bit for bit, in the ascending order of the case.
    EXPECT_EQ(f32_bits(c.dictionaries().thresholds), f32_bits(k.thresholds));
  }
}

TEST(CompactEncoder, CategoryEncodings) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> sets;  // one stump each
    std::uint8_t code;
    std::uint8_t length_width;
    std::vector<std::vector<std::uint32_t>> stored;
  };
  const Case cases[] = {
      {"largest 255", {{255}, {0, 7}}, 3, 2, {{0, 7}, {255}}},
      {"largest 256", {{256}}, 4, 1, {{256}}},
      {"largest 1", {{1}, {0}}, 0, 1, {{0}, {1}}},
      {"a set and its repeat in another order", {{2, 1, 2}, {1, 2}}, 1, 2, {{1, 2}}},
      {"a prefix before its extension", {{1, 2, 3}, {1, 2}}, 1, 2, {{1, 2}, {1, 2, 3}}},
      {"largest 65536", {{65536}}, 5, 1, {{65536}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<tree::RegTree> trees;
    // Each set becomes a categorical stump on feature 1 of a two-feature model.
    for (const auto& s : k.sets) trees.push_back(categorical_stump(1, s, -1.0f, 1.0f));
    const std::string frame = encode(model_of(std::move(trees), 2));
    const std::vector<MapSpec> map = map_of(frame);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].type, NumericType::Categorical);
    // The width code follows the largest code stored (1, 255, 256, 65536 give 0, 3, 4, 5), and the
    // length width is 2 only in cases where some stored set has more than one code.
    EXPECT_EQ(map[0].width_code, k.code);
    EXPECT_EQ(map[0].length_width, k.length_width);
    const CompactModel c = CompactModel::decode(frame);
    std::vector<std::vector<std::uint32_t>> stored;
    for (std::uint64_t j = 0; j < map[0].size; ++j) {
      const auto s = c.dictionaries().set(j);
      stored.emplace_back(s.begin(), s.end());
    }
    // Stored sets are sorted and deduplicated within each set, repeats are kept once, and the
    // dictionary is ordered so that {0, 7} comes before {255} and a prefix before its extension.
    EXPECT_EQ(stored, k.stored);
  }
}

TEST(CompactEncoder, HeaderChoices) {
  const auto header_of = [](const BoostedModel& m) { return CompactModel::decode(encode(m)).header(); };
  // Directions.
  tree::RegTree right = stump(0, 0.5f, 1.0f, 2.0f);
  right.nodes[0].default_left = false;
  // The direction is AllRight when every split sends missing values right, PerSplit when the trees
  // differ, and AllLeft for leaf-only trees.
  EXPECT_EQ(header_of(model_of({right, right}, 1)).direction, DirectionMode::AllRight);
  EXPECT_EQ(header_of(model_of({right, stump(0, 0.5f, 1.0f, 2.0f)}, 1)).direction, DirectionMode::PerSplit);
  // Leaf-only trees use no features and no dictionary, and their identical leaves give one leaf
  // value.
  const Header leaves = header_of(model_of({tree::RegTree::with_root(1.0f), tree::RegTree::with_root(1.0f)}, 3));
  EXPECT_EQ(leaves.direction, DirectionMode::AllLeft);
  EXPECT_EQ(leaves.used_features, 0u);
  EXPECT_EQ(leaves.max_dictionary, 0u);
  EXPECT_EQ(leaves.leaf_values, 1u);
  // Leaf values shared by bit pattern: 1 and 2 twice, 0 and -0 apart.
  EXPECT_EQ(header_of(model_of({stump(0, 0.5f, 1.0f, 2.0f), stump(1, 0.5f, 2.0f, 1.0f)}, 2)).leaf_values, 2u);
  // 0 and -0 have different bits, so they count as two values.
  EXPECT_EQ(header_of(model_of({stump(0, 0.5f, 0.0f, -0.0f)}, 1)).leaf_values, 2u);
  // Rounds up to best_iteration: 5 of 6 rounds of 3 outputs x 2 parallel trees.
  std::vector<tree::RegTree> trees(36, stump(0, 0.5f, 1.0f, 2.0f));
  // 36 trees = 6 rounds × 3 outputs × 2 parallel trees; best_iteration 4 keeps rounds 0 to 4, 5 ×
  // 6 = 30 trees.
  BoostedModel cut = model_of(std::move(trees), 1, 3, 2);
  cut.best_iteration = 4;
  EXPECT_EQ(header_of(cut).n_trees, 30u);
  const ModelSizeReport r = cut.size_report();
  EXPECT_EQ(r.trees, 30u);
  // Each kept stump gives one split and two leaves, so 30 trees give 30 splits and 60 leaves, all
  // with one threshold and two leaf values.
  EXPECT_EQ(r.splits, 30u);
  EXPECT_EQ(r.leaves, 60u);
  EXPECT_EQ(r.used_features, 1u);
  EXPECT_EQ(r.thresholds, 1u);
  EXPECT_EQ(r.leaf_values, 2u);
  EXPECT_EQ(r.native_bytes, cut.encode(io::ModelFormat::Binary).size());
  EXPECT_EQ(r.compact_bytes, encode(cut).size());
}

TEST(CompactEncoder, TreeLayouts) {
  Rng rng(5);
  const std::vector<float> data = testing::random_data(rng, 64, 4);
  testing::RandomTreeOptions full;
  full.depth = 3;
  tree::RegTree uneven = stump(0, 0.0f, 1.0f, 2.0f);
  uneven.expand(2, tree::TreeSplit{1, true, 0.5f, std::nullopt}, 3.0f, 1.0f, 4.0f, 1.0f);
  const BoostedModel m =
      model_of({testing::random_tree(rng, data, 4, full), chain(30), tree::RegTree::with_root(1.0f), uneven}, 4);
  const CompactModel c = m.to_compact();
  ASSERT_EQ(c.trees().size(), 4u);
  EXPECT_EQ(c.trees()[0].kind, TreeKind::Heap);
  EXPECT_TRUE(c.trees()[0].dense);
  // For heap trees `count` equals the depth, 3 for the full tree and 0 for the lone leaf.
  EXPECT_EQ(c.trees()[0].count, 3u);
  EXPECT_EQ(c.trees()[1].kind, TreeKind::Preorder);
  // For the preorder chain `count` is its node count, 30 splits + 31 leaves = 61.
  EXPECT_EQ(c.trees()[1].count, 61u);
  EXPECT_EQ(c.trees()[2].kind, TreeKind::Heap);
  EXPECT_EQ(c.trees()[2].count, 0u);
  // Leaves at depths 1 and 2: the heap holds 1 internal leaf slot and 4 leaf positions.
  EXPECT_EQ(c.trees()[3].kind, TreeKind::Heap);
  EXPECT_FALSE(c.trees()[3].dense);
}

TEST(CompactEncoder, Refusals) {
  const std::string c = "model format error: compact model: ";
  std::vector<testing::NamedModel> fixtures = testing::structure_fixtures();
  // Looks up a structure fixture by name and throws if none matches, so a renamed fixture fails
  // the test loudly.
  const auto fixture = [&](std::string_view name) -> BoostedModel& {
    for (testing::NamedModel& f : fixtures) {
      if (f.name == name) return f.model;
    }
    throw std::runtime_error("no such fixture");
  };
  // Feature 2 is split numerically in one tree and categorically in the other.
  BoostedModel mixed = model_of({stump(2, 0.5f, 1.0f, 2.0f), categorical_stump(2, {1}, 1.0f, 2.0f)}, 3);
  BoostedModel wide = model_of({stump(0, 0.5f, 1.0f, 2.0f)}, std::uint64_t{1} << 32);
  BoostedModel outputs = model_of({stump(0, 0.5f, 1.0f, 2.0f)}, 1);
  outputs.n_outputs = std::uint64_t{1} << 32;
  BoostedModel infinite_leaf = model_of({stump(0, 0.5f, 1.0f, INFINITY)}, 1);
  BoostedModel infinite_threshold = model_of({stump(0, -INFINITY, 1.0f, 2.0f)}, 1);
  // Zero features cannot be encoded, even by a leaf-only model.
  BoostedModel no_features = model_of({tree::RegTree::with_root(1.0f)}, 0);
  struct Case {
    const char* name;
    const BoostedModel& model;
    std::string text;
  };
  const Case cases[] = {
      {"gblinear", fixture("gblinear"), c + "gblinear models have no trees to store; use the native format"},
      {"linear leaves", fixture("linear leaves"),
       c + "linear-leaf trees (`linear_tree`) have no compact encoding; use the native format"},
      {"vector leaves", fixture("vector leaves, parallel trees"),
       c + "vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format"},
      {"both kinds of split", mixed, c + "feature 2 has both numeric and categorical splits"},
      {"2^32 features", wide, c + "model too large for 32-bit counts"},
      {"2^32 outputs", outputs, c + "model too large for 32-bit counts"},
      {"infinite leaf", infinite_leaf, c + "leaf values must be finite"},
      {"infinite threshold", infinite_threshold, c + "thresholds must be finite"},
      {"no features", no_features, c + "feature and output counts must be positive"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each model must fail with the ModelFormat kind and exactly the listed text.
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, k.text, k.model.to_compact());
  }
}

TEST(CompactEncoder, MetadataKeepsTheObjective) {
  for (const testing::NamedModel& f : testing::objective_fixtures()) {
    SCOPED_TRACE(f.name);
    const CompactModel c = f.model.to_compact();
    const Meta& meta = c.meta();
    EXPECT_EQ(meta.objective.name(), f.model.objective().name());
    EXPECT_EQ(meta.objective.tag(), f.model.objective().tag());
    // Objective parameters are compared together with max_delta_step, which StoredObjectiveParams
    // takes alongside the objective.
    testing::expect_same_params(StoredObjectiveParams::of(meta.objective, meta.max_delta_step),
                                StoredObjectiveParams::of(f.model.objective(), f.model.max_delta_step()));
    EXPECT_EQ(meta.num_class, f.model.num_class);
  }
  // Parameters equal to the name's defaults are left out, 0.7 for count:poisson included.
  EXPECT_EQ(encode(model_of({stump(0, 0.5f, 1.0f, 2.0f)}, 1)).find("objective."), std::string::npos);
  BoostedModel poisson = model_of({stump(0, 0.5f, 1.0f, 2.0f)}, 1);
  poisson.set_objective(testing::built_objective("count:poisson", {}), 0.7);
  const std::string frame = encode(poisson);
  EXPECT_EQ(frame.find("objective."), std::string::npos);
  // max_delta_step still decodes to 0.7 although no objective key was written.
  EXPECT_EQ(CompactModel::decode(frame).meta().max_delta_step, 0.7);
}

// Rows with NaN cells and whole codes in the categorical columns, as a dense matrix, a
// CSR matrix of the same cells and a dense matrix whose marker is 0.
struct Inputs {
  std::vector<data::DMatrix> matrices;
};

// Builds the same cells in three forms, with a fixed seed, so every matrix form runs against
// identical rows.
Inputs inputs_for(std::uint64_t cols, std::uint64_t rows, std::uint64_t seed) {
  Rng rng(seed);
  const std::vector<bool> categorical = {true, false, true, false};
  std::vector<float> values = testing::random_data(rng, rows, cols, 0.2, categorical);
  // Every 7th cell that is not NaN becomes a half code, possibly negative: 0.3 gives round(1.2) -
  // 2.5 = -1.5.
  for (std::uint64_t i = 0; i < values.size(); i += 7) {
    if (!std::isnan(values[i])) values[i] = std::round(values[i] * 4) - 2.5f;  // negative and half codes
  }
  // Every 11th cell from index 3 is overwritten with 1e10, beyond any 32-bit category code,
  // including cells that were NaN.
  for (std::uint64_t i = 3; i < values.size(); i += 11) values[i] = 1e10f;  // saturating codes
  Inputs in;
  in.matrices.push_back(data::DMatrix::from_dense_vec(std::vector<float>(values), rows, cols));
  in.matrices.push_back(testing::as_csr(values, rows, cols));
  // In this copy NaN cells become 0 and 0 is declared the missing value, so cells that were 0 to
  // begin with also count as missing.
  std::vector<float> zeroed = values;
  for (float& x : zeroed) {
    if (std::isnan(x)) x = 0.0f;
  }
  in.matrices.push_back(data::DMatrix::from_dense_with_missing(zeroed, rows, cols, 0.0f));
  return in;
}

void expect_same_predictions(const BoostedModel& m, const CompactModel& c, const data::DMatrix& d) {
  // The model's own margins and predictions, limited to the best iterations, are the reference.
  const Predictions<float> expected_margin = m.margins_of(data::Rows::matrix(d), Iterations::best());
  const Predictions<float> expected = m.predict(d, Iterations::best());
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    // The compact predictions run inside a pool of each thread count and must match the reference
    // bit for bit.
    testing::pool_of(threads)->install([&] {
      const Predictions<float> margin = c.predict_margin(d);
      EXPECT_EQ(margin.rows, expected_margin.rows);
      EXPECT_EQ(margin.width, expected_margin.width);
      EXPECT_EQ(f32_bits(margin.values), f32_bits(expected_margin.values));
      const Predictions<float> out = c.predict(d);
      EXPECT_EQ(out.width, expected.width);
      EXPECT_EQ(f32_bits(out.values), f32_bits(expected.values));
    });
  }
}

TEST(CompactModel, PredictsAsTheModel) {
  std::vector<testing::NamedModel> models = testing::format_fixtures();
  {
    // Symmetric trees, missing values both ways, a categorical set holding a huge code.
    Rng rng(9);
    const std::vector<float> data = testing::random_data(rng, 64, 4);
    testing::RandomTreeOptions o;
    o.symmetric = true;
    o.depth = 4;
    std::vector<tree::RegTree> trees;
    for (int i = 0; i < 6; ++i) trees.push_back(testing::random_tree(rng, data, 4, o));
    // The set includes 4294967295, the largest 32-bit code.
    trees.push_back(categorical_stump(4, {0, 3, 4294967295u}, 0.5f, -0.5f));
    trees.push_back(chain(40));
    models.push_back({"symmetric, huge code, deep chain", model_of(std::move(trees), 5)});
    // Numeric trees with leaves at several depths, missing values sent by split, all left
    // and all right.
    o.symmetric = false;
    o.full = false;
    o.depth = 5;
    std::vector<tree::RegTree> uneven;
    for (int i = 0; i < 8; ++i) uneven.push_back(testing::random_tree(rng, data, 4, o));
    for (const int mode : {0, 1, 2}) {
      std::vector<tree::RegTree> v = uneven;
      for (tree::RegTree& t : v) {
        // Mode 0 sends all missing values left, mode 1 all right, and mode 2 keeps each split's
        // generated direction.
        for (tree::Node& node : t.nodes) node.default_left = mode == 2 ? node.default_left : mode == 0;
      }
      models.push_back({"uneven numeric trees, mode " + std::to_string(mode), model_of(v, 4)});
      // Two trees: too few to stage ranks, so the splits compare values.
      v.resize(2);
      models.push_back({"two uneven numeric trees, mode " + std::to_string(mode), model_of(std::move(v), 4)});
    }
    // 8,200 thresholds of feature 0 and a chain of 300 splits on feature 1: preorder slots
    // whose split payload and offset pass 25 bits.
    std::vector<tree::RegTree> wide;
    // 8,200 distinct thresholds on feature 0, spaced 0.00025 apart from -1.5.
    for (int i = 0; i < 8200; ++i) wide.push_back(stump(0, -1.5f + 0.00025f * static_cast<float>(i), 0.5f, -0.5f));
    tree::RegTree deep = chain(300);
    // The chain's splits move to feature 1; its leaves get feature 0.
    for (tree::Node& node : deep.nodes) node.split_feature = node.is_leaf() ? 0 : 1;
    wide.push_back(deep);
    models.push_back({"wide payloads", model_of(std::move(wide), 2)});
  }
  for (const testing::NamedModel& f : models) {
    SCOPED_TRACE(f.name);
    // These fixtures are refused by the encoder (see Refusals), so they have no compact form to
    // compare.
    if (f.name == "gblinear" || f.name == "linear leaves" || f.name == "vector leaves, parallel trees") continue;
    const BoostedModel& m = f.model;
    const CompactModel c = m.to_compact();
    // The bytes held by the compact model equal a fresh encoding, and decoding them then
    // re-encoding gives the same bytes.
    EXPECT_EQ(c.bytes(), encode(m));
    EXPECT_EQ(CompactModel::decode(c.bytes()).bytes(), c.bytes());
    // Three input forms of 603 rows, each as wide as the model's feature count.
    const Inputs in = inputs_for(m.n_features, 603, 17);
    for (const data::DMatrix& d : in.matrices) expect_same_predictions(m, c, d);
    // Base margins: one per row, and one per row and output.
    const std::uint64_t rows = in.matrices[0].n_rows();
    std::vector<float> per_row(rows);
    for (std::uint64_t r = 0; r < rows; ++r) per_row[r] = static_cast<float>(r % 5) - 2.0f;
    expect_same_predictions(m, c, data::DMatrix(in.matrices[0]).with_base_margin(per_row));
    // A base margin for each row and output, rows × n_outputs values, attached to the CSR copy.
    std::vector<float> per_cell(rows * m.n_outputs);
    for (std::uint64_t i = 0; i < per_cell.size(); ++i) per_cell[i] = 0.125f * static_cast<float>(i % 9);
    expect_same_predictions(m, c, data::DMatrix(in.matrices[1]).with_base_margin(per_cell));
  }
}

TEST(CompactModel, OutputsAndShrinkage) {
  // K = 3, two parallel trees: tree t adds to output (t / 2) mod 3.
  std::vector<tree::RegTree> trees;
  for (int t = 0; t < 12; ++t) {
    tree::RegTree leaf = tree::RegTree::with_root(1.0f);
    // Tree t has leaf value 2^t, so each output's sum shows which trees reached it.
    leaf.nodes[0].leaf_value = static_cast<float>(1 << t);
    trees.push_back(leaf);
  }
  // Two features, 3 outputs and 2 parallel trees per output per round.
  const BoostedModel m = model_of(std::move(trees), 2, 3, 2);
  const std::vector<float> margin =
      m.to_compact().predict_margin(data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2)).values;
  // Output 0 gets trees 0, 1, 6 and 7; output 1 gets 2, 3, 8, 9; output 2 gets 4, 5, 10, 11. Each
  // sum also includes a base score of 0.5.
  EXPECT_EQ(margin, (std::vector<float>{0.5f + 1 + 2 + 64 + 128, 0.5f + 4 + 8 + 256 + 512, 0.5f + 16 + 32 + 1024 + 2048}));

  // Factors [1, 0.5], base b, leaves a then c: ((b x 1) + a) x 0.5 + c, the product in f64.
  const float b = 0.3f, a = 0.7f, cc = 0.1f;
  std::vector<tree::RegTree> two = {tree::RegTree::with_root(1.0f), tree::RegTree::with_root(1.0f)};
  two[0].nodes[0].leaf_value = a;
  two[1].nodes[0].leaf_value = cc;
  BoostedModel s = model_of(std::move(two), 1);
  s.shrinkage = Shrinkage{{1.0, 0.5}, {b}};
  // Scaling for 2 trees and 1 output gives the tree weights and intercepts that the model uses in
  // place of its own.
  const ShrinkageScaling scaled = s.shrinkage->scaling(2, 1);
  s.tree_weights.weights = scaled.weights;
  s.base_score = scaled.intercepts;
  // best_iteration 1 keeps both trees.
  s.best_iteration = 1;
  // b + a is summed in float, widened to double, multiplied by 0.5, narrowed back, then cc is
  // added; the compact margin must match these bits.
  const float expected = static_cast<float>(static_cast<double>(b + a) * 0.5) + cc;
  const CompactModel c = s.to_compact();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c.predict_margin(data::DMatrix::from_dense_vec({0.0f}, 1, 1)).values[0]),
            std::bit_cast<std::uint32_t>(expected));
  // A base margin is added after the trees, unshrunk.
  const float with_base = static_cast<float>(static_cast<double>(a) * 0.5) + cc;
  const std::vector<float> bm = {4.0f};
  EXPECT_EQ(c.predict_margin(data::DMatrix::from_dense_vec({0.0f}, 1, 1).with_base_margin(bm)).values,
            std::vector<float>{4.0f + with_base});
}

TEST(CompactModel, DimensionErrors) {
  // The model has 3 features and 3 outputs, so 2 rows need 3 columns and a base margin of 2 or 6
  // values.
  const CompactModel c = model_of(std::vector<tree::RegTree>(3, stump(0, 0.5f, 1.0f, 2.0f)), 3, 3).to_compact();
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: prediction feature count (expected 3, got 4)",
                       c.predict_margin(data::DMatrix::from_dense_vec(std::vector<float>(8, 0.0f), 2, 4)));
  const std::vector<float> bm(8, 0.0f);
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: prediction base_margin length (expected 6, got 8)",
                       c.predict(data::DMatrix::from_dense_vec(std::vector<float>(6, 0.0f), 2, 3).with_base_margin(bm)));
}

// A frame declaring 2^26 features predicts a CSR input of that width from its one used
// column, without staging whole rows.
TEST(CompactModel, HugeDeclaredFeatureCount) {
  constexpr std::uint32_t kCols = 1u << 26;
  testing::CraftedFrame f;
  f.f = kCols;
  // The frame's one used feature is the last of the 2^26 columns.
  f.map[0].id = kCols - 1;
  const CompactModel c = CompactModel::decode(f.bytes());
  // Row 0 has a cell in the used column, row 1 only in column 7, and row 2 is empty.
  const data::DMatrix d = data::DMatrix::from_csr({0, 1, 2, 2}, {kCols - 1, 7}, {0.75f, 0.75f}, kCols);
  // Column 7 is not used, so row 1 gets the same margin as the empty row 2.
  EXPECT_EQ(c.predict_margin(d).values, (std::vector<float>{1.25f, -0.75f, -0.75f}));
  EXPECT_EQ(c.used_features(), std::vector<std::uint32_t>{kCols - 1});
}


// Two numeric columns and a categorical one of 12 codes, 5% of each missing; the label
// needs the category set {1, 4, 5, 9, 11}, so splits on column 2 are partitions.
data::DMatrix categorical_data(std::uint64_t rows, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> x(rows * 3);
  std::vector<float> y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * 3;
    row[0] = static_cast<float>(rng.next_f64() * 4.0 - 2.0);
    row[1] = static_cast<float>(rng.next_f64() * 4.0 - 2.0);
    // Categories are whole codes from 0 to 11.
    row[2] = std::floor(static_cast<float>(rng.next_f64() * 12.0));
    for (int c = 0; c < 3; ++c) {
      // Each cell, the categorical one included, is missing with probability 0.05.
      if (rng.next_f64() < 0.05) row[c] = kNaN;
    }
    // A missing category is treated as code 0, which is outside the set.
    const auto code = static_cast<int>(std::isnan(row[2]) ? 0.0f : row[2]);
    const bool in_set = code == 1 || code == 4 || code == 5 || code == 9 || code == 11;
    // The label is 1 when the set indicator plus value_or_zero of column 0 exceeds 0.6.
    y[r] = (in_set ? 1.0f : 0.0f) + training_testing::value_or_zero(row[0]) > 0.6f ? 1.0f : 0.0f;
  }
  // Column 2 is marked categorical, so the trainer can split it by category sets.
  const std::vector<std::uint8_t> types = {0, 0, 1};
  return data::DMatrix::from_dense_vec(std::move(x), rows, 3).with_feature_types(types).with_label_matrix(y, 1);
}

// Trained models of every kind the compact format holds predict as the model itself: same
// starting margins, tree order, tree weights and shrinkage recurrence, on 1 and 8 threads.
TEST(CompactModel, TrainedModelsPredictAsTheModel) {
  using training_testing::params;
  const data::DMatrix reg = training_testing::regression(800);
  const data::DMatrix bin = training_testing::binary(800);
  const data::DMatrix bin_valid = training_testing::binary(400, 5, 12);
  const data::DMatrix three = training_testing::three_classes(800);
  const data::DMatrix cat = categorical_data(800, 21);
  struct Case {
    const char* params;
    const data::DMatrix* data;
    std::uint64_t rounds;
    const data::DMatrix* valid;  // early stopping after 3 rounds without progress on it
  };
  // Between them the cases cover binary, multiclass and parallel trees, dart, both shrink modes,
  // early stopping, categorical splits, lossguide, symmetric growth and a gamma that allows no
  // split.
  const std::vector<Case> cases = {
      {R"({"objective": "binary:logistic", "max_depth": 4})", &bin, 16, nullptr},
      {R"({"objective": "multi:softmax", "num_class": 3, "max_depth": 3})", &three, 5, nullptr},
      {R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "subsample": 0.8})", &three, 4,
       nullptr},
      {R"({"booster": "dart", "rate_drop": 0.5, "skip_drop": 0.0, "max_depth": 3})", &reg, 8, nullptr},
      {R"({"model_shrink_rate": 0.1, "max_depth": 3})", &reg, 6, nullptr},
      {R"({"model_shrink_rate": 0.1, "model_shrink_mode": "decreasing", "max_depth": 3})", &reg, 6, nullptr},
      {R"({"objective": "binary:logistic", "eta": 1.0, "max_depth": 6})", &bin, 60, &bin_valid},
      {R"({"objective": "binary:logistic", "eta": 1.0, "max_depth": 6, "model_shrink_rate": 0.1})", &bin, 60,
       &bin_valid},
      {R"({"objective": "binary:logistic", "max_depth": 4})", &cat, 6, nullptr},
      {R"({"grow_policy": "lossguide", "max_leaves": 40, "max_depth": 0, "min_child_weight": 0})", &reg, 16, nullptr},
      {R"({"grow_policy": "lossguide", "max_leaves": 24, "max_depth": 0})", &bin, 3, nullptr},
      {R"({"grow_policy": "symmetric", "max_depth": 3, "min_child_weight": 0})", &reg, 4, nullptr},
      {R"({"gamma": 1e30})", &reg, 3, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.params);
    config::TrainingParams p = params(k.params);
    // A fixed seed keeps subsampling and dart drops repeatable.
    p.seed = 5;
    training::Trainer trainer(p, *k.data, k.rounds);
    if (k.valid != nullptr) {
      trainer.eval(*k.valid, "valid");
      // Early stopping needs the eval set registered first; it leaves best_iteration set on the
      // model.
      trainer.early_stopping_rounds = 3;
    }
    const BoostedModel m = std::move(trainer).train().model;
    const CompactModel c = m.to_compact();
    EXPECT_EQ(CompactModel::decode(c.bytes()).bytes(), c.bytes());
    const data::DMatrix& d = *k.data;
    expect_same_predictions(m, c, d);
    std::vector<float> per_row(d.n_rows());
    for (std::uint64_t r = 0; r < per_row.size(); ++r) per_row[r] = 0.25f * static_cast<float>(r % 7) - 0.5f;
    expect_same_predictions(m, c, data::DMatrix(d).with_base_margin(per_row));
    std::vector<float> per_cell(d.n_rows() * m.n_outputs);
    for (std::uint64_t i = 0; i < per_cell.size(); ++i) per_cell[i] = 0.125f * static_cast<float>(i % 9);
    expect_same_predictions(m, c, data::DMatrix(d).with_base_margin(per_cell));
    // What each fixture is there for.
    const std::string text = k.params;
    const auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    const auto kinds = c.trees();
    if (k.valid != nullptr && !has("shrink")) {
      ASSERT_TRUE(m.best_iteration.has_value());
      // These binary models grow one tree per round, so the compact form keeps best_iteration + 1
      // trees, fewer than were trained.
      EXPECT_EQ(c.num_trees(), *m.best_iteration + 1);
      EXPECT_LT(c.num_trees(), m.trees().size());
    }
    if (has("dart")) {
      EXPECT_TRUE(c.header().tree_weights.has_value());
    }
    if (k.data == &cat) {
      EXPECT_TRUE(std::any_of(c.dictionaries().entries.begin(), c.dictionaries().entries.end(),
                              [&](const FeatureEntry& e) {
                                if (!e.categorical) return false;
                                for (std::uint64_t j = 0; j < e.size; ++j) {
                                  // Checks that some categorical split needed a set of at least
                                  // two codes.
                                  if (c.dictionaries().set(e.first + j).size() >= 2) return true;
                                }
                                return false;
                              }));
    }
    // With the default eta, the binary model on `bin` ends up with missing directions that differ
    // between splits.
    if (has("binary:logistic") && !has("eta") && k.data == &bin) {
      EXPECT_EQ(c.header().direction, DirectionMode::PerSplit);
    }
    if (has("lossguide")) {
      EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [](const PackedTree& t) { return t.kind == TreeKind::Preorder; }));
    }
    if (has("symmetric")) {
      EXPECT_TRUE(std::all_of(kinds.begin(), kinds.end(), [](const PackedTree& t) {
        // Symmetric growth at depth 3 must give heap trees of count 3, matching the depth.
        return t.kind == TreeKind::Heap && t.count == 3;
      }));
    }
    if (has("gamma")) {
      // A gamma of 1e30 blocks every split, so the trees are leaves and use no features.
      EXPECT_EQ(c.header().used_features, 0u);
    }
  }
}

}  // namespace
}  // namespace tervane::model::compact
