// The compact model reader on hand-written frames: every refusal with its exact text, the
// frames it must accept, and prediction straight from crafted bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compact_testing.h"
#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/compact/decode.h"
#include "model_format_testing.h"

namespace tervane::model::compact {
namespace {

using testing::Bits;
using testing::CraftedFrame;
using sections::pack_one;

// Checks the compact model decoder against frames built bit by bit. One table holds malformed
// frames, each of which must fail with one exact model-format message. A second table holds valid
// frames, whose decoded model must hand back the input bytes and give margins equal bit for bit.
// Focused checks then cover the bit reader, binary16 conversion, and the size of decoded tables
// for a frame packed with the cheapest items. Every frame starts from a default CraftedFrame and
// is edited field by field, so a case differs from that default only in what it names. As these
// cases use it, the default is a stump on feature 1 with threshold 0.5, leaves -1 and 1, and an
// intercept that adds 0.25 to every margin.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The largest value a 32-bit count field can hold. Cases use it to declare far more items than a
// small frame carries, so the decoder must weigh the count against the bytes actually present.
constexpr std::uint64_t kU32Max = 4294967295u;

// Building is deferred so that each case's frame is made inside the loop, under that case's trace.
// The edit is copied into the closure, so the temporary lambda in the table may go out of scope.
std::function<std::string()> craft(std::function<void(CraftedFrame&)> edit) {
  return [edit] {
    CraftedFrame f;
    edit(f);
    return f.bytes();
  };
}

// Gives literal byte strings the same shape as crafted frames, so both kinds fit in one table.
std::function<std::string()> raw(std::string bytes) {
  return [bytes] { return bytes; };
}

std::vector<float> margins(const CompactModel& m, std::vector<float> rows) {
  const std::uint64_t cols = m.num_features();
  // The row count is the value count divided by the model's feature count; for example, 9 values
  // over 3 features give 3 rows. Integer division drops any partial trailing row.
  const std::uint64_t n = rows.size() / cols;
  return m.predict_margin(data::DMatrix::from_dense_vec(std::move(rows), n, cols)).values;
}

// The expected text is compared whole. A check that moves into another layer changes the message
// prefix and fails the case.
TEST(CompactReader, Refusals) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string text;
  };
  // This prefix marks checks made by the compact reader itself. Messages from the shared metadata
  // parser appear nested after "metadata: ", while objective and section checks surface with only
  // the bare prefix.
  const std::string c = "model format error: compact model: ";
  const std::string bare = "model format error: ";
  const Case cases[] = {
      // Frame.
      {"empty", raw(""), c + "invalid header"},
      {"8 bytes", raw(std::string("TVTD\1\0\0\0", 8)), c + "invalid header"},
      {"magic", raw(std::string("TVTX\1\0\0\0\0", 9)), c + "invalid header"},
      {"version", raw(std::string("TVTD\2\0\0\0\0", 9)), c + "unsupported version 2"},
      {"metadata length", raw(std::string("TVTD\1\5\0\0\0abcd", 13)), c + "truncated metadata"},
      // Metadata.
      {"9 bytes, no metadata", raw(std::string("TVTD\1\0\0\0\0", 9)),
       c + "metadata: model format error: truncated data"},
      {"unknown required section", craft([](CraftedFrame& f) { f.extra.push_back({"colour", 1, "red"}); }),
       c + "metadata: model format error: the data needs section `colour`, which this version cannot read"},
      {"section twice", craft([](CraftedFrame& f) { f.extra.push_back({"n_targets", 1, pack_one(std::uint64_t{1})}); }),
       c + "metadata: model format error: section `n_targets` appears twice"},
      {"trailing metadata",
       [] {
         // Appends one stray byte to otherwise valid metadata and keeps the default bit stream, so
         // that byte is the only difference.
         CraftedFrame f;
         return testing::compact_frame(f.metadata() + "x", f.stream().bytes());
       },
       c + "metadata has trailing bytes"},
      {"no objective", craft([](CraftedFrame& f) { f.objective.reset(); }), bare + "missing section `objective`"},
      {"objective not UTF-8", craft([](CraftedFrame& f) { f.objective = "\xff"; }),
       bare + "section `objective` is not UTF-8"},
      {"num_class of 4 bytes", craft([](CraftedFrame& f) { f.num_class_payload = std::string(4, '\0'); }),
       bare + "section `num_class` is not one value"},
      {"objective parameter",
       craft([](CraftedFrame& f) { f.extra.push_back({"objective.aft_loss_distribution", 1, "weird"}); }),
       bare + "unknown `objective.aft_loss_distribution` value `weird`"},
      {"shrinkage section", craft([](CraftedFrame& f) { f.extra.push_back({"shrinkage.factors", 1, "abc"}); }),
       bare + "section `shrinkage.factors` is not a whole number of values"},
      {"n_targets 0", craft([](CraftedFrame& f) { f.n_targets = 0; }), c + "n_targets must be positive"},
      {"num_parallel_tree 0", craft([](CraftedFrame& f) { f.num_parallel_tree = 0; }),
       c + "num_parallel_tree must be positive"},
      // Header.
      {"no features", craft([](CraftedFrame& f) { f.f = 0; }), c + "feature and output counts must be positive"},
      {"no outputs", craft([](CraftedFrame& f) { f.k = 0; }), c + "feature and output counts must be positive"},
      {"outputs against num_class",
       craft([](CraftedFrame& f) {
         // Softprob with 3 classes needs 3 outputs, so k = 2 is refused even though the objective
         // is multiclass.
         f.objective = "multi:softprob";
         f.num_class = 3;
         f.k = 2;
       }),
       c + "output count does not match num_class"},
      {"num_class of a regression objective",
       craft([](CraftedFrame& f) {
         // Targets, outputs and base scores are all set to 3 so the widths agree, leaving
         // num_class on a regression objective as the only fault.
         f.num_class = 3;
         f.n_targets = 3;
         f.k = 3;
         f.base = {0.0f, 0.0f, 0.0f};
       }),
       bare + "num_class 3 applies only to multiclass objectives, not `reg:squarederror`"},
      {"objective width", craft([](CraftedFrame& f) { f.k = 2; }),
       bare + "objective `reg:squarederror` has 1 outputs but the model stores 2"},
      {"infinite base score", craft([](CraftedFrame& f) { f.base = {INFINITY}; }), c + "base scores must be finite"},
      {"base scores past the end",
       craft([](CraftedFrame& f) {
         // A custom objective name has no fixed width, which lets k reach 4294967295 so that the
         // base-score count itself is weighed against the remaining bytes.
         f.objective = "my_loss";
         f.k = kU32Max;
       }),
       c + "base score count 4294967295 exceeds the data"},
      {"trees per iteration",
       craft([](CraftedFrame& f) {
         // Two outputs times 2^63 parallel trees is 2^64, which does not fit in 64 bits. The two
         // base scores keep the rest of the header valid.
         f.objective = "my_loss";
         f.k = 2;
         f.base = {0.0f, 0.0f};
         f.num_parallel_tree = std::uint64_t{1} << 63;
       }),
       c + "trees per iteration overflow"},
      {"partial iteration", craft([](CraftedFrame& f) { f.num_parallel_tree = 2; }),
       c + "tree count is not a multiple of the trees per iteration"},
      {"trees past the end", craft([](CraftedFrame& f) { f.n = kU32Max; }),
       c + "tree count 4294967295 exceeds the data"},
      {"tree weights past the end",
       craft([](CraftedFrame& f) {
         // The weights are emptied, so the 64 declared tree weights have no bytes behind them.
         f.n = 64;
         f.weights = std::vector<float>{};
       }),
       c + "tree weight count 64 exceeds the data"},
      {"infinite tree weight", craft([](CraftedFrame& f) { f.weights = std::vector<float>{-INFINITY}; }),
       c + "tree weights must be finite"},
      {"direction mode 3", craft([](CraftedFrame& f) { f.mode = 3; }), c + "invalid default-direction mode"},
      {"more used features than features", craft([](CraftedFrame& f) { f.u = 4; }),
       c + "inconsistent feature map counts"},
      {"dictionaries without features",
       craft([](CraftedFrame& f) {
         // With no used features there is nothing to look thresholds up for, so a dictionary
         // maximum of 3 is inconsistent.
         f.u = 0;
         f.m = 3;
       }),
       c + "inconsistent feature map counts"},
      // Feature map.
      {"map past the end",
       craft([](CraftedFrame& f) {
         f.f = kU32Max;
         f.u = kU32Max;
       }),
       c + "used feature count 4294967295 exceeds the data"},
      {"width code 6", craft([](CraftedFrame& f) { f.map[0].code = 6; }), c + "threshold width code exceeds 5"},
      {"dictionary above M",
       craft([](CraftedFrame& f) {
         // The stored field holds the dictionary size minus one, so 3 means 4 entries against a
         // maximum of 3. In the binary16 acceptance case, stored 1 carries 2 thresholds.
         f.m = 3;
         f.map[0].stored = 3;
       }),
       c + "dictionary larger than its declared maximum"},
      {"category lengths of 0 bits",
       craft([](CraftedFrame& f) {
         // Category entries (type 3) read each set's length in length_width bits. Both 0 here and
         // 33 in the next case fall outside 1 to 32.
         f.map[0].type = 3;
         f.map[0].length_width = 0;
       }),
       c + "category set lengths need 1 to 32 bits"},
      {"category lengths of 33 bits",
       craft([](CraftedFrame& f) {
         f.map[0].type = 3;
         f.map[0].length_width = 33;
       }),
       c + "category set lengths need 1 to 32 bits"},
      {"feature ids 2 and 2",
       craft([](CraftedFrame& f) {
         // Ids must strictly ascend and stay below the feature count. A repeated id 2 therefore
         // fails the same check as an id of 3 among 3 features.
         f.u = 2;
         f.map = {{2, 2, 5, 0, 0}, {2, 2, 5, 0, 0}};
       }),
       c + "feature map entries must ascend"},
      {"feature id past the features", craft([](CraftedFrame& f) { f.map[0].id = 3; }),
       c + "feature map entries must ascend"},
      // Dictionaries.
      {"thresholds past the end",
       craft([](CraftedFrame& f) {
         // Stored is the count minus one, so kU32Max - 1 declares exactly 4294967295 thresholds.
         f.m = kU32Max;
         f.map[0].stored = kU32Max - 1;
       }),
       c + "threshold count 4294967295 exceeds the data"},
      {"8-bit float thresholds", craft([](CraftedFrame& f) { f.map[0].code = 3; }),
       c + "invalid 8-bit float threshold"},
      {"infinite threshold", craft([](CraftedFrame& f) { f.dictionaries = Bits().f32(INFINITY); }),
       c + "thresholds must be finite"},
      {"binary16 NaN threshold",
       craft([](CraftedFrame& f) {
         // 0x7E00 widens to a NaN (see the Binary16 test), and the finiteness check catches it
         // just as it catches infinity.
         f.map[0].code = 4;
         f.dictionaries = Bits().put(0x7E00, 16);
       }),
       c + "thresholds must be finite"},
      {"category sets past the end",
       craft([](CraftedFrame& f) {
         // Width code 0 gives 1-bit categories and a 32-bit length field; a set count of
         // 4294967295 cannot fit.
         f.m = kU32Max;
         f.map[0] = {1, 3, 0, kU32Max - 1, 32};
       }),
       c + "category set count 4294967295 exceeds the data"},
      {"categories past the end",
       craft([](CraftedFrame& f) {
         // Width code 5 means 32-bit categories, so a single 20-bit length of 1000000 asks for far
         // more bits than the frame holds.
         f.map[0] = {1, 3, 5, 0, 20};
         f.dictionaries = Bits().put(1000000, 20);
       }),
       c + "category count 1000000 exceeds the data"},
      {"unsorted category set",
       craft([](CraftedFrame& f) {
         // Each set is its length followed by its entries: here a 2-bit length of 2, then 8-bit
         // entries 7 and 3, which descend. Duplicates alone are accepted, as the acceptance set
         // [0, 3, 3, 7] shows.
         f.map[0] = {1, 3, 3, 0, 2};
         f.dictionaries = Bits().put(2, 2).put(7, 8).put(3, 8);
       }),
       c + "category sets must be sorted"},
      // Leaf values.
      {"leaf values past the end", craft([](CraftedFrame& f) { f.v = kU32Max; }),
       c + "leaf value count 4294967295 exceeds the data"},
      {"NaN leaf value", craft([](CraftedFrame& f) { f.leaves = Bits().f32(kNaN).f32(1.0f); }),
       c + "leaf values must be finite"},
      // Tree layouts.
      {"preorder count of 2^32",
       craft([](CraftedFrame& f) {
         // A leading 1 starts a preorder tree. Per the case name, a count field of kU32Max would
         // mean 2^32 nodes.
         f.pw = 32;
         f.trees = Bits().put(1, 1).put(kU32Max, 32);
       }),
       c + "preorder node count overflow"},
      {"heap depth 25",
       craft([](CraftedFrame& f) {
         // A leading 0 starts a heap tree whose depth follows in hw bits; 25 is one past the
         // deepest allowed.
         f.hw = 5;
         f.trees = Bits().put(0, 1).put(25, 5).put(1, 1);
       }),
       c + "heap tree deeper than 24"},
      {"heap depth width 40", craft([](CraftedFrame& f) { f.hw = 40; }), c + "field width 40 exceeds 32 bits"},
      {"truncated tree",
       craft([](CraftedFrame& f) {
         // A depth-8 heap needs many more node and leaf bits than the single bit that follows.
         f.hw = 4;
         f.trees = Bits().put(0, 1).put(8, 4).put(1, 1);
       }),
       c + "truncated tree"},
      {"truncated header", raw(testing::compact_frame(CraftedFrame().metadata(), "abc")), c + "truncated bit stream"},
      {"a whole spare byte", craft([](CraftedFrame& f) { f.tail = Bits().put(0, 8); }),
       c + "trailing data after the last tree"},
      {"a set spare bit", craft([](CraftedFrame& f) { f.tail = Bits().put(1, 1); }),
       c + "trailing data after the last tree"},
      // Shrinkage record against the header.
      {"shrinkage factor",
       craft([](CraftedFrame& f) {
         // Factors are packed as doubles and the base score as a float. A first factor of 0.5
         // breaks the rule that the first factor is 1.
         f.extra.push_back({"shrinkage.factors", 1, pack_one(0.5)});
         f.extra.push_back({"shrinkage.base_score", 1, pack_one(0.25f)});
       }),
       c + "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {"shrinkage rounds",
       craft([](CraftedFrame& f) {
         // The default model has one tree with one tree per iteration, hence 1 iteration, but two
         // factors are given.
         f.extra.push_back({"shrinkage.factors", 1, pack_one(1.0) + pack_one(0.5)});
         f.extra.push_back({"shrinkage.base_score", 1, pack_one(0.25f)});
       }),
       c + "model format error: the shrinkage record holds 2 coefficients for 1 iterations"},
      {"shrinkage intercept",
       craft([](CraftedFrame& f) {
         // The factor is valid, but the recorded base score of 0.5 disagrees with the frame, which
         // the other shrinkage cases match with 0.25.
         f.extra.push_back({"shrinkage.factors", 1, pack_one(1.0)});
         f.extra.push_back({"shrinkage.base_score", 1, pack_one(0.5f)});
       }),
       c + "the tree weights and intercepts do not match the shrinkage record"},
      // Tree references.
      {"preorder offset 1",
       craft([](CraftedFrame& f) {
         // This preorder case and the next differ only in the root's 2-bit field right after its
         // first bit: 1 here, 3 below. Each fails the child-range check on a tree whose count
         // field is 2.
         f.pw = 2;
         f.trees = Bits().put(1, 1).put(2, 2).put(0, 1).put(1, 2).put(1, 1).put(0, 2).put(1, 1).put(1, 2);
       }),
       c + "tree 0: child outside the tree"},
      {"preorder right child past the end",
       craft([](CraftedFrame& f) {
         f.pw = 2;
         f.trees = Bits().put(1, 1).put(2, 2).put(0, 1).put(3, 2).put(1, 1).put(0, 2).put(1, 1).put(1, 2);
       }),
       c + "tree 0: child outside the tree"},
      {"leaf index V",
       craft([](CraftedFrame& f) {
         // Two heap trees use 2-bit leaf indices over 3 values. Tree 0 uses indices 0 and 1, and
         // tree 1 uses 2 and 3, where 3 is not below V = 3.
         f.n = 2;
         f.v = 3;
         f.leaves = Bits().f32(-1.0f).f32(1.0f).f32(2.0f);
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 2).put(1, 2);
         f.trees.put(0, 1).put(1, 1).put(1, 1).put(2, 2).put(3, 2);
       }),
       c + "tree 1: leaf reference out of range"},
      {"feature index U",
       craft([](CraftedFrame& f) {
         // Three used features give 2-bit feature indices, and index 3 is one past the map.
         f.u = 3;
         f.map = {{0, 2, 5, 0, 0}, {1, 2, 5, 0, 0}, {2, 2, 5, 0, 0}};
         f.dictionaries = Bits().f32(0.5f).f32(0.5f).f32(0.5f);
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(3, 2).put(0, 1).put(1, 1);
       }),
       c + "tree 0: feature reference out of range"},
      {"dictionary index past the feature's dictionary",
       craft([](CraftedFrame& f) {
         // Feature 0's dictionary holds one threshold and feature 1's holds two (stored 0 and 1).
         // Threshold index 1 therefore fits only feature 1, but the split names feature 0.
         f.u = 2;
         f.m = 2;
         f.map = {{0, 2, 5, 0, 0}, {1, 2, 5, 1, 0}};
         f.dictionaries = Bits().f32(0.5f).f32(0.5f).f32(1.5f);
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(1, 1).put(0, 1).put(1, 1);
       }),
       c + "tree 0: threshold reference out of range"},
      {"non-dense heap: a reached leaf position",
       craft([](CraftedFrame& f) {
         // In the accepted non-dense case the 3s sit in positions the tree never reaches. Here a 3
         // sits in a reached position, so it must be below V = 3.
         f.v = 3;
         f.leaves = Bits().f32(-1.0f).f32(1.0f).f32(2.0f);
         f.trees = Bits().put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(0, 2).put(0, 2).put(3, 2);
       }),
       c + "tree 0: leaf reference out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Frame bytes are built under the trace, so a failure during building is reported with the
    // case's name.
    const std::string bytes = k.bytes();
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, k.text, CompactModel::decode(bytes));
  }
}

// Each case edits the default frame and decodes it. The model must keep the input bytes unchanged,
// and its margins must equal the expected ones bit for bit.
TEST(CompactReader, Acceptances) {
  struct Case {
    const char* name;
    std::function<void(CraftedFrame&)> edit;
    std::vector<float> rows;      // 3 columns each
    std::vector<float> expected;  // margins
  };
  const Case cases[] = {
      {"the default stump", [](CraftedFrame&) {}, {0, 0.4f, 0, 0, 0.5f, 0, 0, kNaN, 0}, {-0.75f, 1.25f, -0.75f}},
      {"a skippable unknown section", [](CraftedFrame& f) { f.extra.push_back({"colour", 0, "red"}); }, {0, 0.6f, 0},
       {1.25f}},
      {"missing values right in mode 1", [](CraftedFrame& f) { f.mode = 1; }, {0, kNaN, 0}, {1.25f}},
      {"a stored direction in mode 2",
       [](CraftedFrame& f) {
         // Mode 2 stores a direction per split, so the stump's bits are rewritten to carry one.
         // With these bits, the NaN row goes right (1.25) and 0.2, below 0.5, goes left (-0.75).
         f.mode = 2;
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 1).put(1, 1);
       },
       {0, kNaN, 0, 0, 0.2f, 0}, {1.25f, -0.75f}},
      {"no splits: a heap of depth 0 with HW = 0",
       [](CraftedFrame& f) {
         // With no features used, the map and dictionaries are empty and a depth-0 heap is a
         // single leaf. Every row then gets 3.0 plus the 0.25 intercept, which is 3.25.
         f.u = f.m = 0;
         f.map.clear();
         f.dictionaries = Bits();
         f.hw = 0;
         f.v = 1;
         f.leaves = Bits().f32(3.0f);
         f.trees = Bits().put(0, 1).put(1, 1);
       },
       {0, 0, 0}, {3.25f}},
      {"LB = FB = TB = 0: slots of no bits",
       [](CraftedFrame& f) {
         // One leaf value, one used feature and one threshold make every index field zero bits
         // wide, so a depth-24 heap costs just 1 + 5 + 1 = 7 bits. The value 0.7 is at least 0.5
         // at every level and ends at leaf value 2.0, giving 2.25.
         f.v = 1;
         f.leaves = Bits().f32(2.0f);
         f.hw = 5;
         f.trees = Bits().put(0, 1).put(24, 5).put(1, 1);
       },
       {0, 0.7f, 0}, {2.25f}},
      {"binary16 thresholds, a subnormal among them",
       [](CraftedFrame& f) {
         // Stored 1 means two 16-bit thresholds: 0x0001 is the subnormal 2^-24 and 0x3E00 is 1.5.
         // The split uses index 1, so 1.4999 goes left (-0.75) and 1.5 itself goes right (1.25).
         f.m = 2;
         f.map[0] = {1, 2, 4, 1, 0};
         f.dictionaries = Bits().put(0x0001, 16).put(0x3E00, 16);
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
       },
       {0, 1.4999f, 0, 0, 1.5f, 0}, {-0.75f, 1.25f}},
      {"unsigned 1-bit and signed 4-bit thresholds",
       [](CraftedFrame& f) {
         // Feature 0 gets the 1-bit threshold 1 and feature 2 the 4-bit 0xB, read as -5. Row {0.5,
         // 0, -5.5} falls below both thresholds (0.25 - 1 - 1 = -1.75). Row {1, 0, -5} meets both
         // exactly and goes right (0.25 + 1 + 1 = 2.25).
         f.n = 2;
         f.u = 2;
         f.map = {{0, 0, 0, 0, 0}, {2, 1, 2, 0, 0}};
         f.dictionaries = Bits().put(1, 1).put(0xB, 4);  // 1 and -5
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 1).put(1, 1);
         f.trees.put(0, 1).put(1, 1).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
       },
       {0.5f, 0, -5.5f, 1, 0, -5}, {-1.75f, 2.25f}},
      {"category sets [0, 3, 3, 7] and []: -3.5 is 0, 7.9 is 7, an empty set sends right",
       [](CraftedFrame& f) {
         // A value in the set goes left and the empty set sends everything right. The value 7.9
         // becomes 7 and -3.5 becomes 0, both in set 0, giving 0.25 - 1 + 1 = 0.25. The value 5.0
         // is in neither set, giving 2.25, and NaN goes left in both trees, giving -1.75.
         f.n = 2;
         f.m = 2;
         f.map[0] = {1, 3, 3, 1, 3};
         f.dictionaries = Bits().put(4, 3).put(0, 8).put(3, 8).put(3, 8).put(7, 8).put(0, 3);
         f.trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 1).put(1, 1);
         f.trees.put(0, 1).put(1, 1).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
       },
       {0, 7.9f, 0, 0, -3.5f, 0, 0, 5.0f, 0, 0, kNaN, 0}, {0.25f, 0.25f, 2.25f, -1.75f}},
      {"non-dense heap: a leaf slot above unused positions",
       [](CraftedFrame& f) {
         // The root is a leaf with index 2 (value 2.0, margin 2.25). The slots below it hold 3,
         // which is out of range for V = 3, but they are never reached, so the frame is accepted.
         f.v = 3;
         f.leaves = Bits().f32(-1.0f).f32(1.0f).f32(2.0f);
         f.trees = Bits().put(0, 1).put(1, 1).put(0, 1).put(1, 1).put(2, 2).put(3, 2).put(3, 2);
       },
       {0, 0, 0}, {2.25f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CraftedFrame f;
    k.edit(f);
    const std::string bytes = f.bytes();
    const CompactModel m = CompactModel::decode(bytes);
    // The model must hand back exactly the frame it was decoded from.
    EXPECT_EQ(m.bytes(), bytes);
    // Margins are compared as raw bit patterns, so -0.0 and 0.0 differ and any NaN must match
    // exactly.
    EXPECT_EQ(testing::f32_bits(margins(m, k.rows)), testing::f32_bits(k.expected));
  }
}

// Up to seven zero bits may follow the last tree; eight may not.
TEST(CompactReader, SpareBitsAfterTheLastTree) {
  for (int extra = 0; extra < 8; ++extra) {
    CraftedFrame f;
    // The default frame already holds one tree, so n counts it plus the extras.
    f.n = 1 + extra;
    f.pw = 0;
    // Single-node preorder trees of 3 bits each move the end through every bit offset.
    for (int i = 0; i < extra; ++i) f.trees.put(1, 1).put(1, 1).put(0, 1);
    // Because 3 and 8 share no factor, adding 0 to 7 extra 3-bit trees ends the stream at every
    // bit offset. Spare is the padding up to the next byte; for example, a 13-bit stream leaves 3
    // spare bits.
    const std::size_t spare = (8 - f.stream().size() % 8) % 8;
    SCOPED_TRACE(spare);
    const std::string bytes = f.bytes();
    EXPECT_EQ(CompactModel::decode(bytes).num_trees(), f.n);
    // Zero padding of up to seven bits is accepted, but one more whole zero byte after it must be
    // refused.
    const std::string longer = testing::compact_frame(f.metadata(), f.stream().bytes() + std::string(1, '\0'));
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                         "model format error: compact model: trailing data after the last tree",
                         CompactModel::decode(longer));
  }
}

TEST(CompactReader, BitReader) {
  // Fields straddling bytes, LSB first; width 0 reads nothing.
  const std::string bytes = Bits().put(5, 3).put(0x1ABCD, 17).put(0xFFFFFFFF, 32).put(1, 1).bytes() + std::string(8, '\0');
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The reader is given 53 bits, the sum of the field widths, starting at bit 0. The 8 zero bytes
  // after them lie past that limit, so the failures below come from the bit count, not from the
  // end of the buffer.
  BitReader r(data, 53, 0);
  EXPECT_EQ(r.read(3), 5u);
  EXPECT_EQ(r.read(0), 0u);
  EXPECT_EQ(r.read(17), 0x1ABCDu);
  EXPECT_EQ(r.read(32), 0xFFFFFFFFu);
  // This reads bit 52, the last one. A zero-width read still succeeds at the end, while a 1-bit
  // read does not.
  EXPECT_TRUE(r.read_bool());
  EXPECT_EQ(r.read(0), 0u);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: compact model: truncated bit stream", r.read_bool());
  // Width is checked before position: at the end of the stream, a 33-bit request reports its
  // width, not truncation.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: compact model: field width 33 exceeds 32 bits",
                       r.read(33));
  // 2^61 items of size 8 multiply to 2^64, which wraps to 0 in 64-bit arithmetic, yet the count
  // must still be refused.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: compact model: category count 2305843009213693952 exceeds the data",
                       r.ensure_fits(std::uint64_t{1} << 61, 8, "category"));
}

TEST(CompactReader, Binary16) {
  struct Case {
    std::uint16_t half;
    float value;
  };
  const Case cases[] = {
      {0x0000, 0.0f}, {0x8000, -0.0f}, {0x0001, 0x1p-24f}, {0x03FF, 1023 * 0x1p-24f}, {0x0400, 0x1p-14f},
      {0x3C00, 1.0f}, {0xC000, -2.0f}, {0x7BFF, 65504.0f}, {0x7C00, INFINITY}, {0xFC00, -INFINITY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.half);
    // Compared as bits, so 0x8000 must widen to -0.0 rather than 0.0. Every listed value,
    // infinities included, must also convert back exactly.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(widen_binary16(k.half)), std::bit_cast<std::uint32_t>(k.value));
    EXPECT_EQ(exact_binary16(k.value), std::optional<std::uint16_t>(k.half));
  }
  // NaN is checked only by class, since no payload is compared.
  EXPECT_TRUE(std::isnan(widen_binary16(0x7E00)));
  // None of these is a binary16 value. 0.1 is inexact, 65520 exceeds the largest finite 65504, and
  // 2^-25 is below the smallest subnormal 2^-24. 1 + 2^-11 needs 11 fraction bits where only 10
  // exist, and 2^-126 lies far below the subnormal range.
  for (const float v : {0.1f, 65520.0f, 0x1p-25f, 1.0f + 0x1p-11f, 0x1p-126f}) EXPECT_FALSE(exact_binary16(v)) << v;
}


// The cheapest items a frame can declare: empty category sets of 1 bit and single-leaf trees
// of 2 bits. Their decoded tables stay within 64 bytes per frame byte.
TEST(CompactReader, DecodedTablesOfAHostileFrameStaySmall) {
  constexpr std::uint64_t kSets = 100000;
  constexpr std::uint64_t kTrees = 100000;
  CraftedFrame f;
  f.m = kSets;
  // Stored kSets - 1 declares kSets sets with 1-bit lengths, so each empty set costs a single 0
  // bit.
  f.map[0] = CraftedFrame::MapField{1, 3, 0, kSets - 1, 1};
  f.dictionaries = Bits();
  for (std::uint64_t i = 0; i < kSets; ++i) f.dictionaries.put(0, 1);
  f.v = 1;
  f.leaves = Bits().f32(2.0f);
  f.n = kTrees;
  f.hw = 0;
  f.trees = Bits();
  // With hw = 0 and one leaf value, each tree is just 2 bits: the heap marker 0 and a 1, with no
  // depth or index bits.
  for (std::uint64_t i = 0; i < kTrees; ++i) f.trees.put(0, 1).put(1, 1);
  const std::string bytes = f.bytes();
  const CompactModel m = CompactModel::decode(bytes);
  const Dictionaries& d = m.dictionaries();
  // There is one more bound than there are sets, so each set spans two neighbouring bounds.
  ASSERT_EQ(d.set_bounds.size(), kSets + 1);
  ASSERT_EQ(m.trees().size(), kTrees);
  // Dictionary vectors are counted by capacity, not size, so any over-reserved storage also counts
  // against the bound.
  const std::uint64_t tables = d.set_bounds.capacity() * sizeof(std::uint64_t) +
                               d.categories.capacity() * sizeof(std::uint32_t) +
                               d.thresholds.capacity() * sizeof(float) + d.entries.capacity() * sizeof(FeatureEntry) +
                               m.trees().size() * sizeof(PackedTree) + m.leaf_values().size() * sizeof(float);
  // 100000 set bits and 200000 tree bits come to about 37,500 bytes, so the tables may take
  // roughly 2.4 MB.
  EXPECT_LE(tables, 64 * bytes.size());
  // Every tree is a single leaf of 2.0, so the margin is 0.25 + 2.0 × 100000 = 200000.25. This is
  // exact in float, since every partial sum needs at most 20 significant bits.
  EXPECT_EQ(m.predict_margin(data::DMatrix::from_dense_vec({0.0f, 1.0f, 2.0f}, 1, 3)).values,
            std::vector<float>{0.25f + 2.0f * kTrees});
}

}  // namespace
}  // namespace tervane::model::compact
