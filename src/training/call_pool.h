#pragma once
// The pool a training call runs in: `nthread` threads built for the call (and shut down with
// it), or the caller's current pool when `nthread` is 0.
#include <cstdint>
#include <memory>

#include "error.h"
#include "parallel/thread_pool.h"

namespace tervane::training {

// body() inside the call's pool. A pool that cannot be built is the invalid-parameter error
// on `nthread` carrying the pool's own description.
template <class F>
auto in_call_pool(std::uint64_t nthread, F&& body) {
  if (nthread == 0) return body();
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
  return pool->install(body);
}

}  // namespace tervane::training
