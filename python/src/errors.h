#pragma once
// Turning core failures into Python exceptions.
//
// A LazyError names the class to raise and carries the message; it is made anywhere (also
// on pool threads, without the interpreter lock) and becomes a Python exception only in
// raise(), with the lock held. The four classes of tervane._exceptions are imported on
// their first raise and cached for the process.
#include <Python.h>
#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "error.h"
#include "ref.h"

namespace tervane::py::errors {

// The classes defined by tervane._exceptions.
enum class Class : std::uint8_t {
  TervaneError,
  ModelFormatError,
  InvalidDataError,
  IncompatibleModelError,
};

// Thrown by binding code that runs without the interpreter lock (pool::current); the
// calling pattern catches it and raises it once the lock is back.
class LazyError : public std::exception {
 public:
  // `builtin` is one of the interpreter's static exception classes (PyExc_*).
  LazyError(Class cls, std::string message) : class_(cls), message_(std::move(message)) {}
  LazyError(PyObject* builtin, std::string message)
      : class_(builtin), message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::variant<Class, PyObject*>& cls() const noexcept { return class_; }

 private:
  std::variant<Class, PyObject*> class_;
  std::string message_;
};

// The class and text of a core error.
LazyError map_err(const TervaneError& error);

// A refusal of the binding itself: class TervaneError, exactly this message.
LazyError refuse(std::string message);

// Sets the Python exception. Interpreter lock held.
void raise(const LazyError& error);

// Sets the panic exception (a BaseException subclass that is no module attribute) with
// this text. Interpreter lock held.
void raise_panic(const std::string& text);

// Sets the Python exception for a caught C++ exception: LazyError as itself, TervaneError
// through map_err, std::bad_alloc as MemoryError, anything else (a broken invariant) as the
// panic exception. Interpreter lock held.
void raise_exception(const std::exception_ptr& failure);

// Runs an entry point and turns a C++ exception into the Python one; `f` returns a new
// reference or nullptr with a Python exception set. A forced unwind (the interpreter ending
// a daemon thread at exit) passes through untouched: it must reach the thread's start.
template <class F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_exception(std::current_exception());
    return nullptr;
  }
}

// Whether the pending exception is an ordinary failure (an Exception, not a MemoryError),
// one the module may discard or re-raise as its own. An interrupt, an exit or a MemoryError
// always reaches the caller as it is.
bool ordinary_pending();

// The pending exception as one object (its traceback attached), cleared; empty if none.
Ref take_pending();

// Makes `exc` the pending exception.
void set_pending(const Ref& exc);

// Replaces a pending ordinary exception with `cls("{prefix}: {its text}")`, the pending one
// as its cause: an argument's own conversion error re-raised naming the argument. Any other
// stays pending as it is.
void reraise_prefixed(PyObject* cls, const std::string& prefix);

}  // namespace tervane::py::errors
