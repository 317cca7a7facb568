#pragma once
// Chase-Lev work-stealing deque of job pointers (Lê, Pop, Cohen, Zappa Nardelli 2013,
// "Correct and efficient work-stealing for weak memory models").
//
// The owner pushes and pops at the bottom; thieves take from the top. The capacity is
// fixed: a full deque refuses the push and the caller runs that work inline, which
// only happens for join trees deeper than the capacity, where more parallelism would
// not help anyway. A fixed ring means no resizing and no retired arrays to reclaim.
#include <array>
#include <atomic>
#include <cstdint>

namespace tervane::parallel::detail {

struct Job;

class WorkDeque {
 public:
  static constexpr std::int64_t kCapacity = 1024;

  enum class StealStatus { kEmpty, kRetry, kSuccess };
  struct Stolen {
    StealStatus status;
    Job* job;
  };

  enum class PushResult { kFull, kWasEmpty, kHadWork };

  // Owner only. kHadWork tells that older jobs were still waiting for a thief.
  PushResult push(Job* job) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    if (b - t >= kCapacity) return PushResult::kFull;
    slots_[static_cast<std::size_t>(b & kMask)].store(job, std::memory_order_relaxed);
    // Publishes the slot and the job's contents to thieves (their acquire of bottom_).
    bottom_.store(b + 1, std::memory_order_release);
    return b > t ? PushResult::kHadWork : PushResult::kWasEmpty;
  }

  // Owner only. The most recently pushed job, or nullptr.
  Job* pop() noexcept {
    // Only the owner adds jobs, so a deque seen empty here stays empty; skip the fence.
    if (looks_empty()) return nullptr;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    bottom_.store(b, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_relaxed);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    Job* job = slots_[static_cast<std::size_t>(b & kMask)].load(std::memory_order_relaxed);
    if (t == b) {
      // Last element: race the thieves for it.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
        job = nullptr;
      bottom_.store(b + 1, std::memory_order_relaxed);
    }
    return job;
  }

  // Any thread. The oldest job; kRetry when another thief or the owner won the race.
  Stolen steal() noexcept {
    // Cheap look first: idle workers sweep mostly empty deques, and the fence below
    // is a full barrier.
    if (looks_empty()) return {StealStatus::kEmpty, nullptr};
    std::int64_t t = top_.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_acquire);
    if (t >= b) return {StealStatus::kEmpty, nullptr};
    Job* job = slots_[static_cast<std::size_t>(t & kMask)].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed))
      return {StealStatus::kRetry, nullptr};
    return {StealStatus::kSuccess, job};
  }

  // Any thread; a hint only.
  bool looks_empty() const noexcept {
    return bottom_.load(std::memory_order_relaxed) <= top_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kMask = kCapacity - 1;
  static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

  // Thieves hammer top_, the owner writes bottom_: keep them on separate lines.
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::array<std::atomic<Job*>, kCapacity> slots_{};
};

}  // namespace tervane::parallel::detail
