#pragma once
// Jobs and latches: the pieces a parallel call puts into a pool and waits on.
//
// A job lives in the frame of the code that waits for it (join, install, a chunked
// loop), so queueing work allocates nothing per job. A job's latch is the last thing
// its executor touches: once a latch reads as set, the waiter may return and the job's
// frame is gone.
#include <cxxabi.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tervane::parallel::detail {

class Registry;

// Type-erased through one function pointer so a deque slot is a single word.
struct Job {
  void (*execute_fn)(Job*);
  void execute() { execute_fn(this); }
};

// Unset -> (sleeping) -> set. "Sleeping" tells the setter that the waiter may be parked
// and needs a wake-up; the setter never pays for a wake when nobody sleeps.
class CoreLatch {
 public:
  static constexpr std::uint32_t kUnset = 0;
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kSet = 2;

  bool probe() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }

  // True when the waiter had announced it was going to sleep.
  bool set() noexcept { return state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping; }

  // False when the latch is already set (the waiter must not sleep).
  bool announce_sleep() noexcept {
    std::uint32_t expected = kUnset;
    return state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                          std::memory_order_acquire) ||
           expected == kSleeping;
  }

  void cancel_sleep() noexcept {
    std::uint32_t expected = kSleeping;
    state_.compare_exchange_strong(expected, kUnset, std::memory_order_acq_rel,
                                   std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t>& word() noexcept { return state_; }

 private:
  std::atomic<std::uint32_t> state_{kUnset};
};

// Linux futex on a 32-bit word, private to the process. Waits only while the word
// still holds `expected`; spurious returns are allowed.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept;

class Worker;

// Wakes the worker if it is parked; defined with the registry.
void wake_worker(Worker& worker) noexcept;

// Waited on by a worker that keeps running its pool's jobs meanwhile (join, and install
// from a worker of another pool). A waiter that parks is woken by the setter.
class WorkerLatch {
 public:
  explicit WorkerLatch(Worker& waiter) noexcept : waiter_(&waiter) {}
  // Set from another pool's thread: hold the waiter's registry so the wake-up below
  // cannot outlive it even if the waiter's pool is torn down as soon as it returns.
  WorkerLatch(Worker& waiter, std::shared_ptr<Registry> keep_alive) noexcept
      : waiter_(&waiter), keep_alive_(std::move(keep_alive)) {}

  CoreLatch& core() noexcept { return core_; }
  bool probe() const noexcept { return core_.probe(); }

  void set() noexcept {
    // Copy first: after the exchange *this may already be destroyed.
    std::shared_ptr<Registry> keep = keep_alive_;
    Worker* waiter = waiter_;
    if (core_.set()) wake_worker(*waiter);
  }

 private:
  CoreLatch core_;
  Worker* waiter_;
  std::shared_ptr<Registry> keep_alive_;
};

// Waited on by a thread outside the pool: spins briefly, then blocks on a futex.
class LockLatch {
 public:
  bool probe() const noexcept { return core_.probe(); }
  void set() noexcept;
  void wait() noexcept;

 private:
  CoreLatch core_;
};

// Spin-wait hint for the CPU.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Bounded busy-wait before parking: pause with a growing backoff, then keep pausing, reading
// the clock every few pauses, until the time budget is spent. Once every `yield_every` the
// thread yields, so that a thread sharing its core (the caller waiting in install, another
// process) still runs; yielding on every step cost a system call each and kept idle cores
// busy in the kernel.
class SpinWait {
 public:
  SpinWait(std::chrono::nanoseconds budget, std::chrono::nanoseconds yield_every) noexcept
      : budget_(budget), yield_every_(yield_every) {}

  // One wait step; false once the budget is spent and the caller should park.
  bool spin() noexcept {
    if (round_ < kQuickRounds) {
      for (unsigned k = 0; k < (1u << round_); ++k) cpu_relax();
      ++round_;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (round_++ == kQuickRounds) start_ = last_yield_ = now;
    if (now - start_ >= budget_) return false;
    if (now - last_yield_ >= yield_every_) {
      sched_yield();
      last_yield_ = now;
    } else {
      for (unsigned k = 0; k < kPausesPerCheck; ++k) cpu_relax();
    }
    return true;
  }

  void reset() noexcept { round_ = 0; }

 private:
  static constexpr unsigned kQuickRounds = 5;
  static constexpr unsigned kPausesPerCheck = 16;
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds yield_every_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_yield_{};
  unsigned round_ = 0;
};

// Holds a job's outcome: its value (or nothing for void) or the exception it threw.
// glibc's forced unwind (thread cancellation) is never captured: it must reach the
// thread's start routine.
template <class R>
class JobResult {
  static_assert(!std::is_rvalue_reference_v<R>, "return a value or an lvalue reference");

 public:
  template <class F>
  void run(F&& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
      } else if constexpr (std::is_reference_v<R>) {
        value_.emplace(std::addressof(std::forward<F>(f)()));
      } else {
        value_.emplace(std::forward<F>(f)());
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  bool failed() const noexcept { return error_ != nullptr; }
  std::exception_ptr error() const noexcept { return error_; }

  // The value, or the stored exception rethrown.
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_reference_v<R>) {
      return static_cast<R>(**value_);
    } else {
      return std::move(*value_);
    }
  }

 private:
  using Stored = std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, R>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<Stored>> value_{};
  std::exception_ptr error_;
};

// A job on the waiter's stack, running f().
template <class Latch, class F>
class StackJob final : public Job {
 public:
  using Result = std::invoke_result_t<F&>;

  template <class... LatchArgs>
  explicit StackJob(F& f, LatchArgs&&... latch_args)
      : Job{&StackJob::run_queued}, f_(f), latch_(std::forward<LatchArgs>(latch_args)...) {}

  StackJob(const StackJob&) = delete;
  StackJob& operator=(const StackJob&) = delete;

  Latch& latch() noexcept { return latch_; }
  JobResult<Result>& result() noexcept { return result_; }

  // The owner took the job back from its own deque.
  void run_inline() { result_.run(f_); }

 private:
  static void run_queued(Job* job) {
    auto* self = static_cast<StackJob*>(job);
    self->result_.run(self->f_);
    self->latch_.set();  // last touch of *self
  }

  F& f_;
  Latch latch_;
  JobResult<Result> result_;
};

}  // namespace tervane::parallel::detail
