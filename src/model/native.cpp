/*
 * Converts a BoostedModel to and from a table of named sections. `sections` first checks that
 * every count it stores fits 32 bits, then writes the model scalars, the optional linear,
 * shrinkage, objective, Boulevard and EBM groups, and finally the trees. `read` unpacks the
 * container, parses the section table against `is_known`, and rebuilds the objective, trees and
 * optional groups in turn. Trees are stored as one section per node field over all nodes. Per-tree
 * lists are concatenated and cut back apart in tree order by `Cursor`s, each of which must end up
 * fully consumed. Each optional group is keyed by one marker section, and a group member found
 * without its marker is refused.
 */
#include "model/native.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "model/container.h"
#include "model/model.h"

namespace tervane::model::native {
namespace {

using sections::kRequired;
using sections::kSkippable;
using sections::pack;
using sections::pack_one;
using sections::Sections;
using sections::Writer;

// Per-tree counts, node totals and category totals are stored as 32-bit values, so `sections`
// refuses any model whose counts exceed this.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Together with the three lists below, these are the names `is_known` accepts when the section
// table is parsed.
constexpr std::array<std::string_view, 12> kObjectiveSections = {
    "objective.scale_pos_weight",     "objective.max_delta_step",
    "objective.tweedie_variance_power", "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample", "objective.quantile_alpha",
    "objective.expectile_alpha",      "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale", "objective.dist_gradient",
    "objective.dist_split_direction", "objective.distribution",
};

// In writing order; the Boulevard and EBM runs are also the order their orphan sections
// are reported in.
constexpr std::array<std::string_view, 7> kBoulevardSections = {
    "boulevard.dropout",   "boulevard.learning_rate", "boulevard.subsample",
    "boulevard.reg_lambda", "boulevard.truncation",   "boulevard.seed",
    "boulevard.intercept_from_labels",
};

// `ebm.term_sizes` is listed first because `read_ebm` treats it as the marker for the whole group.
constexpr std::array<std::string_view, 5> kEbmSections = {
    "ebm.term_sizes", "ebm.term_features", "ebm.tree_terms", "ebm.term_means", "ebm.boulevard",
};

// Core, linear, shrinkage and tree sections; the tree sections are written by `write_trees` in the
// same order as their names here.
constexpr std::array<std::string_view, 34> kModelSections = {
    "model.objective",       "model.writer",         "model.base_score",
    "model.num_class",       "model.n_outputs",      "model.n_targets",
    "model.n_features",      "model.best_iteration", "model.tree_weights",
    "model.num_parallel_tree", "gblinear.weights",   "gblinear.bias",
    "shrinkage.factors",     "shrinkage.base_score", "tree.node_count",
    "node.split_feature",    "node.split_cond",      "node.left",
    "node.right",            "node.leaf_value",      "node.sum_hess",
    "node.split_gain",       "node.cat_begin",       "node.cat_end",
    "node.flags",            "tree.category_count",  "tree.categories",
    "tree.size_leaf_vector", "tree.leaf_vectors",    "tree.has_linear",
    "leaf_linear.offsets",   "leaf_linear.intercepts", "leaf_linear.features",
    "leaf_linear.coeffs",
};

// Every structural error in this file goes through this helper or another `sections::` error, so
// callers see a single exception family.
[[noreturn]] void fail(std::string message) { throw sections::format_error(message); }

// One section of one T per node, over all nodes of all trees.
template <class T, class F>
void node_column(Writer& w, std::string_view name, const std::vector<tree::RegTree>& trees, std::uint64_t n,
                 F&& field) {
  // The buffer is sized in advance from `n`, so `n` must equal the total node count over `trees`;
  // `sections` passes the sum it has just computed, and the copy loop writes exactly that many
  // values.
  std::string payload(n * sizeof(T), '\0');
  char* p = payload.data();
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& node : t.nodes) {
      const T v = field(node);
      // memcpy writes the value's in-memory bytes unaligned into the string, which avoids a cast
      // to T* on the char buffer.
      std::memcpy(p, &v, sizeof(T));
      p += sizeof(T);
    }
  }
  w.push(name, kRequired, std::move(payload));
}

// The concatenation of one vector member of every tree (of those that have it).
template <class T, class F>
void concat(Writer& w, std::string_view name, const std::vector<tree::RegTree>& trees, F&& member) {
  std::string payload;
  for (const tree::RegTree& t : trees) {
    // A null return means the tree contributes nothing. For example, a linear tree with 3 nodes
    // followed by a non-linear tree gives `leaf_linear.offsets` only the first tree's 4 values,
    // and the reader relies on `tree.has_linear` to know which trees to cut for.
    if (const std::vector<T>* v = member(t)) payload += pack(std::span<const T>(*v));
  }
  w.push(name, kRequired, std::move(payload));
}

// The layout is column-wise: the per-tree counts come first, and each node column then holds `n`
// values laid end to end in tree order, which the reader splits again using `tree.node_count`.
void write_trees(Writer& w, const std::vector<tree::RegTree>& trees, std::uint64_t n) {
  using tree::Node;
  using tree::RegTree;
  w.array_of<std::uint32_t>("tree.node_count", trees,
                            [](const RegTree& t) { return static_cast<std::uint32_t>(t.nodes.size()); });
  node_column<std::uint32_t>(w, "node.split_feature", trees, n, [](const Node& x) { return x.split_feature; });
  node_column<float>(w, "node.split_cond", trees, n, [](const Node& x) { return x.split_cond; });
  node_column<std::int32_t>(w, "node.left", trees, n, [](const Node& x) { return x.left; });
  node_column<std::int32_t>(w, "node.right", trees, n, [](const Node& x) { return x.right; });
  node_column<float>(w, "node.leaf_value", trees, n, [](const Node& x) { return x.leaf_value; });
  node_column<float>(w, "node.sum_hess", trees, n, [](const Node& x) { return x.sum_hess; });
  node_column<float>(w, "node.split_gain", trees, n, [](const Node& x) { return x.split_gain; });
  node_column<std::uint32_t>(w, "node.cat_begin", trees, n, [](const Node& x) { return x.cat_begin; });
  node_column<std::uint32_t>(w, "node.cat_end", trees, n, [](const Node& x) { return x.cat_end; });
  node_column<std::uint8_t>(w, "node.flags", trees, n, [](const Node& x) {
    // Bit 0 holds default_left and bit 1 holds is_categorical. A categorical node that defaults
    // left stores 1 + 2 = 3, and `read_trees` refuses any byte above 3.
    return static_cast<std::uint8_t>((x.default_left ? 1 : 0) + (x.is_categorical ? 2 : 0));
  });
  w.array_of<std::uint32_t>("tree.category_count", trees,
                            [](const RegTree& t) { return static_cast<std::uint32_t>(t.categories.size()); });
  // The reader hands each tree `tree.category_count[i]` of these values, in tree order, so the two
  // sections must agree.
  concat<std::uint32_t>(w, "tree.categories", trees, [](const RegTree& t) { return &t.categories; });
  w.array_of<std::uint32_t>("tree.size_leaf_vector", trees,
                            [](const RegTree& t) { return static_cast<std::uint32_t>(t.size_leaf_vector); });
  // Each tree contributes `size_leaf_vector * node count` floats. `read_trees` takes exactly that
  // product per tree and fails if anything is left over.
  concat<float>(w, "tree.leaf_vectors", trees, [](const RegTree& t) { return &t.leaf_vectors; });
  w.array_of<std::uint8_t>("tree.has_linear", trees,
                           [](const RegTree& t) { return static_cast<std::uint8_t>(t.linear ? 1 : 0); });
  // A linear tree stores node count + 1 offsets. Its last offset is the number of features and
  // coefficients it contributes below, while intercepts get one per node.
  concat<std::uint32_t>(w, "leaf_linear.offsets", trees,
                        [](const RegTree& t) { return t.linear ? &t.linear->offsets : nullptr; });
  concat<double>(w, "leaf_linear.intercepts", trees,
                 [](const RegTree& t) { return t.linear ? &t.linear->intercepts : nullptr; });
  concat<std::uint32_t>(w, "leaf_linear.features", trees,
                        [](const RegTree& t) { return t.linear ? &t.linear->features : nullptr; });
  concat<double>(w, "leaf_linear.coeffs", trees,
                 [](const RegTree& t) { return t.linear ? &t.linear->coeffs : nullptr; });
}

void write_boulevard(Writer& w, const inference::BoulevardInfo& b) {
  // Every Boulevard section is skippable, but `boulevard.dropout` must be present because
  // `read_boulevard` uses it to decide whether the group exists at all.
  w.push("boulevard.dropout", kSkippable, pack_one(b.dropout));
  w.push("boulevard.learning_rate", kSkippable, pack_one(b.learning_rate));
  w.push("boulevard.subsample", kSkippable, pack_one(b.subsample));
  w.push("boulevard.reg_lambda", kSkippable, pack_one(b.reg_lambda));
  // An absent truncation is stored as 0.0, and `read_boulevard` turns 0.0 back into an absent
  // value, so a stored truncation of exactly zero reads back as absent.
  w.push("boulevard.truncation", kSkippable, pack_one(b.truncation.value_or(0.0)));
  w.push("boulevard.seed", kSkippable, pack_one(b.seed));
  // Stored as a 64-bit 0 or 1. The reader refuses any other value.
  w.push("boulevard.intercept_from_labels", kSkippable,
         pack_one(static_cast<std::uint64_t>(b.intercept_from_labels ? 1 : 0)));
}

void write_ebm(Writer& w, const ebm::EbmInfo& e) {
  // The ragged list of terms is flattened into per-term sizes plus a single run of features. For
  // example, terms {{0},{1,2}} become sizes [1,2] and features [0,1,2].
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> features;
  sizes.reserve(e.terms.size());
  for (const std::vector<std::uint32_t>& term : e.terms) {
    sizes.push_back(static_cast<std::uint32_t>(term.size()));
    features.insert(features.end(), term.begin(), term.end());
  }
  w.push("ebm.term_sizes", kSkippable, pack(std::span<const std::uint32_t>(sizes)));
  w.push("ebm.term_features", kSkippable, pack(std::span<const std::uint32_t>(features)));
  w.push("ebm.tree_terms", kSkippable, pack(std::span<const std::uint32_t>(e.tree_terms)));
  w.push("ebm.term_means", kSkippable, pack(std::span<const double>(e.term_means)));
  if (e.boulevard) {
    // The order learning_rate, subsample, reg_lambda must match `read_ebm`, which reads exactly
    // three doubles by position.
    const std::array<double, 3> b = {e.boulevard->learning_rate, e.boulevard->subsample, e.boulevard->reg_lambda};
    w.push("ebm.boulevard", kSkippable, pack(std::span<const double>(b)));
  }
}

// ---- reading ----

// The name of a text section among `names`, or "unknown `{}` value `{}`".
template <std::size_t N>
std::size_t named_value(const Sections& s, std::string_view section, const std::array<std::string_view, N>& names) {
  // Returns the position of the match in `names`, and the caller casts that position to an enum,
  // so the order of `names` has to match the enum's numbering.
  const std::string_view text = s.str(section);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  throw sections::unknown_value(section, text);
}

template <class E>
E named_enum(const Sections& s, std::string_view section, std::initializer_list<E> values) {
  const std::string_view text = s.str(section);
  for (const E v : values) {
    // Matching uses the same `objective::name` spelling that `write_objective_params` stores, so
    // the writer and the reader round-trip.
    if (objective::name(v) == text) return v;
  }
  throw sections::unknown_value(section, text);
}

template <class T>
void check_exhausted(const Cursor<T>& c) {
  // Called after every tree has taken its share. Leftover values mean the per-tree counts and the
  // concatenated section disagree.
  if (!c.exhausted()) throw sections::wrong_length(c.section());
}

}  // namespace

// A linear scan over all four name lists; `read_unpacked` passes it to `Sections::parse`.
bool is_known(std::string_view name) noexcept {
  for (const std::string_view n : kModelSections) {
    if (n == name) return true;
  }
  for (const std::string_view n : kObjectiveSections) {
    if (n == name) return true;
  }
  for (const std::string_view n : kBoulevardSections) {
    if (n == name) return true;
  }
  for (const std::string_view n : kEbmSections) {
    if (n == name) return true;
  }
  return false;
}

sections::Writer sections(const BoostedModel& model) {
  const std::vector<tree::RegTree>& trees = model.trees();
  std::uint64_t nodes = 0;
  std::uint64_t categories = 0;
  // The tree count and each `size_leaf_vector` are checked here because they are written as
  // uint32. The node and category sums are checked after the loop.
  bool fits = trees.size() <= kU32Max;
  for (const tree::RegTree& t : trees) {
    // Summed in 64 bits, so the comparison with kU32Max below cannot be defeated by wraparound.
    nodes += t.nodes.size();
    categories += t.categories.size();
    fits = fits && t.size_leaf_vector <= kU32Max;
  }
  if (!fits || nodes > kU32Max || categories > kU32Max) fail("model is too large for the native format");

  Writer w;
  w.push("model.objective", kRequired, model.objective().name());
  // Skippable, and `read_unpacked` never reads it back; it only records which writer produced the
  // bytes.
  w.push("model.writer", kSkippable, std::string(kWriter));
  w.array<float>("model.base_score", model.base_score);
  w.push("model.num_class", kRequired, pack_one(model.num_class));
  w.push("model.n_outputs", kRequired, pack_one(model.n_outputs));
  w.push("model.n_targets", kRequired, pack_one(model.n_targets));
  w.push("model.n_features", kRequired, pack_one(model.n_features));
  // Written only when set, so `read_unpacked` can use the section's presence to restore the
  // optional.
  if (model.best_iteration) w.push("model.best_iteration", kRequired, pack_one(*model.best_iteration));
  // A model with no tree weights is written as an empty array, and `read_unpacked` maps an empty
  // array back to no weights.
  const std::vector<float> none;
  w.array<float>("model.tree_weights", model.tree_weights.weights ? *model.tree_weights.weights : none);
  w.push("model.num_parallel_tree", kRequired, pack_one(model.num_parallel_tree));
  if (model.linear) {
    w.array<float>("gblinear.weights", model.linear->weights);
    w.array<float>("gblinear.bias", model.linear->bias);
  }
  if (model.shrinkage) {
    w.array<double>("shrinkage.factors", model.shrinkage->factors);
    w.array<float>("shrinkage.base_score", model.shrinkage->base_score);
  }
  // Written whatever the objective is; the reader overlays these values on the defaults for the
  // stored objective name.
  write_objective_params(w, StoredObjectiveParams::of(model.objective(), model.max_delta_step()));
  if (model.boulevard) write_boulevard(w, *model.boulevard);
  if (model.ebm) write_ebm(w, *model.ebm);
  // Receives the node total checked above, which `node_column` uses to size every column.
  write_trees(w, trees, nodes);
  return w;
}

void write_objective_params(sections::Writer& w, const StoredObjectiveParams& p) {
  w.push("objective.scale_pos_weight", kRequired, pack_one(p.scale_pos_weight));
  w.push("objective.max_delta_step", kRequired, pack_one(p.max_delta_step));
  w.push("objective.tweedie_variance_power", kRequired, pack_one(p.tweedie_variance_power));
  w.push("objective.huber_slope", kRequired, pack_one(p.huber_slope));
  w.push("objective.lambdarank_num_pair_per_sample", kRequired, pack_one(p.lambdarank_num_pair_per_sample));
  w.array<double>("objective.quantile_alpha", p.quantile_alpha);
  w.array<double>("objective.expectile_alpha", p.expectile_alpha);
  // Enum-valued parameters are stored as their text names rather than numbers. The reader maps
  // them back through `named_enum`.
  w.push("objective.aft_loss_distribution", kRequired, std::string(objective::name(p.aft_loss_distribution)));
  w.push("objective.aft_loss_distribution_scale", kRequired, pack_one(p.aft_loss_distribution_scale));
  w.push("objective.dist_gradient", kRequired, std::string(objective::name(p.dist_gradient)));
  w.push("objective.dist_split_direction", kRequired, std::string(objective::name(p.dist_split_direction)));
  // Written only when set; the reader leaves the default in place if the section is missing.
  if (p.distribution) {
    w.push("objective.distribution", kRequired, std::string(objective::objective_name(*p.distribution)));
  }
}

BoostedModel read(std::string_view bytes) {
  // The container frame is removed first; everything after that works on the raw section block.
  const container::Unpacked frame = container::unpack(bytes);
  return read_unpacked(frame.bytes());
}

BoostedModel read_unpacked(std::string_view frame) {
  // Frames that begin with these four bytes are refused with an explanatory message, before any
  // section table is parsed.
  if (frame.size() >= 4 && std::memcmp(frame.data(), "QLM\0", 4) == 0) {
    fail("a native model from tervane 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
         "`save_xgboost_json` and load that)");
  }
  const std::string_view block = container::section_table(frame, container::kNativeSpec, kKind);
  const Sections::Parsed parsed = Sections::parse(block, is_known);
  // Any bytes after the final parsed section are treated as a format error rather than ignored.
  if (!parsed.rest.empty()) fail(fmt::format("{} unexpected bytes after the last section", parsed.rest.size()));
  const Sections& s = parsed.sections;

  const std::string_view name = s.str("model.objective");
  // Starts from the defaults for the stored objective name, so a missing `objective.*` section
  // keeps that objective's default.
  const StoredObjectiveParams params = read_objective_params(s, StoredObjectiveParams::defaults_for(name));
  const std::uint64_t num_class = s.usize("model.num_class");
  ModelObjective objective = ModelObjective::from_stored(name, params, num_class);
  std::optional<LinearModel> linear;
  // Either section marks a linear model as present, and both arrays are then read.
  if (s.has("gblinear.weights") || s.has("gblinear.bias")) {
    linear = LinearModel{s.array<float>("gblinear.weights"), s.array<float>("gblinear.bias")};
  }
  std::vector<tree::RegTree> trees = read_trees(s);

  BoostedModel model;
  model.base_score = s.array<float>("model.base_score");
  model.n_outputs = s.usize("model.n_outputs");
  model.n_targets = s.usize("model.n_targets");
  model.n_features = s.usize("model.n_features");
  if (s.has("model.best_iteration")) model.best_iteration = s.usize("model.best_iteration");
  std::vector<float> weights = s.array<float>("model.tree_weights");
  // An empty array means no weights, mirroring how `sections` writes a model that has none.
  if (!weights.empty()) model.tree_weights.weights = std::move(weights);
  model.num_parallel_tree = s.usize("model.num_parallel_tree");
  model.boulevard = read_boulevard(s);
  model.ebm = read_ebm(s);
  model.shrinkage = read_shrinkage(s);
  // The max_delta_step passed here is the decoded parameter, so it reflects any stored override.
  model.set_objective(std::move(objective), params.max_delta_step);
  model.num_class = num_class;
  model.linear = std::move(linear);
  model.trees_mut() = std::move(trees);
  return model;
}

StoredObjectiveParams read_objective_params(const Sections& s, StoredObjectiveParams p) {
  using objective::AftDistribution;
  using objective::DistGradient;
  using objective::DistSplitDirection;
  // Each parameter is replaced only when its section is present; otherwise the value from
  // `defaults_for` stays.
  if (s.has("objective.scale_pos_weight")) p.scale_pos_weight = s.f64("objective.scale_pos_weight");
  if (s.has("objective.max_delta_step")) p.max_delta_step = s.f64("objective.max_delta_step");
  if (s.has("objective.tweedie_variance_power")) p.tweedie_variance_power = s.f64("objective.tweedie_variance_power");
  if (s.has("objective.huber_slope")) p.huber_slope = s.f64("objective.huber_slope");
  if (s.has("objective.lambdarank_num_pair_per_sample")) {
    p.lambdarank_num_pair_per_sample = s.usize("objective.lambdarank_num_pair_per_sample");
  }
  if (s.has("objective.quantile_alpha")) p.quantile_alpha = s.array<double>("objective.quantile_alpha");
  if (s.has("objective.expectile_alpha")) p.expectile_alpha = s.array<double>("objective.expectile_alpha");
  if (s.has("objective.aft_loss_distribution")) {
    p.aft_loss_distribution =
        named_enum(s, "objective.aft_loss_distribution",
                   {AftDistribution::Normal, AftDistribution::Logistic, AftDistribution::Extreme});
  }
  if (s.has("objective.aft_loss_distribution_scale")) {
    p.aft_loss_distribution_scale = s.f64("objective.aft_loss_distribution_scale");
  }
  if (s.has("objective.dist_gradient")) {
    p.dist_gradient =
        named_enum(s, "objective.dist_gradient", {DistGradient::Fisher, DistGradient::Hessian, DistGradient::Natural});
  }
  if (s.has("objective.dist_split_direction")) {
    p.dist_split_direction = named_enum(s, "objective.dist_split_direction",
                                        {DistSplitDirection::Random, DistSplitDirection::Cyclic, DistSplitDirection::All});
  }
  if (s.has("objective.distribution")) {
    // The index into `kDistObjectiveNames` becomes the `DistFamily` directly, so that array's
    // order must follow the enum.
    p.distribution = static_cast<objective::DistFamily>(
        named_value(s, "objective.distribution", objective::kDistObjectiveNames));
  }
  return p;
}

std::optional<Shrinkage> read_shrinkage(const Sections& s) {
  // Either section marks shrinkage as present, and both arrays are then read.
  if (!s.has("shrinkage.factors") && !s.has("shrinkage.base_score")) return std::nullopt;
  Shrinkage out;
  out.factors = s.array<double>("shrinkage.factors");
  out.base_score = s.array<float>("shrinkage.base_score");
  return out;
}

std::vector<tree::RegTree> read_trees(const Sections& s) {
  const std::vector<std::uint32_t> counts = s.array<std::uint32_t>("tree.node_count");
  // The length of `tree.node_count` sets the number of trees, and every per-tree section below
  // must have exactly this many entries.
  const std::uint64_t t_count = counts.size();
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < t_count; ++i) {
    // A tree has a root. Refused here, before the trees are sized by this count: four
    // bytes per empty tree would otherwise become a whole tree record each.
    if (counts[i] == 0) fail(fmt::format("tree {} contains invalid nodes", i));
    // The node total is accumulated with an overflow check because it sizes every node column
    // through `array_exact`.
    if (__builtin_add_overflow(n, counts[i], &n)) fail("section lengths overflow");
  }
  // Every node column must hold exactly `n` values, so indexing by the global node number `j`
  // below stays in range.
  const auto split_feature = s.array_exact<std::uint32_t>("node.split_feature", n);
  const auto split_cond = s.array_exact<float>("node.split_cond", n);
  const auto left = s.array_exact<std::int32_t>("node.left", n);
  const auto right = s.array_exact<std::int32_t>("node.right", n);
  const auto leaf_value = s.array_exact<float>("node.leaf_value", n);
  const auto sum_hess = s.array_exact<float>("node.sum_hess", n);
  const auto split_gain = s.array_exact<float>("node.split_gain", n);
  const auto cat_begin = s.array_exact<std::uint32_t>("node.cat_begin", n);
  const auto cat_end = s.array_exact<std::uint32_t>("node.cat_end", n);
  const std::string_view flags = s.bytes_exact("node.flags", n);
  const auto category_count = s.array_exact<std::uint32_t>("tree.category_count", t_count);
  const auto size_leaf_vector = s.array_exact<std::uint32_t>("tree.size_leaf_vector", t_count);
  const std::string_view has_linear = s.bytes_exact("tree.has_linear", t_count);
  // Flags are checked before any node is built; only bits 0 and 1, as encoded by `write_trees`,
  // are allowed.
  for (const char f : flags) {
    const auto b = static_cast<std::uint8_t>(f);
    if (b > 3) fail(fmt::format("`node.flags` holds undefined bits {:#04x}", b & ~3u));
  }
  Cursor<std::uint32_t> categories(s.array<std::uint32_t>("tree.categories"), "tree.categories");
  Cursor<float> leaf_vectors(s.array<float>("tree.leaf_vectors"), "tree.leaf_vectors");
  // Only 0 or 1 is accepted, so the `== 1` test below cannot be confused by other byte values.
  for (const char h : has_linear) {
    const auto b = static_cast<std::uint8_t>(h);
    if (b > 1) fail(fmt::format("`tree.has_linear` holds {}, not 0 or 1", b));
  }
  Cursor<std::uint32_t> offsets(s.array<std::uint32_t>("leaf_linear.offsets"), "leaf_linear.offsets");
  Cursor<double> intercepts(s.array<double>("leaf_linear.intercepts"), "leaf_linear.intercepts");
  Cursor<std::uint32_t> features(s.array<std::uint32_t>("leaf_linear.features"), "leaf_linear.features");
  Cursor<double> coeffs(s.array<double>("leaf_linear.coeffs"), "leaf_linear.coeffs");

  // Trees are sized only after every count has been checked to be nonzero.
  std::vector<tree::RegTree> trees(t_count);
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < t_count; ++i) {
    tree::RegTree& t = trees[i];
    const std::uint64_t count = counts[i];
    t.nodes.resize(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      // `first` is the global index of this tree's root. With counts [3,2], node 0 of the second
      // tree reads column entry 3.
      const std::uint64_t j = first + k;
      tree::Node& node = t.nodes[k];
      node.split_feature = split_feature[j];
      node.split_cond = split_cond[j];
      node.default_left = (flags[j] & 1) != 0;
      node.left = left[j];
      node.right = right[j];
      node.leaf_value = leaf_value[j];
      node.sum_hess = sum_hess[j];
      node.split_gain = split_gain[j];
      node.is_categorical = (flags[j] & 2) != 0;
      node.cat_begin = cat_begin[j];
      node.cat_end = cat_end[j];
    }
    first += count;
    if (has_linear[i] == 1) {
      tree::LinearLeaves l;
      // Because `count` is at least 1, this always takes at least two offsets, so `back()` is
      // defined. The last offset then sets how many features and coefficients this tree takes.
      l.offsets = offsets.take(count + 1);
      l.intercepts = intercepts.take(count);
      l.features = features.take(l.offsets.back());
      l.coeffs = coeffs.take(l.offsets.back());
      t.linear = std::move(l);
    }
    // Cursors hand out their values strictly in tree order, which matches how `concat` wrote them,
    // and each `take` fails if too few values remain.
    t.categories = categories.take(category_count[i]);
    // Both factors are 32-bit, so the product fits.
    t.leaf_vectors = leaf_vectors.take(std::uint64_t{size_leaf_vector[i]} * count);
    t.size_leaf_vector = size_leaf_vector[i];
  }
  // All trees are built, so every concatenated section must now be fully used; extra trailing
  // values fail here.
  check_exhausted(categories);
  check_exhausted(leaf_vectors);
  check_exhausted(offsets);
  check_exhausted(intercepts);
  check_exhausted(features);
  check_exhausted(coeffs);
  return trees;
}

std::optional<inference::BoulevardInfo> read_boulevard(const Sections& s) {
  // `boulevard.dropout` is the group's marker. Any other Boulevard section without it is refused,
  // so a partial group is never silently dropped.
  if (!s.has("boulevard.dropout")) {
    for (const std::string_view name : kBoulevardSections) {
      if (s.has(name)) fail(fmt::format("`{}` without `boulevard.dropout`", name));
    }
    return std::nullopt;
  }
  inference::BoulevardInfo b;
  const std::uint64_t from_labels = s.u64("boulevard.intercept_from_labels");
  // Only 0 or 1 is accepted, mirroring how `write_boulevard` stores the flag.
  if (from_labels > 1) fail(fmt::format("`boulevard.intercept_from_labels` must be 0 or 1, got {}", from_labels));
  b.intercept_from_labels = from_labels == 1;
  b.dropout = s.f64("boulevard.dropout");
  b.learning_rate = s.f64("boulevard.learning_rate");
  b.subsample = s.f64("boulevard.subsample");
  b.reg_lambda = s.f64("boulevard.reg_lambda");
  const double truncation = s.f64("boulevard.truncation");
  // 0.0 stands for no truncation, reversing the `value_or(0.0)` applied by the writer.
  if (truncation != 0.0) b.truncation = truncation;
  b.seed = s.u64("boulevard.seed");
  return b;
}

std::optional<ebm::EbmInfo> read_ebm(const Sections& s) {
  // `ebm.term_sizes` is the group's marker, checked the same way as `boulevard.dropout`.
  if (!s.has("ebm.term_sizes")) {
    for (const std::string_view name : kEbmSections) {
      if (s.has(name)) fail(fmt::format("`{}` without `ebm.term_sizes`", name));
    }
    return std::nullopt;
  }
  const std::vector<std::uint32_t> sizes = s.array<std::uint32_t>("ebm.term_sizes");
  // The sizes' sum, in 64 bits, must match the stored features before anything is cut.
  std::optional<std::uint64_t> total = 0;
  for (const std::uint32_t n : sizes) {
    // Once the sum overflows it becomes empty instead of wrapping, so `array_exact` is never
    // handed a wrapped small total that a short feature array could match.
    if (total && __builtin_add_overflow(*total, n, &*total)) total.reset();
  }
  // The feature count must equal the sum of the sizes. For example, sizes [1,2] require exactly 3
  // features.
  const std::vector<std::uint32_t> features = s.array_exact<std::uint32_t>("ebm.term_features", total);
  ebm::EbmInfo e;
  e.terms.reserve(sizes.size());
  auto at = features.begin();
  for (const std::uint32_t n : sizes) {
    // Safe to slice because the length was matched above. Each term takes the next `n` features,
    // so [1,2] over [0,1,2] gives {0} and {1,2}.
    e.terms.emplace_back(at, at + n);
    at += n;
  }
  if (s.has("ebm.boulevard")) {
    // Exactly three doubles, read by position as learning_rate, subsample and reg_lambda, matching
    // `write_ebm`.
    const std::vector<double> b = s.array_exact<double>("ebm.boulevard", 3);
    e.boulevard = ebm::EbmBoulevard{b[0], b[1], b[2]};
  }
  e.tree_terms = s.array<std::uint32_t>("ebm.tree_terms");
  e.term_means = s.array<double>("ebm.term_means");
  return e;
}

}  // namespace tervane::model::native
