/*
 * Writes a BoostedModel as the native JSON document and reads it back. Writing goes through
 * SerializedBoostedModel, a view holding borrowed members plus the objective's name and stored
 * parameters, whose serialize emits every key in a fixed order. Each reader walks one object with
 * json::read_struct against a Field table, and the field's index picks the case that fills an
 * unchecked structure. BoostedModel::try_from then turns that structure into a validated model.
 * Errors are converted at each boundary: decode_json turns json errors into TervaneError, and
 * read_model_value turns validation errors into json errors.
 */
#include "model/json_document.h"

#include <array>

#include "json/typed.h"
#include "model/unchecked.h"

namespace tervane::model {
namespace {

using json::Field;
using json::Presence;
using json::Source;
using json::StructShape;
using json::Writer;

// ---- writing ----

// What one write reads of a model: borrowed members, plus the name and the parameter
// record built for it.
struct SerializedBoostedModel {
  // These references bind to the model's own members, so the view must not outlive the model it
  // was built from.
  const std::vector<tree::RegTree>& trees;
  const std::vector<float>& base_score;
  // Held by value because both are built for this write.
  std::string objective;
  StoredObjectiveParams objective_params;
  std::uint64_t num_class, n_outputs, n_targets, n_features;
  std::optional<std::uint64_t> best_iteration;
  // Empty when the model stores no weights, which writes an empty array.
  std::span<const float> tree_weights;
  std::uint64_t num_parallel_tree;
  const std::optional<LinearModel>& linear;
  const std::optional<Shrinkage>& shrinkage;
  const std::optional<inference::BoulevardInfo>& boulevard;
  const std::optional<ebm::EbmInfo>& ebm;

  void serialize(Writer& w) const;
};

// Writes one array, calling put on each element in order.
template <class T, class F>
void array(Writer& w, std::span<const T> values, F&& put) {
  w.begin_array();
  for (const T& v : values) put(w, v);
  w.end_array();
}

void f32s(Writer& w, std::string_view key, std::span<const float> values) {
  w.key(key);
  array(w, values, [](Writer& x, float v) { x.f32(v); });
}

void f64s(Writer& w, std::string_view key, std::span<const double> values) {
  w.key(key);
  array(w, values, [](Writer& x, double v) { x.f64(v); });
}

void u32s(Writer& w, std::string_view key, std::span<const std::uint32_t> values) {
  w.key(key);
  // Unsigned 32-bit values go through the 64-bit writer; the number written is unchanged.
  array(w, values, [](Writer& x, std::uint32_t v) { x.u64(v); });
}

// Keys are written in the order of kNodeFields, which read_node indexes by position.
void write_node(Writer& w, const tree::Node& n) {
  w.begin_object();
  w.key("split_feature");
  w.u64(n.split_feature);
  w.key("split_cond");
  w.f32(n.split_cond);
  w.key("default_left");
  w.boolean(n.default_left);
  w.key("left");
  w.i64(n.left);
  w.key("right");
  w.i64(n.right);
  w.key("leaf_value");
  w.f32(n.leaf_value);
  w.key("sum_hess");
  w.f32(n.sum_hess);
  w.key("split_gain");
  w.f32(n.split_gain);
  w.key("is_categorical");
  w.boolean(n.is_categorical);
  w.key("cat_begin");
  w.u64(n.cat_begin);
  w.key("cat_end");
  w.u64(n.cat_end);
  w.end_object();
}

// A tree without linear leaves still writes the linear key, with null as its value.
void write_tree(Writer& w, const tree::RegTree& t) {
  w.begin_object();
  w.key("nodes");
  array(w, std::span<const tree::Node>(t.nodes), write_node);
  u32s(w, "categories", t.categories);
  w.key("size_leaf_vector");
  w.u64(t.size_leaf_vector);
  f32s(w, "leaf_vectors", t.leaf_vectors);
  w.key("linear");
  if (t.linear) {
    w.begin_object();
    u32s(w, "offsets", t.linear->offsets);
    f64s(w, "intercepts", t.linear->intercepts);
    u32s(w, "features", t.linear->features);
    f64s(w, "coeffs", t.linear->coeffs);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Enum-valued parameters are written by name; distribution is null when unset.
void write_params(Writer& w, const StoredObjectiveParams& p) {
  w.begin_object();
  w.key("scale_pos_weight");
  w.f64(p.scale_pos_weight);
  w.key("max_delta_step");
  w.f64(p.max_delta_step);
  w.key("tweedie_variance_power");
  w.f64(p.tweedie_variance_power);
  w.key("huber_slope");
  w.f64(p.huber_slope);
  w.key("lambdarank_num_pair_per_sample");
  w.u64(p.lambdarank_num_pair_per_sample);
  f64s(w, "quantile_alpha", p.quantile_alpha);
  f64s(w, "expectile_alpha", p.expectile_alpha);
  w.key("aft_loss_distribution");
  w.string(objective::name(p.aft_loss_distribution));
  w.key("aft_loss_distribution_scale");
  w.f64(p.aft_loss_distribution_scale);
  w.key("dist_gradient");
  w.string(objective::name(p.dist_gradient));
  w.key("dist_split_direction");
  w.string(objective::name(p.dist_split_direction));
  w.key("distribution");
  if (p.distribution) {
    w.string(objective::json_name(*p.distribution));
  } else {
    w.null();
  }
  w.end_object();
}

// truncation is written as null when it has no value.
void write_boulevard(Writer& w, const inference::BoulevardInfo& b) {
  w.begin_object();
  w.key("dropout");
  w.f64(b.dropout);
  w.key("learning_rate");
  w.f64(b.learning_rate);
  w.key("subsample");
  w.f64(b.subsample);
  w.key("reg_lambda");
  w.f64(b.reg_lambda);
  w.key("truncation");
  if (b.truncation) {
    w.f64(*b.truncation);
  } else {
    w.null();
  }
  w.key("seed");
  w.u64(b.seed);
  w.key("intercept_from_labels");
  w.boolean(b.intercept_from_labels);
  w.end_object();
}

// Terms are written as nested arrays of feature indices, and boulevard as null when the record has
// none, the layout EbmInfo::read_json reads.
void write_ebm(Writer& w, const ebm::EbmInfo& e) {
  w.begin_object();
  w.key("terms");
  array(w, std::span<const std::vector<std::uint32_t>>(e.terms), [](Writer& x, const std::vector<std::uint32_t>& t) {
    array(x, std::span<const std::uint32_t>(t), [](Writer& y, std::uint32_t v) { y.u64(v); });
  });
  u32s(w, "tree_terms", e.tree_terms);
  f64s(w, "term_means", e.term_means);
  w.key("boulevard");
  if (e.boulevard) {
    w.begin_object();
    w.key("learning_rate");
    w.f64(e.boulevard->learning_rate);
    w.key("subsample");
    w.f64(e.boulevard->subsample);
    w.key("reg_lambda");
    w.f64(e.boulevard->reg_lambda);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Writes the key either way, so an absent value appears as null rather than as a missing key.
template <class T, class F>
void optional_value(Writer& w, std::string_view key, const std::optional<T>& v, F&& put) {
  w.key(key);
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

// Keys follow the order of kDocumentFields, one per member of the view.
void SerializedBoostedModel::serialize(Writer& w) const {
  w.begin_object();
  w.key("trees");
  array(w, std::span<const tree::RegTree>(trees), write_tree);
  f32s(w, "base_score", base_score);
  w.key("objective");
  w.string(objective);
  w.key("objective_params");
  write_params(w, objective_params);
  w.key("num_class");
  w.u64(num_class);
  w.key("n_outputs");
  w.u64(n_outputs);
  w.key("n_targets");
  w.u64(n_targets);
  w.key("n_features");
  w.u64(n_features);
  optional_value(w, "best_iteration", best_iteration, [](Writer& x, std::uint64_t v) { x.u64(v); });
  f32s(w, "tree_weights", tree_weights);
  w.key("num_parallel_tree");
  w.u64(num_parallel_tree);
  optional_value(w, "linear", linear, [](Writer& x, const LinearModel& l) {
    x.begin_object();
    f32s(x, "weights", l.weights);
    f32s(x, "bias", l.bias);
    x.end_object();
  });
  optional_value(w, "shrinkage", shrinkage, [](Writer& x, const Shrinkage& s) {
    x.begin_object();
    f64s(x, "factors", s.factors);
    f32s(x, "base_score", s.base_score);
    x.end_object();
  });
  optional_value(w, "boulevard", boulevard, write_boulevard);
  optional_value(w, "ebm", ebm, write_ebm);
  w.end_object();
}

// ---- reading ----

constexpr Field kDocumentFields[] = {
    {"trees"},
    {"base_score"},
    {"objective"},
    {"objective_params", Presence::kDefaulted},
    {"num_class"},
    {"n_outputs"},
    {"n_targets"},
    {"n_features"},
    {"best_iteration", Presence::kOptional},
    {"tree_weights"},
    {"num_parallel_tree"},
    {"linear"},
    {"shrinkage", Presence::kDefaulted},
    {"boulevard", Presence::kDefaulted},
    {"ebm", Presence::kDefaulted},
};

// Each key's position here is the case read_tree handles it in.
constexpr Field kTreeFields[] = {
    {"nodes"},
    {"categories"},
    {"size_leaf_vector", Presence::kOptional},
    {"leaf_vectors", Presence::kDefaulted},
    {"linear"},
};

// Same key order as write_node.
constexpr Field kNodeFields[] = {
    {"split_feature"}, {"split_cond"}, {"default_left"},   {"left"},      {"right"},  {"leaf_value"},
    {"sum_hess"},      {"split_gain"}, {"is_categorical"}, {"cat_begin"}, {"cat_end"},
};

// Indices 0 to 3 match the cases in read_linear_leaves.
constexpr Field kLinearLeavesFields[] = {{"offsets"}, {"intercepts"}, {"features"}, {"coeffs"}};
// Indices 0 and 1 match the tests in read_linear_model.
constexpr Field kLinearModelFields[] = {{"weights"}, {"bias"}};
// Indices 0 and 1 match the tests in read_shrinkage.
constexpr Field kShrinkageFields[] = {{"factors"}, {"base_score"}};

// Every parameter is marked kDefaulted, and reading fills a PartialStoredObjectiveParams rather
// than the full record.
constexpr Field kParamsFields[] = {
    {"scale_pos_weight", Presence::kDefaulted},
    {"max_delta_step", Presence::kDefaulted},
    {"tweedie_variance_power", Presence::kDefaulted},
    {"huber_slope", Presence::kDefaulted},
    {"lambdarank_num_pair_per_sample", Presence::kDefaulted},
    {"quantile_alpha", Presence::kDefaulted},
    {"expectile_alpha", Presence::kDefaulted},
    {"aft_loss_distribution", Presence::kDefaulted},
    {"aft_loss_distribution_scale", Presence::kDefaulted},
    {"dist_gradient", Presence::kDefaulted},
    {"dist_split_direction", Presence::kDefaulted},
    {"distribution", Presence::kDefaulted},
};

// Starts from a default-constructed node and overwrites each field as its key is read.
tree::Node read_node(Source& src) {
  tree::Node n;
  json::read_struct(src, StructShape{"Node", kNodeFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: n.split_feature = s.read_u32(); break;
      case 1: n.split_cond = s.read_f32(); break;
      case 2: n.default_left = s.read_bool(); break;
      // Child links are read as signed 32-bit values.
      case 3: n.left = s.read_i32(); break;
      case 4: n.right = s.read_i32(); break;
      case 5: n.leaf_value = s.read_f32(); break;
      case 6: n.sum_hess = s.read_f32(); break;
      case 7: n.split_gain = s.read_f32(); break;
      case 8: n.is_categorical = s.read_bool(); break;
      case 9: n.cat_begin = s.read_u32(); break;
      case 10: n.cat_end = s.read_u32(); break;
      default: break;
    }
  });
  return n;
}

UncheckedLinearLeaves read_linear_leaves(Source& src) {
  UncheckedLinearLeaves l;
  json::read_struct(src, StructShape{"UncheckedLinearLeaves", kLinearLeavesFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: l.offsets = json::read_u32_vec(s); break;
      case 1: l.intercepts = json::read_f64_vec(s); break;
      case 2: l.features = json::read_u32_vec(s); break;
      case 3: l.coeffs = json::read_f64_vec(s); break;
      default: break;
    }
  });
  return l;
}

UncheckedRegTree read_tree(Source& src) {
  UncheckedRegTree t;
  json::read_struct(src, StructShape{"UncheckedRegTree", kTreeFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      // Nodes are appended in document order.
      case 0: json::read_seq(s, [&](Source& e) { t.nodes.push_back(read_node(e)); }); break;
      case 1: t.categories = json::read_u32_vec(s); break;
      // size_leaf_vector is left without a value when the document gives null.
      case 2: t.size_leaf_vector = json::read_optional(s, [](Source& x) { return x.read_u64(); }); break;
      case 3: t.leaf_vectors = json::read_f32_vec(s); break;
      case 4: t.linear = json::read_optional(s, read_linear_leaves); break;
      default: break;
    }
  });
  return t;
}

LinearModel read_linear_model(Source& src) {
  LinearModel l;
  json::read_struct(src, StructShape{"LinearModel", kLinearModelFields}, [&](Source& s, std::size_t i) {
    if (i == 0) l.weights = json::read_f32_vec(s);
    if (i == 1) l.bias = json::read_f32_vec(s);
  });
  return l;
}

Shrinkage read_shrinkage(Source& src) {
  Shrinkage out;
  json::read_struct(src, StructShape{"Shrinkage", kShrinkageFields}, [&](Source& s, std::size_t i) {
    if (i == 0) out.factors = json::read_f64_vec(s);
    if (i == 1) out.base_score = json::read_f32_vec(s);
  });
  return out;
}

// Enumerated parameters are parsed by the objective module's readers; the rest are plain numbers
// and arrays.
PartialStoredObjectiveParams read_params(Source& src) {
  PartialStoredObjectiveParams p;
  json::read_struct(src, StructShape{"PartialStoredObjectiveParams", kParamsFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: p.scale_pos_weight = s.read_f64(); break;
      case 1: p.max_delta_step = s.read_f64(); break;
      case 2: p.tweedie_variance_power = s.read_f64(); break;
      case 3: p.huber_slope = s.read_f64(); break;
      case 4: p.lambdarank_num_pair_per_sample = s.read_u64(); break;
      case 5: p.quantile_alpha = json::read_f64_vec(s); break;
      case 6: p.expectile_alpha = json::read_f64_vec(s); break;
      case 7: p.aft_loss_distribution = objective::read_aft_distribution(s); break;
      case 8: p.aft_loss_distribution_scale = s.read_f64(); break;
      case 9: p.dist_gradient = objective::read_dist_gradient(s); break;
      case 10: p.dist_split_direction = objective::read_dist_split_direction(s); break;
      case 11: p.distribution = json::read_optional(s, objective::read_dist_family); break;
      default: break;
    }
  });
  return p;
}

}  // namespace

void BoostedModel::serialize(json::Writer& writer) const {
  // Built on each call; the parameter record combines the objective with max_delta_step_, and a
  // model without tree weights writes an empty array.
  const SerializedBoostedModel view{
      trees_,
      base_score,
      objective_.name(),
      StoredObjectiveParams::of(objective_, max_delta_step_),
      num_class,
      n_outputs,
      n_targets,
      n_features,
      best_iteration,
      tree_weights.weights ? std::span<const float>(*tree_weights.weights) : std::span<const float>(),
      num_parallel_tree,
      linear,
      shrinkage,
      boulevard,
      ebm,
  };
  view.serialize(writer);
}

UncheckedBoostedModel UncheckedBoostedModel::deserialize(json::Source& src) {
  UncheckedBoostedModel m;
  // The switch's cases are positions in kDocumentFields.
  json::read_struct(src, StructShape{"UncheckedBoostedModel", kDocumentFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: json::read_seq(s, [&](Source& e) { m.trees.push_back(read_tree(e)); }); break;
      case 1: m.base_score = json::read_f32_vec(s); break;
      case 2: m.objective = s.read_string(); break;
      case 3: m.objective_params = read_params(s); break;
      case 4: m.num_class = s.read_u64(); break;
      case 5: m.n_outputs = s.read_u64(); break;
      case 6: m.n_targets = s.read_u64(); break;
      case 7: m.n_features = s.read_u64(); break;
      case 8: m.best_iteration = json::read_optional(s, [](Source& x) { return x.read_u64(); }); break;
      case 9: m.tree_weights = json::read_f32_vec(s); break;
      case 10: m.num_parallel_tree = s.read_u64(); break;
      case 11: m.linear = json::read_optional(s, read_linear_model); break;
      case 12: m.shrinkage = json::read_optional(s, read_shrinkage); break;
      case 13: m.boulevard = json::read_optional(s, inference::BoulevardInfo::read_json); break;
      case 14: m.ebm = json::read_optional(s, ebm::EbmInfo::read_json); break;
      default: break;
    }
  });
  return m;
}

BoostedModel decode_json(std::string_view text) {
  UncheckedBoostedModel unchecked;
  try {
    // A json::Error is rethrown as TervaneError, so callers of decode_json see one error type;
    // try_from then validates the result.
    unchecked = json::read_text(text, UncheckedBoostedModel::deserialize);
  } catch (json::Error& e) {
    throw TervaneError(std::move(e));
  }
  return BoostedModel::try_from(std::move(unchecked));
}

// Writes a models key whose array holds each model as a full document object, the form
// read_model_list reads.
void write_models_member(json::Writer& writer, std::span<const BoostedModel> models) {
  writer.key("models");
  writer.begin_array();
  for (const BoostedModel& m : models) m.serialize(writer);
  writer.end_array();
}

// For a model inside a larger JSON value: validation failures are rethrown as json::Error so that
// they pass through the enclosing JSON reader as its own error type.
BoostedModel read_model_value(json::Source& src) {
  UncheckedBoostedModel unchecked = UncheckedBoostedModel::deserialize(src);
  try {
    return BoostedModel::try_from(std::move(unchecked));
  } catch (const TervaneError& e) {
    throw json::Error(e.what());
  }
}

std::vector<BoostedModel> read_model_list(json::Source& src) {
  std::vector<BoostedModel> out;
  // Each element is read and validated before the next; the first failure throws, and the models
  // read so far are discarded.
  json::read_seq(src, [&](Source& s) { out.push_back(read_model_value(s)); });
  return out;
}

std::optional<BoostedModel> next_model_element(json::Source& src) {
  // No value once the source has no further element; otherwise the next model, read and validated.
  if (!src.next_element()) return std::nullopt;
  return read_model_value(src);
}

}  // namespace tervane::model
