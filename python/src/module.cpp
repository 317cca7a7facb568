// The extension's only export. Written by hand rather than through the binding library's
// module macro so that the definition carries exactly one slot (the exec step) and no
// generated signatures.
#include "module.h"
#include "dmatrix.h"
#include "params.h"
#include "pool.h"

#include <array>

namespace tervane::py {
namespace {

// Attributes in the order the namespace lists them. An entry whose class or function
// is not built yet has no adder and is skipped.
constexpr std::array<Attribute, 31> kAttributes = {{
    {"DMatrix", dmatrix::add_class},
    {"Params", params::add_class},
    {"Booster", nullptr},
    {"CompactModel", nullptr},
    {"Distributions", nullptr},
    {"GpuModel", nullptr},
    {"SplitConformal", nullptr},
    {"ConformalizedQuantile", nullptr},
    {"OnlineModel", nullptr},
    {"OnlineParams", nullptr},
    {"BoulevardInference", nullptr},
    {"honest_refit", nullptr},
    {"TermShape", nullptr},
    {"EbmInference", nullptr},
    {"shape_functions", nullptr},
    {"DiffusionParams", nullptr},
    {"DiffusionModel", nullptr},
    {"ForestParams", nullptr},
    {"ForestModel", nullptr},
    {"OrderedTargetEncoder", nullptr},
    {"FittedTargetEncoder", nullptr},
    {"train", nullptr},
    {"train_with_budget", nullptr},
    {"cv", nullptr},
    {"cv_refit", nullptr},
    {"k_fold", nullptr},
    {"forward_chaining", nullptr},
    {"purged_forward", nullptr},
    {"samples_mean", nullptr},
    {"samples_quantiles", nullptr},
    {"samples_crps", nullptr},
}};

// Forked children must move to a pool slot of their own; the core counts forks once
// started, and starting it here counts every fork after the import, pool or not.
int start_fork_count() {
  try {
    parallel::count_forks();
    return 0;
  } catch (const parallel::PoolBuildError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
    return -1;
  }
}

int module_exec(PyObject* module) {
  if (start_fork_count() < 0) return -1;
  for (const Attribute& attr : kAttributes) {
    if (attr.add == nullptr) continue;
    PyObject* obj = attr.add(module);
    const int rc = obj == nullptr ? -1 : PyModule_AddObjectRef(module, attr.name, obj);
    Py_XDECREF(obj);
    if (rc < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_tervane",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* class_from_spec(PyObject* module, PyType_Spec* spec, PyObject** cache) {
  if (*cache == nullptr) {
    *cache = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (*cache == nullptr) return nullptr;
  }
  return Py_NewRef(*cache);
}

}  // namespace tervane::py

extern "C" PyMODINIT_FUNC PyInit__tervane() { return PyModuleDef_Init(&tervane::py::kModuleDef); }
