/*
 * Converts the Python `info` argument into matrix metadata in three steps. extract first refuses
 * unknown keys of a mapping, then looks up each key in kKeys order and converts its value,
 * stopping at the first failure. Group sizes and categorical columns are checked against the known
 * Shape as they are read. slices turns the borrowed arrays and copied lists into spans that stay
 * valid while the Info lives. apply then sets each field on the core matrix in a fixed order
 * through its setters, without touching any Python object.
 */
#include "info.h"

#include <fmt/format.h>

#include <array>

#include "args.h"
#include "errors.h"
#include "ref.h"

namespace tervane::py::info {
namespace {

using core_matrix = tervane::data::DMatrix;

// The keys, in the order they are looked up.
constexpr std::array<const char*, 7> kKeys = {"label",        "weight",          "base_margin",
                                              "group",        "label_bounds",    "feature_weights",
                                              "categorical"};

// For a dict or another mapping, refuses the first key that is none of kKeys (a misspelt key
// would otherwise leave its field out without a word). Other objects are only subscripted.
bool known_keys(PyObject* info) {
  // A negative result is an error already raised, so the check fails; zero (not a mapping) passes
  // without any key check.
  const int mapping = args::is_mapping(info);
  if (mapping <= 0) return mapping == 0;
  const Ref keys(PyMapping_Keys(info));
  if (!keys) return false;
  const Ref iter(PyObject_GetIter(keys.get()));
  if (!iter) return false;
  // PyIter_Next returns null both at the end of the keys and on error, so the loop ends either way
  // and the final PyErr_Occurred tells the two apart.
  while (const Ref key{PyIter_Next(iter.get())}) {
    bool known = false;
    // Non-string keys are never known, so a key such as 1 is refused and shown by its repr.
    if (PyUnicode_Check(key.get()))
      for (const char* k : kKeys) known |= PyUnicode_CompareWithASCIIString(key.get(), k) == 0;
    if (!known) {
      PyErr_Format(PyExc_ValueError,
                   "argument 'info': unknown key %R; the keys are 'label', 'weight', "
                   "'base_margin', 'group', 'label_bounds', 'feature_weights' and 'categorical'",
                   key.get());
      return false;
    }
  }
  return !PyErr_Occurred();
}

// The value under `key`, empty when absent. A failing lookup means absent, except for the
// required key; None is absent too. Nothing, with the exception set, on failure.
std::optional<Ref> lookup(PyObject* info, const char* key, bool required) {
  const Ref name(PyUnicode_FromString(key));
  if (!name) return std::nullopt;
  Ref value(PyObject_GetItem(info, name.get()));
  if (!value) {
    if (!required) {
      // Only a failure that errors::ordinary_pending accepts is cleared and read as absence; any
      // other stays pending and fails the lookup.
      if (!errors::ordinary_pending()) return std::nullopt;
      PyErr_Clear();
      return Ref();
    }
    // A mapping without the key raises its own KeyError; a non-subscriptable `info`
    // is reported as a bad argument.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) errors::reraise_prefixed(PyExc_TypeError, "argument 'info'");
    return std::nullopt;
  }
  // None becomes an empty Ref, so an explicit None and a missing key read alike; for "categorical"
  // this is how "no categorical columns" is written.
  if (value.get() == Py_None) value.reset();
  return value;
}

bool bounds_pair(PyObject* obj, std::optional<std::pair<data::ArrayArg, data::ArrayArg>>& out) {
  // The value must be exactly a 2-tuple of 1-D float32 arrays. `out` is set only after both arrays
  // convert, so a failure leaves it empty.
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a tuple (lower, upper) of 1-D float32 arrays, got %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_TypeError, "expected a tuple of length 2, got a tuple of length %zd",
                 PyTuple_GET_SIZE(obj));
    return false;
  }
  auto lower = data::extract_array(PyTuple_GET_ITEM(obj, 0), data::Dtype::Float32, 1, "lower");
  if (!lower) return false;
  auto upper = data::extract_array(PyTuple_GET_ITEM(obj, 1), data::Dtype::Float32, 1, "upper");
  if (!upper) return false;
  out.emplace(std::move(*lower), std::move(*upper));
  return true;
}

bool float_array(PyObject* obj, int rank, std::optional<data::ArrayArg>& out) {
  // The empty name leaves the naming to field(), which prefixes the error with the field.
  out = data::extract_array(obj, data::Dtype::Float32, rank, "");
  return out.has_value();
}

// Looks `key` up and converts its value with `convert`; a failed conversion is re-raised
// as TypeError naming the argument and the field.
template <class Convert>
bool field(PyObject* info, const char* key, const char* field_name, bool required,
           Convert&& convert) {
  const std::optional<Ref> value = lookup(info, key, required);
  if (!value) return false;
  // An absent or None value leaves the field's optional unset and still counts as success.
  if (!*value) return true;
  const bool ok = convert(value->get());
  // A bad weight array, for example, ends up with the prefix "argument 'info': field Info.weight"
  // ahead of the converter's own message.
  if (!ok) {
    errors::reraise_prefixed(PyExc_TypeError,
                             fmt::format("argument 'info': field Info.{}", field_name));
  }
  return ok;
}

std::vector<std::uint8_t> categorical_types(std::span<const std::uint64_t> columns,
                                            std::uint64_t n_cols) {
  // Holds one flag per column, 1 for categorical: columns {0, 2} with 4 columns give {1, 0, 1, 0}.
  // A repeated column is simply marked again, and any column at or past n_cols throws.
  std::vector<std::uint8_t> types(n_cols, 0);
  for (std::uint64_t c : columns) {
    if (c >= n_cols)
      throw TervaneError::invalid_data(
          "feature_types", fmt::format("categorical column {} is out of range for {} columns", c, n_cols));
    types[c] = 1;
  }
  return types;
}

}  // namespace

std::optional<Info> extract(PyObject* obj, Shape shape) {
  Info info;
  const auto column_out_of_range = [&](std::uint64_t c) { return c >= shape.cols; };
  std::uint64_t group_rows = 0;
  // The running total lives in group_rows across calls, so each size is judged together with the
  // ones before it. With 10 rows, [4, 6] passes, while in [4, 7] the 7 is refused because 11
  // exceeds 10. A zero size, or a sum that overflows 64 bits, is refused too.
  const auto groups_refused = [&](std::uint64_t size) {
    return size == 0 || __builtin_add_overflow(group_rows, size, &group_rows) || group_rows > shape.rows;
  };
  // The && chain stops at the first failure, so no later key is looked up once a field fails.
  // Unknown keys are checked before any value is read, and only "categorical" is required.
  const bool ok =
      known_keys(obj) &&
      field(obj, "label", "label", false,
            [&](PyObject* v) { return float_array(v, data::kAnyRank, info.label); }) &&
      field(obj, "weight", "weight", false,
            [&](PyObject* v) { return float_array(v, 1, info.weight); }) &&
      field(obj, "base_margin", "base_margin", false,
            [&](PyObject* v) { return float_array(v, data::kAnyRank, info.base_margin); }) &&
      field(obj, "group", "group", false,
            [&](PyObject* v) { return args::u64_list(v, info.group.emplace(), groups_refused); }) &&
      field(obj, "label_bounds", "label_bounds", false,
            [&](PyObject* v) { return bounds_pair(v, info.label_bounds); }) &&
      field(obj, "feature_weights", "feature_weights", false,
            [&](PyObject* v) { return float_array(v, 1, info.feature_weights); }) &&
      field(obj, "categorical", "categorical", true,
            [&](PyObject* v) { return args::u64_list(v, info.categorical.emplace(), column_out_of_range); });
  if (!ok) return std::nullopt;
  return info;
}

std::optional<InfoSlices> Info::slices() const {
  InfoSlices s;
  // The label may be a vector or a matrix. Its width is kept for with_label_matrix, while the base
  // margin's width goes unused.
  if (label) {
    auto view = data::row_major_vector_or_matrix(*label, "label");
    if (!view) return std::nullopt;
    s.label = view->values;
    s.label_width = view->width;
  }
  if (base_margin) {
    auto view = data::row_major_vector_or_matrix(*base_margin, "base_margin");
    if (!view) return std::nullopt;
    s.base_margin = view->values;
  }
  if (label_bounds) {
    // The bound arrays are viewed under the names label_lower_bound and label_upper_bound, so
    // errors name those.
    auto lower = data::row_major<float>(label_bounds->first, "label_lower_bound");
    if (!lower) return std::nullopt;
    auto upper = data::row_major<float>(label_bounds->second, "label_upper_bound");
    if (!upper) return std::nullopt;
    s.label_bounds.emplace(*lower, *upper);
  }
  if (weight) {
    auto view = data::row_major<float>(*weight, "weight");
    if (!view) return std::nullopt;
    s.weight = *view;
  }
  if (feature_weights) {
    auto view = data::row_major<float>(*feature_weights, "feature_weights");
    if (!view) return std::nullopt;
    s.feature_weights = *view;
  }
  // The lists are viewed, not copied, so the InfoSlices must not outlive this Info.
  if (group) s.group = std::span<const std::uint64_t>(*group);
  if (categorical) s.categorical = std::span<const std::uint64_t>(*categorical);
  return s;
}

core_matrix InfoSlices::apply(core_matrix&& matrix) const {
  core_matrix m = std::move(matrix);
  // Feature types go first because they need the matrix's column count. Groups are attached before
  // weights because the way weights are read depends on the groups.
  if (categorical) m = std::move(m).with_feature_types(categorical_types(*categorical, m.n_cols()));
  if (label) m = std::move(m).with_label_matrix(*label, label_width);
  if (group) m = std::move(m).with_group_sizes(*group);
  if (weight) {
    // One weight per query group when the counts say so; rows otherwise (also when every
    // group holds one row, where both readings agree).
    const auto& groups = m.groups();
    // With 6 rows in groups [2, 4], 2 weights are read per group and 6 weights per row. With 3
    // rows in groups [1, 1, 1], 3 weights are read per row.
    const bool per_group = groups && weight->size() == groups->n_groups() &&
                           groups->n_groups() != m.n_rows();
    m = per_group ? std::move(m).with_group_weights(*weight) : std::move(m).with_weights(*weight);
  }
  if (base_margin) m = std::move(m).with_base_margin(*base_margin);
  if (label_bounds) m = std::move(m).with_label_bounds(label_bounds->first, label_bounds->second);
  if (feature_weights) m = std::move(m).with_feature_weights(*feature_weights);
  return m;
}

}  // namespace tervane::py::info
