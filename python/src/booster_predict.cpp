// Booster's prediction methods. Batch work (a DMatrix, dense rows, leaf indices, many
// margins) runs in the pool; one row and one margin run on the calling thread with the
// interpreter lock released, since the pool's hand-off would cost more than the work.
#include "booster_predict.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "data.h"
#include "data/dmatrix.h"
#include "data/rows.h"
#include "dmatrix.h"
#include "errors.h"
#include "model/transform.h"
#include "text/quote.h"

namespace tervane::py::booster {
namespace {

using model::BoostedModel;
using model::Iterations;
using model::Predictions;

// Picked by kind_named from the `kind` string of predict.
enum class Kind : std::uint8_t { Value, Margin, Contribs, Interactions };

// Matching is exact. An unknown name returns nullopt with a ValueError set that quotes the name.
std::optional<Kind> kind_named(std::string_view name) {
  if (name == "value") return Kind::Value;
  if (name == "margin") return Kind::Margin;
  if (name == "contribs") return Kind::Contribs;
  if (name == "interactions") return Kind::Interactions;
  const std::string message = fmt::format("unknown prediction kind {}", text::quoted(name));
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

// (rows,) for one value per row, else (rows, width).
PyObject* rows_array(Predictions<float>&& p) {
  // With 4 rows, width 1 gives shape (4,) and width 3 gives (4, 3).
  if (p.width == 1) return data::to_numpy(std::move(p.values), {p.rows});
  return data::to_numpy(std::move(p.values), {p.rows, p.width});
}

// Attributions of rows x outputs groups of `group` values (one output drops its axis).
PyObject* attribution_array(std::vector<float>&& values, const BoostedModel& m, std::uint64_t rows,
                            bool square) {
  // Each output group has n_features + 1 entries, the last extra column being the bias. For 10
  // rows, 3 outputs and 5 features, contributions have shape (10, 3, 6) and interactions (10, 3,
  // 6, 6); with one output they are (10, 6) and (10, 6, 6).
  const std::uint64_t f = m.n_features + 1;
  std::vector<std::uint64_t> shape{rows};
  if (m.n_outputs != 1) shape.push_back(m.n_outputs);
  shape.push_back(f);
  if (square) shape.push_back(f);
  return data::to_numpy(std::move(values), std::span<const std::uint64_t>(shape));
}

// Rounds a Python float to float32; values past float32's range become infinities.
float to_f32(double v) {
  // Converting an out-of-range double to float is undefined behaviour in C++, so finite values at
  // or past this bound are mapped to infinities by hand. NaN and infinities fail isfinite and go
  // through the cast unchanged.
  constexpr double kFloat32Overflow = 0x1.ffffffp+127;  // rounds up to infinity from here
  if (std::isfinite(v) && std::fabs(v) >= kFloat32Overflow) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    return v > 0 ? kInf : -kInf;
  }
  return static_cast<float>(v);
}

// The refusal of an `out` that is read-only, overlaps the input `what` or is held by another call.
PyObject* refuse_out(const char* what) {
  // errors::raise sets the Python exception; nullptr is what the caller returns to report it.
  errors::raise(errors::refuse(fmt::format("out must be writeable and must not share memory with {}", what)));
  return nullptr;
}

}  // namespace

// Any object that is not a DMatrix gets a TypeError naming both the argument and the object's
// type.
std::optional<const tervane::data::DMatrix*> matrix_arg(PyObject* obj, const char* name) {
  if (!dmatrix::check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a DMatrix, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  return &dmatrix::core(obj);
}

std::optional<Iterations> iteration_range(PyObject* obj, const BoostedModel& model, bool every) {
  // predict_leaf passes every = true, so a missing range there means all rounds; the other callers
  // fall back to the model's best rounds.
  if (obj == nullptr || obj == Py_None) return every ? Iterations::all() : Iterations::best();
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'iteration_range': expected a tuple (begin, end), got %s",
                 Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_ValueError, "argument 'iteration_range': expected a tuple of length 2, got one of length %zd",
                 PyTuple_GET_SIZE(obj));
    return std::nullopt;
  }
  const auto begin = args::u64(PyTuple_GET_ITEM(obj, 0), "iteration_range");
  if (!begin) return std::nullopt;
  const auto end = args::u64(PyTuple_GET_ITEM(obj, 1), "iteration_range");
  if (!end) return std::nullopt;
  // An end of 0 means the last boosted round: (2, 0) on a 50-round model becomes rounds(2, 50).
  // The begin value is not checked against end here.
  return Iterations::rounds(*begin, *end == 0 ? model.num_boost_rounds() : *end);
}

// Parses and checks every argument before doing any work, then runs the chosen kind in the pool.
PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "predict", {"data", "kind", "iteration_range"}, 2);
    if (!in) return nullptr;
    const auto [data_obj, kind_obj, range_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto matrix = step([&] { return matrix_arg(data_obj, "data"); });
    const auto kind_text = step([&] { return args::str(kind_obj, "kind"); });
    const auto iterations = step([&] { return iteration_range(range_obj, m); });
    const auto kind = step([&] { return kind_named(*kind_text); });
    if (!step.ok()) return nullptr;
    const tervane::data::DMatrix& d = **matrix;
    switch (*kind) {
      case Kind::Value: {
        auto p = run_in_pool([&] { return m.predict(d, *iterations); });
        return p ? rows_array(std::move(*p)) : nullptr;
      }
      case Kind::Margin: {
        // Computes raw margins over a row view of the matrix, without the model's transform.
        auto p = run_in_pool([&] { return m.margins_of(tervane::data::Rows::matrix(d), *iterations); });
        return p ? rows_array(std::move(*p)) : nullptr;
      }
      case Kind::Contribs: {
        auto v = run_in_pool([&] { return m.predict_contribs(d, *iterations); });
        // The row count comes from the matrix because the flat attribution vector carries no
        // shape.
        return v ? attribution_array(std::move(*v), m, d.n_rows(), false) : nullptr;
      }
      case Kind::Interactions: {
        auto v = run_in_pool([&] { return m.predict_interactions(d, *iterations); });
        return v ? attribution_array(std::move(*v), m, d.n_rows(), true) : nullptr;
      }
    }
    // Reached only by a Kind value outside the four cases above.
    return nullptr;
  });
}

// rows must be a 2-D float32 array with exactly n_features columns. The finiteness check and the
// prediction both run in the pool.
PyObject* predict_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "predict_rows", {"rows", "margin", "iteration_range"}, 2);
    if (!in) return nullptr;
    const auto [rows_obj, margin_obj, range_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto rows = step([&] { return data::extract_array(rows_obj, data::Dtype::Float32, 2, "argument 'rows'"); });
    const auto margin = step([&] { return args::boolean(margin_obj, "margin"); });
    const auto iterations = step([&] { return iteration_range(range_obj, m); });
    if (!step.ok()) return nullptr;
    const auto cols = static_cast<std::uint64_t>(rows->shape()[1]);
    if (cols != m.n_features) {
      errors::raise(errors::map_err(TervaneError::dimension_mismatch("prediction feature count", m.n_features, cols)));
      return nullptr;
    }
    const auto values = data::row_major<float>(*rows, "rows");
    if (!values) return nullptr;
    auto p = run_in_pool([&] {
      // NaN is the missing-value marker, so only infinities are rejected. The throw leaves p
      // empty, which makes this method return nullptr.
      if (tervane::data::rejects_dense_values(*values, std::numeric_limits<float>::quiet_NaN())) {
        throw TervaneError::invalid_data("rows", "non-missing feature values must be finite");
      }
      Predictions<float> margins = m.margins_of(tervane::data::Rows::dense(*values, cols), *iterations);
      // With margin set, raw margins are returned; otherwise they go through the model's
      // transform.
      return *margin ? std::move(margins) : m.transform_margins(std::move(margins));
    });
    return p ? rows_array(std::move(*p)) : nullptr;
  });
}

// Writes one row's result into a caller-supplied float32 out. A margin request needs k slots, an
// argmax transform needs one slot for the class index, and any other transform needs k slots,
// transformed in place.
PyObject* predict_row_into(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in =
        args::parse<4>(args, kwargs, "predict_row_into", {"row", "margin", "out", "iteration_range"}, 3);
    if (!in) return nullptr;
    const auto [row_obj, margin_obj, out_obj, range_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto row = step([&] { return data::extract_array(row_obj, data::Dtype::Float32, 1, "argument 'row'"); });
    const auto margin = step([&] { return args::boolean(margin_obj, "margin"); });
    auto out = step([&] { return data::extract_out(out_obj, data::Dtype::Float32, 1, "argument 'out'"); });
    const auto iterations = step([&] { return iteration_range(range_obj, m); });
    const auto values = step([&] { return data::row_major<float>(*row, "row"); });
    if (!step.ok()) return nullptr;
    // lend() fails for a read-only out, one that overlaps the input row, or one already held by
    // another call.
    if (!out->lend()) return refuse_out("row");
    const auto dest = out->elements<float>("out");
    if (!dest) return nullptr;
    const bool done = run_unlocked([&] {
      const model::RoundRange rounds = m.row_request(*values, *iterations);
      const std::uint64_t k = m.n_outputs;
      if (*margin) {
        if (dest->size() != k) throw TervaneError::dimension_mismatch("row margins", k, dest->size());
        m.margin_row(*values, rounds, 0, k, *dest);
        return true;
      }
      const model::Transform& t = m.transform();
      // An argmax transform writes the class index as a float; e.g. class 2 of a 3-class model is
      // written as 2.0.
      const bool argmax = t.kind() == model::Transform::Kind::Argmax;
      const std::uint64_t want = argmax ? 1 : k;
      if (dest->size() != want) throw TervaneError::dimension_mismatch("row predictions", want, dest->size());
      if (argmax) {
        (*dest)[0] = static_cast<float>(m.row_class(*values, rounds));
      } else {
        m.margin_row(*values, rounds, 0, k, *dest);
        t.apply(*dest, k);
      }
      return true;
    }).has_value();
    if (!done) return nullptr;
    Py_RETURN_NONE;
  });
}

// PyFloat_AsDouble returns -1.0 on failure, so PyErr_Occurred is needed to tell a real -1.0 apart
// from an error. The value is rounded to float32 before the transform, and the float32 result
// comes back as a Python float.
PyObject* transform_margin(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "transform_margin", {"margin"});
    if (!in) return nullptr;
    const double wide = PyFloat_AsDouble((*in)[0]);
    if (wide == -1.0 && PyErr_Occurred()) {
      errors::reraise_prefixed(PyExc_TypeError, "argument 'margin'");
      return nullptr;
    }
    const BoostedModel& m = core(self);
    const auto value = run_unlocked([&] {
      // A model with more than one output needs the array form, so this throws and points to
      // transform_margins_into.
      if (m.n_outputs != 1) {
        throw TervaneError::incompatible_model(
            "outputs",
            fmt::format("the model gives {} values per row; use `{}`", m.n_outputs, "transform_margins_into"));
      }
      float v = to_f32(wide);
      m.transform().apply(std::span<float>(&v, 1), 1);
      return v;
    });
    return value ? PyFloat_FromDouble(*value) : nullptr;
  });
}

// margins and out may have any rank. The transform runs in the pool, and it is up to the model
// call to match the two sizes.
PyObject* transform_margins_into(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "transform_margins_into", {"margins", "out"});
    if (!in) return nullptr;
    const auto [margins_obj, out_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto margins = step([&] {
      return data::extract_array(margins_obj, data::Dtype::Float32, data::kAnyRank, "argument 'margins'");
    });
    auto out = step([&] { return data::extract_out(out_obj, data::Dtype::Float32, data::kAnyRank, "argument 'out'"); });
    const auto values = step([&] { return data::row_major<float>(*margins, "margins"); });
    if (!step.ok()) return nullptr;
    if (!out->lend()) return refuse_out("margins");
    const auto dest = out->elements<float>("out");
    if (!dest) return nullptr;
    const bool done = run_in_pool([&] {
      m.transform_margins_into(*values, *dest);
      return true;
    }).has_value();
    if (!done) return nullptr;
    Py_RETURN_NONE;
  });
}

// Defaults to every round, not the best ones. Shape (rows, width) holds one leaf id per row and
// tree.
PyObject* predict_leaf(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "predict_leaf", {"data", "iteration_range"}, 1);
    if (!in) return nullptr;
    const auto [data_obj, range_obj] = *in;
    const BoostedModel& m = core(self);
    args::Steps step;
    const auto matrix = step([&] { return matrix_arg(data_obj, "data"); });
    const auto iterations = step([&] { return iteration_range(range_obj, m, true); });
    if (!step.ok()) return nullptr;
    auto p = run_in_pool([&] {
      Predictions<std::uint32_t> leaves = m.predict_leaf(**matrix, *iterations);
      for (const std::uint32_t id : leaves.values) {
        // Each id is checked so the int32 array below holds ids without wrapping.
        if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
          throw errors::refuse("a leaf id exceeds the int32 range of predict_leaf's array");
        }
      }
      return leaves;
    });
    if (!p) return nullptr;
    const std::uint64_t shape[] = {p->rows, p->width};
    return data::to_numpy(std::move(p->values), std::span<const std::uint64_t>(shape), data::Dtype::Int32);
  });
}

}  // namespace tervane::py::booster
