#pragma once
// NumPy's C API through its capsule. The table is imported on first use (data::ensure_numpy),
// not at module start: importing NumPy starts its BLAS threads, and importing tervane must
// start none. data.cpp owns the table; every other source only declares it.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tervane_numpy_api
#ifndef TERVANE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
