/*
 * Converts one regression tree between tervane's node array and XGBoost's tree object, in both
 * directions. Reading checks the child, category and width columns, builds nodes through
 * decode_nodes, then attaches leaf vectors and copies per-node category segments into the tree's
 * single category list. Writing first computes XGBoost's node order with xgboost_order, then fills
 * TreeColumns in that order, renumbering children and parents through the inverse of that order;
 * tree_to_json turns those columns into a JSON object. Reading faults raise ModelFormat through
 * fail, while a malformed tree given to the writer trips TERVANE_CHECK.
 */
#include "model/xgboost/tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "json/writer.h"
#include "model/xgboost/parse.h"
#include "panic.h"

namespace tervane::model::xgboost {
namespace {

using json::Array;
using json::Member;
using json::Value;

// Upper bound for child indices on reading, and the parent written for the root of a scalar-leaf
// tree, which no split ever assigns.
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
// XGBoost marks the split condition of nodes that have none (vector leaves, categorical
// splits of vector-leaf trees) with the smallest positive float.
const float kNoCondition = std::bit_cast<float>(std::uint32_t{1});

// Every reading fault in this file goes through here, so all of them surface as ModelFormat
// errors.
[[noreturn]] void fail(std::string message) { throw TervaneError::model_format(message); }

// A float32 column entry: widened, or null when not finite.
Value number(float v) { return std::isfinite(v) ? Value(v) : Value(); }

// ---- reading ----

struct Segment {
  // Half-open range [begin, end) into TreeCategories::values.
  std::uint64_t begin;
  std::uint64_t end;
};

// Category sets as read: one pool of values and, per node, the slice of it that node owns; read
// validates them, and flatten_into copies the slices into the tree.
struct TreeCategories {
  std::vector<std::uint64_t> values;
  std::vector<std::optional<Segment>> segments;  // one per node

  static TreeCategories read(const Value& object, std::size_t n);
  void flatten_into(tree::RegTree& tree) const;
};

struct NodeColumns {
  std::vector<std::uint32_t> split_indices;
  std::vector<float> split_conditions;
  std::vector<std::uint8_t> default_left;
  std::vector<float> sum_hessian;
  std::vector<float> loss_changes;

  static NodeColumns read(const Value& object, std::size_t n, std::uint64_t width);
};

TreeCategories TreeCategories::read(const Value& object, std::size_t n) {
  TreeCategories out;
  out.values = strict_nonnegative_integer_array(object, "categories");
  const std::vector<std::uint64_t> nodes = strict_nonnegative_integer_array(object, "categories_nodes");
  const std::vector<std::uint64_t> starts = strict_nonnegative_integer_array(object, "categories_segments");
  const std::vector<std::uint64_t> sizes = strict_nonnegative_integer_array(object, "categories_sizes");
  // The three record arrays describe one segment per record: its node, its start in categories and
  // its length.
  if (nodes.size() != starts.size() || nodes.size() != sizes.size()) {
    fail("categorical node, segment, and size arrays have different lengths");
  }
  out.segments.resize(n);
  const std::uint64_t available = out.values.size();
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < nodes.size(); ++r) {
    const std::uint64_t s = starts[r];
    const std::uint64_t z = sizes[r];
    std::uint64_t end;
    if (__builtin_add_overflow(s, z, &end)) fail("categorical segment overflow");
    // The running total of sizes saturates instead of wrapping, so an overflow still fails the
    // total test below. Example: with five categories, sizes 3 and 3 total 6 and are refused even
    // though each segment fits.
    if (__builtin_add_overflow(total, z, &total)) total = std::numeric_limits<std::uint64_t>::max();
    // Refused: a node outside the tree, an empty segment, a second segment for the same node, or a
    // segment ending past the values.
    if (nodes[r] >= n || z == 0 || out.segments[nodes[r]] || end > available || total > available) {
      fail("invalid categorical arrays");
    }
    // Only values inside a segment are range-checked; values no segment covers are never copied
    // into the tree.
    for (std::uint64_t i = s; i < end; ++i) {
      if (out.values[i] > std::numeric_limits<std::uint32_t>::max()) fail("category exceeds u32");
    }
    out.segments[nodes[r]] = Segment{s, end};
  }
  return out;
}

// Appends each node's slice to tree.categories in node order and points cat_begin / cat_end at the
// appended copy, so each node's categories sit contiguously whatever order or overlap the document
// used. Example: segment {1,3} when the tree already holds 4 categories gives cat_begin 4 and
// cat_end 6.
void TreeCategories::flatten_into(tree::RegTree& tree) const {
  for (std::size_t i = 0; i < segments.size() && i < tree.nodes.size(); ++i) {
    if (!segments[i]) continue;
    const Segment seg = *segments[i];
    if (seg.end == seg.begin) fail("invalid categorical arrays");
    const std::uint64_t begin = tree.categories.size();
    // Keeps cat_end within u32: the new slice must fit beside what is already stored.
    if (seg.end - seg.begin > std::numeric_limits<std::uint32_t>::max() - begin) fail("too many categories");
    for (std::uint64_t k = seg.begin; k < seg.end; ++k) tree.categories.push_back(static_cast<std::uint32_t>(values[k]));
    tree.nodes[i].cat_begin = static_cast<std::uint32_t>(begin);
    tree.nodes[i].cat_end = static_cast<std::uint32_t>(tree.categories.size());
  }
}

NodeColumns NodeColumns::read(const Value& object, std::size_t n, std::uint64_t width) {
  std::uint64_t weights;
  // base_weights must hold one float per node, or width floats per node for vector leaves, with
  // width 0 counted as 1. Example: 7 nodes of width 3 need 21 entries.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), std::max<std::uint64_t>(width, 1), &weights)) {
    fail("`base_weights` length overflows");
  }
  // base_weights is only length-checked; its values are not kept, since leaf values come from
  // split_conditions or leaf_weights.
  if (object.find("base_weights") != nullptr) float_column(object, "base_weights", weights);
  NodeColumns c;
  // Any u32 is accepted; no feature bound is applied here.
  c.split_indices = integer_column<std::uint32_t>(object, "split_indices", n, 0, 4294967295);
  c.split_conditions = float_column(object, "split_conditions", n);
  // default_left is limited to 0 or 1, which decode_nodes relies on when it compares against 1.
  c.default_left = integer_column<std::uint8_t>(object, "default_left", n, 0, 1);
  const auto optional_floats = [&](const char* key) {
    return object.find(key) != nullptr ? float_column(object, key, n) : std::vector<float>(n, 0.0f);
  };
  c.sum_hessian = optional_floats("sum_hessian");
  c.loss_changes = optional_floats("loss_changes");
  return c;
}

// 0 (absent), 1 (scalar) or the model's outputs; anything else is refused.
std::uint64_t leaf_vector_width(const Value& object, std::uint64_t n_outputs) {
  const Value* param = object.find("tree_param");
  const Value* member = param != nullptr ? param->find("size_leaf_vector") : nullptr;
  // A missing tree_param or member means scalar leaves.
  if (member == nullptr) return 0;
  // The member may be a number, a numeric string or a boolean; any other value fails. Example:
  // with 3 outputs, "3" gives 3 while 2 fails.
  const std::optional<double> x = scalar_f64(*member);
  if (x && (*x == 0.0 || *x == 1.0 || *x == static_cast<double>(n_outputs))) return static_cast<std::uint64_t>(*x);
  fail(fmt::format("`size_leaf_vector` {} is neither 0, 1, nor the model's {} outputs", json::to_string(*member),
                   n_outputs));
}

// Builds one tervane node per column entry; a left child of -1 marks a leaf, whose right entry is
// left to vector_leaves as a leaf-vector row.
std::vector<tree::Node> decode_nodes(const NodeColumns& c, std::span<const std::int32_t> left,
                                     std::span<const std::int32_t> right, std::span<const std::uint64_t> split_type,
                                     const TreeCategories& cats, std::uint64_t width) {
  const std::size_t n = left.size();
  std::vector<tree::Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    tree::Node& node = nodes[i];
    node.sum_hess = c.sum_hessian[i];
    if (left[i] == -1) {
      node.split_feature = 0;
      node.split_cond = 0.0f;
      node.left = node.right = -1;
      // Scalar leaves carry their value in split_conditions; vector leaves get 0 here and take
      // their values from vector_leaves.
      node.leaf_value = width < 2 ? c.split_conditions[i] : 0.0f;
      node.default_left = true;
      continue;
    }
    // Children are only range-checked here; cycles, sharing and reachability are left to the
    // model's structure check.
    if (left[i] < 0 || right[i] < 0 || static_cast<std::size_t>(left[i]) >= n ||
        static_cast<std::size_t>(right[i]) >= n) {
      fail(fmt::format("node {} has an invalid child index", i));
    }
    // An empty split_type makes every split numeric.
    const bool categorical = i < split_type.size() && split_type[i] != 0;
    if (categorical && !cats.segments[i]) fail(fmt::format("categorical node {} has no category segment", i));
    node.split_feature = c.split_indices[i];
    node.split_cond = c.split_conditions[i];
    node.split_gain = c.loss_changes[i];
    node.leaf_value = 0.0f;
    node.is_categorical = categorical;
    // Categorical splits undo the writer's exchange: XGBoost's right child becomes tervane's left
    // and the default flag is inverted. Example: left 3, right 4, default_left 1 reads as left 4,
    // right 3, default right.
    if (categorical) {
      node.left = right[i];
      node.right = left[i];
      node.default_left = c.default_left[i] != 1;
    } else {
      node.left = left[i];
      node.right = right[i];
      node.default_left = c.default_left[i] == 1;
    }
  }
  return nodes;
}

// Builds an n × w table with one row per node, filling leaf rows from leaf_weights and leaving
// split rows zero.
std::vector<float> vector_leaves(const Value& object, std::span<const std::int32_t> left,
                                 std::span<const std::int32_t> right, std::uint64_t w) {
  const std::vector<float> weights = float_column(object, "leaf_weights", std::nullopt);
  const std::uint64_t n = left.size();
  std::uint64_t m = 0;
  for (const std::int32_t l : left) m += l == -1 ? 1 : 0;
  // Checks that the tree is full binary: every split has two children, so m leaves need 2m - 1
  // nodes. Example: 7 nodes need exactly 4 leaves.
  if (2 * m != n + 1) fail(fmt::format("tree has {} nodes, but a binary tree with {} leaves has {}", n, m, m == 0 ? 0 : 2 * m - 1));
  // Integer division counts only whole rows. Example: 10 values of width 3 give 3 rows, and the
  // last value is never read.
  const std::uint64_t rows = weights.size() / w;
  if (rows < m) {
    fail(fmt::format("`leaf_weights` holds {} values, fewer than {} leaf vectors of width {}", weights.size(), m, w));
  }
  std::uint64_t size;
  if (__builtin_mul_overflow(n, w, &size)) fail("leaf vector storage overflows");
  std::vector<float> table;
  // An oversized count that cannot be allocated becomes a ModelFormat error instead of escaping as
  // a library exception.
  try {
    table.assign(size, 0.0f);
  } catch (const std::bad_alloc&) {
    fail(fmt::format("cannot allocate {} leaf vector values", size));
  } catch (const std::length_error&) {
    fail(fmt::format("cannot allocate {} leaf vector values", size));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (left[i] != -1) continue;
    // A vector leaf's right child holds its row in leaf_weights.
    const std::int64_t k = right[i];
    if (k < 0 || static_cast<std::uint64_t>(k) >= rows) fail(fmt::format("leaf {} has an invalid leaf index {}", i, k));
    const auto row = static_cast<std::uint64_t>(k);
    // Example: with w 2, leaf 3 pointing at row 1 copies weights[2..4) into table[6..8).
    std::copy(weights.begin() + static_cast<std::ptrdiff_t>(row * w),
              weights.begin() + static_cast<std::ptrdiff_t>((row + 1) * w),
              table.begin() + static_cast<std::ptrdiff_t>(i * w));
  }
  return table;
}

// XGBoost's children of a split.
std::pair<std::int32_t, std::int32_t> xgboost_children(const tree::Node& node) {
  return node.is_categorical ? std::pair{node.right, node.left} : std::pair{node.left, node.right};
}

// The order nodes are written in (position to node). XGBoost allocates a split's children
// as a pair, right after left, and its leaf-index prediction relies on it: it steps to
// left + 1 instead of reading the right child, and crashes when the right child comes
// first. Pairs are taken in the order of their first node, so a tree grown here keeps its
// numbering except at categorical splits, whose XGBoost left child is tervane's right one.
std::vector<std::size_t> xgboost_order(const tree::RegTree& tree) {
  const std::size_t n = tree.nodes.size();
  // parent[c] == n means no parent yet; a second parent, child 0 (the root) or an out-of-range
  // child trips the check.
  std::vector<std::size_t> parent(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& node = tree.nodes[i];
    if (node.is_leaf()) continue;
    for (const std::int32_t c : {node.left, node.right}) {
      TERVANE_CHECK(c > 0 && static_cast<std::size_t>(c) < n && parent[static_cast<std::size_t>(c)] == n,
                    "tree nodes do not form one tree");
      parent[static_cast<std::size_t>(c)] = i;
    }
  }
  std::vector<std::size_t> order{0};
  order.reserve(n);
  std::vector<bool> placed(n, false);
  // Walking tervane indices upward, the first unplaced node of each pair emits its parent's pair
  // in XGBoost order, left then right, so the pair lands adjacent. Example: a root categorical
  // split with tervane children 1 and 2 gives order 0, 2, 1; a numeric one gives 0, 1, 2.
  for (std::size_t k = 1; k < n; ++k) {
    if (placed[k]) continue;
    // Every non-root node must have a parent, so each pair is emitted once and order ends with
    // exactly n entries.
    TERVANE_CHECK(parent[k] != n, "tree nodes do not form one tree");
    const auto [a, b] = xgboost_children(tree.nodes[parent[k]]);
    order.push_back(static_cast<std::size_t>(a));
    order.push_back(static_cast<std::size_t>(b));
    placed[static_cast<std::size_t>(a)] = placed[static_cast<std::size_t>(b)] = true;
  }
  return order;
}

}  // namespace

void tree_columns(const tree::RegTree& tree, TreeColumns& c) {
  TERVANE_CHECK(!tree.linear, "a linear-leaf tree has no XGBoost tree object");
  const std::size_t n = tree.nodes.size();
  c.vector_leaves = tree.size_leaf_vector >= 2;
  const std::uint64_t w = c.vector_leaves ? tree.size_leaf_vector : 1;
  c.width = w;
  // Columns are cleared rather than replaced, so a reused TreeColumns keeps its capacity.
  for (std::vector<float>* a : {&c.base_weights, &c.leaf_weights, &c.split_conditions, &c.loss_changes, &c.sum_hessian}) {
    a->clear();
  }
  for (std::vector<std::int64_t>* a : {&c.left_children, &c.right_children, &c.parents, &c.split_indices,
                                       &c.default_left, &c.split_type, &c.categories, &c.categories_nodes,
                                       &c.categories_segments, &c.categories_sizes}) {
    a->clear();
  }
  c.base_weights.reserve(n * w);
  // Only splits assign parents below, so the root keeps this fill: -1 for vector-leaf trees and
  // the i32 maximum otherwise.
  c.parents.assign(n, c.vector_leaves ? std::int64_t{-1} : kI32Max);
  const std::vector<std::size_t> order = xgboost_order(tree);
  std::vector<std::int32_t> position(n);
  // position inverts order, mapping a tervane index to its written index; children are renumbered
  // through it.
  for (std::size_t i = 0; i < n; ++i) position[order[i]] = static_cast<std::int32_t>(i);
  // Numbers vector leaves in written order; each number becomes that leaf's row in leaf_weights.
  std::int64_t ordinal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t old = order[i];
    const tree::Node& node = tree.nodes[old];
    c.sum_hessian.push_back(node.sum_hess);
    c.split_type.push_back(node.is_categorical ? 1 : 0);
    if (node.is_leaf()) {
      c.left_children.push_back(-1);
      c.split_indices.push_back(0);
      c.loss_changes.push_back(0.0f);
      // A vector leaf writes its w values twice, as its base_weights row and as row ordinal of
      // leaf_weights.
      if (c.vector_leaves) {
        c.right_children.push_back(ordinal++);
        c.split_conditions.push_back(kNoCondition);
        c.default_left.push_back(0);
        for (std::uint64_t k = old * w; k < (old + 1) * w; ++k) {
          c.base_weights.push_back(tree.leaf_vectors[k]);
          c.leaf_weights.push_back(tree.leaf_vectors[k]);
        }
      } else {
        // A scalar leaf carries its value in split_conditions and base_weights; its right entry is
        // written as the node holds it.
        c.right_children.push_back(node.right);
        c.split_conditions.push_back(node.leaf_value);
        c.default_left.push_back(1);
        c.base_weights.push_back(node.leaf_value);
      }
    } else {
      const auto [a, b] = xgboost_children(node);
      const std::int32_t l = position[static_cast<std::size_t>(a)];
      const std::int32_t r = position[static_cast<std::size_t>(b)];
      c.left_children.push_back(l);
      c.right_children.push_back(r);
      c.split_indices.push_back(node.split_feature);
      c.split_conditions.push_back(node.is_categorical && c.vector_leaves ? kNoCondition : node.split_cond);
      // The flag written is default_left XOR is_categorical. Example: a categorical split that
      // defaults left writes 0.
      c.default_left.push_back(node.default_left != node.is_categorical ? 1 : 0);
      c.loss_changes.push_back(node.split_gain);
      // Splits fill their base_weights row with w zeros, keeping base_weights at n × w entries.
      c.base_weights.insert(c.base_weights.end(), w, 0.0f);
      c.parents[static_cast<std::size_t>(l)] = static_cast<std::int64_t>(i);
      c.parents[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(i);
    }
    // Category sets are written for every categorical node except a vector leaf; categories_nodes
    // holds written positions, and each segment starts where the previous one ended.
    if (node.is_categorical && !(c.vector_leaves && node.is_leaf())) {
      TERVANE_CHECK(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                    "category range outside the tree's categories");
      c.categories_nodes.push_back(static_cast<std::int64_t>(i));
      c.categories_segments.push_back(static_cast<std::int64_t>(c.categories.size()));
      c.categories_sizes.push_back(node.cat_end - node.cat_begin);
      for (std::uint32_t k = node.cat_begin; k < node.cat_end; ++k) c.categories.push_back(tree.categories[k]);
    }
  }
}

json::Value tree_to_json(const tree::RegTree& tree, std::uint64_t id, std::uint64_t n_features) {
  TreeColumns c;
  tree_columns(tree, c);
  const auto floats = [](const std::vector<float>& v) {
    Array a;
    a.reserve(v.size());
    for (const float f : v) a.emplace_back(number(f));
    return Value(std::move(a));
  };
  const auto integers = [](const std::vector<std::int64_t>& v) {
    Array a;
    a.reserve(v.size());
    for (const std::int64_t k : v) a.emplace_back(k);
    return Value(std::move(a));
  };
  const std::size_t n = tree.nodes.size();
  std::vector<Member> members;
  members.reserve(18);
  // Members are added in key order, with leaf_weights only for vector-leaf trees.
  members.push_back({"base_weights", floats(c.base_weights)});
  members.push_back({"categories", integers(c.categories)});
  members.push_back({"categories_nodes", integers(c.categories_nodes)});
  members.push_back({"categories_segments", integers(c.categories_segments)});
  members.push_back({"categories_sizes", integers(c.categories_sizes)});
  members.push_back({"default_left", integers(c.default_left)});
  members.push_back({"id", Value(id)});
  if (c.vector_leaves) members.push_back({"leaf_weights", floats(c.leaf_weights)});
  members.push_back({"left_children", integers(c.left_children)});
  members.push_back({"loss_changes", floats(c.loss_changes)});
  members.push_back({"parents", integers(c.parents)});
  members.push_back({"right_children", integers(c.right_children)});
  members.push_back({"split_conditions", floats(c.split_conditions)});
  members.push_back({"split_indices", integers(c.split_indices)});
  members.push_back({"split_type", integers(c.split_type)});
  members.push_back({"sum_hessian", floats(c.sum_hessian)});
  // tree_param counts are written as decimal strings.
  members.push_back({"tree_param", Value::object({
                                       {"num_deleted", Value("0")},
                                       {"num_feature", Value(std::to_string(n_features))},
                                       {"num_nodes", Value(std::to_string(n))},
                                       {"size_leaf_vector", Value(c.vector_leaves ? std::to_string(c.width) : "0")},
                                   })});
  return Value::object(std::move(members));
}

tree::RegTree tree_from_json(const json::Value& object, std::uint64_t n_outputs) {
  // left_children is looked up first because its length fixes n for every other column.
  const Value* lc = object.find("left_children");
  if (lc == nullptr) fail("missing `left_children`");
  if (!lc->is_array()) fail("`left_children` is not an array");
  const std::size_t n = lc->array_size();
  if (n == 0) fail("tree contains no nodes");
  const std::vector<std::int32_t> left = integer_column<std::int32_t>(object, "left_children", n, -1, kI32Max);
  const std::vector<std::int32_t> right = integer_column<std::int32_t>(object, "right_children", n, -1, kI32Max);
  const std::vector<std::uint64_t> split_type = strict_nonnegative_integer_array(object, "split_type");
  // split_type is either absent or one entry per node.
  if (!split_type.empty() && split_type.size() != n) fail("`split_type` length does not match the node count");
  const TreeCategories cats = TreeCategories::read(object, n);
  const std::uint64_t width = leaf_vector_width(object, n_outputs);
  const NodeColumns columns = NodeColumns::read(object, n, width);
  tree::RegTree out;
  out.nodes = decode_nodes(columns, left, right, split_type, cats, width);
  if (width >= 2) out.leaf_vectors = vector_leaves(object, left, right, width);
  // Categories are copied in after the node array exists, since flatten_into writes cat ranges
  // into its nodes.
  cats.flatten_into(out);
  // Width 1 is stored as 0, so a scalar tree has size_leaf_vector 0 either way.
  out.size_leaf_vector = width >= 2 ? width : 0;
  return out;
}

}  // namespace tervane::model::xgboost
