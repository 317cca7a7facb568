/*
 * Implements the out-of-line parts of an interruptible run. Failure keeps the first Python
 * exception behind its own mutex, and Gate::ask_commit is the training side's question. The detail
 * helpers are the caller's side of the exchange. The training side sets GateState to kAsking and
 * blocks on `answered`. wait_for, on the calling thread, wakes on `wake` or every 50 ms, runs the
 * signal handlers with the interpreter lock taken back, and answers kAbandon or kCommit. abandon
 * answers for a caller that can no longer take the lock. Both return only after `finished` is set.
 */
#include "train_runner.h"

#include <chrono>

namespace tervane::py::train {

// A second exception is moved into `dropped` and released only after the mutex is left, so no
// Python object is freed while the lock is held.
void Failure::record(Ref exception) {
  Ref dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exception_) {
      dropped = std::move(exception);
    } else {
      exception_ = AnyThreadRef(std::move(exception));
    }
  }
}

bool Failure::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(exception_);
}

Ref Failure::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_.take();
}

bool Gate::ask_commit() const {
  // On a pool worker the run is inline: keep_going returns true to go on, so its negation is the
  // abandon answer.
  if (const auto* keep_going = std::get_if<const KeepGoing*>(&via_)) return !(**keep_going)();
  GateState& state = *std::get<std::shared_ptr<GateState>>(via_);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.state = GateState::kAsking;
  state.woken = true;
  state.wake.notify_all();
  // The state values are ordered so that `<= kCommit` means answered: kAbandon 0 and kCommit 1 end
  // the wait, while kRunning 2 and kAsking 3 keep it waiting.
  state.answered.wait(lock, [&] { return state.state <= GateState::kCommit; });
  return state.state == GateState::kAbandon;
}

namespace detail {

void wait_for(GateState& state, std::atomic<bool>& stop, Failure& failure) {
  // 50,000,000 ns is the 50 ms poll interval.
  constexpr auto kPoll = std::chrono::nanoseconds(50'000'000);
  bool answered = false;
  for (;;) {
    // The interpreter lock is released while waiting, so callbacks on pool workers can take it.
    PyThreadState* saved = PyEval_SaveThread();
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.wake.wait_for(lock, kPoll, [&] { return state.woken || state.finished; });
      // Cleared so that a later question or the end wakes the wait again.
      state.woken = false;
    }
    PyEval_RestoreThread(saved);
    if (!answered) {
      // The signal check comes first, so a signal that arrives with a question pending
      // abandons it.
      if (PyErr_CheckSignals() < 0) {
        stop.store(true, std::memory_order_relaxed);
        failure.record(errors::take_pending());
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.state == GateState::kAsking) {
        const bool abandon = stop.load(std::memory_order_relaxed) || failure.failed();
        state.state = abandon ? GateState::kAbandon : GateState::kCommit;
        state.answered.notify_all();
        answered = true;
      } else if (state.state != GateState::kRunning) {
        answered = true;
      }
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    // `finished` is read after the answer step, so a question posted just before the end is still
    // answered.
    if (state.finished) return;
  }
}

void abandon(GateState& state, std::atomic<bool>& stop) {
  // The stop flag is set before answering, so the training side stops at its next round check even
  // if it never asks.
  stop.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (state.state == GateState::kAsking) {
      state.state = GateState::kAbandon;
      state.answered.notify_all();
    }
    if (state.finished) return;
    // Woken when the training thread sets `finished`; each pass answers any question that was
    // posted meanwhile.
    state.wake.wait(lock);
  }
}

void join(std::thread& thread) {
  // The lock is released during the join, so the training thread's callbacks can still take it and
  // finish.
  PyThreadState* saved = PyEval_SaveThread();
  thread.join();
  PyEval_RestoreThread(saved);
}

std::exception_ptr thread_start_failure(const std::system_error& error) {
  return std::make_exception_ptr(errors::LazyError(
      PyExc_OSError, "cannot start the training thread: " + error.code().message()));
}

}  // namespace detail
}  // namespace tervane::py::train
