#include "parallel/registry.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "panic.h"
#include "parallel/thread_pool.h"

namespace tervane::parallel::detail {
namespace {

// Worker stack size: 8 MiB, room for deep recursive tree walks and for jobs nested by
// help-while-waiting.
constexpr std::size_t kWorkerStackSize = std::size_t{8} << 20;

// How long an idle worker keeps looking for work before it parks: long enough to
// bridge back-to-back parallel calls, short enough not to burn a core for nothing.
constexpr std::chrono::microseconds kIdleSpin{1000};
// Meanwhile it pauses, yielding once this often, so that a thread that shares its core (say,
// the caller waiting in install) is not starved.
constexpr std::chrono::microseconds kIdleYield{50};

struct StartArgs {
  std::shared_ptr<Registry> registry;
  std::size_t index;
};

std::string error_text(int code) { return std::generic_category().message(code); }

}  // namespace

// ---- registry -------------------------------------------------------------------

Registry::Registry(std::size_t num_threads)
    : num_threads_(num_threads),
      fork_generation_(parallel::fork_generation()),
      workers_(std::make_unique<Worker[]>(num_threads)) {
  for (std::size_t i = 0; i < num_threads; ++i) {
    Worker& w = workers_[i];
    w.registry_ = this;
    w.index_ = i;
    w.rng_ = (i + 1) * 0x9E3779B97F4A7C15ull;
  }
}

std::shared_ptr<Registry> Registry::start(std::size_t num_threads) {
  auto registry = std::make_shared<Registry>(num_threads);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    throw PoolBuildError("cannot set up worker threads: " + error_text(rc));
  std::vector<pthread_t>& started = registry->threads_;
  auto abandon = [&] {
    registry->terminate();
    registry->join_threads();
    pthread_attr_destroy(&attr);
  };
  try {
    if (int rc = pthread_attr_setstacksize(&attr, kWorkerStackSize); rc != 0)
      throw PoolBuildError("cannot set the worker stack size: " + error_text(rc));
    started.reserve(num_threads);
    for (std::size_t i = 0; i < num_threads; ++i) {
      auto args = std::make_unique<StartArgs>(StartArgs{registry, i});
      pthread_t thread;
      if (int rc = pthread_create(&thread, &attr, &Registry::thread_main, args.get()); rc != 0)
        throw PoolBuildError(fmt::format("cannot start worker thread {} of {}: {}", i + 1,
                                         num_threads, error_text(rc)));
      args.release();
      started.push_back(thread);
      // Named here rather than by the worker itself, so every worker carries its name by the
      // time build() returns. A name that cannot be set is no reason to fail the build.
      char name[16];
      fmt::format_to_n(name, sizeof name - 1, "tervane-w{}", i).out[0] = '\0';
      pthread_setname_np(thread, name);
    }
  } catch (...) {
    abandon();
    throw;
  }
  pthread_attr_destroy(&attr);
  return registry;
}

void Registry::join_threads() noexcept {
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
}

void Registry::detach_threads() noexcept {
  for (pthread_t t : threads_) pthread_detach(t);
  threads_.clear();
}

void* Registry::thread_main(void* arg) {
  prepare_thread_storage();
  std::shared_ptr<Registry> registry;
  std::size_t index;
  {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
    registry = std::move(args->registry);
    index = args->index;
  }
  registry->worker(index).main_loop();
  return nullptr;
}

void Registry::inject(Job* job) {
  {
    std::lock_guard<std::mutex> lock(inject_mutex_);
    if (terminated_.load(std::memory_order_relaxed))
      panic("install on a thread pool that was shut down");
    injected_.push_back(job);
    injected_count_.store(injected_.size(), std::memory_order_relaxed);
  }
  notify_new_work(false);
}

Job* Registry::pop_injected() noexcept {
  if (injected_count_.load(std::memory_order_relaxed) == 0) return nullptr;
  // Spinning workers all see the same new job; one taking it is enough, the others must
  // not pile up on the lock (a contended mutex parks threads in the kernel), nor hold up
  // the thread that brings the next job in.
  std::unique_lock<std::mutex> lock(inject_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  if (injected_.empty()) return nullptr;
  Job* job = injected_.front();
  injected_.pop_front();
  injected_count_.store(injected_.size(), std::memory_order_relaxed);
  return job;
}

bool Registry::has_visible_work() const noexcept {
  if (injected_count_.load(std::memory_order_relaxed) != 0) return true;
  for (std::size_t i = 0; i < num_threads_; ++i)
    if (!workers_[i].deque_.looks_empty()) return true;
  return false;
}

// A woken worker counts as waking until it runs, so pushes made meanwhile do not wake
// another one for the same work (in a virtual machine a wake-up takes tens of
// microseconds, and each costs the waker a system call).
void Registry::resume(Worker& worker) noexcept {
  idle_.waking.fetch_add(1, std::memory_order_relaxed);
  idle_.sleeping.fetch_sub(1, std::memory_order_acq_rel);
  futex_wake(worker.sleep_word_, 1);
}

void wake_worker(Worker& worker) noexcept {
  if (worker.sleep_word_.exchange(Worker::kAwake, std::memory_order_acq_rel) == Worker::kAsleep)
    worker.registry_->resume(worker);
}

bool Registry::wake_one() noexcept {
  for (std::size_t i = 0; i < num_threads_; ++i) {
    Worker& w = workers_[i];
    std::uint32_t expected = Worker::kAsleep;
    if (w.sleep_word_.load(std::memory_order_relaxed) == Worker::kAsleep &&
        w.sleep_word_.compare_exchange_strong(expected, Worker::kAwake,
                                              std::memory_order_acq_rel)) {
      resume(w);
      return true;
    }
  }
  return false;
}

void Registry::wake_all() noexcept {
  for (std::size_t i = 0; i < num_threads_; ++i) wake_worker(workers_[i]);
}

void Registry::terminate() noexcept {
  {
    // Under the injector lock: no install can slip in after the workers saw the flag.
    std::lock_guard<std::mutex> lock(inject_mutex_);
    terminated_.store(true, std::memory_order_release);
  }
  wake_all();
}

// ---- worker ---------------------------------------------------------------------

void Worker::main_loop() {
  tls_worker = this;
  for (;;) {
    Job* job = find_work();
    if (job == nullptr) job = idle(nullptr);
    if (job == nullptr) break;  // shut down and nothing queued
    job->execute();
  }
  tls_worker = nullptr;
}

void Worker::wait_until_cold(CoreLatch& latch) {
  while (!latch.probe()) {
    Job* job = find_work();
    if (job == nullptr) job = idle(&latch);
    if (job != nullptr) job->execute();
  }
}

Job* Worker::find_work() noexcept {
  if (Job* job = deque_.pop()) return job;
  if (Job* job = steal()) return job;
  return registry_->pop_injected();
}

Job* Worker::steal() noexcept {
  const std::size_t n = registry_->num_threads();
  if (n <= 1) return nullptr;
  for (;;) {
    bool retry = false;
    const std::size_t start = next_random() % n;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t victim = start + i;
      if (victim >= n) victim -= n;
      if (victim == index_) continue;
      const WorkDeque::Stolen got = registry_->worker(victim).deque_.steal();
      if (got.status == WorkDeque::StealStatus::kSuccess) return got.job;
      if (got.status == WorkDeque::StealStatus::kRetry) retry = true;
    }
    if (!retry) return nullptr;
  }
}

// Called after find_work() came back empty. Returns a job, or nullptr once the latch is
// set (latch given) or the pool is shut down with nothing left to run (no latch).
// Counts as searching throughout, except while parked.
Job* Worker::idle(CoreLatch* latch) {
  std::atomic<std::uint32_t>& searching = registry_->idle_.searching;
  searching.fetch_add(1, std::memory_order_relaxed);
  SpinWait spin(kIdleSpin, kIdleYield);
  Job* job = nullptr;
  for (;;) {
    // Read the stop condition before searching: a shutdown is ordered after every
    // install, so seeing it first means the search below sees all queued work.
    const bool stop = latch ? latch->probe() : registry_->terminated();
    if (latch && stop) break;
    if ((job = find_work()) != nullptr || stop) break;
    request_split();
    if (!spin.spin()) {
      if ((job = sleep(latch)) != nullptr) break;
      spin.reset();
    }
  }
  // The last searcher to leave hands over to a sleeper if work is left: a push that saw
  // us searching did not wake anyone.
  if (searching.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (registry_->idle_.sleeping.load(std::memory_order_relaxed) != 0 &&
        registry_->idle_.waking.load(std::memory_order_relaxed) == 0 &&
        registry_->has_visible_work())
      registry_->wake_one();
  }
  return job;
}

// Parks until woken (new work, the latch set, shutdown); returns a job found by the last
// search before parking.
Job* Worker::sleep(CoreLatch* latch) {
  Registry& r = *registry_;
  sleep_word_.store(kAsleep, std::memory_order_relaxed);
  r.idle_.sleeping.fetch_add(1, std::memory_order_seq_cst);
  r.idle_.searching.fetch_sub(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Job* job = nullptr;
  // With a latch, announce the sleep first: a set after this point wakes us.
  if (latch == nullptr || latch->announce_sleep()) {
    const bool stop = latch ? latch->probe() : r.terminated();
    if (!stop) job = find_work();
    // Parks only with the injector seen empty after the fence: a queue whose lock someone
    // held during that search may still hold work, and an install after this point sees
    // us asleep and wakes a worker.
    if (!stop && job == nullptr && !r.has_injected()) {
      while (sleep_word_.load(std::memory_order_acquire) == kAsleep) futex_wait(sleep_word_, kAsleep);
    }
    if (latch) latch->cancel_sleep();
  }
  r.idle_.searching.fetch_add(1, std::memory_order_seq_cst);
  if (sleep_word_.exchange(kAwake, std::memory_order_acq_rel) == kAsleep) {
    // Not woken by anyone (work or a stop condition found above): leave the count.
    r.idle_.sleeping.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    // Woken: a push that saw us waking relied on our next search.
    r.idle_.waking.fetch_sub(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  return job;
}

// Asks a random other worker to give away part of the range it is working on.
void Worker::request_split() noexcept {
  const std::size_t n = registry_->num_threads();
  if (n <= 1) return;
  std::size_t victim = next_random() % n;
  if (victim == index_) victim = victim + 1 == n ? 0 : victim + 1;
  std::atomic<bool>& request = registry_->worker(victim).split_request_;
  if (!request.load(std::memory_order_relaxed)) request.store(true, std::memory_order_relaxed);
}

std::size_t Worker::next_random() noexcept {
  // xorshift64*
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return static_cast<std::size_t>((rng_ * 0x2545F4914F6CDD1Dull) >> 32);
}

}  // namespace tervane::parallel::detail
