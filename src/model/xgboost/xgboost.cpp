/*
 * Exports a BoostedModel as an XGBoost JSON or UBJSON document and imports either form back.
 * Export takes a frame document from document_frame and copies it member by member through a sink;
 * at learner.gradient_booster.model.trees it writes the trees from per-tree columns instead of a
 * stored array. JsonSink and UbjsonSink share one interface, so write_frame, write_trees and
 * write_tree serve both formats. The JSON sink ignores array lengths, holders and element types,
 * which the UBJSON encoder receives. Import parses or decodes the bytes and hands the value to
 * model_from_value.
 */
#include "model/xgboost/xgboost.h"

#include <array>
#include <span>
#include <string_view>

#include "error.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"
#include "model/xgboost/tree.h"

namespace tervane::model::xgboost {
namespace {

using json::Value;
using ubjson::ElementType;

// The tree objects are written straight from per-tree columns into the frame's "trees"
// array: a million-node model never becomes a million JSON values. Both sinks write the
// bytes model_to_value's document gives.
struct JsonSink {
  json::Writer w;

  void begin_object() { w.begin_object(); }
  void end_object() { w.end_object(); }
  void key(std::string_view k) { w.key(k); }
  void member(std::string_view k, const Value&, const Value& v) {
    w.key(k);
    w.value(v);
  }
  void begin_array(std::size_t) { w.begin_array(); }
  void end_array() { w.end_array(); }
  void floats(std::string_view k, std::span<const float> values) {
    w.key(k);
    w.f64_array(values);
  }
  void integers(std::string_view k, std::span<const std::int64_t> values, ElementType) {
    w.key(k);
    w.i64_array(values);
  }
};

// Each member carries its holder object, so the encoder's typed-array policy can judge it by key
// and holder.
struct UbjsonSink {
  ubjson::Encoder e;

  void begin_object() { e.begin_object(); }
  void end_object() { e.end_object(); }
  void key(std::string_view k) { e.key(k); }
  void member(std::string_view k, const Value& holder, const Value& v) { e.member(k, holder, v); }
  void begin_array(std::size_t n) { e.begin_array(n); }
  void end_array() { e.end_array(); }
  void floats(std::string_view k, std::span<const float> values) { e.f32_member(k, values); }
  void integers(std::string_view k, std::span<const std::int64_t> values, ElementType type) {
    e.integer_member(k, values, type);
  }
};

template <class Sink>
void write_tree(Sink& s, const TreeColumns& c, std::uint64_t id, std::uint64_t n_features, std::size_t n) {
  // split_indices take 64-bit elements only when a feature index can exceed the i32 range.
  const ElementType index_type = n_features > 2147483647 ? ElementType::I64 : ElementType::I32;
  s.begin_object();
  s.floats("base_weights", c.base_weights);
  // Element widths are fixed per column; default_left and split_type use U8 because the columns
  // store only 0 or 1.
  s.integers("categories", c.categories, ElementType::I32);
  s.integers("categories_nodes", c.categories_nodes, ElementType::I32);
  s.integers("categories_segments", c.categories_segments, ElementType::I64);
  s.integers("categories_sizes", c.categories_sizes, ElementType::I64);
  s.integers("default_left", c.default_left, ElementType::U8);
  // id and tree_param are not taken from a frame object, so an empty value goes as their holder.
  const Value none;
  s.member("id", none, Value(id));
  if (c.vector_leaves) s.floats("leaf_weights", c.leaf_weights);
  s.integers("left_children", c.left_children, ElementType::I32);
  s.floats("loss_changes", c.loss_changes);
  s.integers("parents", c.parents, ElementType::I32);
  s.integers("right_children", c.right_children, ElementType::I32);
  s.floats("split_conditions", c.split_conditions);
  s.integers("split_indices", c.split_indices, index_type);
  s.integers("split_type", c.split_type, ElementType::U8);
  s.floats("sum_hessian", c.sum_hessian);
  s.member("tree_param", none,
           Value::object({
               {"num_deleted", Value("0")},
               {"num_feature", Value(std::to_string(n_features))},
               {"num_nodes", Value(std::to_string(n))},
               {"size_leaf_vector", Value(c.vector_leaves ? std::to_string(c.width) : "0")},
           }));
  s.end_object();
}

template <class Sink>
void write_trees(Sink& s, const BoostedModel& m) {
  // Only the first effective_num_trees trees are written, each with its index as id.
  const std::uint64_t count = m.effective_num_trees();
  s.begin_array(count);
  // One TreeColumns serves every tree, so its storage is reused from tree to tree.
  TreeColumns columns;
  for (std::uint64_t i = 0; i < count; ++i) {
    const tree::RegTree& t = m.trees()[i];
    const float w = export_tree_weight(m, i);
    // A tree whose export weight differs from 1 is written from a scaled copy, leaving the model
    // unchanged.
    if (w != 1.0f) {
      tree::RegTree scaled = t;
      scaled.scale_leaves(w);
      tree_columns(scaled, columns);
    } else {
      tree_columns(t, columns);
    }
    write_tree(s, columns, i, m.n_features, t.nodes.size());
  }
  s.end_array();
}

constexpr std::array<std::string_view, 4> kTreesPath = {"learner", "gradient_booster", "model", "trees"};

// An object of the frame; the member at the end of `path` is the trees array.
template <class Sink>
void write_frame(Sink& s, const Value& object, std::span<const std::string_view> path, const BoostedModel& m) {
  s.begin_object();
  for (const json::Member& member : object.as_object()) {
    // Members off the path are copied whole, in frame order; the member at the path's last key is
    // replaced by the trees array. The path must not be empty, and when a key on it is missing no
    // trees are written.
    if (member.key != path.front()) {
      s.member(member.key, object, member.value);
    } else if (path.size() == 1) {
      s.key(member.key);
      write_trees(s, m);
    } else {
      s.key(member.key);
      write_frame(s, member.value, path.subspan(1), m);
    }
  }
  s.end_object();
}

}  // namespace

std::string export_xgboost_json(const BoostedModel& model) {
  const Value frame = document_frame(model);
  std::string out;
  // Pretty text takes about 220 bytes a node: growing to it by doubling would copy it again.
  std::size_t nodes = 0;
  for (const tree::RegTree& t : model.trees()) nodes += t.nodes.size();
  // Example: 1,000 nodes reserve 260,096 bytes.
  out.reserve(4096 + 256 * nodes);
  JsonSink sink{json::Writer(out, json::Layout::kPretty)};
  write_frame(sink, frame, kTreesPath, model);
  return out;
}

std::string export_xgboost_ubjson(const BoostedModel& model) {
  const Value frame = document_frame(model);
  // xgboost_typed_array decides, for each key and holder, how the encoder writes that member's
  // arrays.
  const auto policy = [](std::string_view key, const json::Value& holder) { return xgboost_typed_array(key, holder); };
  UbjsonSink sink{ubjson::Encoder(policy)};
  write_frame(sink, frame, kTreesPath, model);
  return std::move(sink.e).take();
}

BoostedModel import_xgboost_json(std::string_view text) {
  json::Value document;
  try {
    document = json::parse(text);
  } catch (json::Error& e) {
    // Parse errors are rethrown as TervaneError; model checks happen in model_from_value.
    throw TervaneError(std::move(e));
  }
  return model_from_value(document);
}

BoostedModel import_xgboost_ubjson(std::string_view bytes) { return model_from_value(ubjson::decode_document(bytes)); }

}  // namespace tervane::model::xgboost
