#include "parallel/job.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace tervane::parallel::detail {
namespace {
constexpr std::chrono::microseconds kLockLatchSpin{100};
}  // namespace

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
  // Spin first: a pool that is already running usually answers within microseconds,
  // and parking costs two system calls and a wake-up latency. Mostly yields: this
  // thread is not a worker and must not hold a core the workers need.
  SpinWait spin(kLockLatchSpin, std::chrono::nanoseconds(0));
  while (!core_.probe()) {
    if (!spin.spin()) break;
  }
  std::atomic<std::uint32_t>& word = core_.word();
  for (;;) {
    if (!core_.announce_sleep()) return;  // set meanwhile
    futex_wait(word, CoreLatch::kSleeping);
    if (core_.probe()) return;
  }
}

}  // namespace tervane::parallel::detail
