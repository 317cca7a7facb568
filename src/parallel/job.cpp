#include "parallel/job.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace tervane::parallel::detail {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
          nullptr, nullptr, 0);
}

void LockLatch::set() noexcept {
  // A wake on a word whose frame is already gone is harmless: futex wake only touches
  // the kernel's wait queue for that address.
  std::atomic<std::uint32_t>& word = core_.word();
  if (core_.set()) futex_wake(word, INT_MAX);
}

void LockLatch::wait() noexcept {
  // Brief spin: a pool that is already running usually answers within microseconds,
  // and parking costs two system calls and a context switch. Yield rather than pause
  // after the first rounds so a waiter sharing a core with a worker gives it way.
  constexpr int kPauseRounds = 64;
  constexpr int kYieldRounds = 32;
  for (int round = 0; round < kPauseRounds + kYieldRounds; ++round) {
    if (core_.probe()) return;
    if (round < kPauseRounds) {
      for (int k = 0; k < 16; ++k) cpu_relax();
    } else {
      sched_yield();
    }
  }
  std::atomic<std::uint32_t>& word = core_.word();
  for (;;) {
    if (!core_.announce_sleep()) return;  // set meanwhile
    futex_wait(word, CoreLatch::kSleeping);
    if (core_.probe()) return;
  }
}

}  // namespace tervane::parallel::detail
