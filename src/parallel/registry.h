#pragma once
// The shared state of one pool: its workers and their deques, the injector queue for
// work from outside, and the event word idle workers park on. Workers and every handle
// hold it by shared_ptr, so it outlives whichever of them goes first. Nothing here is
// shared between pools.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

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

  // Runs jobs of this pool until the latch is set (help-while-waiting).
  void wait_until(CoreLatch& latch) {
    if (!latch.probe()) wait_until_cold(latch);
  }

 private:
  friend class Registry;

  void main_loop();
  void wait_until_cold(CoreLatch& latch);
  Job* find_work() noexcept;
  Job* steal() noexcept;
  Job* idle(CoreLatch* latch);
  Job* sleep(CoreLatch* latch);
  std::size_t next_random() noexcept;

  WorkDeque deque_;
  Registry* registry_ = nullptr;
  std::size_t index_ = 0;
  std::uint64_t rng_ = 0;
};

// The worker the calling thread is, if any. Constant-initialised; a forked child clears
// it, so the forking thread stops being a worker of the pool it left behind.
inline constinit thread_local Worker* tls_worker = nullptr;

// Bumped in every forked child (the handler is registered by the first pool build).
std::uint64_t current_fork_generation() noexcept;
void register_fork_handler();

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(std::size_t num_threads);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Builds the registry and starts its threads; throws PoolBuildError after joining the
  // threads it had started.
  static std::shared_ptr<Registry> start(std::size_t num_threads);

  std::size_t num_threads() const noexcept { return num_threads_; }
  Worker& worker(std::size_t i) noexcept { return workers_[i]; }
  std::uint64_t fork_generation() const noexcept { return fork_generation_; }

  ThreadPool* handle() const noexcept { return handle_.load(std::memory_order_acquire); }
  void set_handle(ThreadPool* pool) noexcept { handle_.store(pool, std::memory_order_release); }

  // Queues work from outside the pool; panics once the pool has been shut down.
  void inject(Job* job);
  Job* pop_injected() noexcept;

  // Called after publishing a job. The fence pairs with the one a worker issues after
  // announcing sleep: either the worker sees the job or we see the sleeper.
  void notify_new_work() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) != 0) wake_one();
  }
  void wake_one() noexcept;
  void wake_all() noexcept;

  void terminate() noexcept;
  bool terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

 private:
  friend class Worker;
  static void* thread_main(void* arg);

  const std::size_t num_threads_;
  const std::uint64_t fork_generation_;
  std::unique_ptr<Worker[]> workers_;
  std::atomic<ThreadPool*> handle_{nullptr};

  // Parking: sleepers wait on the epoch word; any change of it wakes them.
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};

  alignas(64) std::atomic<std::size_t> injected_count_{0};  // read without the lock
  std::atomic<bool> terminated_{false};
  std::mutex inject_mutex_;
  std::deque<Job*> injected_;  // guarded by inject_mutex_
};

inline bool Worker::push(Job* job) noexcept {
  if (!deque_.push(job)) return false;
  registry_->notify_new_work();
  return true;
}

}  // namespace tervane::parallel::detail
