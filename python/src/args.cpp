#include "args.h"

#include "ref.h"

namespace tervane::py::args {
namespace {

// collections.abc.Mapping, imported on first need and kept for the process.
constinit PyObject* g_mapping_abc = nullptr;

}  // namespace

int is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return 1;
  if (g_mapping_abc == nullptr) {
    const Ref abc(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    g_mapping_abc = PyObject_GetAttrString(abc.get(), "Mapping");
    if (g_mapping_abc == nullptr) return -1;
  }
  const int found = PyObject_IsInstance(obj, g_mapping_abc);
  if (found < 0) {
    PyErr_WriteUnraisable(obj);
    return 0;
  }
  return found;
}

}  // namespace tervane::py::args
