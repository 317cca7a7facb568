#pragma once
// The Python callables of a training run as the core's callbacks: the round hook, the
// gradient callback of a custom objective and the evaluation callback of a custom metric.
// The core calls them on pool workers without the interpreter lock; each takes the lock for
// its Python part only, hands Python fresh copies of the values, and never lets a Python
// exception into the core: the first one is recorded as the run's failure, and from then on
// no callback calls Python and the round hook stops training. Once the interpreter is
// finalizing none calls Python either, and the round hook with a callable stops training.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "grad_pair.h"
#include "ref.h"

namespace tervane::training {
class RoundEval;
enum class RoundAction : std::uint8_t;
}  // namespace tervane::training

namespace tervane::py::train {

class Failure;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Weights = std::optional<std::span<const float>>;

// A Python callable held by the copies of one callback; released on whichever thread
// drops the last copy.
using Callable = std::shared_ptr<const AnyThreadRef>;

// Interpreter lock held: a new holder of `obj`, or none for nullptr.
Callable hold(PyObject* obj);

// After every round: stop when the run's stop flag is set or a failure is recorded, else
// call on_round(iteration, [(set, metric, value), ...]) and stop when it returns true.
class RoundHook {
 public:
  RoundHook(StopFlag stop, std::shared_ptr<Failure> failure, PyObject* on_round)
      : stop_(std::move(stop)), failure_(std::move(failure)), on_round_(hold(on_round)) {}

  training::RoundAction operator()(const training::RoundEval& eval) const;

 private:
  StopFlag stop_;
  std::shared_ptr<Failure> failure_;
  Callable on_round_;
};

// A custom objective: obj(predictions) -> (grad, hess), two 1-D float32 arrays of one
// finite value per prediction. All-zero gradients when it fails or a failure is recorded.
class ObjectiveCallback {
 public:
  ObjectiveCallback(std::shared_ptr<Failure> failure, PyObject* obj, std::uint64_t width)
      : failure_(std::move(failure)), obj_(hold(obj)), width_(width) {}

  void operator()(std::span<const float> preds, std::span<const float> labels, Weights weights,
                  std::span<GradPair> out) const;

 private:
  std::shared_ptr<Failure> failure_;
  Callable obj_;
  std::uint64_t width_;
};

// A custom metric: function(predictions, labels, weights or None) -> float. NaN when it
// fails or a failure is recorded.
class MetricCallback {
 public:
  MetricCallback(std::shared_ptr<Failure> failure, PyObject* function, std::uint64_t label_width)
      : failure_(std::move(failure)), function_(hold(function)), label_width_(label_width) {}

  double operator()(std::span<const float> preds, std::span<const float> labels, Weights weights) const;

 private:
  std::shared_ptr<Failure> failure_;
  Callable function_;
  std::uint64_t label_width_;
};

// A new float32 array copying `values`: 1-D for width 0 or 1, else (count / width, width)
// (a remainder is dropped). Interpreter lock held; nullptr with a Python exception set.
PyObject* rows_array(std::span<const float> values, std::uint64_t width);

}  // namespace tervane::py::train
