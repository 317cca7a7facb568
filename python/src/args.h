#pragma once
// Reading a method's arguments: the call's objects by keyword or position, then one
// conversion step after another until the first one fails. Every failure leaves its Python
// exception set, so the method only returns nullptr.
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervane::py::args {

// The `N` arguments of the method `name`, each given by keyword or position, as borrowed
// objects: the first `required` must be given, the others are nullptr when left out.
// Nothing, with the interpreter's TypeError set, when the call does not fit.
template <std::size_t N>
std::optional<std::array<PyObject*, N>> parse(PyObject* args, PyObject* kwargs, const char* name,
                                              const std::array<const char*, N>& keywords,
                                              std::size_t required = N) {
  std::array<const char*, N + 1> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = keywords[i];
  std::string format(required, 'O');
  if (required < N) format += '|' + std::string(N - required, 'O');
  format += ':';
  format += name;
  std::array<PyObject*, N> out{};
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(),
                                       const_cast<char**>(names.data()), &out[I]...) != 0;
  }(std::make_index_sequence<N>());
  if (!ok) return std::nullopt;
  return out;
}

// An int (or an object with __index__) from 0 to 2^64 - 1, or nothing with the interpreter's
// own TypeError or OverflowError set.
std::optional<std::uint64_t> index_u64(PyObject* obj);

// The same with the error naming the argument.
std::optional<std::uint64_t> u64(PyObject* obj, const char* name);

// A number as f64 through the interpreter's float conversion: the conversion's TypeError,
// prefixed "argument '{name}'", otherwise.
std::optional<double> f64(PyObject* obj, const char* name);

// A bool: TypeError naming the argument for any other object.
std::optional<bool> boolean(PyObject* obj, const char* name);

// A str as UTF-8 (valid while `obj` lives): TypeError naming the argument otherwise.
std::optional<std::string_view> str(PyObject* obj, const char* name);

// 1 when `obj` is a mapping (a dict, or an instance of collections.abc.Mapping), 0 when not,
// -1 with a Python exception set. A raising isinstance check is handed to the unraisable
// hook and counts as no mapping.
int is_mapping(PyObject* obj);

// An int in [0, 2^64) (anything with __index__); nothing, with the Python exception set,
// otherwise: TypeError "argument '{name}': ..." for no int, OverflowError "argument
// '{name}': ..." outside the range.
std::optional<std::uint64_t> u64(PyObject* obj, const char* name);

// A sequence (not a str) of ints in [0, 2^64), appended to `out` as they arrive; false, with
// the conversion's own exception set (no argument name), at the first failure. Reading ends
// after the first value for which `last` returns true: one the caller's own check refuses
// whatever follows, so an endless iterable ends there too.
bool u64_list(PyObject* obj, std::vector<std::uint64_t>& out,
              const std::function<bool(std::uint64_t)>& last = {});

// Runs conversion steps in order. A step returns a std::optional, empty with a Python
// exception set when it fails; once one has failed, later steps are not run (they may
// read earlier results) and return nothing.
class Steps {
 public:
  template <class Step>
  std::invoke_result_t<Step&> operator()(Step&& step) {
    if (failed_) return std::nullopt;
    auto result = step();
    failed_ = !result.has_value();
    return result;
  }

  bool ok() const noexcept { return !failed_; }

 private:
  bool failed_ = false;
};

}  // namespace tervane::py::args
