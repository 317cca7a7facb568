#include "train_callbacks.h"

#include <fmt/format.h>
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data.h"
#include "errors.h"
#include "train_runner.h"
#include "training/eval.h"

namespace tervane::py::train {
namespace {

using training::RoundAction;

// The interpreter lock for one callback, through the thread-state interface, so it works
// on pool threads the interpreter has never seen and restores the previous state. Not taken
// once the interpreter is finalizing (it would end this pool thread); the callback then
// stops the run instead of calling Python.
class Gil {
 public:
  Gil() : taken_(!interpreter_finalizing()) {
    if (taken_) state_ = PyGILState_Ensure();
  }
  // The interpreter may end this thread while the callback waits for the lock again (at
  // exit, in a call that released it): the unwinding thread no longer holds it to release.
  ~Gil() {
    if (taken_ && may_touch_objects()) PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

  explicit operator bool() const noexcept { return taken_; }

 private:
  bool taken_;
  PyGILState_STATE state_{};
};

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// [(set, metric, value), ...] of one round, sets outer and metrics inner, as far as the
// values go.
PyObject* scores_of(const training::RoundEval& eval) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  const training::RoundReporter* reporter = eval.reporter();
  if (reporter == nullptr) return list.release();
  const std::span<const double> values = eval.values();
  std::size_t next = 0;
  for (const std::string& set : reporter->history().set_names) {
    for (const std::string& metric : reporter->history().metric_names) {
      if (next == values.size()) return list.release();
      const Ref item(Py_BuildValue("(NNd)", text(set), text(metric), values[next++]));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
  }
  return list.release();
}

// The truth value of on_round's result: 1 stop, 0 go on, -1 with an exception pending.
int call_on_round(PyObject* on_round, const training::RoundEval& eval) {
  const Ref iteration(PyLong_FromUnsignedLongLong(eval.iteration()));
  const Ref scores(iteration ? scores_of(eval) : nullptr);
  if (!scores) return -1;
  const Ref result(PyObject_CallFunctionObjArgs(on_round, iteration.get(), scores.get(), nullptr));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// Whether every gradient and hessian is finite; else false with InvalidDataError pending,
// naming the first bad value (a gradient before a hessian of the same cell). A non-finite
// value would poison the tree's sums and only surface as an invalid model.
bool all_finite(std::span<const float> grad, std::span<const float> hess, std::uint64_t width) {
  std::size_t i = 0;
  while (i < grad.size() && std::isfinite(grad[i]) && std::isfinite(hess[i])) ++i;
  if (i == grad.size()) return true;
  const bool bad_grad = !std::isfinite(grad[i]);
  const std::uint64_t outputs = std::max<std::uint64_t>(width, 1);
  const std::string where = outputs == 1 ? fmt::format("row {}", i)
                                          : fmt::format("row {}, output {} (index {})", i / outputs, i % outputs, i);
  errors::raise(errors::map_err(TervaneError::invalid_data(
      bad_grad ? "grad" : "hess", fmt::format("the custom objective returned a non-finite {} at {}: {}",
                                              bad_grad ? "gradient" : "hessian", where,
                                              bad_grad ? grad[i] : hess[i]))));
  return false;
}

// Calls obj and copies its gradients into `out`; false with an exception pending.
bool fill_gradients(PyObject* obj, std::span<const float> preds, std::uint64_t width,
                    std::span<GradPair> out) {
  const Ref array(rows_array(preds, width));
  if (!array) return false;
  const Ref result(PyObject_CallOneArg(obj, array.get()));
  if (!result) return false;
  if (!PyTuple_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "the custom objective must return a tuple (grad, hess), got %s",
                 Py_TYPE(result.get())->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(result.get()) != 2) {
    PyErr_Format(PyExc_TypeError, "the custom objective must return a tuple (grad, hess), got a tuple of %zd",
                 PyTuple_GET_SIZE(result.get()));
    return false;
  }
  const auto grad = data::extract_array(PyTuple_GET_ITEM(result.get(), 0), data::Dtype::Float32, 1, "grad");
  if (!grad) return false;
  const auto hess = data::extract_array(PyTuple_GET_ITEM(result.get(), 1), data::Dtype::Float32, 1, "hess");
  if (!hess) return false;
  const auto g = data::row_major<float>(*grad, "grad");
  if (!g) return false;
  const auto h = data::row_major<float>(*hess, "hess");
  if (!h) return false;
  if (g->size() != out.size() || h->size() != out.size()) {
    errors::raise(errors::refuse(fmt::format("the custom objective returned {} gradients and {} hessians for {} predictions",
                                             g->size(), h->size(), out.size())));
    return false;
  }
  if (!all_finite(*g, *h, width)) return false;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{(*g)[i], (*h)[i]};
  return true;
}

// The metric's value; NaN with an exception pending on failure.
double call_metric(PyObject* function, std::span<const float> preds, std::span<const float> labels,
                   Weights weights, std::uint64_t label_width) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::uint64_t w = label_width == 0 ? 1 : label_width;
  const std::uint64_t rows = std::max<std::uint64_t>(labels.size() / w, 1);
  const Ref p(rows_array(preds, preds.size() / rows));
  const Ref l(p ? rows_array(labels, label_width) : nullptr);
  if (!l) return kNaN;
  const Ref wts(weights ? rows_array(*weights, 1) : Py_NewRef(Py_None));
  if (!wts) return kNaN;
  const Ref result(PyObject_CallFunctionObjArgs(function, p.get(), l.get(), wts.get(), nullptr));
  if (!result) return kNaN;
  return PyFloat_AsDouble(result.get());
}

}  // namespace

Callable hold(PyObject* obj) {
  if (obj == nullptr) return nullptr;
  return std::make_shared<const AnyThreadRef>(Ref::borrow(obj));
}

RoundAction RoundHook::operator()(const training::RoundEval& eval) const {
  if (stop_->load(std::memory_order_relaxed) || failure_->failed()) return RoundAction::Stop;
  if (!on_round_) return RoundAction::Continue;
  int truth = 0;
  {
    const Gil gil;
    if (!gil) return RoundAction::Stop;
    truth = call_on_round(on_round_->get(), eval);
    if (truth < 0) failure_->record(errors::take_pending());
  }
  if (truth != 0) return RoundAction::Stop;
  const bool stopped = stop_->load(std::memory_order_relaxed) || failure_->failed();
  return stopped ? RoundAction::Stop : RoundAction::Continue;
}

void ObjectiveCallback::operator()(std::span<const float> preds, std::span<const float> /*labels*/,
                                   Weights /*weights*/, std::span<GradPair> out) const {
  std::fill(out.begin(), out.end(), GradPair{});
  if (failure_->failed()) return;
  bool ok = false;
  {
    const Gil gil;
    if (!gil) return;
    ok = fill_gradients(obj_->get(), preds, width_, out);
    if (!ok) failure_->record(errors::take_pending());
  }
  if (!ok) std::fill(out.begin(), out.end(), GradPair{});
}

double MetricCallback::operator()(std::span<const float> preds, std::span<const float> labels,
                                  Weights weights) const {
  if (failure_->failed()) return std::numeric_limits<double>::quiet_NaN();
  const Gil gil;
  if (!gil) return std::numeric_limits<double>::quiet_NaN();
  const double value = call_metric(function_->get(), preds, labels, weights, label_width_);
  if (PyErr_Occurred()) {
    failure_->record(errors::take_pending());
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value;
}

PyObject* rows_array(std::span<const float> values, std::uint64_t width) {
  const std::uint64_t count = values.size();
  if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(float)) {
    errors::raise(errors::refuse(
        fmt::format("unexpected prediction layout: {} values do not fit in one array", count)));
    return nullptr;
  }
  if (width <= 1) return data::to_numpy(std::vector<float>(values.begin(), values.end()), {count});
  const std::uint64_t rows = count / width;
  return data::to_numpy(std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * width)),
                        {rows, width});
}

}  // namespace tervane::py::train
