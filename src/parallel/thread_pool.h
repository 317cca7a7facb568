#pragma once
// Work-stealing thread pool.
//
// A pool owns n worker threads (8 MiB stacks, for recursive tree walks). Each worker has
// a Chase-Lev deque: join and the chunked loops queue work there and idle workers steal
// from the other end. Work from outside the pool goes through an injector queue. Idle
// workers search for about a millisecond, then park on a futex until new work or
// shutdown. Pools share nothing.
//
// Work runs on a pool through install(): from a thread outside the pool the callable is
// queued and the caller blocks until it is done; on one of the pool's own workers it runs
// inline; on a worker of another pool it is queued and that worker keeps running its own
// pool's jobs while it waits. Inside, the algorithms of parallel/parallel.h spread over
// the pool; called outside any pool they run serially on the calling thread.
//
// Help-while-waiting hazard. A worker waiting for a join, a parallel loop or an install
// does not block: it runs other queued jobs of its pool on the same stack. If the waiting
// code holds a lock, such a job may try to take that same lock on the same thread:
// a non-recursive mutex deadlocks, a recursive one lets the job see half-updated state.
// Never hold a lock across a parallel algorithm or an install whose jobs (or any other
// job of the pool) may take that lock: copy what you need and release it before the
// pass, or do the locked part before or after the parallel region.
//
// Forks. Pools never outlive a fork: in the child their workers do not exist. The first
// build (or count_forks) registers a pthread_atfork handler that clears the forking
// thread's worker state in the child, so that thread may build a new pool and use all of
// it, and counts the fork (fork_generation). A pool
// inherited from the parent is never woken, waited on or freed in the child; installing
// into it panics instead of hanging. A child forked from inside a job must not return
// into that job's pool (exec or _exit instead): the rest of that pass is gone with the
// parent's other threads.
//
// Lifetime. Dropping the last handle tells the workers to finish queued work and exit, and
// waits until they have, so no worker outlives its pool. Dropped on one of its own workers
// it cannot wait: the workers then exit on their own. Never drop it inside a job that one of
// its workers waits for. Workers keep the pool's shared state alive until they are gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "parallel/job.h"
#include "parallel/registry.h"

namespace tervane::parallel {

// The pool could not be built; what() is the reason (e.g. the thread start failure).
class PoolBuildError : public std::runtime_error {
 public:
  explicit PoolBuildError(const std::string& what) : std::runtime_error(what) {}
};

class ThreadPool {
 public:
  // Largest pool build() accepts.
  static constexpr std::size_t kMaxThreads = 4096;

  // n == 0: TERVANE_NUM_THREADS when it is a positive integer, else the number of
  // logical CPUs. Throws PoolBuildError.
  static std::shared_ptr<ThreadPool> build(std::size_t n = 0);

  // The count build(0) would use.
  static std::size_t default_num_threads();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  std::size_t num_threads() const noexcept { return registry_->num_threads(); }

  // Whether the calling thread is one of this pool's workers.
  bool is_worker_thread() const noexcept {
    return detail::tls_worker != nullptr && &detail::tls_worker->registry() == registry_.get();
  }

  // Tells the workers to finish queued work and exit. Later installs panic.
  void shutdown() noexcept;

  // Runs f() on this pool and returns its result; exceptions reach the caller.
  template <class F>
  std::invoke_result_t<F&> install(F&& f);

 private:
  explicit ThreadPool(std::shared_ptr<detail::Registry> registry);
  void check_usable() const;

  // Kept in a union so that a forked child can leave it alone: dropping the reference
  // could free state whose other owners (the parent's workers) do not exist here.
  union {
    std::shared_ptr<detail::Registry> registry_;
  };
};

// Forks counted in this process's line: a child forked after the count started is one
// above its parent. The count starts with the first build() or count_forks().
std::uint64_t fork_generation() noexcept;

// Starts counting forks, pool or not; later calls do nothing. Throws PoolBuildError when
// the fork handler cannot be registered.
void count_forks();

// Sets up the calling thread's thread-local storage now: this library's and the C++ runtime's
// (the exception globals). Both are otherwise allocated on first use, and a first use once
// memory has run out (a thread's first exception, a bad_alloc say) ends the process instead
// of throwing. Every thread the library starts calls it first.
void prepare_thread_storage() noexcept;

// The pool whose worker the calling thread is, or nullptr. Valid while the caller runs
// on that pool (for instance inside install).
ThreadPool* current_pool() noexcept;

// Thread count of the pool the caller runs on (inside install: the installed pool's);
// 1 outside any pool and inside a SerialScope.
inline std::size_t current_num_threads() noexcept {
  const detail::Worker* worker = detail::spreading_worker();
  return worker ? worker->registry().num_threads() : 1;
}

// While one is open on a thread, the parallel algorithms called there run serially on it,
// as outside any pool: for the items of a pass that already spreads over the pool, whose
// own inner loops would only add fork-joins. The thread stays its pool's worker otherwise
// (current_worker_index, install).
class SerialScope {
 public:
  SerialScope() noexcept { ++detail::tls_serial_depth; }
  ~SerialScope() { --detail::tls_serial_depth; }
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;
};

// Index of the calling worker within its pool (below current_num_threads()); 0 outside
// any pool. Lets a parallel loop keep one scratch per worker.
inline std::size_t current_worker_index() noexcept {
  const detail::Worker* worker = detail::tls_worker;
  return worker ? worker->index() : 0;
}

template <class F>
std::invoke_result_t<F&> ThreadPool::install(F&& f) {
  using R = std::invoke_result_t<F&>;
  detail::Registry& registry = *registry_;
  detail::Worker* worker = detail::tls_worker;
  if (worker != nullptr && &worker->registry() == &registry) return f();
  check_usable();
  auto call = [&f]() -> R { return f(); };
  if (worker != nullptr) {
    // A worker of another pool: queue here, keep its own pool busy meanwhile.
    detail::StackJob<detail::WorkerLatch, decltype(call)> job(
        call, *worker, worker->registry().shared_from_this());
    registry.inject(&job);
    worker->wait_until(job.latch().core());
    return job.result().take();
  }
  detail::StackJob<detail::LockLatch, decltype(call)> job(call);
  registry.inject(&job);
  job.latch().wait();
  return job.result().take();
}

}  // namespace tervane::parallel
