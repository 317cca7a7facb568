#pragma once
// The process's thread pool, one per fork generation.
//
// A table of 64 slots indexed by the core's fork count (parallel::fork_generation, which the
// module starts at import, so every later fork moves the child one slot up). A process claims
// its slot by writing its pid into the owner word (compare-and-exchange from 0) and builds its
// pool there on first use; it never touches the parent's pool, whose workers do not exist in
// the child. A slot owned by another pid (a fork the count missed) is passed over for the next
// one. Slots are never cleared and pools never released.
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

// The process's pool, built on first use; valid for the rest of the process. Touches no
// Python object (call it without the interpreter lock). Throws errors::LazyError: the
// TervaneError refusal past the last generation, or OSError when the pool cannot be built.
parallel::ThreadPool& current();

// The process's pool when it has been built, else nullptr; builds and claims nothing.
parallel::ThreadPool* built() noexcept;

}  // namespace tervane::py::pool
