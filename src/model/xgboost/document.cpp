/*
 * Converts between BoostedModel and the XGBoost JSON model document. Export runs export_checks to
 * reject what XGBoost cannot carry, converts each tree with its tree weight folded into the
 * leaves, and document() wraps the tree array in the gbtree model, the learner parameters, the
 * objective and the version. Import reads the learner parameters and objective and derives the
 * output count. iteration_tree_order then gives an order that groups each iteration's trees by
 * output, the trees and `weight_drop` are converted in that order, and validate_structure checks
 * the result. xgboost_typed_array is the UBJSON packing policy for these documents, chosen by
 * member key.
 */
#include "model/xgboost/document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "error.h"
#include "json/writer.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "model/xgboost/tree.h"
#include "objective/loss.h"
#include "text/number_text.h"

namespace tervane::model::xgboost {
namespace {

using json::Array;
using json::Member;
using json::Value;
using objective::ObjectiveTag;

// The XGBoost release whose document layout this writes.
constexpr std::uint64_t kVersion[] = {3, 4, 2};

// Every failure in this file is a model_format error carrying the given message.
[[noreturn]] void fail(std::string message) { throw TervaneError::model_format(message); }

[[noreturn]] void missing(std::string_view key) { fail(fmt::format("missing `{}`", key)); }

bool is_multiclass(const ModelObjective& objective) {
  return objective.is(ObjectiveTag::MultiSoftmax) || objective.is(ObjectiveTag::MultiSoftprob);
}

// Rejects gblinear models, linear-leaf trees, tervane-only objectives, a model objective with no
// objective object, and num_class above 1 on a non-multiclass objective. A TervaneError from
// build_loss becomes the same no-equivalent failure. The loss returned is what document() formats
// base_score with.
std::shared_ptr<const objective::Loss> export_checks(const BoostedModel& m) {
  if (m.linear) fail("XGBoost model export does not support gblinear models");
  for (const tree::RegTree& t : m.trees()) {
    if (t.linear) {
      fail("XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native "
           "binary or JSON format");
    }
  }
  const std::string name = m.objective().name();
  reject_extension_objective(name);
  const auto no_equivalent = [&]() { fail(fmt::format("objective `{}` has no XGBoost equivalent; cannot export", name)); };
  if (m.objective().objective() == nullptr) no_equivalent();
  std::shared_ptr<const objective::Loss> loss;
  try {
    loss = m.objective().build_loss(m.n_targets, m.max_delta_step());
  } catch (const TervaneError&) {
    no_equivalent();
  }
  if (m.num_class > 1 && !is_multiclass(m.objective())) {
    fail(fmt::format("`num_class` {} with objective `{}` has no XGBoost equivalent; cannot export", m.num_class, name));
  }
  return loss;
}

// Counts in the learner and gbtree parameters are written as decimal strings.
Value decimal(std::uint64_t v) { return Value(std::to_string(v)); }

// The "num_parallel_tree" of a model object's "gbtree_model_param", 1 when absent.
std::uint64_t parallel_trees(const Value& model) {
  const Value* param = model.find("gbtree_model_param");
  const Value* member = param != nullptr && param->is_object() ? param->find("num_parallel_tree") : nullptr;
  if (member == nullptr) return 1;
  const std::optional<double> x = scalar_f64(*member);
  // Accepts only a finite whole number of at least 1; NaN fails because every comparison with it
  // is false.
  if (!x || !(*x >= 1.0) || std::isinf(*x) || std::trunc(*x) != *x) fail("invalid `num_parallel_tree`");
  // Values of 2^64 or more saturate, since converting them to uint64 would be undefined.
  return *x >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*x);
}

// Returns iteration boundaries. An explicit `iteration_indptr` must start at 0, end at n and not
// decrease; equal neighbours pass here and are rejected later as empty iterations. Without it,
// each iteration holds parallel × groups trees: n = 12, parallel 2 and groups 3 give {0, 6, 12},
// and n = 0 gives {0}.
std::vector<std::uint64_t> iteration_bounds(const Value& model, std::size_t n, std::uint64_t parallel,
                                            std::uint64_t groups) {
  if (model.find("iteration_indptr") != nullptr) {
    std::vector<std::uint64_t> b = strict_nonnegative_integer_array(model, "iteration_indptr");
    if (b.empty() || b.front() != 0 || b.back() != n || !std::is_sorted(b.begin(), b.end())) {
      fail("`iteration_indptr` must run monotonically from 0 to the number of trees");
    }
    return b;
  }
  std::uint64_t per;
  if (__builtin_mul_overflow(parallel, groups, &per)) fail("trees per iteration overflow");
  if (per == 0 || n % per != 0) {
    fail(fmt::format("{} trees do not form whole iterations of {} (num_parallel_tree × outputs)", n, per));
  }
  std::vector<std::uint64_t> b;
  b.reserve(n / per + 1);
  for (std::uint64_t k = 0; k <= n; k += per) b.push_back(k);
  return b;
}

// Copies each element of a packed array out as its own Value.
Array unpack(const Value& packed) {
  Array out;
  out.reserve(packed.array_size());
  for (std::size_t i = 0; i < packed.array_size(); ++i) out.push_back(packed.element(i));
  return out;
}

// Reads `weight_drop`, whose entries may be numbers, bools or numeric strings, and which must hold
// exactly one entry per tree. The result is permuted by `order`, so out[k] is the weight of the
// tree placed at k. With no trees, no weights are returned.
std::optional<std::vector<float>> tree_weights(const Value& model, std::span<const std::size_t> order) {
  const Value* member = model.find("weight_drop");
  if (member == nullptr) return std::nullopt;
  if (!member->is_array()) fail("`weight_drop` is not an array");
  const std::size_t size = member->array_size();
  if (size != order.size()) fail(fmt::format("`weight_drop` has {} entries for {} trees", size, order.size()));
  std::vector<double> values(size);
  for (std::size_t i = 0; i < size; ++i) {
    const Value w = member->element(i);
    std::optional<double> x;
    if (w.is_number() || w.is_bool()) {
      x = scalar_f64(w);
    } else if (w.is_string()) {
      x = text::parse_lenient_f64(w.as_string());
    }
    if (!x) fail("`weight_drop` contains a non-numeric entry");
    values[i] = *x;
  }
  if (size == 0) return std::nullopt;
  std::vector<float> out(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) out[k] = static_cast<float>(values[order[k]]);
  return out;
}

}  // namespace

void reject_extension_objective(std::string_view name) {
  // `dist:*` objectives and rank:xendcg exist only in tervane, so both export and import stop on
  // them.
  if (objective::dist_family_from_objective(name) || name == "rank:xendcg") {
    fail(fmt::format("objective `{}` is a tervane extension that XGBoost models cannot carry; save the model in the "
                     "native binary or JSON format",
                     name));
  }
}

// ---- export ----

namespace {

// The document around the tree objects `trees`; `loss` is what export_checks returned.
Value document(const BoostedModel& m, const objective::Loss& loss, Array trees) {
  // tree_info assigns output groups. With vector leaves every tree is group 0. Otherwise
  // consecutive runs of num_parallel_tree trees cycle through the outputs: with 2 parallel trees
  // and 3 outputs, trees 0–1 go to group 0, 2–3 to 1, 4–5 to 2, and 6–7 to 0 again.
  const bool vector_leaves = m.has_vector_leaves();
  const std::uint64_t per = m.trees_per_round();
  const std::uint64_t count = m.effective_num_trees();
  Array tree_info, indptr;
  tree_info.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    tree_info.emplace_back(vector_leaves ? 0 : (i / m.num_parallel_tree) % m.n_outputs);
  }
  // iteration_indptr marks a boundary every `per` trees, from 0 up to count / per rounds.
  for (std::uint64_t k = 0; k <= count / per; ++k) indptr.emplace_back(k * per);

  // Members are moved in one by one: an initializer list would copy the trees.
  std::vector<Member> model;
  model.reserve(4);
  model.push_back({"gbtree_model_param", Value::object({{"num_parallel_tree", decimal(m.num_parallel_tree)},
                                                        {"num_trees", decimal(count)}})});
  model.push_back({"iteration_indptr", Value(std::move(indptr))});
  model.push_back({"tree_info", Value(std::move(tree_info))});
  model.push_back({"trees", Value(std::move(trees))});
  std::vector<Member> booster;
  booster.push_back({"model", Value::object(std::move(model))});
  booster.push_back({"name", Value("gbtree")});

  // Multiclass objectives write n_targets as num_target; other objectives write the output count.
  const std::uint64_t num_target = is_multiclass(m.objective()) ? m.n_targets : m.n_outputs;
  std::vector<Member> learner;
  learner.reserve(6);
  learner.push_back({"attributes", Value::empty_object()});
  learner.push_back({"feature_names", Value(Array{})});
  learner.push_back({"feature_types", Value(Array{})});
  learner.push_back({"gradient_booster", Value::object(std::move(booster))});
  learner.push_back({"learner_model_param", Value::object({
                                                {"base_score", Value(format_base_score(m.base_score, loss))},
                                                {"boost_from_average", Value("0")},
                                                {"num_class", decimal(m.num_class)},
                                                {"num_feature", decimal(m.n_features)},
                                                {"num_target", decimal(num_target)},
                                            })});
  learner.push_back({"objective", objective_to_json(m.objective(), m.max_delta_step())});
  std::vector<Member> top;
  top.push_back({"learner", Value::object(std::move(learner))});
  top.push_back({"version", Value(Array{Value(kVersion[0]), Value(kVersion[1]), Value(kVersion[2])})});
  return Value::object(std::move(top));
}

}  // namespace

// Tree i's weight, or 1 when the model has no weights or the list is shorter than i + 1.
float export_tree_weight(const BoostedModel& m, std::uint64_t i) {
  const std::vector<float>* weights = m.tree_weights.weights ? &*m.tree_weights.weights : nullptr;
  return weights != nullptr && i < weights->size() ? (*weights)[i] : 1.0f;
}

json::Value model_to_value(const BoostedModel& m) {
  const std::shared_ptr<const objective::Loss> loss = export_checks(m);
  // Only effective_num_trees trees are written, and document() builds tree_info and
  // iteration_indptr from the same count.
  const std::uint64_t count = m.effective_num_trees();
  Array trees;
  trees.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const tree::RegTree& t = m.trees()[i];
    // XGBoost reads tree weights only in its own DART booster: weights (DART's, or the
    // per-tree scaling of model shrinkage) go into the leaves instead.
    const float w = export_tree_weight(m, i);
    if (w != 1.0f) {
      // Weighted trees are scaled on a copy, which leaves the model unchanged; unweighted trees
      // are converted directly.
      tree::RegTree scaled = t;
      scaled.scale_leaves(w);
      trees.push_back(tree_to_json(scaled, i, m.n_features));
    } else {
      trees.push_back(tree_to_json(t, i, m.n_features));
    }
  }
  return document(m, *loss, std::move(trees));
}

// Runs the same checks and builds the same document as model_to_value, but with an empty `trees`
// array.
json::Value document_frame(const BoostedModel& m) {
  const std::shared_ptr<const objective::Loss> loss = export_checks(m);
  return document(m, *loss, Array{});
}

std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const json::Value& holder) {
  using ubjson::ElementType;
  if (key == "split_conditions" || key == "sum_hessian" || key == "base_weights" || key == "loss_changes" ||
      key == "leaf_weights" || key == "weights") {
    return ElementType::F32;
  }
  if (key == "default_left" || key == "split_type") return ElementType::U8;
  if (key == "left_children" || key == "right_children" || key == "parents" || key == "categories" ||
      key == "categories_nodes" || key == "feature_segments" || key == "offsets" || key == "sorted_idx") {
    return ElementType::I32;
  }
  if (key == "categories_segments" || key == "categories_sizes") return ElementType::I64;
  if (key == "split_indices") {
    const Value* param = holder.find("tree_param");
    const Value* features = param != nullptr ? param->find("num_feature") : nullptr;
    const std::optional<double> x = features != nullptr ? scalar_f64(*features) : std::nullopt;
    return x && *x > 2147483647.0 ? ElementType::I64 : ElementType::I32;
  }
  // `values` in a holder that has `offsets` pack as I8. Otherwise the holder's `type` must be an
  // unsigned integer from 7 to 16, indexing the table from 7, so type 9 gives kByType[2], which is
  // I8. Any other `values` array stays unpacked.
  if (key == "values") {
    if (holder.find("offsets") != nullptr) return ElementType::I8;
    const Value* type = holder.find("type");
    if (type == nullptr || type->kind() != Value::Kind::U64) return std::nullopt;
    static constexpr ElementType kByType[] = {ElementType::F32, ElementType::F64, ElementType::I8,
                                              ElementType::U8,  ElementType::I16, ElementType::I16,
                                              ElementType::I32, ElementType::I32, ElementType::I64,
                                              ElementType::I64};
    const std::uint64_t t = type->as_u64();
    if (t >= 7 && t <= 16) return kByType[t - 7];
  }
  return std::nullopt;
}

// ---- import ----

std::pair<std::vector<std::size_t>, std::uint64_t> iteration_tree_order(const json::Value& model, std::size_t n,
                                                                         std::uint64_t groups) {
  // Requires one tree_info entry per tree, each entry below `groups`.
  if (model.find("tree_info") == nullptr) missing("tree_info");
  const std::vector<std::uint64_t> info = strict_nonnegative_integer_array(model, "tree_info");
  if (info.size() != n) fail(fmt::format("`tree_info` has {} entries for {} trees", info.size(), n));
  for (const std::uint64_t g : info) {
    if (g >= groups) fail(fmt::format("`tree_info` group {} out of range for {} outputs", g, groups));
  }
  const std::uint64_t parallel = parallel_trees(model);
  const std::vector<std::uint64_t> bounds = iteration_bounds(model, n, parallel, groups);
  // With no trees, only the bounds {0} are accepted, because any further boundary would be an
  // empty iteration; the parallel count is still returned.
  if (n == 0) {
    if (bounds.size() >= 2) fail("`iteration_indptr` contains an empty iteration");
    return {{}, parallel};
  }
  // Each iteration needs at least one tree per group.
  if (groups > n) fail(fmt::format("{} trees cannot hold one iteration of {} outputs", n, groups));
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> fill(groups);
  std::optional<std::uint64_t> per_group;
  // Each iteration must give every group the same number of trees, and that number must match all
  // earlier iterations. Its trees are then placed by a stable bucket sort: group 0's trees first,
  // then group 1's, each in document order. E.g. with groups 2 and tree_info [1, 0, 1, 0] for
  // trees 0–3, the buckets start at base and base + 2, so order receives [1, 3, 0, 2].
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::uint64_t begin = bounds[k];
    const std::uint64_t end = bounds[k + 1];
    const std::uint64_t size = end - begin;
    // Equal buckets hold size / G trees each; checking that first keeps the bucket work
    // proportional to the iteration's trees.
    bool even = size % groups == 0 && (!per_group || *per_group == size / groups);
    if (even && size > 0) {
      std::fill(fill.begin(), fill.end(), 0);
      for (std::uint64_t j = begin; j < end; ++j) ++fill[info[j]];
      even = std::all_of(fill.begin(), fill.end(), [&](std::size_t c) { return c == size / groups; });
    }
    if (!even) {
      fail(fmt::format("iteration {}: outputs have unequal or varying tree counts; layout is not representable", k));
    }
    per_group = size / groups;
    // An empty iteration sets per_group to 0. A later non-empty iteration then fails the even
    // check, and a trailing empty one fails the check after the loop.
    if (size == 0) continue;
    const std::size_t base = order.size();
    order.resize(base + size);
    for (std::uint64_t g = 0; g < groups; ++g) fill[g] = base + g * (size / groups);
    for (std::uint64_t j = begin; j < end; ++j) order[fill[info[j]]++] = j;
  }
  if (!per_group || *per_group == 0) fail("`iteration_indptr` contains an empty iteration");
  return {std::move(order), *per_group};
}

// A missing learner, gradient_booster, model or learner_model_param fails. An absent booster
// `name` is read as gbtree.
BoostedModel model_from_value(const json::Value& document) {
  const Value* learner = document.find("learner");
  if (learner == nullptr) missing("learner");
  const Value* booster = learner->find("gradient_booster");
  if (booster == nullptr) missing("gradient_booster");
  if (const Value* name = booster->find("name")) {
    if (!name->is_string()) fail(fmt::format("invalid `name` {}", json::to_string(*name)));
    if (name->as_string() != "gbtree") {
      fail(fmt::format("unsupported gradient_booster `{}`: only `gbtree` is supported", name->as_string()));
    }
  }
  const Value* model = booster->find("model");
  if (model == nullptr) missing("model");
  const Value* param = learner->find("learner_model_param");
  if (param == nullptr) missing("learner_model_param");

  const Value* features = param->find("num_feature");
  const std::optional<std::uint64_t> n_features = features != nullptr ? scalar_count(*features) : std::nullopt;
  if (!n_features) fail("missing/invalid `num_feature`");
  // num_class defaults to 0 and num_target to 1 when absent.
  const std::uint64_t num_class = count_param(*param, "num_class", 0);
  const std::uint64_t num_target = count_param(*param, "num_target", 1);

  const Value* objective_value = learner->find("objective");
  // An absent objective, or one without a name, is read as reg:squarederror.
  std::string name = "reg:squarederror";
  if (objective_value != nullptr) {
    if (!objective_value->is_object()) {
      fail(fmt::format("`objective` is not an object: {}", json::to_string(*objective_value)));
    }
    if (const Value* n = objective_value->find("name")) {
      if (!n->is_string()) fail(fmt::format("invalid `name` {}", json::to_string(*n)));
      name = n->as_string();
    }
  }
  reject_extension_objective(name);
  const StoredObjectiveParams params = objective_params_from_json(name, objective_value);
  ModelObjective objective = ModelObjective::from_stored(name, params, num_class);

  // Quantile and expectile objectives are built with one target whatever num_target says.
  const bool one_target = name == "reg:quantileerror" || name == "reg:expectileerror";
  const std::uint64_t n_targets = one_target ? 1 : num_target;
  const std::shared_ptr<const objective::Loss> loss = build_objective(objective, params.max_delta_step, n_targets);
  std::uint64_t outputs;
  // With a loss, the loss's output count rules and must equal num_target (taken as at least 1)
  // unless num_class is above 1. Without a loss, outputs are num_class when it is above 1, else
  // num_target (at least 1).
  if (loss) {
    outputs = loss->n_outputs();
    if (num_class <= 1 && std::max<std::uint64_t>(num_target, 1) != outputs) {
      fail(fmt::format("`num_target` {} does not match the {} outputs of objective `{}`", num_target, outputs, name));
    }
  } else {
    outputs = num_class > 1 ? num_class : std::max<std::uint64_t>(num_target, 1);
  }

  const Value* trees = model->find("trees");
  if (trees == nullptr || !trees->is_array()) fail("missing `model.trees` array");
  // A packed array holds numbers, which are no tree objects; unpacked, they fail as such.
  const Array unpacked_numbers = trees->packed() != nullptr ? unpack(*trees) : Array{};
  const Array& documents = trees->packed() != nullptr ? unpacked_numbers : trees->as_array();
  // A first tree with size_leaf_vector above 1 means vector leaves, so all trees share one group,
  // matching export's tree_info.
  std::uint64_t groups = outputs;
  if (!documents.empty()) {
    const Value* tp = documents.front().find("tree_param");
    const Value* width = tp != nullptr ? tp->find("size_leaf_vector") : nullptr;
    const std::optional<double> w = width != nullptr ? scalar_f64(*width) : std::nullopt;
    if (w && *w > 1.0) groups = 1;
  }
  auto [order, parallel] = iteration_tree_order(*model, documents.size(), groups);

  std::vector<tree::RegTree> converted;
  converted.reserve(order.size());
  // Trees are converted in iteration order, and a failure is reported with the tree's index in the
  // document.
  for (const std::size_t index : order) {
    try {
      converted.push_back(tree_from_json(documents[index], outputs));
    } catch (const TervaneError& e) {
      fail(fmt::format("tree {}: {}", index, e.what()));
    }
  }
  // Weights are permuted by the same order, so each weight stays with its tree.
  std::optional<std::vector<float>> weights = tree_weights(*model, order);

  const Value* base_score = param->find("base_score");
  // base_score must be a string; it is parsed against the loss and the output count.
  if (base_score == nullptr || !base_score->is_string()) fail("missing/invalid `base_score`");

  BoostedModel out;
  out.base_score = parse_base_score(base_score->as_string(), loss.get(), outputs);
  out.set_objective(std::move(objective), params.max_delta_step);
  out.num_class = num_class;
  out.n_outputs = outputs;
  out.n_targets = n_targets;
  out.n_features = *n_features;
  out.num_parallel_tree = parallel;
  out.tree_weights.weights = std::move(weights);
  out.trees_mut() = std::move(converted);
  // validate_structure runs only after every field is set.
  out.validate_structure();
  return out;
}

}  // namespace tervane::model::xgboost
