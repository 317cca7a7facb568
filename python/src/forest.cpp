/*
 * Binds the ForestFlow and ForestDiffusion generative models to Python. ForestParams is built from
 * a request object: each field is read and converted through Steps, the method text is parsed as
 * JSON, zero counts and unknown column kinds are refused, and validate runs on the assembled
 * params. ForestModel.fit takes a ForestParams and a DMatrix, fits through run_in_pool and wraps
 * the result. decode and encode go through the codec layer via the ForestModels adapter, while
 * sample, sample_for_labels and impute return their core results as NumPy arrays. preset returns a
 * named configuration as a dict.
 */
#include "forest.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "call.h"
#include "codec.h"
#include "core_object.h"
#include "data.h"
#include "diffusion/forest/json_document.h"
#include "diffusion/forest/model.h"
#include "dmatrix.h"
#include "errors.h"
#include "json/typed.h"
#include "param_value.h"
#include "params.h"
#include "ref.h"
#include "request.h"
#include "text/quote.h"

namespace tervane::py::forest {
namespace {

namespace core = tervane::diffusion::forest;

// Reads `key` from the request object and converts it with `convert`, passing "ForestRequest" as
// the type name to request::field.
template <class Convert>
auto field(PyObject* request, const char* key, Convert&& convert) {
  return request::field("ForestRequest", request, key, std::forward<Convert>(convert));
}

// Field converter for counts and seeds, through args::index_u64.
std::optional<std::uint64_t> to_u64(PyObject* obj) { return args::index_u64(obj); }

// None, or a sequence (not a str) of str.
std::optional<std::optional<std::vector<std::string>>> to_kinds(PyObject* obj) {
  // The outer optional is empty on a Python error, and an empty inner optional stands for None. A
  // str is a Sequence, so it is refused first; ["integer", "categorical"] yields two names, while
  // a set fails the Sequence check.
  if (obj == Py_None) return std::optional<std::vector<std::string>>();
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  const Ref abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return std::nullopt;
  const Ref sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return std::nullopt;
  // PyObject_IsInstance returns -1 on error, so that case is kept apart from a plain no.
  const int is = PyObject_IsInstance(obj, sequence.get());
  if (is < 0) return std::nullopt;
  if (is == 0) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Ref item(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    auto name = request::to_string(item.get());
    if (!name) return std::nullopt;
    out.push_back(std::move(*name));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Raises a TervaneError refusal; callers write `return refuse_zero(key), nullptr` to set the error
// and return in one statement.
void refuse_zero(const char* key) { errors::raise(errors::refuse(fmt::format("{} must be at least 1, got 0", key))); }

// Fallback after the switch for a value outside the three kinds.
const char* kind_name(core::ColumnKind kind) {
  switch (kind) {
    case core::ColumnKind::Continuous: return "continuous";
    case core::ColumnKind::Integer: return "integer";
    case core::ColumnKind::Categorical: return "categorical";
  }
  return "continuous";
}

// The method as JSON text from core::method_to_json, returned as a str.
PyObject* method_json(const core::ForestMethod& method) {
  const std::string text = core::method_to_json(method);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Constructor of ForestParams from a single `request` object. The seven fields are read through
// Steps and used only after step.ok(). Then the method JSON is parsed, a zero duplicate_k is
// refused, column kinds are mapped, a zero num_boost_round is refused, and validate runs last.
PyObject* new_params(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "ForestParams", {"request"});
    if (!in) return nullptr;
    PyObject* req = (*in)[0];
    args::Steps step;
    const auto method_text = step([&] { return field(req, "method", request::to_string); });
    const auto n_t = step([&] { return field(req, "n_t", to_u64); });
    const auto duplicate_k = step([&] { return field(req, "duplicate_k", to_u64); });
    const auto kinds = step([&] { return field(req, "column_kinds", to_kinds); });
    auto training = step([&] { return field(req, "training", request::to_training); });
    const auto num_boost_round = step([&] { return field(req, "num_boost_round", to_u64); });
    const auto seed = step([&] { return field(req, "seed", to_u64); });
    if (!step.ok()) return nullptr;

    core::ForestParams p;
    // A JSON error in the method text becomes a refusal quoting the text and the parser's message;
    // any other exception reaches errors::guarded.
    try {
      p.method = json::read_text(*method_text, core::read_method);
    } catch (const json::Error& e) {
      errors::raise(errors::refuse(fmt::format("invalid forest method {}: {}", *method_text, e.what())));
      return nullptr;
    }
    p.n_t = core::NoiseLevels::try_from(*n_t);
    if (*duplicate_k == 0) return refuse_zero("duplicate_k"), nullptr;
    // Without column_kinds the params keep their default. Otherwise each name maps to its kind, so
    // ["integer"] gives {Integer}, and the first unknown name is refused, quoted.
    if (*kinds) {
      std::vector<core::ColumnKind> out;
      for (const std::string& name : **kinds) {
        if (name == "continuous") {
          out.push_back(core::ColumnKind::Continuous);
        } else if (name == "integer") {
          out.push_back(core::ColumnKind::Integer);
        } else if (name == "categorical") {
          out.push_back(core::ColumnKind::Categorical);
        } else {
          errors::raise(errors::refuse(
              fmt::format("invalid column kind {}; expected \"continuous\", \"integer\" or \"categorical\"",
                          text::quoted(name))));
          return nullptr;
        }
      }
      p.column_kinds = std::move(out);
    }
    p.training = std::move(*training);
    if (*num_boost_round == 0) return refuse_zero("num_boost_round"), nullptr;
    p.duplicate_k = *duplicate_k;
    p.num_boost_round = *num_boost_round;
    p.seed = *seed;
    // Runs after every field is set, so it sees the complete params.
    p.validate();
    return CoreClass<core::ForestParams>::make(type, std::move(p));
  });
}

// Takes ownership of `owned`, which is either a new reference or nullptr after a failed creation;
// nullptr gives -1 with that failure pending. PyDict_SetItemString keeps its own reference, so the
// local one is dropped.
int set(PyObject* dict, const char* key, PyObject* owned) {
  const Ref value(owned);
  if (!value) return -1;
  return PyDict_SetItemString(dict, key, value.get());
}

// Builds a preset dict: "forest_flow" keeps the default ForestParams, "forest_diffusion" differs
// only in its Diffusion method, and any other name raises ValueError.
PyObject* preset(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "preset", {"name"});
    if (!in) return nullptr;
    const auto name = args::str((*in)[0], "name");
    if (!name) return nullptr;
    core::ForestParams p;
    if (*name == "forest_diffusion") {
      p.method = core::ForestMethod{core::ForestMethod::Kind::Diffusion, 0.1, 8.0};
    } else if (*name != "forest_flow") {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("unknown forest preset {}; expected \"forest_flow\" or \"forest_diffusion\"",
                                  text::quoted(*name))
                          .c_str());
      return nullptr;
    }
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    // column_kinds is None unless the params carry kinds. A failure while building the list leaves
    // `kinds` null, which set() turns into -1 when it is reached.
    PyObject* kinds = Py_NewRef(Py_None);
    if (p.column_kinds) {
      Py_DECREF(kinds);
      kinds = PyList_New(0);
      for (const core::ColumnKind k : *p.column_kinds) {
        if (kinds == nullptr) break;
        const Ref s(PyUnicode_FromString(kind_name(k)));
        if (!s || PyList_Append(kinds, s.get()) < 0) {
          Py_CLEAR(kinds);
        }
      }
    }
    // The `||` chain stops at the first failed insertion, with its error pending.
    if (set(dict.get(), "method", method_json(p.method)) < 0 ||
        set(dict.get(), "n_t", PyLong_FromUnsignedLongLong(p.n_t.n_t)) < 0 ||
        set(dict.get(), "duplicate_k", PyLong_FromUnsignedLongLong(p.duplicate_k)) < 0 ||
        set(dict.get(), "column_kinds", kinds) < 0 ||
        set(dict.get(), "training", params::to_python(p.training.to_xgboost())) < 0 ||
        set(dict.get(), "num_boost_round", PyLong_FromUnsignedLongLong(p.num_boost_round)) < 0 ||
        set(dict.get(), "seed", PyLong_FromUnsignedLongLong(p.seed)) < 0) {
      return nullptr;
    }
    return dict.release();
  });
}

PyMethodDef kParamsMethods[] = {
    {"preset", method<preset>(),
     kKeywords | METH_STATIC,
     "preset(name)\n--\n\n"
     "The preset `name` (`\"forest_flow\"`, `\"forest_diffusion\"`) as the `dict` the\n"
     "constructor takes, with the training configuration as its XGBoost\n`dict` instead of `Params`."},
    {nullptr, nullptr, 0, nullptr},
};

// new_params serves as this class's constructor.
constinit CoreClass<core::ForestParams> g_params = {
    "tervane._tervane.ForestParams",
    "ForestParams(request)\n--\n\nA validated fit configuration.",
    kParamsMethods,
    nullptr,
    new_params,
};

// ---- ForestModel ---------------------------------------------------------------------------

struct ForestModels : codec::GenerativeFormats {
  using Model = core::ForestModel;

  // Static decode and encode let the codec templates handle ForestModel with the formats of
  // codec::GenerativeFormats.
  static Model decode(std::string_view bytes, Format format) { return Model::decode(bytes, format); }
  static std::string encode(const Model& model, Format format) { return model.encode(format); }
};

const core::ForestModel& model_of(PyObject* self) { return value_of<core::ForestModel>(self); }

// Declared ahead because g_model is defined after the method table that refers to the functions
// using it.
PyObject* wrap_model(core::ForestModel&& model);

// Raises TypeError naming the argument when `obj` is not a DMatrix.
bool check_dmatrix(PyObject* obj, const char* name) {
  if (dmatrix::check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected DMatrix, got %s", name, Py_TYPE(obj)->tp_name);
  return false;
}

// (rows, labels or None); the label array is made first.
PyObject* synthetic_arrays(core::Synthetic&& s) {
  // The row count follows from the flat value count: 12 values over 3 columns give 4 rows, a (4,
  // 3) values array and, when labels are present, 4 labels.
  const std::uint64_t rows = s.values.size() / s.n_columns;
  Ref labels;
  if (s.labels) {
    labels = Ref(data::to_numpy(std::move(*s.labels), {rows}));
    if (!labels) return nullptr;
  } else {
    labels = Ref(Py_NewRef(Py_None));
  }
  Ref values(data::to_numpy(std::move(s.values), {rows, s.n_columns}));
  if (!values) return nullptr;
  return PyTuple_Pack(2, values.get(), labels.get());
}

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "fit", {"params", "data"});
    if (!in) return nullptr;
    const auto [params_obj, data_obj] = *in;
    // Both arguments are type-checked before value_of and dmatrix::core read them.
    if (!g_params.check(params_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'params': expected ForestParams, got %s", Py_TYPE(params_obj)->tp_name);
      return nullptr;
    }
    if (!check_dmatrix(data_obj, "data")) return nullptr;
    const core::ForestParams& p = value_of<core::ForestParams>(params_obj);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    auto model = run_in_pool([&] { return core::ForestModel::fit(p, matrix); });
    return model ? wrap_model(std::move(*model)) : nullptr;
  });
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "decode", {"data", "format"});
    if (!in) return nullptr;
    // codec::decode converts both arguments and decodes through ForestModels::decode; an empty
    // result means its error is set.
    auto model = codec::decode<ForestModels>((*in)[0], (*in)[1]);
    return model ? wrap_model(std::move(*model)) : nullptr;
  });
}

PyObject* encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "encode", {"format"});
    if (!in) return nullptr;
    return codec::encode<ForestModels>(model_of(self), (*in)[0]);
  });
}

PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "sample", {"n_rows", "seed"});
    if (!in) return nullptr;
    args::Steps step;
    const auto n_rows = step([&] { return args::u64((*in)[0], "n_rows"); });
    const auto seed = step([&] { return args::u64((*in)[1], "seed"); });
    // Both numbers are converted before the model is touched; the synthetic result goes through
    // synthetic_arrays.
    if (!step.ok()) return nullptr;
    const core::ForestModel& model = model_of(self);
    auto out = run_in_pool([&] { return model.sample(*n_rows, *seed); });
    return out ? synthetic_arrays(std::move(*out)) : nullptr;
  });
}

PyObject* sample_for_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "sample_for_labels", {"labels", "seed"});
    if (!in) return nullptr;
    args::Steps step;
    // labels must be a 1-D float32 array; its row-major contents are what sample_for_labels
    // receives.
    const auto array = step([&] {
      return data::extract_array((*in)[0], data::Dtype::Float32, 1, "argument 'labels'");
    });
    const auto seed = step([&] { return args::u64((*in)[1], "seed"); });
    const auto labels = step([&] { return data::row_major<float>(*array, "labels"); });
    if (!step.ok()) return nullptr;
    const core::ForestModel& model = model_of(self);
    auto out = run_in_pool([&] { return model.sample_for_labels(*labels, *seed); });
    return out ? synthetic_arrays(std::move(*out)) : nullptr;
  });
}

// None, or the tuple (resample, jump).
std::optional<std::optional<core::Repaint>> repaint_of(PyObject* obj) {
  // Uses the same optional nesting as to_kinds: None gives an empty inner value, and anything else
  // must be a 2-tuple of an index-like resample count and a float jump.
  if (obj == Py_None) return std::optional<core::Repaint>();
  const auto items = request::tuple_items(obj, 2);
  if (!items) return std::nullopt;
  const auto resample = args::index_u64((*items)[0]);
  if (!resample) return std::nullopt;
  const auto jump = request::to_f64((*items)[1]);
  if (!jump) return std::nullopt;
  return std::optional<core::Repaint>(core::Repaint{*resample, *jump});
}

std::optional<std::optional<core::Repaint>> to_repaint(PyObject* obj) {
  auto out = repaint_of(obj);
  // On a conversion failure, request::argument_failed is called with the name "repaint".
  if (!out) request::argument_failed("repaint");
  return out;
}

PyObject* impute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<4>(args, kwargs, "impute", {"data", "n_imputations", "repaint", "seed"});
    if (!in) return nullptr;
    const auto [data_obj, n_obj, repaint_obj, seed_obj] = *in;
    if (!check_dmatrix(data_obj, "data")) return nullptr;
    args::Steps step;
    const auto n = step([&] { return args::u64(n_obj, "n_imputations"); });
    const auto repaint = step([&] { return to_repaint(repaint_obj); });
    const auto seed = step([&] { return args::u64(seed_obj, "seed"); });
    if (!step.ok()) return nullptr;
    // A zero resample count is refused after the arguments convert and before any work; (0, 0.5)
    // raises "repaint.resample must be at least 1, got 0".
    if (*repaint && (*repaint)->resample == 0) return refuse_zero("repaint.resample"), nullptr;
    const core::ForestModel& model = model_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    const core::ImputeOptions options{*repaint, *seed};
    auto out = run_in_pool([&] { return model.impute(matrix, *n, options); });
    if (!out) return nullptr;
    // The imputations come back flat and are shaped (n_imputations, rows, columns).
    return data::to_numpy(std::move(out->values), {out->n_imputations, out->rows, out->n_columns});
  });
}

PyObject* get_method(PyObject* self, void*) { return method_json(model_of(self).method); }
PyObject* get_n_t(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_t.n_t); }
PyObject* get_n_columns(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).columns.size()); }
PyObject* get_classes(PyObject* self, void*) {
  // Copied because the model keeps its classes while to_numpy takes over the vector.
  std::vector<double> classes = model_of(self).classes;
  const std::uint64_t n = classes.size();
  return data::to_numpy(std::move(classes), {n});
}

PyMethodDef kModelMethods[] = {
    {"fit", method<fit>(),
     kKeywords | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of the rows of `data`, per class of its labels if any."},
    {"decode", method<decode>(),
     kKeywords | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"encode", method<encode>(), kKeywords,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {"sample", method<sample>(), kKeywords,
     "sample($self, n_rows, seed)\n--\n\n"
     "`n_rows` synthetic rows, with labels drawn from the training\nproportions for a class-conditional model."},
    {"sample_for_labels", method<sample_for_labels>(),
     kKeywords,
     "sample_for_labels($self, labels, seed)\n--\n\nOne synthetic row per label, from that class's model."},
    {"impute", method<impute>(), kKeywords,
     "impute($self, data, n_imputations, repaint, seed)\n--\n\n"
     "The missing entries of `data` imputed `n_imputations` times,\n"
     "`(n_imputations, rows, columns)`; `repaint` is `(resample, jump)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kModelAttributes[] = {
    {"n_t", get_n_t, nullptr, nullptr, nullptr},
    {"method", get_method, nullptr, "The JSON of the model's [`ForestMethod`].", nullptr},
    {"classes", get_classes, nullptr, "The sorted class labels (empty for an unconditional model).", nullptr},
    {"n_columns", get_n_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor is given; instances come from fit and decode through wrap_model.
constinit CoreClass<core::ForestModel> g_model = {
    "tervane._tervane.ForestModel",
    "A fitted ForestFlow / ForestDiffusion model.",
    kModelMethods,
    kModelAttributes,
    nullptr,
};

PyObject* wrap_model(core::ForestModel&& model) { return g_model.wrap(std::move(model)); }

}  // namespace

// Register the two classes on `module`.
PyObject* add_params_class(PyObject* module) { return g_params.add(module); }
PyObject* add_model_class(PyObject* module) { return g_model.add(module); }

}  // namespace tervane::py::forest
