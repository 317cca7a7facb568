#include "parallel/thread_pool.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "panic.h"

namespace tervane::parallel {
namespace {

constinit std::atomic<std::uint64_t> g_fork_generation{0};
constinit std::once_flag g_fork_handler_once;

void on_fork_child() noexcept {
  detail::tls_worker = nullptr;
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// A positive integer, or 0 when unset or anything else.
std::size_t env_thread_count() {
  const char* text = std::getenv("TERVANE_NUM_THREADS");
  if (text == nullptr) return 0;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  return g_fork_generation.load(std::memory_order_relaxed);
}

void count_forks() {
  std::call_once(g_fork_handler_once, [] {
    if (int rc = pthread_atfork(nullptr, nullptr, &on_fork_child); rc != 0)
      throw PoolBuildError("cannot register the fork handler: " +
                           std::generic_category().message(rc));
  });
}

std::size_t ThreadPool::default_num_threads() {
  if (std::size_t n = env_thread_count(); n > 0) return n;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::shared_ptr<ThreadPool> ThreadPool::build(std::size_t n) {
  if (n == 0) n = default_num_threads();
  // Checked before anything is sized from the count.
  if (n > kMaxThreads)
    throw PoolBuildError(
        fmt::format("{} threads requested; a pool has at most {} threads", n, kMaxThreads));
  count_forks();
  std::shared_ptr<detail::Registry> registry = detail::Registry::start(n);
  ThreadPool* raw = nullptr;
  try {
    raw = new ThreadPool(registry);
  } catch (...) {
    registry->terminate();
    registry->join_threads();
    throw;
  }
  std::shared_ptr<ThreadPool> pool(raw);  // deletes raw (and stops the workers) on failure
  registry->set_handle(raw);
  return pool;
}

ThreadPool::ThreadPool(std::shared_ptr<detail::Registry> registry)
    : registry_(std::move(registry)) {}

ThreadPool::~ThreadPool() {
  // In a forked child the pool's threads and locks belong to the parent: leave it be.
  if (registry_->fork_generation() != fork_generation()) return;
  registry_->set_handle(nullptr);
  registry_->terminate();
  // A worker cannot wait for itself: dropped on one, the pool's workers exit unwaited.
  if (is_worker_thread()) registry_->detach_threads();
  else registry_->join_threads();
  registry_.~shared_ptr();
}

void ThreadPool::shutdown() noexcept {
  if (registry_->fork_generation() != fork_generation()) return;
  registry_->terminate();
}

void ThreadPool::check_usable() const {
  if (registry_->fork_generation() != fork_generation())
    panic("a thread pool inherited from the parent process cannot run work in a forked child");
}

void prepare_thread_storage() noexcept {
  // Both through volatile, so that neither access is dropped: __cxa_get_globals is declared
  // const, and any thread-local of the library allocates its whole block.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  static_cast<void>(globals);
  detail::Worker* volatile const* worker = &detail::tls_worker;
  static_cast<void>(*worker);
}

ThreadPool* current_pool() noexcept {
  const detail::Worker* worker = detail::tls_worker;
  return worker ? worker->registry().handle() : nullptr;
}

}  // namespace tervane::parallel
