#pragma once
// Pools for tests: built once per size and kept for the process, like the module's pool.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "parallel/thread_pool.h"

namespace tervane::testing {

inline std::shared_ptr<parallel::ThreadPool> pool_of(std::size_t n) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<parallel::ThreadPool>> pools(9);
  std::lock_guard<std::mutex> lock(mutex);
  if (!pools[n]) pools[n] = parallel::ThreadPool::build(n);
  return pools[n];
}

}  // namespace tervane::testing
