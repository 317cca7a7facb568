#pragma once
// The calling pattern of heavy methods: with every argument already extracted and borrowed,
// release the interpreter lock, take the process pool, run the core operation inside it,
// take the lock back and raise a failure as its Python exception. Borrowed arguments are
// released by the caller afterwards, with the lock held.
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>

#include "errors.h"
#include "pool.h"

namespace tervane::py {

// The operation's result, or nothing with the Python exception set. `op` must not touch
// any Python object: it runs on a pool worker while the lock is released.
template <class Op>
std::optional<std::invoke_result_t<Op&>> run_in_pool(Op&& op) {
  std::optional<std::invoke_result_t<Op&>> result;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    parallel::ThreadPool& pool = pool::current();
    result.emplace(pool.install(op));
  } catch (abi::__forced_unwind&) {
    PyEval_RestoreThread(saved);
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) {
    result.reset();
    errors::raise_exception(failure);
  }
  return result;
}

// The same pattern on the calling thread, for light core work that only needs the lock
// released (encoding and decoding): `op` runs here, not on the pool.
template <class Op>
std::optional<std::invoke_result_t<Op&>> run_unlocked(Op&& op) {
  std::optional<std::invoke_result_t<Op&>> result;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    result.emplace(op());
  } catch (abi::__forced_unwind&) {
    PyEval_RestoreThread(saved);
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) {
    result.reset();
    errors::raise_exception(failure);
  }
  return result;
}

}  // namespace tervane::py
