#pragma once
// The process's thread pool, one per fork generation.
//
// A table of 64 slots indexed by GENERATION. A process claims the slot of its generation
// by writing its pid into the owner word (compare-and-exchange from 0) and builds its pool
// there on first use. A forked child moves to the next generation (through the fork hook,
// or because it finds its slot owned by the parent's pid) and so never touches the
// parent's pool, whose workers do not exist in the child. Slots are never cleared and
// pools never released.
#include <array>
#include <atomic>
#include <cstdint>

#include "parallel/thread_pool.h"

namespace tervane::py::pool {

inline constexpr std::uint64_t kSlotCount = 64;

struct Slot {
  std::atomic<parallel::ThreadPool*> pool{nullptr};  // set once, never replaced
  std::atomic<std::uint32_t> owner{0};               // pid; 0 = unclaimed
};

// Atomics only: constant-initialised, with no destructor to run at exit.
inline constinit std::array<Slot, kSlotCount> SLOTS{};

// Index of the slot this process uses; only ever increased (by fork hooks and owner checks).
inline constinit std::atomic<std::uint64_t> GENERATION{0};

// os.register_at_fork's after_in_child hook: the child moves to the next generation.
inline void after_fork_in_child() noexcept { GENERATION.fetch_add(1, std::memory_order_acq_rel); }

// The process's pool, built on first use; valid for the rest of the process. Touches no
// Python object (call it without the interpreter lock). Throws errors::LazyError: the
// TervaneError refusal past the last generation, or OSError when the pool cannot be built.
parallel::ThreadPool& current();

}  // namespace tervane::py::pool
