// The extension's only export. Written by hand rather than through the binding library's
// module macro so that the definition carries exactly one slot (the exec step) and no
// generated signatures.
#include "module.h"
#include "dmatrix.h"
#include "params.h"
#include "pool.h"
#include "target_encoder.h"

#include <array>

namespace tervane::py {
namespace {

PyObject* after_fork(PyObject*, PyObject*);

// Built-in function bound to the module; never added as a module attribute.
PyMethodDef kAfterForkDef = {
    "after_fork", after_fork, METH_NOARGS,
    "after_fork()\n--\n\n`os.register_at_fork`'s `after_in_child` hook: a forked child moves to\n"
    "a slot of its own."};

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
    {"OrderedTargetEncoder", target_encoder::add_ordered_class},
    {"FittedTargetEncoder", target_encoder::add_fitted_class},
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

PyObject* after_fork(PyObject*, PyObject*) {
  pool::after_fork_in_child();
  Py_RETURN_NONE;
}

// Registers after_fork with os.register_at_fork(after_in_child=...). A Python without
// register_at_fork still imports; forked children are then caught by the pool's owner check.
int register_fork_hook(PyObject* module, PyObject* os) {
  PyObject* reg = PyObject_GetAttrString(os, "register_at_fork");
  if (reg == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  Py_DECREF(reg);
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* hook = PyCFunction_NewEx(&kAfterForkDef, module, name);
  Py_DECREF(name);
  if (hook == nullptr) return -1;
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr || PyDict_SetItemString(kwargs, "after_in_child", hook) < 0) {
    Py_XDECREF(kwargs);
    Py_DECREF(hook);
    return -1;
  }
  Py_DECREF(hook);
  reg = PyObject_GetAttrString(os, "register_at_fork");
  if (reg == nullptr) {
    Py_DECREF(kwargs);
    return -1;
  }
  PyObject* empty = PyTuple_New(0);
  PyObject* result = empty ? PyObject_Call(reg, empty, kwargs) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(reg);
  Py_DECREF(kwargs);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

int module_exec(PyObject* module) {
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return -1;
  int rc = register_fork_hook(module, os);
  for (const Attribute& attr : kAttributes) {
    if (rc != 0) break;
    if (attr.add == nullptr) continue;
    PyObject* obj = attr.add(module);
    if (obj == nullptr || PyModule_AddObjectRef(module, attr.name, obj) < 0) rc = -1;
    Py_XDECREF(obj);
  }
  Py_DECREF(os);
  return rc;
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
