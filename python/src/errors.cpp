/*
 * Maps C++ failures to Python exceptions and moves pending exceptions around as single objects.
 * raise and raise_exception resolve a LazyError's class. One of four tervane._exceptions classes
 * is imported on first use into a process-wide atomic cell, or a panic class made by the
 * interpreter is used for a broken invariant. raise_with builds the instance from a UTF-8 message
 * and set_pending makes it current. take_pending and add_cause let a new exception carry the
 * previous one as its cause, as exception_class and reraise_prefixed do.
 */
#include "errors.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "panic.h"
#include "ref.h"

namespace tervane::py::errors {
namespace {

constexpr const char* kExceptionsModule = "tervane._exceptions";

// Falls back to TervaneError for a value outside the four enumerators.
const char* class_name(Class cls) {
  switch (cls) {
    case Class::TervaneError: return "TervaneError";
    case Class::ModelFormatError: return "ModelFormatError";
    case Class::InvalidDataError: return "InvalidDataError";
    case Class::IncompatibleModelError: return "IncompatibleModelError";
  }
  return "TervaneError";
}

// Set-once cells of the imported classes; filled under the interpreter lock, never cleared.
constinit std::atomic<PyObject*> g_classes[4] = {};

// The panic class, created on the first panic of the process.
constinit PyObject* g_panic_class = nullptr;

// Makes `cause` the cause of the pending exception.
void add_cause(Ref cause) {
  // Nothing happens without a cause or without a pending exception; otherwise the pending one is
  // taken out, given the cause, and set again.
  if (!cause) return;
  const Ref exc = take_pending();
  if (!exc) return;
  PyException_SetCause(exc.get(), cause.release());  // steals the cause
  set_pending(exc);
}

// The imported class (borrowed; cached for the process), or nullptr with the panic set.
PyObject* exception_class(Class cls) {
  // The cell is indexed by the enumerator's value; the four enumerators fill the four cells.
  std::atomic<PyObject*>& cell = g_classes[static_cast<int>(cls)];
  if (PyObject* cached = cell.load(std::memory_order_acquire)) return cached;
  const char* name = class_name(cls);
  Ref found;
  if (const Ref module(PyImport_ImportModule(kExceptionsModule)); module) {
    found = Ref(PyObject_GetAttrString(module.get(), name));
    // An attribute that exists but is not a class is reported as a panic with no cause.
    if (found && !PyType_Check(found.get())) {
      raise_panic(fmt::format("cannot use {}.{}: it is not a class", kExceptionsModule, name));
      return nullptr;
    }
  }
  if (!found) {
    // The import or attribute error is taken so that its type and text go into the panic message
    // and it becomes the panic's cause. PyErr_Clear also drops any error raised while turning it
    // into text.
    Ref cause = take_pending();
    std::string reason = "unknown error";
    if (const Ref text(cause ? PyObject_Str(cause.get()) : nullptr); text) {
      if (const char* utf8 = PyUnicode_AsUTF8(text.get()))
        reason = fmt::format("{}: {}", Py_TYPE(cause.get())->tp_name, utf8);
    }
    PyErr_Clear();
    raise_panic(fmt::format("cannot import {} from {}: {}", name, kExceptionsModule, reason));
    add_cause(std::move(cause));
    return nullptr;
  }
  // The import may have let another thread fill the cell: keep whichever came first.
  PyObject* expected = nullptr;
  // The acquire-release exchange publishes the class to readers that load with acquire. If it
  // fails, `found` is dropped and the class cached first is returned.
  if (!cell.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel))
    return expected;
  return found.release();  // the cell keeps this reference for the process
}

PyObject* panic_class() {
  // The class is made once and kept for the process. If creation fails, its error stays pending,
  // nullptr is returned and the next call tries again. Deriving from BaseException keeps `except
  // Exception` from catching it.
  if (g_panic_class == nullptr) {
    g_panic_class = PyErr_NewExceptionWithDoc(
        "tervane._tervane.PanicException",
        "A broken internal invariant of tervane: a bug, not a problem with the input.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_class;
}

// The OSError subclass of an errno value.
PyObject* os_error_class(const std::error_code& code) {
  // Only errno-style codes map to subclasses; a code of another category stays plain OSError.
  // ENOENT gives FileNotFoundError, and EPERM and EACCES both give PermissionError.
  if (code.category() != std::generic_category() && code.category() != std::system_category())
    return PyExc_OSError;
  switch (code.value()) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EAGAIN:
    case EALREADY:
    case EINPROGRESS: return PyExc_BlockingIOError;
    case EINTR: return PyExc_InterruptedError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EPIPE:
    case ESHUTDOWN: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

void raise_with(PyObject* cls, const std::string& message) {
  // Invalid UTF-8 bytes in the message become replacement characters instead of failing the
  // decode; a failed decode leaves its own error pending.
  const Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                      "replace"));
  if (!text) return;
  const Ref exc(PyObject_CallOneArg(cls, text.get()));
  if (exc) set_pending(exc);  // else the class's own failure is what the caller sees
}

}  // namespace

// PyErr_Fetch may give an unnormalized value. Normalizing makes `value` an exception instance, and
// the traceback is attached to it so the one object carries it. The type and traceback references
// are dropped with their Refs, and the instance is returned owned.
Ref take_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref owned_type(type);
  const Ref owned_traceback(traceback);
  Ref exc(value);
  if (owned_traceback && exc) PyException_SetTraceback(exc.get(), traceback);
  return exc;
}

void set_pending(const Ref& exc) {
  // The type is read from the instance. PyErr_SetObject adds its own references, so the caller's
  // Ref keeps its own.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

bool ordinary_pending() {
  // MemoryError is an Exception subclass, so it is excluded explicitly; KeyboardInterrupt and
  // SystemExit derive only from BaseException and fail the first test.
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

LazyError map_err(const TervaneError& error) {
  // Data and model-compatibility errors get their own classes, and JSON and format errors share
  // ModelFormatError. I/O errors become the OSError subclass of their error code, every other kind
  // becomes TervaneError, and each case keeps the core error's text.
  switch (error.kind()) {
    case ErrorKind::InvalidData: return LazyError(Class::InvalidDataError, error.text());
    case ErrorKind::IncompatibleModel: return LazyError(Class::IncompatibleModelError, error.text());
    case ErrorKind::ModelFormat:
    case ErrorKind::Json: return LazyError(Class::ModelFormatError, error.text());
    case ErrorKind::Io:
      return LazyError(os_error_class(error.get_if<TervaneError::Io>()->code), error.text());
    case ErrorKind::DimensionMismatch:
    case ErrorKind::InvalidParameter:
    case ErrorKind::EmptyDataset:
    case ErrorKind::FeatureIndexOutOfBounds:
    case ErrorKind::UnknownName:
    case ErrorKind::Parse:
    case ErrorKind::GpuBackend: return LazyError(Class::TervaneError, error.text());
  }
  return LazyError(Class::TervaneError, error.text());
}

LazyError refuse(std::string message) { return LazyError(Class::TervaneError, std::move(message)); }

void raise(const LazyError& error) {
  PyObject* cls = nullptr;
  // A Class value goes through the lazy import; a builtin class pointer is used directly.
  if (const auto* ours = std::get_if<Class>(&error.cls())) {
    cls = exception_class(*ours);
    if (cls == nullptr) return;  // the panic is set
  } else {
    cls = std::get<PyObject*>(error.cls());
  }
  raise_with(cls, error.message());
}

void raise_panic(const std::string& text) {
  PyObject* cls = panic_class();
  if (cls == nullptr) return;
  raise_with(cls, text);
}

void raise_exception(const std::exception_ptr& failure) {
  // LazyError and std::bad_alloc both derive from std::exception, so they must be caught before
  // it; otherwise they would be raised as a panic.
  try {
    std::rethrow_exception(failure);
  } catch (const LazyError& e) {
    raise(e);
  } catch (const TervaneError& e) {
    raise(map_err(e));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("an unknown C++ exception");
  }
}

void reraise_prefixed(PyObject* cls, const std::string& prefix) {
  // Interrupts, exits and MemoryError stay pending untouched. A pending ValueError("bad value")
  // with the prefix "argument 'x'" becomes cls("argument 'x': bad value") with the ValueError as
  // its cause; an empty text gives just the prefix.
  if (!ordinary_pending()) return;
  Ref cause = take_pending();
  std::string text;
  if (const Ref str(cause ? PyObject_Str(cause.get()) : nullptr); str) {
    if (const char* utf8 = PyUnicode_AsUTF8(str.get())) text = utf8;
  }
  PyErr_Clear();
  raise_with(cls, text.empty() ? prefix : fmt::format("{}: {}", prefix, text));
  add_cause(std::move(cause));
}

}  // namespace tervane::py::errors
