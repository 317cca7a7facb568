// The native binary model: what the writer emits, and every refusal of the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_testing.h"
#include "model/container.h"
#include "model/io.h"
#include "model/native.h"
#include "model_format_testing.h"

namespace tervane::model {
namespace {

using sections::pack;
using sections::pack_one;
using Entries = std::vector<sections::Writer::Entry>;

// Checks that the call fails with an error of kind ModelFormat whose message is the fixed "model
// format error: " prefix followed by text, so each case below states only the part after the
// prefix.
#define EXPECT_FORMAT_ERROR(text, ...) \
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + (text), __VA_ARGS__)

// Takes the vector by value so a braced list such as {0.5f} can be written at the call site, then
// packs it through a read-only span of the same element type.
template <class T>
std::string packed(std::vector<T> v) {
  return pack(std::span<const T>(v));
}

// The sections the native writer produces for m, in writer order and not yet framed, so a test can
// edit them before any bytes are built.
Entries entries_of(const BoostedModel& m) { return native::sections(m).entries(); }

// Pushes the entries into a fresh writer in their current order, keeping each name, kind and
// payload, and frames them with the native container spec; edited, dropped or added sections
// therefore reach the reader exactly as the test left them.
std::string frame_of(const Entries& entries) {
  sections::Writer w;
  for (const auto& e : entries) w.push(e.name, e.kind, e.payload);
  std::string out;
  container::kNativeSpec.frame_into(std::move(w), out);
  return out;
}

// Linear search for the first section with exactly this name; returns end when there is none.
Entries::iterator find(Entries& e, std::string_view name) {
  return std::find_if(e.begin(), e.end(), [&](const auto& x) { return x.name == name; });
}

// Replaces the payload of an existing section, or appends a new one with kind 1, the kind the
// reader treats as required: an unknown kind-1 section is refused, while an unknown kind-0 one is
// skipped.
void set(Entries& e, std::string_view name, std::string payload) {
  const auto it = find(e, name);
  if (it == e.end()) {
    e.push_back({name, 1, std::move(payload)});
  } else {
    it->payload = std::move(payload);
  }
}

// Removes the first section with this name.
void drop(Entries& e, std::string_view name) { e.erase(find(e, name)); }

// Two trees over 3 features, the second with linear leaves and a categorical split.
BoostedModel base_model() {
  // A fixed seed gives the same random data, and so the same linear-leaf tree, on every run.
  Rng rng(3);
  const std::vector<float> data = testing::random_data(rng, 32, 3);
  tree::RegTree cat = testing::stump(1, 0.0f, 0.5f, -0.5f);
  // Turns the stump's root into a categorical split over the stored list {2, 5}; cat_end 2 makes
  // the root's range reach the end of that two-entry list.
  cat.nodes[0].is_categorical = true;
  cat.categories = {2, 5};
  cat.nodes[0].cat_end = 2;
  return testing::model_of({cat, testing::linear_leaf_tree(rng, data, 3)}, 3);
}

// Pins the exact sequence of section names the writer emits, the kind of each section, and the
// writer's refusal of a width the format cannot hold.
TEST(NativeModel, WriterLayout) {
  BoostedModel m = base_model();
  // A present, default BoulevardInfo makes the writer include the seven boulevard.* sections in
  // the expected list below.
  m.boulevard = inference::BoulevardInfo{};
  Entries e = entries_of(m);
  std::vector<std::string_view> names;
  for (const auto& x : e) names.push_back(x.name);
  const std::vector<std::string_view> expected = {
      "model.objective", "model.writer", "model.base_score", "model.num_class", "model.n_outputs",
      "model.n_targets", "model.n_features", "model.tree_weights", "model.num_parallel_tree",
      "objective.scale_pos_weight", "objective.max_delta_step", "objective.tweedie_variance_power",
      "objective.huber_slope", "objective.lambdarank_num_pair_per_sample", "objective.quantile_alpha",
      "objective.expectile_alpha", "objective.aft_loss_distribution", "objective.aft_loss_distribution_scale",
      "objective.dist_gradient", "objective.dist_split_direction", "boulevard.dropout", "boulevard.learning_rate",
      "boulevard.subsample", "boulevard.reg_lambda", "boulevard.truncation", "boulevard.seed",
      "boulevard.intercept_from_labels", "tree.node_count", "node.split_feature", "node.split_cond", "node.left",
      "node.right", "node.leaf_value", "node.sum_hess", "node.split_gain", "node.cat_begin", "node.cat_end",
      "node.flags", "tree.category_count", "tree.categories", "tree.size_leaf_vector", "tree.leaf_vectors",
      "tree.has_linear", "leaf_linear.offsets", "leaf_linear.intercepts", "leaf_linear.features",
      "leaf_linear.coeffs"};
  EXPECT_EQ(names, expected);
  for (const auto& x : e) {
    // Only model.writer and the boulevard.* sections are written with kind 0; every other section
    // is kind 1.
    EXPECT_EQ(x.kind, x.name == "model.writer" || x.name.starts_with("boulevard.") ? 0 : 1) << x.name;
    // Every name the writer emits must also be one the reader recognises, so none of its own
    // output is skipped or refused as unknown.
    EXPECT_TRUE(native::is_known(x.name)) << x.name;
  }
  EXPECT_EQ(find(e, "model.writer")->payload, "tervane 0.2.4");
  // The categorical stump: default left and categorical, then two default-left leaves.
  EXPECT_EQ(find(e, "node.flags")->payload.substr(0, 3), "\3\1\1");
  EXPECT_FALSE(native::is_known("model.unknown"));
  // A tree whose leaf-vector width leaves 32 bits is refused, nothing written.
  BoostedModel wide = base_model();
  // 1 << 32 is one more than the largest uint32, the smallest width that cannot be stored in 32
  // bits.
  wide.trees_mut()[0].size_leaf_vector = std::uint64_t{1} << 32;
  EXPECT_FORMAT_ERROR("model is too large for the native format", native::sections(wide));
}

// Each case starts from a fresh copy of the base model's sections, applies one edit, reframes and
// decodes, and must fail with exactly the given message.
TEST(NativeModel, ReaderRefusals) {
  // what labels the case in the failure trace, edit changes the section list in place, and error
  // is the message text after the fixed prefix.
  struct Case {
    const char* what;
    std::function<void(Entries&)> edit;
    std::string error;
  };
  // Several expectations follow from the data: model.best_iteration must be exactly one 8-byte
  // value, so 7 and 9 bytes both fail; byte 0 of node.flags set to 0xff reports 0xfc, so only the
  // two low bits are defined; four zero bytes appended to tree.node_count add a third tree of zero
  // nodes, reported as tree 2 because trees count from 0; best_iteration 2 is refused for two
  // trees, so valid values end at 1; and 12 bytes is not a whole number of alpha values.
  const std::vector<Case> cases = {
      {"short best iteration", [](Entries& e) { set(e, "model.best_iteration", std::string(7, '\0')); },
       "section `model.best_iteration` is not one value"},
      {"long best iteration", [](Entries& e) { set(e, "model.best_iteration", std::string(9, '\0')); },
       "section `model.best_iteration` is not one value"},
      {"no objective", [](Entries& e) { drop(e, "model.objective"); }, "missing section `model.objective`"},
      {"objective not UTF-8", [](Entries& e) { set(e, "model.objective", "reg:\xff"); },
       "section `model.objective` is not UTF-8"},
      {"num_class 9 bytes", [](Entries& e) { set(e, "model.num_class", std::string(9, '\0')); },
       "section `model.num_class` is not one value"},
      {"no n_features", [](Entries& e) { drop(e, "model.n_features"); }, "missing section `model.n_features`"},
      {"no tree weights", [](Entries& e) { drop(e, "model.tree_weights"); }, "missing section `model.tree_weights`"},
      {"bias only", [](Entries& e) { set(e, "gblinear.bias", packed<float>({0.5f})); },
       "missing section `gblinear.weights`"},
      {"shrinkage factors only", [](Entries& e) { set(e, "shrinkage.factors", packed<double>({1.0})); },
       "missing section `shrinkage.base_score`"},
      {"orphan boulevard seed", [](Entries& e) { set(e, "boulevard.seed", pack_one<std::uint64_t>(3)); },
       "`boulevard.seed` without `boulevard.dropout`"},
      {"orphan ebm sections",
       [](Entries& e) {
         set(e, "ebm.term_means", packed<double>({0.0}));
         set(e, "ebm.tree_terms", packed<std::uint32_t>({0}));
       },
       "`ebm.tree_terms` without `ebm.term_sizes`"},
      {"ebm term sizes beyond the features",
       [](Entries& e) {
         set(e, "ebm.term_sizes", packed<std::uint32_t>({2, 1}));
         set(e, "ebm.term_features", packed<std::uint32_t>({0, 1, 2, 0}));
         set(e, "ebm.tree_terms", packed<std::uint32_t>({0, 1}));
         set(e, "ebm.term_means", packed<double>({0, 0}));
       },
       "section `ebm.term_features` has the wrong length"},
      {"ebm term sizes overflowing 32 bits",
       [](Entries& e) {
         set(e, "ebm.term_sizes", packed<std::uint32_t>({0xFFFFFFFF, 1}));
         set(e, "ebm.term_features", packed<std::uint32_t>({0}));
       },
       "section `ebm.term_features` has the wrong length"},
      {"ebm boulevard of two values",
       [](Entries& e) {
         set(e, "ebm.term_sizes", packed<std::uint32_t>({1}));
         set(e, "ebm.term_features", packed<std::uint32_t>({0}));
         set(e, "ebm.boulevard", packed<double>({1, 1}));
       },
       "section `ebm.boulevard` has the wrong length"},
      {"node flags 4", [](Entries& e) { find(e, "node.flags")->payload[3] = 4; },
       "`node.flags` holds undefined bits 0x04"},
      {"node flags 0xff", [](Entries& e) { find(e, "node.flags")->payload[0] = '\xff'; },
       "`node.flags` holds undefined bits 0xfc"},
      {"linear flag 2", [](Entries& e) { find(e, "tree.has_linear")->payload[1] = 2; },
       "`tree.has_linear` holds 2, not 0 or 1"},
      {"short node column", [](Entries& e) { find(e, "node.split_cond")->payload.resize(4); },
       "section `node.split_cond` has the wrong length"},
      {"short tree column", [](Entries& e) { find(e, "tree.size_leaf_vector")->payload += std::string(4, '\0'); },
       "section `tree.size_leaf_vector` has the wrong length"},
      {"last offset past the features",
       [](Entries& e) {
         // The final offset is the last four bytes of the offsets column; overwriting it with 99
         // makes the offsets claim more features than leaf_linear.features holds, so the refusal
         // names that section.
         std::string& offsets = find(e, "leaf_linear.offsets")->payload;
         const std::uint32_t big = 99;
         std::memcpy(offsets.data() + offsets.size() - 4, &big, 4);
       },
       "section `leaf_linear.features` has the wrong length"},
      {"extra category", [](Entries& e) { find(e, "tree.categories")->payload += std::string(4, '\0'); },
       "section `tree.categories` has the wrong length"},
      {"extra leaf vector value", [](Entries& e) { find(e, "tree.leaf_vectors")->payload += std::string(4, '\0'); },
       "section `tree.leaf_vectors` has the wrong length"},
      {"extra coefficient", [](Entries& e) { find(e, "leaf_linear.coeffs")->payload += std::string(8, '\0'); },
       "section `leaf_linear.coeffs` has the wrong length"},
      {"unknown required section", [](Entries& e) { e.push_back({"model.future", 1, "x"}); },
       "the data needs section `model.future`, which this version cannot read"},
      {"dist gradient by another name", [](Entries& e) { set(e, "objective.dist_gradient", "Fisher"); },
       "unknown `objective.dist_gradient` value `Fisher`"},
      {"distribution by its JSON name", [](Entries& e) { set(e, "objective.distribution", "normal"); },
       "unknown `objective.distribution` value `normal`"},
      {"distribution of another objective", [](Entries& e) { set(e, "objective.distribution", "dist:gamma"); },
       "objective parameters name distribution Some(Gamma) for objective `reg:squarederror`"},
      {"alphas of 12 bytes", [](Entries& e) { set(e, "objective.quantile_alpha", std::string(12, '\0')); },
       "section `objective.quantile_alpha` is not a whole number of values"},
      {"intercept from labels 2",
       [](Entries& e) {
         set(e, "boulevard.dropout", pack_one(0.0));
         set(e, "boulevard.intercept_from_labels", pack_one<std::uint64_t>(2));
       },
       "`boulevard.intercept_from_labels` must be 0 or 1, got 2"},
      {"a child beyond its tree", [](Entries& e) { find(e, "node.left")->payload[0] = 9; },
       "tree 0 contains invalid nodes"},
      {"a tree of no nodes", [](Entries& e) { find(e, "tree.node_count")->payload += std::string(4, '\0'); },
       "tree 2 contains invalid nodes"},
      {"best iteration out of range", [](Entries& e) { set(e, "model.best_iteration", pack_one<std::uint64_t>(2)); },
       "best_iteration 2 is out of range for 2 iterations"},
  };
  // Built once; every case edits its own copy of the entries, so edits never accumulate from one
  // case to the next.
  const BoostedModel m = base_model();
  for (const Case& c : cases) {
    // Names the failing case in the report, since all cases share the one expectation line below.
    SCOPED_TRACE(c.what);
    Entries e = entries_of(m);
    c.edit(e);
    EXPECT_FORMAT_ERROR(c.error, BoostedModel::decode(frame_of(e)));
  }
}

// Inputs the reader must accept, each checked by what the decoded model then holds.
TEST(NativeModel, ReaderAcceptances) {
  const BoostedModel m = base_model();
  {
    // Unknown skippable sections are ignored; stored empty weights mean none.
    Entries e = entries_of(m);
    // Kind 0 marks the unknown section as skippable, and placing it among the others rather than
    // at the end shows the reader still finds the sections after it.
    e.insert(e.begin() + 3, {"model.future", 0, "anything"});
    const BoostedModel back = BoostedModel::decode(frame_of(e));
    testing::expect_same_model(m, back);
    EXPECT_FALSE(back.tree_weights.weights);
  }
  {
    // Without objective-parameter sections the objective's defaults apply.
    BoostedModel poisson = m;
    poisson.set_objective(testing::built_objective("count:poisson", {}), 0.3);
    Entries e = entries_of(poisson);
    // Removes every objective.* section so the reader has to supply the objective's own defaults.
    std::erase_if(e, [](const auto& x) { return x.name.starts_with("objective."); });
    // 0.7 is the max_delta_step the reader gives count:poisson when no section stores one.
    EXPECT_EQ(BoostedModel::decode(frame_of(e)).max_delta_step(), 0.7);
  }
  {
    // A truncation of either zero reads as unset.
    BoostedModel b = m;
    b.trees_mut().pop_back();
    b.boulevard = inference::BoulevardInfo{};
    Entries e = entries_of(b);
    set(e, "boulevard.truncation", pack_one(-0.0));
    EXPECT_FALSE(BoostedModel::decode(frame_of(e)).boulevard->truncation);
    set(e, "boulevard.truncation", pack_one(2.5));
    // A nonzero truncation is read back as the stored value.
    EXPECT_EQ(BoostedModel::decode(frame_of(e)).boulevard->truncation, 2.5);
  }
  {
    // A stored list of ones is kept as explicit weights.
    BoostedModel w = m;
    // One weight per tree, both 1.0, which decoding must keep as an explicit list rather than
    // treating it as no weights.
    w.tree_weights.weights = std::vector<float>{1.0f, 1.0f};
    // Goes through the public binary encoding rather than the edited-section path, so the writer's
    // own output is what gets checked.
    EXPECT_TRUE(BoostedModel::decode(w.encode(io::ModelFormat::Binary)).tree_weights.weights);
  }
}

// Refusals decided on the framing itself, before any section content is read.
TEST(NativeModel, FrameLevelRefusals) {
  const std::string frame = frame_of(entries_of(base_model()));
  std::string old = frame;
  // Overwrites the first three bytes, the ones the truncated case below shows starting with TVM,
  // so the reader meets other leading bytes that it maps to its dedicated message.
  old.replace(0, 3, "QLM");
  EXPECT_FORMAT_ERROR(
      "a native model from tervane 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
      "`save_xgboost_json` and load that)",
      BoostedModel::decode(old));
  // Four bytes that begin like a native model but end before the rest of the frame.
  EXPECT_FORMAT_ERROR("truncated native model", BoostedModel::decode(std::string("TVM\0", 4)));
  // Three stray bytes before the checksum: the checksum is tested first.
  std::string stray = frame.substr(0, frame.size() - 8) + "abc";
  EXPECT_FORMAT_ERROR("native model checksum mismatch", BoostedModel::decode(stray + frame.substr(frame.size() - 8)));
  // Recomputes xxh64 over the altered body and appends it, so the checksum passes and the reader
  // goes on to find the three leftover bytes after the last section.
  stray += pack_one(container::xxh64(stray));
  EXPECT_FORMAT_ERROR("3 unexpected bytes after the last section", BoostedModel::decode(stray));
}

}  // namespace
}  // namespace tervane::model
