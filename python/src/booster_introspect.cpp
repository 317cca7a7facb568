// model_info fills plain vectors from the model with the interpreter lock released (on the
// calling thread: the work is one pass over the nodes, too light for the pool), then hands
// each vector to NumPy as it is. The other members read the model with the lock held.
#include "booster_introspect.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "data.h"
#include "errors.h"
#include "ref.h"
#include "text/quote.h"

namespace tervane::py::booster {
namespace {

using model::BoostedModel;

// ---- arrays -----------------------------------------------------------------------------------

struct LinearArrays {
  // One intercept for every node of the tree, internal nodes included, because linear_arrays
  // copies one for each of the n nodes.
  std::vector<double> intercept;
  // Offsets in compressed-row form: n+1 entries starting at 0, so node i's terms are features and
  // coefficients in [offsets[i], offsets[i+1]); e.g. {0, 2, 2, 5} gives node 0 two terms, node 1
  // none and node 2 three.
  std::vector<std::int64_t> offsets;
  std::vector<std::int32_t> features;
  std::vector<double> coefficients;
};

// Node arrays for one tree, each indexed by node id; tree_arrays fills them and tree_dict turns
// them into one dict.
struct TreeArrays {
  // Set when k is at least 2. Then value holds n*k floats, node by node, and becomes an (n, k)
  // array; otherwise value holds one float per node.
  bool vector = false;
  std::uint64_t k = 0;
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  std::vector<std::int32_t> feature;
  std::vector<float> threshold;
  std::vector<std::uint8_t> default_left;  // NumPy bools, one byte each
  std::vector<std::uint8_t> categorical;
  // One int32 set per node, empty unless the node is a categorical split whose range into the
  // tree's category table is valid.
  std::vector<std::vector<std::int32_t>> categories;
  std::vector<float> value;
  std::vector<float> cover;
  std::vector<float> gain;
  // Present only for a tree that has linear leaves.
  std::optional<LinearArrays> linear;
};

// Model-level arrays; tree_outputs, tree_weights and trees each hold one entry per tree, in the
// model's tree order.
struct ModelArrays {
  std::vector<std::int32_t> tree_outputs;
  std::vector<float> tree_weights;
  std::vector<TreeArrays> trees;
};

// NumPy int32 arrays receive these values, so anything above 2^31-1 is refused by throwing instead
// of wrapping; e.g. 2147483647 passes and 2147483648 throws.
std::int32_t to_int32(std::uint64_t v, std::string_view what) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw errors::refuse(fmt::format("{} exceeds the int32 range of model_info's arrays", what));
  }
  return static_cast<std::int32_t>(v);
}

// Walks nodes 0..n-1, copying each intercept and that node's terms through l.offsets. The offsets
// are rebuilt from the running count of copied features instead of being copied, so they start at
// 0 and come out as int64. l.intercepts needs n entries and l.offsets needs n+1.
LinearArrays linear_arrays(const tree::LinearLeaves& l, std::uint64_t n) {
  LinearArrays out;
  out.intercept.reserve(n);
  out.offsets.reserve(n + 1);
  out.features.reserve(l.features.size());
  out.coefficients.reserve(l.coeffs.size());
  out.offsets.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.intercept.push_back(l.intercepts[i]);
    for (std::uint32_t t = l.offsets[i]; t < l.offsets[i + 1]; ++t) {
      out.features.push_back(to_int32(l.features[t], "a linear-leaf feature"));
      out.coefficients.push_back(l.coeffs[t]);
    }
    out.offsets.push_back(static_cast<std::int64_t>(out.features.size()));
  }
  return out;
}

// Every node gets a slot in every array. Leaves get feature -1 and a NaN threshold, internal nodes
// get NaN values, and categorical splits get a NaN threshold with their category set in place of
// it.
TreeArrays tree_arrays(const tree::RegTree& t) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::uint64_t n = t.nodes.size();
  TreeArrays a;
  a.k = t.size_leaf_vector;
  a.vector = a.k >= 2;
  a.left.resize(n);
  a.right.resize(n);
  a.feature.resize(n);
  a.threshold.resize(n);
  a.default_left.resize(n);
  a.categorical.resize(n);
  a.categories.resize(n);
  a.value.resize(a.vector ? n * a.k : n);
  a.cover.resize(n);
  a.gain.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const tree::Node& node = t.nodes[i];
    const bool leaf = node.is_leaf();
    a.left[i] = node.left;
    a.right[i] = node.right;
    // The -1 marks a leaf, so only real split features go through the int32 check.
    a.feature[i] = leaf ? -1 : to_int32(node.split_feature, "a split feature");
    a.threshold[i] = leaf || node.is_categorical ? kNaN : node.split_cond;
    a.default_left[i] = node.default_left;
    a.categorical[i] = node.is_categorical;
    // A categorical node whose range is empty or runs past the category table keeps an empty set
    // rather than being read out of bounds.
    if (node.is_categorical && node.cat_begin < node.cat_end && node.cat_end <= t.categories.size()) {
      std::vector<std::int32_t>& set = a.categories[i];
      set.reserve(node.cat_end - node.cat_begin);
      for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) {
        set.push_back(to_int32(t.categories[c], "a split category"));
      }
    }
    if (a.vector) {
      // Leaf vectors are row-major with k values per node: for k = 3, node 2 uses positions 6, 7
      // and 8 in both leaf_vectors and value.
      float* dst = a.value.data() + i * a.k;
      for (std::uint64_t j = 0; j < a.k; ++j) dst[j] = leaf ? t.leaf_vectors[i * a.k + j] : kNaN;
    } else {
      a.value[i] = leaf ? node.leaf_value : kNaN;
    }
    a.cover[i] = node.sum_hess;
    a.gain[i] = node.split_gain;
  }
  // The node count n is passed because linear_arrays emits one intercept per node.
  if (t.linear) a.linear = linear_arrays(*t.linear, n);
  return a;
}

ModelArrays model_arrays(const BoostedModel& m) {
  const std::vector<tree::RegTree>& trees = m.trees();
  const std::uint64_t n = trees.size();
  ModelArrays out;
  const bool vector_leaves = m.has_vector_leaves();
  out.tree_outputs.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // With scalar leaves, tree i feeds output (i / num_parallel_tree) % n_outputs. With
    // num_parallel_tree 2 and n_outputs 3, trees 0–1 map to 0, 2–3 to 1, 4–5 to 2 and tree 6 to 0
    // again. Vector-leaf trees serve every output at once and are recorded as 0.
    out.tree_outputs[i] = vector_leaves ? 0 : to_int32((i / m.num_parallel_tree) % m.n_outputs, "an output index");
  }
  // The work happens on a copy, so the model's own tree_weights stay untouched; after
  // materialize(n) the copy's weight vector is moved out.
  model::TreeWeights weights = m.tree_weights;
  weights.materialize(n);
  out.tree_weights = std::move(*weights.weights);
  out.trees.reserve(n);
  for (const tree::RegTree& t : trees) out.trees.push_back(tree_arrays(t));
  return out;
}

// ---- Python objects ---------------------------------------------------------------------------

// Stores `value` (a new reference, stolen) under `key`; false with the exception set.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  // Ref takes the value, so a null value from a failed constructor returns false with that
  // constructor's exception still set. PyDict_SetItem adds its own reference, and Ref drops ours
  // in both outcomes.
  const Ref held(value);
  return held && PyDict_SetItem(dict, key, held.get()) == 0;
}

// Same as the overload above, with a C-string key.
bool put(PyObject* dict, const char* key, PyObject* value) {
  const Ref held(value);
  return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

// A one-dimensional array whose length is the vector's size; the vector is moved into to_numpy.
template <class T>
PyObject* vector_array(std::vector<T>&& v) {
  const std::uint64_t n = v.size();
  return data::to_numpy(std::move(v), {n});
}

// One byte per element, typed as NumPy bool.
PyObject* bool_array(std::vector<std::uint8_t>&& v) {
  const std::uint64_t shape[] = {v.size()};
  return data::to_numpy(std::move(v), std::span<const std::uint64_t>(shape), data::Dtype::Bool);
}

// Returns a new reference, so None can go to put, which takes ownership of what it is given.
PyObject* none() { return Py_NewRef(Py_None); }

PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : none();
}

// The && chain stops at the first failed put, and Ref d then frees the partly filled dict.
PyObject* linear_dict(LinearArrays&& l) {
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "intercept", vector_array(std::move(l.intercept))) ||
      !put(d.get(), "offsets", vector_array(std::move(l.offsets))) ||
      !put(d.get(), "features", vector_array(std::move(l.features))) ||
      !put(d.get(), "coefficients", vector_array(std::move(l.coefficients)))) {
    return nullptr;
  }
  return d.release();
}

// One int32 array per node, empty for nodes that are not categorical splits.
PyObject* categories_list(std::vector<std::vector<std::int32_t>>&& sets) {
  return list_of(sets, [](std::vector<std::int32_t>& set) { return vector_array(std::move(set)); });
}

// The per-tree keys, made once per call.
constexpr std::array<const char*, 11> kTreeKeys = {"left",        "right",      "feature", "threshold",
                                                   "default_left", "categorical", "categories", "value",
                                                   "cover",        "gain",        "linear"};

// keys[i] must line up with kTreeKeys[i]. value is built first because its shape depends on the
// vector flag; release() hands it to put, and if the chain stops before that put, Ref value frees
// it.
PyObject* tree_dict(TreeArrays&& a, const std::array<Ref, 11>& keys) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const std::uint64_t n = a.left.size();
  // Used only for vector leaves: n rows of k values.
  const std::uint64_t vector_shape[] = {n, a.k};
  Ref value(a.vector ? data::to_numpy(std::move(a.value), std::span<const std::uint64_t>(vector_shape))
                     : vector_array(std::move(a.value)));
  PyObject* obj = d.get();
  const bool ok = put(obj, keys[0].get(), vector_array(std::move(a.left))) &&
                  put(obj, keys[1].get(), vector_array(std::move(a.right))) &&
                  put(obj, keys[2].get(), vector_array(std::move(a.feature))) &&
                  put(obj, keys[3].get(), vector_array(std::move(a.threshold))) &&
                  put(obj, keys[4].get(), bool_array(std::move(a.default_left))) &&
                  put(obj, keys[5].get(), bool_array(std::move(a.categorical))) &&
                  put(obj, keys[6].get(), categories_list(std::move(a.categories))) &&
                  put(obj, keys[7].get(), value.release()) && put(obj, keys[8].get(), vector_array(std::move(a.cover))) &&
                  put(obj, keys[9].get(), vector_array(std::move(a.gain))) &&
                  put(obj, keys[10].get(), a.linear ? linear_dict(std::move(*a.linear)) : none());
  return ok ? d.release() : nullptr;
}

// weights is reshaped to (weights.size() / b, b); e.g. 10 weights and 2 biases give a (5, 2)
// array. Both vectors are copied because the model is const.
PyObject* gblinear_dict(const model::LinearModel& l) {
  const std::uint64_t b = l.bias.size();
  // A valid model has one bias per output, so b is at least 1.
  const std::uint64_t shape[] = {b == 0 ? 0 : l.weights.size() / b, b};
  Ref d(PyDict_New());
  if (!d ||
      !put(d.get(), "weights",
           data::to_numpy(std::vector<float>(l.weights), std::span<const std::uint64_t>(shape))) ||
      !put(d.get(), "bias", vector_array(std::vector<float>(l.bias)))) {
    return nullptr;
  }
  return d.release();
}

// The base_score vector is exposed as "base_margins"; both vectors are copied out of the const
// model.
PyObject* shrinkage_dict(const model::Shrinkage& s) {
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "factors", vector_array(std::vector<double>(s.factors))) ||
      !put(d.get(), "base_margins", vector_array(std::vector<float>(s.base_score)))) {
    return nullptr;
  }
  return d.release();
}

PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* int_of(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }

// Matching is exact and case-sensitive. An unknown name returns nullopt with a ValueError set that
// quotes the name.
std::optional<model::ImportanceType> importance_named(std::string_view name) {
  using model::ImportanceType;
  if (name == "weight") return ImportanceType::Weight;
  if (name == "total_gain") return ImportanceType::TotalGain;
  if (name == "gain") return ImportanceType::Gain;
  if (name == "total_cover") return ImportanceType::TotalCover;
  if (name == "cover") return ImportanceType::Cover;
  const std::string message = fmt::format(
      "unknown importance_type {}; expected \"weight\", \"gain\", \"total_gain\", \"cover\" or \"total_cover\"",
      text::quoted(name));
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

}  // namespace

// Builds every array with the lock released, and an empty result means the exception is already
// set. It then fills the top-level keys, interns the per-tree keys once and shares them across all
// tree dicts, and finally adds the list of trees.
PyObject* model_info(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const BoostedModel& m = core(self);
    auto arrays = run_unlocked([&] { return model_arrays(m); });
    if (!arrays) return nullptr;
    bool linear_leaves = false;
    // True as soon as any tree has linear leaves.
    for (const TreeArrays& t : arrays->trees) linear_leaves = linear_leaves || t.linear.has_value();
    const std::string objective = m.objective().name();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* obj = d.get();
    const bool ok =
        put(obj, "objective", str(objective)) && put(obj, "num_features", PyLong_FromUnsignedLongLong(m.n_features)) &&
        put(obj, "num_outputs", PyLong_FromUnsignedLongLong(m.n_outputs)) &&
        put(obj, "num_targets", PyLong_FromUnsignedLongLong(m.n_targets)) &&
        put(obj, "num_class", PyLong_FromUnsignedLongLong(m.num_class)) &&
        put(obj, "num_parallel_tree", PyLong_FromUnsignedLongLong(m.num_parallel_tree)) &&
        put(obj, "trees_per_iteration", PyLong_FromUnsignedLongLong(m.trees_per_round())) &&
        put(obj, "num_boosted_rounds", PyLong_FromUnsignedLongLong(m.num_boost_rounds())) &&
        put(obj, "best_iteration", optional_u64(m.best_iteration)) &&
        put(obj, "base_margins", vector_array(std::vector<float>(m.base_score))) &&
        put(obj, "vector_leaves", PyBool_FromLong(m.has_vector_leaves())) &&
        put(obj, "linear_leaves", PyBool_FromLong(linear_leaves)) &&
        put(obj, "tree_weights", vector_array(std::move(arrays->tree_weights))) &&
        put(obj, "tree_outputs", vector_array(std::move(arrays->tree_outputs))) &&
        put(obj, "gblinear", m.linear ? gblinear_dict(*m.linear) : none()) &&
        put(obj, "shrinkage", m.shrinkage ? shrinkage_dict(*m.shrinkage) : none());
    if (!ok) return nullptr;
    // Interning once per call keeps one string object per key for every tree dict, instead of
    // creating the strings once for each tree.
    std::array<Ref, 11> keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys[i] = Ref(PyUnicode_InternFromString(kTreeKeys[i]));
      if (!keys[i]) return nullptr;
    }
    Ref trees(PyList_New(static_cast<Py_ssize_t>(arrays->trees.size())));
    if (!trees) return nullptr;
    for (std::size_t i = 0; i < arrays->trees.size(); ++i) {
      PyObject* tree = tree_dict(std::move(arrays->trees[i]), keys);
      if (tree == nullptr) return nullptr;
      // PyList_SET_ITEM steals the tree dict. If a later tree fails, its slots stay NULL, and list
      // deallocation accepts that.
      PyList_SET_ITEM(trees.get(), static_cast<Py_ssize_t>(i), tree);
    }
    if (!put(obj, "trees", trees.release())) return nullptr;
    return d.release();
  });
}

// The map is ordered, so the dict's keys come out in ascending feature index. Only features that
// appear in the scores get a key, and the scores are computed with the lock held.
PyObject* feature_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "feature_importance", {"importance_type"});
    if (!in) return nullptr;
    args::Steps step;
    const auto name = step([&] { return args::str((*in)[0], "importance_type"); });
    const auto type = step([&] { return importance_named(*name); });
    if (!step.ok()) return nullptr;
    const std::map<std::uint32_t, double> scores = core(self).feature_importance(*type);
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [feature, score] : scores) {
      const Ref key(PyLong_FromUnsignedLong(feature));
      if (!key || !put(d.get(), key.get(), PyFloat_FromDouble(score))) return nullptr;
    }
    return d.release();
  });
}

// Returns None when the model has no EBM record. Otherwise terms becomes a list of int lists, one
// per term.
PyObject* get_ebm(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const std::optional<ebm::EbmInfo>& e = core(self).ebm;
    if (!e) return none();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* obj = d.get();
    // The value starts as None and is replaced by a dict only when the record has Boulevard
    // settings; release() hands either one to put.
    Ref boulevard(none());
    if (e->boulevard) {
      boulevard = Ref(PyDict_New());
      if (!boulevard || !put(boulevard.get(), "learning_rate", PyFloat_FromDouble(e->boulevard->learning_rate)) ||
          !put(boulevard.get(), "subsample", PyFloat_FromDouble(e->boulevard->subsample)) ||
          !put(boulevard.get(), "reg_lambda", PyFloat_FromDouble(e->boulevard->reg_lambda))) {
        return nullptr;
      }
    }
    const bool ok =
        put(obj, "terms", list_of(e->terms, [](const std::vector<std::uint32_t>& t) { return list_of(t, int_of); })) &&
        put(obj, "tree_terms", list_of(e->tree_terms, int_of)) &&
        put(obj, "term_means", list_of(e->term_means, PyFloat_FromDouble)) && put(obj, "boulevard", boulevard.release());
    return ok ? d.release() : nullptr;
  });
}

// Returns None when the model has no Boulevard record. An unset truncation maps to None.
PyObject* get_boulevard(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const std::optional<inference::BoulevardInfo>& b = core(self).boulevard;
    if (!b) return none();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* obj = d.get();
    const bool ok = put(obj, "dropout", PyFloat_FromDouble(b->dropout)) &&
                    put(obj, "learning_rate", PyFloat_FromDouble(b->learning_rate)) &&
                    put(obj, "subsample", PyFloat_FromDouble(b->subsample)) &&
                    put(obj, "reg_lambda", PyFloat_FromDouble(b->reg_lambda)) &&
                    put(obj, "truncation", b->truncation ? PyFloat_FromDouble(*b->truncation) : none()) &&
                    put(obj, "seed", PyLong_FromUnsignedLongLong(b->seed)) &&
                    put(obj, "intercept_from_labels", PyBool_FromLong(b->intercept_from_labels));
    return ok ? d.release() : nullptr;
  });
}

}  // namespace tervane::py::booster
