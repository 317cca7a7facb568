#pragma once
// Module start-up: the ordered list of attributes the exec step adds, and the
// helper that turns a type specification into the class object of a registered name.
#include <Python.h>

namespace tervane::py {

// One attribute of the module. `add` creates the class or function object and returns
// a new reference, or nullptr with a Python exception set.
struct Attribute {
  const char* name;
  PyObject* (*add)(PyObject* module);
};

// Creates a heap type from `spec` under the module name "tervane._tervane". The type
// object is made once per process and reused when the module is executed again
// (a re-import after removal from sys.modules), so a second exec never fails.
PyObject* class_from_spec(PyObject* module, PyType_Spec* spec, PyObject** cache);

}  // namespace tervane::py
