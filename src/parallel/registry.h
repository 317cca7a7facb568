#pragma once
// The shared state of one pool: its workers with their deques and sleep words, the
// injector queue for work from outside, and the counts of idle workers that decide
// when a parked worker is woken. Workers and the pool's handle hold it by shared_ptr,
// so it outlives whichever of them goes first. Nothing here is shared between pools.
//
// Idle workers search (steal, take injected work, ask busy workers to split their
// loops) for a bounded time, then park on their own futex word.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "parallel/job.h"
#include "parallel/work_deque.h"

namespace tervane::parallel {
class ThreadPool;
}

namespace tervane::parallel::detail {

class Registry;

class Worker {
 public:
  Registry& registry() const noexcept { return *registry_; }
  std::size_t index() const noexcept { return index_; }

  // Queues a job other workers may steal. False when the deque is full: run it inline.
  bool push(Job* job) noexcept;
  Job* pop() noexcept { return deque_.pop(); }

  // Whether a range being worked on here should give part of itself away: an idle
  // worker asked this one for work and nothing of ours is left to steal. Consumes the
  // request. Checked between chunks, so it reads only this worker's own cache lines.
  bool split_requested() noexcept {
    if (!split_request_.load(std::memory_order_relaxed)) return false;
    split_request_.store(false, std::memory_order_relaxed);
    return deque_.looks_empty();
  }

  // Runs jobs of this pool until the latch is set (help-while-waiting).
  void wait_until(CoreLatch& latch) {
    if (!latch.probe()) wait_until_cold(latch);
  }

 private:
  friend class Registry;
  friend void wake_worker(Worker& worker) noexcept;

  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;

  void main_loop();
  void wait_until_cold(CoreLatch& latch);
  Job* find_work() noexcept;
  Job* steal() noexcept;
  Job* idle(CoreLatch* latch);
  Job* sleep(CoreLatch* latch);
  void request_split() noexcept;
  std::size_t next_random() noexcept;

  WorkDeque deque_;
  // Set by idle workers that found nothing to steal (see split_requested).
  alignas(64) std::atomic<bool> split_request_{false};
  // kAsleep while parked; whoever sets it back to kAwake takes the worker off the
  // registry's sleeping count and wakes it, so each parked worker is woken once.
  alignas(64) std::atomic<std::uint32_t> sleep_word_{kAwake};
  Registry* registry_ = nullptr;
  std::size_t index_ = 0;
  std::uint64_t rng_ = 0;
};

// The worker the calling thread is, if any. Constant-initialised; a forked child clears
// it, so the forking thread stops being a worker of the pool it left behind.
inline constinit thread_local Worker* tls_worker = nullptr;

// Open SerialScopes on the calling thread.
inline constinit thread_local std::uint32_t tls_serial_depth = 0;

// The worker whose pool the calling thread's parallel algorithms spread over: none inside
// a SerialScope.
inline Worker* spreading_worker() noexcept {
  return tls_serial_depth == 0 ? tls_worker : nullptr;
}

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(std::size_t num_threads);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Builds the registry and starts its threads; throws PoolBuildError after joining the
  // threads it had started.
  static std::shared_ptr<Registry> start(std::size_t num_threads);

  // After terminate(): waits until every worker has exited. Never on one of the workers.
  void join_threads() noexcept;
  // After terminate(): lets the workers exit on their own, unwaited.
  void detach_threads() noexcept;

  std::size_t num_threads() const noexcept { return num_threads_; }
  Worker& worker(std::size_t i) noexcept { return workers_[i]; }
  std::uint64_t fork_generation() const noexcept { return fork_generation_; }

  ThreadPool* handle() const noexcept { return handle_.load(std::memory_order_acquire); }
  void set_handle(ThreadPool* pool) noexcept { handle_.store(pool, std::memory_order_release); }

  // Queues work from outside the pool; panics once the pool has been shut down.
  void inject(Job* job);
  // Gives up when another thread holds the queue's lock.
  Job* pop_injected() noexcept;
  bool has_injected() const noexcept {
    return injected_count_.load(std::memory_order_relaxed) != 0;
  }

  // Called after publishing a job. The fence pairs with the one a worker issues when it
  // stops searching to park: either that worker's last search sees the job, or we see
  // it parked. Wake-ups are system calls, too slow for every push of a busy pool, so a
  // sleeper is woken only when nobody is searching or about to (a woken worker not
  // running yet), or when jobs pile up (the searchers do not keep up).
  void notify_new_work(bool backlog) noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idle_.sleeping.load(std::memory_order_acquire) != 0 &&
        idle_.waking.load(std::memory_order_relaxed) == 0 &&
        (backlog || idle_.searching.load(std::memory_order_relaxed) == 0))
      wake_one();
  }
  // False when no worker was parked.
  bool wake_one() noexcept;
  void wake_all() noexcept;
  bool has_visible_work() const noexcept;

  void terminate() noexcept;
  bool terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

 private:
  friend class Worker;
  friend void wake_worker(Worker& worker) noexcept;
  static void* thread_main(void* arg);
  void resume(Worker& worker) noexcept;

  const std::size_t num_threads_;
  const std::uint64_t fork_generation_;
  std::unique_ptr<Worker[]> workers_;
  std::vector<pthread_t> threads_;  // started and neither joined nor detached yet
  std::atomic<ThreadPool*> handle_{nullptr};

  struct alignas(64) IdleCounts {
    std::atomic<std::uint32_t> searching{0};  // idle workers looking for work
    std::atomic<std::uint32_t> waking{0};     // woken, not running yet: will search
    std::atomic<std::uint32_t> sleeping{0};   // workers parked (or parking), not yet woken
  } idle_;

  alignas(64) std::atomic<std::size_t> injected_count_{0};  // read without the lock
  std::atomic<bool> terminated_{false};
  std::mutex inject_mutex_;
  std::deque<Job*> injected_;  // guarded by inject_mutex_
};

inline bool Worker::push(Job* job) noexcept {
  const WorkDeque::PushResult pushed = deque_.push(job);
  if (pushed == WorkDeque::PushResult::kFull) return false;
  registry_->notify_new_work(pushed == WorkDeque::PushResult::kHadWork);
  return true;
}

}  // namespace tervane::parallel::detail
