// The extension's only export, written against the CPython API by hand.
//
// pybind11 is build glue only (pybind11_add_module: flags, suffix, visibility); no source
// includes its headers. The module needs exact messages, argument orders and error classes,
// NumPy arrays borrowed in place and the interpreter lock released around pool work, which its
// object wrappers and casters would hide or throw through. Ownership is ref.h's Ref; argument
// reading args.h; class creation core_object.h. The definition carries exactly one slot (the
// exec step) and no generated signatures.
#include <array>

#include "booster.h"
#include "boulevard.h"
#include "compact_model.h"
#include "conformal_predictors.h"
#include "cv.h"
#include "diffusion.h"
#include "forest.h"
#include "distributions.h"
#include "ebm.h"
#include "dmatrix.h"
#include "folds.h"
#include "gpu_model.h"
#include "online.h"
#include "params.h"
#include "parallel/thread_pool.h"
#include "ref.h"
#include "target_encoder.h"
#include "train.h"

namespace tervane::py {
namespace {

// One attribute of the module. `add` creates the class or function object and returns a new
// reference, or nullptr with a Python exception set.
struct Attribute {
  const char* name;
  PyObject* (*add)(PyObject* module);
};

// Attributes in the order the namespace lists them. An entry whose class or function
// is not built yet has no adder and is skipped.
constexpr std::array<Attribute, 31> kAttributes = {{
    {"DMatrix", dmatrix::add_class},
    {"Params", params::add_class},
    {"Booster", booster::add_class},
    {"CompactModel", compact_model::add_class},
    {"Distributions", distributions::add_class},
    {"GpuModel", gpu_model::add_class},
    {"SplitConformal", conformal_predictors::add_split_class},
    {"ConformalizedQuantile", conformal_predictors::add_quantile_class},
    {"OnlineModel", online::add_model_class},
    {"OnlineParams", online::add_params_class},
    {"BoulevardInference", boulevard::add_class},
    {"honest_refit", boulevard::add_refit_function},
    {"TermShape", ebm::add_shape_class},
    {"EbmInference", ebm::add_inference_class},
    {"shape_functions", ebm::add_shape_functions},
    {"DiffusionParams", diffusion::add_params_class},
    {"DiffusionModel", diffusion::add_model_class},
    {"ForestParams", forest::add_params_class},
    {"ForestModel", forest::add_model_class},
    {"OrderedTargetEncoder", target_encoder::add_ordered_class},
    {"FittedTargetEncoder", target_encoder::add_fitted_class},
    {"train", train::add_function},
    {"train_with_budget", train::add_budget_function},
    {"cv", train::add_cv},
    {"cv_refit", train::add_cv_refit},
    {"k_fold", train::add_k_fold},
    {"forward_chaining", train::add_forward_chaining},
    {"purged_forward", train::add_purged_forward},
    {"samples_mean", diffusion::add_samples_mean},
    {"samples_quantiles", diffusion::add_samples_quantiles},
    {"samples_crps", diffusion::add_samples_crps},
}};

// os.register_at_fork's after_in_child hook. The core's own fork handler has already moved
// the child one generation up by the time Python runs it, so the hook has nothing left to
// count; it stays registered so that forks are seen from Python as well as from C.
PyObject* after_fork(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kAfterForkDef = {
    "after_fork", after_fork, METH_NOARGS,
    "after_fork()\n--\n\n`os.register_at_fork`'s `after_in_child` hook: a forked child moves to\n"
    "a slot of its own."};

// Registers after_fork with os.register_at_fork(after_in_child=...). A Python without
// register_at_fork still imports.
int register_fork_hook(PyObject* module) {
  const Ref os(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref reg(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!reg) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  const Ref hook(PyCFunction_NewEx(&kAfterForkDef, module, name.get()));
  const Ref kwargs(hook ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) < 0) return -1;
  const Ref empty(PyTuple_New(0));
  if (!empty) return -1;
  const Ref result(PyObject_Call(reg.get(), empty.get(), kwargs.get()));
  return result ? 0 : -1;
}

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
  // The importing thread is the one errors are usually rethrown on.
  parallel::prepare_thread_storage();
  if (start_fork_count() < 0 || register_fork_hook(module) < 0) return -1;
  for (const Attribute& attr : kAttributes) {
    if (attr.add == nullptr) continue;
    const Ref obj(attr.add(module));
    if (!obj || PyModule_AddObjectRef(module, attr.name, obj.get()) < 0) return -1;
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
}  // namespace tervane::py

extern "C" PyMODINIT_FUNC PyInit__tervane() { return PyModuleDef_Init(&tervane::py::kModuleDef); }
