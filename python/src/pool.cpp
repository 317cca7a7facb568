#include "pool.h"

#include <Python.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "errors.h"

namespace tervane::py::pool {
namespace {

// The slot of this process's generation, claimed for `pid`.
Slot& claim(std::uint32_t pid) {
  for (std::uint64_t g = parallel::fork_generation();; ++g) {
    if (g >= kSlotCount)
      throw errors::refuse(
          fmt::format("cannot start a thread pool after {} nested forks", kSlotCount));
    Slot& slot = SLOTS[g];
    std::uint32_t owner = 0;
    if (slot.owner.compare_exchange_strong(owner, pid, std::memory_order_acq_rel,
                                           std::memory_order_acquire) ||
        owner == pid)
      return slot;
  }
}

}  // namespace

parallel::ThreadPool& current() {
  Slot& slot = claim(static_cast<std::uint32_t>(::getpid()));
  if (parallel::ThreadPool* pool = slot.pool.load(std::memory_order_acquire)) return *pool;

  // Builds race freely; one pool is stored and the others are shut down. The stored pool's
  // owning handle is leaked on purpose: the pool lives until the process exits.
  std::unique_ptr<std::shared_ptr<parallel::ThreadPool>> built;
  try {
    built = std::make_unique<std::shared_ptr<parallel::ThreadPool>>(parallel::ThreadPool::build());
  } catch (const parallel::PoolBuildError& e) {
    throw errors::LazyError(PyExc_OSError, fmt::format("cannot start a thread pool: {}", e.what()));
  }
  parallel::ThreadPool* mine = built->get();
  parallel::ThreadPool* stored = nullptr;
  if (slot.pool.compare_exchange_strong(stored, mine, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    built.release();
    return *mine;
  }
  mine->shutdown();
  return *stored;
}

parallel::ThreadPool* built() noexcept {
  const std::uint64_t g = parallel::fork_generation();
  if (g >= kSlotCount) return nullptr;
  const Slot& slot = SLOTS[g];
  if (slot.owner.load(std::memory_order_acquire) != static_cast<std::uint32_t>(::getpid())) return nullptr;
  return slot.pool.load(std::memory_order_acquire);
}

}  // namespace tervane::py::pool
