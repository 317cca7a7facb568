// Slicing a model's rounds: selected trees and weights, what is carried over, the refusals
// in their order, and shrinkage models.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "data_testing.h"
#include "model/model.h"
#include "model/slice.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using tree::RegTree;
using tree::TreeSplit;

// A stump whose left leaf is `id`, so a sliced model shows which trees it kept.
RegTree marked(float id) {
  RegTree t = RegTree::with_root(1.0f, 0);
  // Node 1 is the left leaf this expansion creates, and marks() reads it back as the tree's
  // identity.
  t.expand(0, TreeSplit{0, true, 0.5f, std::nullopt}, id, 1, 0.0f, 1);
  return t;
}

// `rounds` rounds of two outputs; tree i is marked i and weighs i / 8 when weighted.
BoostedModel two_outputs(std::uint64_t rounds, bool weighted) {
  // Round r owns trees 2r and 2r + 1, one per output, so tree i carries mark i and, when weighted,
  // weight i / 8, which is exact in f32 for these counts.
  std::vector<RegTree> trees;
  for (std::uint64_t i = 0; i < 2 * rounds; ++i) trees.push_back(marked(static_cast<float>(i)));
  BoostedModel m = testing::model_of(std::move(trees), 2, 2);
  if (weighted) {
    m.tree_weights.weights.emplace();
    for (std::uint64_t i = 0; i < 2 * rounds; ++i) m.tree_weights.weights->push_back(static_cast<float>(i) / 8.0f);
  }
  // A set best iteration lets the tests show that slicing clears it.
  m.best_iteration = rounds - 1;
  return m;
}

std::vector<float> marks(const BoostedModel& m) {
  std::vector<float> out;
  for (const RegTree& t : m.trees()) out.push_back(t.nodes[1].leaf_value);
  return out;
}

TEST(Slice, SelectsRoundsWithTheirWeights) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t begin, end, step;
    std::vector<float> trees;
  };
  // With step 3 from 2 below 10 the rounds are 2, 5 and 8, so the trees are 4, 5, 10, 11, 16 and
  // 17. In the last case, 3 plus the largest step wraps to 2 in 64 bits, which would land back
  // inside the range.
  const Case cases[] = {
      {0, 10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {2, 9, 3, {4, 5, 10, 11, 16, 17}},
      {9, 10, 1, {18, 19}},
      {3, 10, kHuge, {6, 7}},  // a step past the range keeps its first round, without wrapping
  };
  for (const bool weighted : {false, true}) {
    const BoostedModel m = two_outputs(10, weighted);
    // Building the transform before slicing is what lets the address comparison below see it
    // carried into the slice.
    m.transform();
    for (const Case& c : cases) {
      const BoostedModel s = slice(m, c.begin, c.end, c.step);
      EXPECT_EQ(marks(s), c.trees);
      // Weights are kept exactly when the source has them, each one following its tree.
      EXPECT_EQ(s.tree_weights.weights.has_value(), weighted);
      if (weighted) {
        std::vector<float> expected;
        for (float id : c.trees) expected.push_back(id / 8.0f);
        EXPECT_EQ(*s.tree_weights.weights, expected);
      }
      EXPECT_FALSE(s.best_iteration);
      EXPECT_EQ(s.num_class, 2u);
      EXPECT_EQ(s.n_outputs, 2u);
      EXPECT_EQ(s.base_score, m.base_score);
      EXPECT_EQ(s.objective().name(), "multi:softprob");
      EXPECT_EQ(&s.transform(), &m.transform());  // a built transform is shared
      EXPECT_NO_THROW(s.validate_structure());
    }
  }
}

TEST(Slice, Refusals) {
  // Ten rounds of two outputs make 20 trees, so the model has 10 iterations and 0..11 runs past
  // its end.
  const BoostedModel m = two_outputs(10, false);
  struct Case {
    std::uint64_t begin, end, step;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {0, 10, 0, ErrorKind::InvalidParameter, "invalid parameter `slice`: step must be at least 1"},
      {0, 0, 1, ErrorKind::InvalidParameter, "invalid parameter `slice`: empty slice 0..0 is not allowed"},
      {5, 2, 1, ErrorKind::InvalidParameter, "invalid parameter `slice`: 5..2 is an inverted range"},
      {0, 11, 1, ErrorKind::IncompatibleModel,
       "incompatible model for `slice`: 0..11 is out of range for a model with 10 iterations"},
      // Out of range is reported before inversion, and the step after neither.
      {12, 11, 0, ErrorKind::InvalidParameter, "invalid parameter `slice`: step must be at least 1"},
      {12, 11, 1, ErrorKind::IncompatibleModel,
       "incompatible model for `slice`: 12..11 is out of range for a model with 10 iterations"},
  };
  for (const Case& c : cases) EXPECT_TERVANE_ERROR(c.kind, c.text, slice(m, c.begin, c.end, c.step));

  // A model with no trees and a linear part is refused even with step 0, so this refusal comes
  // before the parameter checks.
  BoostedModel linear = testing::model_of({}, 2);
  linear.linear = LinearModel{{0.0f, 0.0f}, {0.0f}};
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `slice`: gblinear models have no boosting iterations to slice",
                       slice(linear, 0, 0, 0));
}

TEST(Slice, RecordsAreDropped) {
  BoostedModel m = two_outputs(4, false);
  // Only ebm is set here; a slice covering every round still comes back without it.
  m.ebm.emplace();
  const BoostedModel s = slice(m, 0, 4, 1);
  EXPECT_FALSE(s.ebm);
  EXPECT_FALSE(s.boulevard);
  EXPECT_FALSE(s.shrinkage);
}

TEST(Slice, ShrinkageModelsSliceToPrefixes) {
  BoostedModel m = two_outputs(3, false);
  Shrinkage record{{1.0, 0.5, 0.5}, {1.0f, -2.0f}};
  // The weights and base score come from the record's own scaling for three rounds of two outputs,
  // so validate_structure accepts the model with the record attached.
  const ShrinkageScaling scaled = record.scaling(3, 2);
  m.tree_weights.weights = scaled.weights;
  m.base_score = scaled.intercepts;
  m.shrinkage = record;
  m.best_iteration = 2;
  ASSERT_NO_THROW(m.validate_structure());
  // The prefix 0..2 keeps trees 0 to 3, and the weights expected for them are 0.5, 0.5, 1 and 1.
  const BoostedModel two = slice(m, 0, 2, 1);
  EXPECT_EQ(marks(two), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(*two.tree_weights.weights, (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_NO_THROW(two.validate_structure());
  const char* prefix_only =
      "incompatible model for `slice`: a model trained with model shrinkage slices to prefixes only (`..k`, step 1)";
  // 1..3 is refused for not starting at 0, and 0..3 with step 2 for skipping rounds, both with the
  // same message.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel, prefix_only, slice(m, 1, 3, 1));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel, prefix_only, slice(m, 0, 3, 2));
}

}  // namespace
}  // namespace tervane::model
