#include "parallel/registry.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>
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

// Idle spinning before a worker parks: pause rounds with a growing backoff, then yield
// rounds. Roughly 50-100 us in all, long enough to bridge back-to-back parallel calls.
constexpr unsigned kPauseRounds = 40;
constexpr unsigned kMaxPauseShift = 5;
constexpr unsigned kYieldRounds = 40;

constinit std::atomic<std::uint64_t> g_fork_generation{0};
constinit std::once_flag g_fork_handler_once;

void on_fork_child() noexcept {
  tls_worker = nullptr;
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct StartArgs {
  std::shared_ptr<Registry> registry;
  std::size_t index;
};

std::string error_text(int code) { return std::generic_category().message(code); }

}  // namespace

std::uint64_t current_fork_generation() noexcept {
  return g_fork_generation.load(std::memory_order_relaxed);
}

void register_fork_handler() {
  std::call_once(g_fork_handler_once, [] {
    if (int rc = pthread_atfork(nullptr, nullptr, &on_fork_child); rc != 0)
      throw PoolBuildError("cannot register the fork handler: " + error_text(rc));
  });
}

// ---- registry -------------------------------------------------------------------

Registry::Registry(std::size_t num_threads)
    : num_threads_(num_threads),
      fork_generation_(current_fork_generation()),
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
  std::vector<pthread_t> started;
  auto abandon = [&] {
    registry->terminate();
    for (pthread_t t : started) pthread_join(t, nullptr);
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
    }
  } catch (...) {
    abandon();
    throw;
  }
  pthread_attr_destroy(&attr);
  for (pthread_t t : started) pthread_detach(t);
  return registry;
}

void* Registry::thread_main(void* arg) {
  std::shared_ptr<Registry> registry;
  std::size_t index;
  {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
    registry = std::move(args->registry);
    index = args->index;
  }
  char name[16];
  fmt::format_to_n(name, sizeof name - 1, "tervane-w{}", index).out[0] = '\0';
  pthread_setname_np(pthread_self(), name);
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
  notify_new_work();
}

Job* Registry::pop_injected() noexcept {
  if (injected_count_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(inject_mutex_);
  if (injected_.empty()) return nullptr;
  Job* job = injected_.front();
  injected_.pop_front();
  injected_count_.store(injected_.size(), std::memory_order_relaxed);
  return job;
}

void Registry::wake_one() noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(epoch_, 1);
}

void Registry::wake_all() noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(epoch_, INT_MAX);
}

void Registry::terminate() noexcept {
  {
    // Under the injector lock: no install can slip in after the workers saw the flag.
    std::lock_guard<std::mutex> lock(inject_mutex_);
    terminated_.store(true, std::memory_order_release);
  }
  wake_all();
}

void wake_all_sleepers(Registry& registry) noexcept { registry.wake_all(); }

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
Job* Worker::idle(CoreLatch* latch) {
  for (unsigned round = 0;; ++round) {
    // Read the stop condition before searching: a shutdown is ordered after every
    // install, so seeing it first means the search below sees all queued work.
    const bool stop = latch ? latch->probe() : registry_->terminated();
    if (latch && stop) return nullptr;
    if (Job* job = find_work()) return job;
    if (stop) return nullptr;
    if (round < kPauseRounds) {
      const unsigned pauses = 1u << std::min(round, kMaxPauseShift);
      for (unsigned k = 0; k < pauses; ++k) cpu_relax();
    } else if (round < kPauseRounds + kYieldRounds) {
      sched_yield();
    } else {
      if (Job* job = sleep(latch)) return job;
      round = 0;
    }
  }
}

Job* Worker::sleep(CoreLatch* latch) {
  Registry& r = *registry_;
  r.sleepers_.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint32_t key = r.epoch_.load(std::memory_order_seq_cst);
  Job* job = nullptr;
  // With a latch, announce the sleep first: a set after this point wakes us.
  if (latch == nullptr || latch->announce_sleep()) {
    const bool stop = latch ? latch->probe() : r.terminated();
    if (!stop) job = find_work();
    if (!stop && job == nullptr) futex_wait(r.epoch_, key);
    if (latch) latch->cancel_sleep();
  }
  r.sleepers_.fetch_sub(1, std::memory_order_release);
  return job;
}

std::size_t Worker::next_random() noexcept {
  // xorshift64*
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return static_cast<std::size_t>((rng_ * 0x2545F4914F6CDD1Dull) >> 32);
}

}  // namespace tervane::parallel::detail
