// OnlineParams and OnlineModel. An OnlineModel's state sits behind one mutex that a panic
// inside an update poisons for good; an update is admitted on its caller's thread through an
// atomic flag, so that readers and a second updater fail at once instead of waiting, and runs
// interruptibly, applying its result only after the caller's last signal check.
#include "online.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "params.h"
#include "train_callbacks.h"
#include "train_runner.h"
#include "training/eval.h"
#include "training/online/online_model.h"
#include "training/trainer.h"

namespace tervane::py::online {
namespace {

namespace core = tervane::training::online;
using train::Gate;
using train::RoundHook;

// Used for every refusal caused by an admitted update or a held mutex. A reader arriving
// mid-update and an update re-entered from its own on_round callback get the same text, because
// both find `updating` already set.
constexpr const char* kBeingUpdated =
    "the online model is being updated (from another thread or this update's callback); its model, data and "
    "updates are available once the update returns";
// Used once `poisoned` is set. Nothing in this file ever clears the flag, so after one poisoning
// every later read of `data` or `model` and every later update of that model is refused with this
// text.
constexpr const char* kPanicked = "an earlier update of this online model panicked; its state is unknown";

// Shared update state behind the Python object. `model` and `poisoned` are touched only with
// `mutex` held. `num_row` and `updating` are atomics, so they can be read without the mutex:
// `num_row` by its getter during an update, and `updating` so that callers are refused at once
// instead of blocking.
struct State {
  std::mutex mutex;
  bool poisoned = false;                  // under mutex
  std::optional<core::OnlineModel> model;  // under mutex; set at construction
  // Mirrors the model's row count. It is set in wrap_model and again after each successful update,
  // so get_num_row never needs the mutex.
  std::atomic<std::uint64_t> num_row{0};
  // Set by compare-exchange on the caller's thread before any work is scheduled, and cleared by
  // Admission's destructor. try_state checks it before it tries the mutex.
  std::atomic<bool> updating{false};
};

using Handle = std::shared_ptr<State>;

// The reference is only as long-lived as the object holding the Handle; model_update copies the
// Handle for that reason.
State& state_of(PyObject* self) { return *value_of<Handle>(self); }

// ---- OnlineParams ----------------------------------------------------------------------------

PyObject* wrap_params(core::OnlineParams p);

// A static method with no arguments (METH_NOARGS), returning a fresh OnlineParams in the
// retraining mode.
PyObject* params_exact(PyObject*, PyObject*) {
  return errors::guarded([&] { return wrap_params(core::OnlineParams::exact()); });
}

// Reads one argument, positional or keyword. This function does not check that it lies in (0, 1];
// that is left to core::OnlineParams::approximate.
PyObject* params_approximate(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "approximate", {"tolerance"});
    if (!in) return nullptr;
    // PyFloat_AsDouble accepts any object convertible to float, so 1 becomes 1.0. Because -1.0 is
    // a legal value, an error is told apart only by PyErr_Occurred.
    const double tolerance = PyFloat_AsDouble((*in)[0]);
    if (tolerance == -1.0 && PyErr_Occurred()) {
      // Reports the pending conversion error as a TypeError, prefixed with the argument's name.
      errors::reraise_prefixed(PyExc_TypeError, "argument 'tolerance'");
      return nullptr;
    }
    return wrap_params(core::OnlineParams::approximate(tolerance));
  });
}

// Both entries are METH_STATIC, so they are called on the class itself, as OnlineParams.exact() or
// OnlineParams.approximate(0.1).
PyMethodDef kParamsMethods[] = {
    {"exact", params_exact, METH_NOARGS | METH_STATIC,
     "exact()\n--\n\nUpdates retrain the whole model on the changed data, with the same parameters and rounds."},
    {"approximate", method<params_approximate>(),
     kKeywords | METH_STATIC,
     "approximate(tolerance)\n--\n\nUpdates regrow the trees incrementally from cached statistics; a split is\n"
     "kept while it ranks within the best `tolerance` fraction of candidates, in (0, 1]."},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor is given in the last field, so instances reach Python through exact() and
// approximate().
constinit CoreClass<core::OnlineParams> g_params = {
    "tervane._tervane.OnlineParams",
    "An update mode (`online::OnlineParams`): `exact()` or `approximate(tolerance)`.",
    kParamsMethods,
    nullptr,
    nullptr,
};

// Declared ahead of the methods because params_exact and params_approximate call it before
// g_params is defined.
PyObject* wrap_params(core::OnlineParams p) { return g_params.wrap(std::move(p)); }

// Returns a copy of the mode held by the object. Any other type, None included, raises a TypeError
// that names that type.
std::optional<core::OnlineParams> mode_of(PyObject* obj) {
  if (g_params.check(obj)) return value_of<core::OnlineParams>(obj);
  PyErr_Format(PyExc_TypeError, "argument 'mode': expected OnlineParams, got %s", Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

// ---- argument conversion ------------------------------------------------------------------

template <class Check>
std::optional<PyObject*> instance(PyObject* obj, Check is, const char* name, const char* expected) {
  // Hands back the same borrowed pointer with no new reference, so the caller relies on the parsed
  // arguments keeping the object alive.
  if (is(obj)) return obj;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected, Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

// The int64 row indices of `deletions` in the given order, read from the borrowed array;
// the first negative one is refused before anything happens.
std::optional<std::vector<std::uint64_t>> deletions_of(const data::ArrayArg& array) {
  // The values are read in row-major order, and "deletions" names the array in conversion
  // messages.
  const auto values = data::row_major<std::int64_t>(array, "deletions");
  if (!values) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(values->size());
  for (const std::int64_t v : *values) {
    // For [3, -1, 5], the whole call is refused with "negative row index -1" and no index is kept.
    // Order and duplicates pass through unchanged.
    if (v < 0) {
      errors::raise(errors::refuse(fmt::format("deletions: negative row index {}", v)));
      return std::nullopt;
    }
    // v is non-negative here, so the unsigned cast keeps its value.
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

// ---- OnlineModel ----------------------------------------------------------------------------

PyObject* wrap_model(core::OnlineModel&& model);

// Each conversion goes through `step`, and `step.ok()` decides whether any of them failed. The
// core values are read only after all four checks.
PyObject* model_train(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<4>(args, kwargs, "train", {"params", "dtrain", "num_boost_round", "mode"});
    if (!in) return nullptr;
    args::Steps step;
    const auto params_obj = step([&] { return instance((*in)[0], params::check, "params", "Params"); });
    const auto dtrain_obj = step([&] { return instance((*in)[1], dmatrix::check, "dtrain", "DMatrix"); });
    const auto rounds = step([&] { return args::u64((*in)[2], "num_boost_round"); });
    const auto mode = step([&] { return mode_of((*in)[3]); });
    if (!step.ok()) return nullptr;
    const config::TrainingParams& params = params::core(*params_obj);
    const tervane::data::DMatrix& dtrain = dmatrix::core(*dtrain_obj);
    const auto failure = std::make_shared<train::Failure>();
    // No Python callback is passed, so training runs with whatever hook run_hooked supplies.
    auto result = train::run_hooked(failure, nullptr, [&](RoundHook hook, const Gate&) {
      // Checked before the Trainer is built, so an unsupported combination of params, data and
      // mode fails before any round is spent.
      core::check_supported(params, dtrain, mode->is_approximate);
      training::Trainer trainer(params, dtrain, *rounds);
      trainer.on_round(std::move(hook));
      training::TrainResult trained = std::move(trainer).train();
      // The trained model is moved into the online model along with the params, training data and
      // mode it needs for later updates.
      return core::OnlineModel::from_model(std::move(trained.model), params, dtrain, *mode);
    });
    return result ? wrap_model(std::move(*result)) : nullptr;
  });
}

// No rounds are trained here, so the call goes through run_in_pool rather than run_hooked. The
// booster's model is borrowed by const reference, not moved.
PyObject* model_from_model(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<4>(args, kwargs, "from_model", {"booster", "params", "dtrain", "mode"});
    if (!in) return nullptr;
    args::Steps step;
    const auto booster_obj = step([&] { return instance((*in)[0], booster::check, "booster", "Booster"); });
    const auto params_obj = step([&] { return instance((*in)[1], params::check, "params", "Params"); });
    const auto dtrain_obj = step([&] { return instance((*in)[2], dmatrix::check, "dtrain", "DMatrix"); });
    const auto mode = step([&] { return mode_of((*in)[3]); });
    if (!step.ok()) return nullptr;
    const model::BoostedModel& source = booster::core(*booster_obj);
    const config::TrainingParams& params = params::core(*params_obj);
    const tervane::data::DMatrix& dtrain = dmatrix::core(*dtrain_obj);
    auto result = run_in_pool([&] { return core::OnlineModel::from_model(source, params, dtrain, *mode); });
    return result ? wrap_model(std::move(*result)) : nullptr;
  });
}

// A copy of part of the state, taken without waiting: refused while an update is admitted
// or the lock is held, and for a poisoned state.
template <class Copy>
auto try_state(PyObject* self, Copy&& copy) -> std::optional<std::invoke_result_t<Copy&, const core::OnlineModel&>> {
  State& s = state_of(self);
  std::optional<std::invoke_result_t<Copy&, const core::OnlineModel&>> out;
  std::optional<errors::LazyError> refusal;
  std::exception_ptr failure;
  // The interpreter lock is released around the copy, which may be large (a whole DMatrix), so
  // other Python threads keep running. No Python API call is made until it is restored.
  PyThreadState* saved = PyEval_SaveThread();
  try {
    // Checked before the mutex, so an update that is admitted but has not yet locked is refused as
    // well.
    if (s.updating.load(std::memory_order_seq_cst)) {
      refusal.emplace(errors::refuse(kBeingUpdated));
    } else {
      // try_to_lock never waits. Whoever holds the mutex, whether an update or another reader's
      // copy, this caller is refused with kBeingUpdated.
      std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        refusal.emplace(errors::refuse(kBeingUpdated));
      } else if (s.poisoned) {
        refusal.emplace(errors::refuse(kPanicked));
      } else {
        // The copy is taken under the lock, so it cannot see a half-applied update.
        out.emplace(copy(*s.model));
      }
    }
  } catch (...) {
    // Held rather than raised, because a Python exception can only be set after the thread state
    // is restored.
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) {
    errors::raise_exception(failure);
    return std::nullopt;
  }
  if (refusal) {
    errors::raise(*refusal);
    return std::nullopt;
  }
  return out;
}

// The getter returns a copied DMatrix, so the Python object it hands out does not change when
// later updates run.
PyObject* get_data(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    auto copy = try_state(self, [](const core::OnlineModel& m) { return tervane::data::DMatrix(m.data()); });
    return copy ? dmatrix::wrap(std::move(*copy)) : nullptr;
  });
}

PyObject* get_model(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    // The model is copied for the same reason as the data.
    auto copy = try_state(self, [](const core::OnlineModel& m) { return model::BoostedModel(m.model()); });
    return copy ? booster::wrap(std::move(*copy)) : nullptr;
  });
}

// Reads the atomic without the mutex or the `updating` flag, so it answers even during an update.
// It reports the count after the last completed update.
PyObject* get_num_row(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(state_of(self).num_row.load(std::memory_order_seq_cst));
}

// What the update body hands back to the calling thread.
struct BodyResult {
  // Set only when update_with_commit returned normally.
  std::optional<core::UpdateReport> report;
  std::exception_ptr error;  // a core error or exhausted memory; nothing was changed
  // Set when the on_round hook answered Stop.
  bool stopped = false;
  // The state was already poisoned when the body took the lock, so nothing ran.
  bool poisoned = false;
};

PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    // Three parameters, of which the first two are required; on_round defaults to None.
    const auto in = args::parse<3>(args, kwargs, "update", {"additions", "deletions", "on_round"}, 2);
    if (!in) return nullptr;
    PyObject* additions_obj = (*in)[0];
    // None is allowed, for an update that only deletes.
    if (additions_obj != Py_None && !dmatrix::check(additions_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'additions': expected DMatrix or None, got %s",
                   Py_TYPE(additions_obj)->tp_name);
      return nullptr;
    }
    // Borrowed read-only until the update returns.
    const auto deletions_array = data::extract_array((*in)[1], data::Dtype::Int64, 1, "argument 'deletions'");
    if (!deletions_array) return nullptr;
    auto deletions = deletions_of(*deletions_array);
    if (!deletions) return nullptr;
    PyObject* on_round = (*in)[2] == Py_None ? nullptr : (*in)[2];
    const tervane::data::DMatrix* additions = additions_obj == Py_None ? nullptr : &dmatrix::core(additions_obj);
    const auto failure = std::make_shared<train::Failure>();

    // A copy of the shared_ptr, keeping the State alive until this call returns.
    const Handle handle = value_of<Handle>(self);
    State& s = *handle;
    bool idle = false;
    // Done on the caller's thread. A second updater, or on_round calling update again, sees true
    // and is refused at once instead of waiting on a mutex that this update holds.
    if (!s.updating.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
      errors::raise(errors::refuse(kBeingUpdated));
      return nullptr;
    }
    // Cleared on every path from admission on, unwinding included.
    struct Admission {
      State& s;
      ~Admission() { s.updating.store(false, std::memory_order_seq_cst); }
    };
    std::optional<BodyResult> result;
    {
      // The block closes before the result is examined, so `updating` is already false by the time
      // the caller sees the outcome.
      Admission admitted{s};
      result = train::run_hooked(failure, on_round, [&](RoundHook hook, const Gate& gate) {
        BodyResult out;
        // Readers cannot start once the flag is set, so this waits only for a read already in
        // progress.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.poisoned) {
          out.poisoned = true;
          return out;
        }
        // Records a Stop answer so the caller can return None, while still passing the action to
        // the core.
        const training::RoundCallback forward = [&](const training::RoundEval& eval) {
          const training::RoundAction a = hook(eval);
          if (a == training::RoundAction::Stop) out.stopped = true;
          return a;
        };
        // A true answer from the gate abandons the update and a false one commits it, so the
        // result is applied only after the caller's final check.
        const core::CommitCallback commit = [&] {
          return gate.ask_commit() ? core::CommitAnswer::Abandon : core::CommitAnswer::Commit;
        };
        try {
          out.report = s.model->update_with_commit(additions, *deletions, forward, commit);
          // Stored inside the lock and only after a successful update.
          s.num_row.store(s.model->data().n_rows(), std::memory_order_seq_cst);
        } catch (abi::__forced_unwind&) {
          s.poisoned = true;
          throw;
        } catch (const TervaneError&) {
          out.error = std::current_exception();
        } catch (const std::bad_alloc&) {
          out.error = std::current_exception();
        } catch (...) {
          s.poisoned = true;
          throw;
        }
        return out;
      });
    }
    // An empty result means no body result came back; the call returns at once without reading any
    // field.
    if (!result) return nullptr;
    // Checked first: an update stopped by on_round returns None even when a report was also
    // produced.
    if (result->stopped) Py_RETURN_NONE;
    if (result->poisoned) {
      errors::raise(errors::refuse(kPanicked));
      return nullptr;
    }
    if (result->error) {
      errors::raise_exception(result->error);
      return nullptr;
    }
    const core::UpdateReport& r = *result->report;
    // A tuple of three Python ints: kept nodes, regrown subtrees and refreshed rows.
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.kept_nodes),
                         static_cast<unsigned long long>(r.regrown_subtrees),
                         static_cast<unsigned long long>(r.refreshed_rows));
  });
}

// `train` and `from_model` are static and build a new model; `update` changes this one in place.
PyMethodDef kModelMethods[] = {
    {"train", method<model_train>(),
     kKeywords | METH_STATIC,
     "train(params, dtrain, num_boost_round, mode)\n--\n\nTrains `num_boost_round` iterations on `dtrain`, keeping "
     "what updates need."},
    {"from_model", method<model_from_model>(),
     kKeywords | METH_STATIC,
     "from_model(booster, params, dtrain, mode)\n--\n\nResumes from `booster`, trained with `params` on `dtrain`."},
    {"update", method<model_update>(),
     kKeywords,
     "update($self, additions, deletions, on_round=None)\n--\n\nAdds the rows of `additions`, deletes the rows "
     "`deletions`, calls\n`on_round(iteration, scores) -> stop` after every updated iteration, and\nreturns the "
     "counts (kept nodes, regrown subtrees, refreshed rows), or\n`None` when `on_round` stopped it."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kModelAttributes[] = {
    {"data", get_data, nullptr, "The current training data (a copy).", nullptr},
    {"model", get_model, nullptr, "The current model (a copy).", nullptr},
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor is given, so OnlineModel objects come from train and from_model through
// wrap_model.
constinit CoreClass<Handle> g_model = {
    "tervane._tervane.OnlineModel",
    "A model with its training data and update state.\n\n"
    "One update runs at a time, under a mutex. An update is admitted on its caller's\n"
    "thread before any work is scheduled; while one is admitted, reads of `data` and\n"
    "`model` and a second update fail at once, from any thread or from the update's own\n"
    "callback, and the admitted update waits only for a read in progress. `num_row` stays\n"
    "readable throughout.",
    kModelMethods,
    kModelAttributes,
    nullptr,
};

PyObject* wrap_model(core::OnlineModel&& model) {
  auto state = std::make_shared<State>();
  // Read before the move below, since `model` is moved-from afterwards.
  state->num_row.store(model.data().n_rows());
  state->model.emplace(std::move(model));
  return g_model.wrap(std::move(state));
}

}  // namespace

PyObject* add_model_class(PyObject* module) { return g_model.add(module); }

PyObject* add_params_class(PyObject* module) { return g_params.add(module); }

}  // namespace tervane::py::online
