#pragma once
// One pool per thread count, built on first use and kept for the whole run, so the benchmarks
// time the work and not the workers' start-up.
#include <cstddef>
#include <map>
#include <memory>

#include "parallel/parallel.h"

namespace tervane::bench {

inline std::shared_ptr<parallel::ThreadPool> shared_pool(std::size_t threads) {
  static std::map<std::size_t, std::shared_ptr<parallel::ThreadPool>> pools;
  auto& pool = pools[threads];
  if (!pool) pool = parallel::ThreadPool::build(threads);
  return pool;
}

inline parallel::ThreadPool& pool_of(std::size_t threads) { return *shared_pool(threads); }

}  // namespace tervane::bench
