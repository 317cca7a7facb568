#pragma once
// The Python class BoulevardInference (standard errors and intervals of one Boulevard
// model's predictions) and the module function honest_refit.
#include <Python.h>

#include <memory>
#include <optional>

#include "data/dmatrix.h"
#include "inference/boulevard.h"
#include "inference/solver.h"
#include "model/model.h"

namespace tervane::py::boulevard {

// The arguments of a kernel-ridge inference fit: (booster, train, holdout, noise_variance,
// landmarks, seed), with the refusals of both fits.
struct FitArgs {
  std::shared_ptr<const model::BoostedModel> model;
  const tervane::data::DMatrix* train = nullptr;
  inference::NoiseVariance noise;
  inference::KernelSolver solver;
};
std::optional<FitArgs> fit_args(PyObject* args, PyObject* kwargs);
// The DMatrix core of argument `name`; a TypeError otherwise.
std::optional<PyObject*> matrix_arg(PyObject* obj, const char* name);

// The module attributes: the class object and the function object (new references).
PyObject* add_class(PyObject* module);
PyObject* add_refit_function(PyObject* module);

}  // namespace tervane::py::boulevard
