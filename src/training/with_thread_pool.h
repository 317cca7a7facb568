#pragma once
// The per-call pool of the training entries: a job runs on a pool of exactly `nthread`
// threads built for the call (and shut down after it), or in the caller's pool for 0.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "error.h"
#include "parallel/thread_pool.h"

namespace tervane::training {

template <class Job>
std::invoke_result_t<Job&> with_thread_pool(std::uint64_t nthread, Job&& job) {
  if (nthread == 0) return job();
  std::shared_ptr<parallel::ThreadPool> pool;
  try {
    pool = parallel::ThreadPool::build(nthread);
  } catch (const parallel::PoolBuildError& e) {
    throw TervaneError::invalid_parameter("nthread", e.what());
  }
  struct Shutdown {
    parallel::ThreadPool& pool;
    ~Shutdown() { pool.shutdown(); }
  } shutdown{*pool};
  return pool->install(job);
}

}  // namespace tervane::training
