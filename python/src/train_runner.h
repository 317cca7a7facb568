#pragma once
// Interruptible training. The body runs in the process pool while the calling Python thread
// waits outside the interpreter lock, waking every 50 ms (and at once when the body ends or
// asks its question) to run the signal handlers: an exception from one (Ctrl-C) is recorded
// and stops training at the end of the round. Called on a worker of the pool already, the
// body runs inline, without signal checks. When the interpreter ends the calling thread at
// exit (a daemon thread taking the lock back), the run stops at its next round check and
// the caller's frame, which the run borrows, unwinds only after the training thread ended.
//
// After the run the first match of this order reaches Python: a crash of the training
// thread, a training thread or pool that cannot be had, the first recorded Python
// exception, the body's core error, the body's result.
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"
#include "errors.h"
#include "pool.h"
#include "ref.h"
#include "train_callbacks.h"

namespace tervane::py::train {

// The first Python exception of a run; later ones are dropped. Lock order: the interpreter
// lock, then a gate's mutex, then this one, which calls nothing while held.
class Failure {
 public:
  // Keeps `exception` unless one is held already. Interpreter lock held.
  void record(Ref exception);
  bool failed() const;
  // The held exception, taken out. Interpreter lock held.
  Ref take();

 private:
  mutable std::mutex mutex_;
  AnyThreadRef exception_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using KeepGoing = std::function<bool()>;

// What the caller and the training thread share in a threaded run.
struct GateState {
  enum : std::uint8_t { kAbandon = 0, kCommit = 1, kRunning = 2, kAsking = 3 };

  std::mutex mutex;
  std::condition_variable answered;  // the training side waits for the caller's answer
  std::condition_variable wake;      // the caller waits for a question, the end, or 50 ms
  std::uint8_t state = kRunning;
  bool woken = false;
  bool finished = false;
};

// Handed to the body: how it asks the caller whether to make its effect permanent, after
// the caller's last signal check.
class Gate {
 public:
  explicit Gate(const KeepGoing& keep_going) : via_(&keep_going) {}
  explicit Gate(std::shared_ptr<GateState> state) : via_(std::move(state)) {}

  // True to abandon, false to commit. On a pool worker, without the interpreter lock.
  bool ask_commit() const;

 private:
  std::variant<const KeepGoing*, std::shared_ptr<GateState>> via_;
};

namespace detail {

enum class Ending : std::uint8_t { Returned, Raised, Unstarted, Crashed };

template <class R>
struct Outcome {
  Ending ending = Ending::Crashed;
  std::optional<R> value;
  std::exception_ptr error;  // Raised, Unstarted; Crashed inline (a threaded crash has none)
};

// Runs f, sorting its end: a core error (or exhausted memory) is the body's own failure,
// anything else a crash.
template <class R, class F>
void run_body(Outcome<R>& out, F&& f) {
  try {
    out.value.emplace(f());
    out.ending = Ending::Returned;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const TervaneError&) {
    out.error = std::current_exception();
    out.ending = Ending::Raised;
  } catch (const std::bad_alloc&) {
    out.error = std::current_exception();
    out.ending = Ending::Raised;
  } catch (...) {
    out.error = std::current_exception();
    out.ending = Ending::Crashed;
  }
}

// The caller's side of a threaded run, until the training thread has finished. Interpreter
// lock held on entry and exit.
void wait_for(GateState& state, std::atomic<bool>& stop, Failure& failure);

// For a caller that is gone: asks the run to stop, answers a question with abandon, and
// returns when the training thread has finished. Without the interpreter lock.
void abandon(GateState& state, std::atomic<bool>& stop);

// Releases the interpreter lock while joining.
void join(std::thread& thread);

// A training thread that cannot start (no address space for its stack, the thread limit)
// is an OSError, as is a pool that cannot start its workers.
std::exception_ptr thread_start_failure(const std::system_error& error);

}  // namespace detail

// Runs body(const Gate&) -> R as described at the top. Interpreter lock held on entry and
// exit; a signal sets `stop` and is recorded in `failure`.
template <class R, class Body>
detail::Outcome<R> interruptible(Body& body, const KeepGoing& keep_going, const StopFlag& stop, Failure& failure) {
  detail::Outcome<R> out;
  parallel::ThreadPool* pool = pool::built();
  if (pool != nullptr && pool->is_worker_thread()) {
    PyThreadState* saved = PyEval_SaveThread();
    try {
      detail::run_body(out, [&] { return body(Gate(keep_going)); });
    } catch (abi::__forced_unwind&) {
      // The interpreter is ending this thread at exit: asking for the lock again would end
      // it a second time, inside this handler.
      throw;
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return out;
  }
  auto state = std::make_shared<GateState>();
  auto train = [&out, &body, state] {
    parallel::prepare_thread_storage();
    parallel::ThreadPool* target = nullptr;
    try {
      target = &pool::current();
    } catch (const errors::LazyError&) {
      out.error = std::current_exception();
      out.ending = detail::Ending::Unstarted;
    }
    if (target != nullptr) {
      detail::run_body(out, [&] { return target->install([&] { return body(Gate(state)); }); });
      // The crash itself stays on this thread; the caller reports it in its own words.
      if (out.ending == detail::Ending::Crashed) out.error = nullptr;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->wake.notify_all();
  };
  std::thread thread;
  try {
    thread = std::thread(std::move(train));
  } catch (const std::system_error& e) {
    out.error = detail::thread_start_failure(e);
    out.ending = detail::Ending::Unstarted;
    return out;
  }
  try {
    detail::wait_for(*state, *stop, failure);
  } catch (abi::__forced_unwind&) {
    // The interpreter ended this thread at exit as it took the lock back. The training
    // thread borrows this frame: it stops at its next round check and is joined before the
    // frame unwinds.
    detail::abandon(*state, *stop);
    thread.join();
    throw;
  }
  detail::join(thread);
  return out;
}

// The wrapper of every interruptible training entry: the run's stop flag and round hook
// (calling `on_round`, which may be nullptr), the body body(RoundHook, const Gate&) -> R
// run by interruptible, and the outcome order. The result, or nothing with the Python
// exception set. Interpreter lock held.
template <class Body>
auto run_hooked(const std::shared_ptr<Failure>& failure, PyObject* on_round, Body&& body)
    -> std::optional<std::invoke_result_t<Body&, RoundHook, const Gate&>> {
  using R = std::invoke_result_t<Body&, RoundHook, const Gate&>;
  const StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<RoundHook> hook(std::in_place, stop, failure, on_round);
  const KeepGoing keep_going = [&] { return !stop->load(std::memory_order_relaxed) && !failure->failed(); };
  auto run = [&](const Gate& gate) { return body(std::move(*hook), gate); };
  detail::Outcome<R> out = interruptible<R>(run, keep_going, stop, *failure);
  hook.reset();
  switch (out.ending) {
    case detail::Ending::Crashed:
      if (out.error) {
        errors::raise_exception(out.error);
      } else {
        errors::raise_panic("the training thread panicked");
      }
      return std::nullopt;
    case detail::Ending::Unstarted:
      errors::raise_exception(out.error);
      return std::nullopt;
    case detail::Ending::Raised:
    case detail::Ending::Returned:
      break;
  }
  if (failure->failed()) {
    errors::set_pending(failure->take());
    return std::nullopt;
  }
  if (out.ending == detail::Ending::Raised) {
    errors::raise_exception(out.error);
    return std::nullopt;
  }
  return std::move(out.value);
}

}  // namespace tervane::py::train
