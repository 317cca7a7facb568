#pragma once
// Parallel algorithms on the pool the caller runs on (see thread_pool.h). Called outside
// any pool, or on a one-thread pool, they run serially on the calling thread.
//
// Chunked loops use fixed chunks: chunk k covers [begin + k*chunk, min(end, begin +
// (k+1)*chunk)) whatever the thread count; only the grouping of chunks into jobs adapts
// to the pool (split in halves about log2(threads) deep, and further where thieves take
// work). Results never depend on the thread count.
//
// Exceptions: a call returns only after every chunk it started has finished. When chunks
// throw, the caller gets the exception of the lowest-numbered failing chunk; chunks after
// a failure may be skipped, chunks before it always run. join rethrows a's exception
// when both halves throw, after both have finished. Forced unwinds (thread
// cancellation) are never caught.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "panic.h"
#include "parallel/job.h"
#include "parallel/registry.h"
#include "parallel/thread_pool.h"

namespace tervane::parallel {
namespace detail {

template <class T>
using JoinValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class R>
JoinValue<R> take_join_value(JobResult<R>& result) {
  if constexpr (std::is_void_v<R>) {
    result.take();
    return {};
  } else {
    return result.take();
  }
}

template <class RA, class RB>
auto finish_join(JobResult<RA>& ra, JobResult<RB>& rb) {
  if (ra.failed()) std::rethrow_exception(ra.error());
  if (rb.failed()) std::rethrow_exception(rb.error());
  if constexpr (std::is_void_v<RA> && std::is_void_v<RB>) {
    return;
  } else {
    JoinValue<RA> a = take_join_value(ra);
    return std::pair<JoinValue<RA>, JoinValue<RB>>(std::forward<JoinValue<RA>>(a),
                                                   take_join_value(rb));
  }
}

// Gets job_b back: runs it here if nobody stole it, else helps the pool until the thief
// has finished it.
template <class Job_>
void reclaim(Worker& worker, Job_& job_b, bool run_if_found) {
  while (!job_b.latch().probe()) {
    Job* job = worker.pop();
    if (job == &job_b) {
      if (run_if_found) job_b.run_inline();
      return;
    }
    if (job == nullptr) {
      worker.wait_until(job_b.latch().core());
      return;
    }
    job->execute();  // an older job of ours, queued below job_b
  }
}

// a(false) runs here; b(migrated) is offered to thieves.
template <class A, class B>
auto join_context(A& a, B& b) {
  using RA = std::invoke_result_t<A&, bool>;
  using RB = std::invoke_result_t<B&, bool>;
  JobResult<RA> ra;
  Worker* worker = tls_worker;
  if (worker == nullptr || worker->registry().num_threads() == 1) {
    JobResult<RB> rb;
    ra.run([&]() -> RA { return a(false); });
    rb.run([&]() -> RB { return b(false); });
    return finish_join(ra, rb);
  }
  StackJob<WorkerLatch, B> job_b(b, *worker);
  if (!worker->push(&job_b)) {
    // Deque full: this tree is deep enough, stay serial here.
    ra.run([&]() -> RA { return a(false); });
    job_b.run_inline();
    return finish_join(ra, job_b.result());
  }
  try {
    ra.run([&]() -> RA { return a(false); });
  } catch (...) {
    // Only a forced unwind gets here; job_b must not outlive this frame.
    reclaim(*worker, job_b, false);
    throw;
  }
  reclaim(*worker, job_b, true);
  return finish_join(ra, job_b.result());
}

// Chunk ranges are split in two places. Up front, in halves about log2(threads) deep,
// so every thread starts with a share. Then on demand: a running range gives away the
// upper half of what it has left whenever its worker's deque is empty and another
// worker is looking for work. That balances uneven or interrupted chunks down to one
// chunk, and splits no more often than thieves come asking.
template <class Leaf>
void split_chunks(std::size_t splits, std::size_t lo, std::size_t hi, Leaf& leaf) {
  if (splits > 0 && hi - lo >= 2) {
    splits /= 2;
    const std::size_t mid = lo + (hi - lo) / 2;
    auto left = [&](bool) { split_chunks(splits, lo, mid, leaf); };
    auto right = [&](bool) { split_chunks(splits, mid, hi, leaf); };
    join_context(left, right);
  } else {
    leaf(lo, hi);
  }
}

inline void lower_to(std::atomic<std::size_t>& target, std::size_t value) noexcept {
  std::size_t seen = target.load(std::memory_order_relaxed);
  while (value < seen &&
         !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// On-demand splits stop at ranges of about n_chunks / (threads * kPiecesPerThread)
// chunks: finer pieces do not balance better, and with tiny chunks the steals would
// cost more than the work.
inline constexpr std::size_t kPiecesPerThread = 16;

// Calls body(k) once for every k in [0, n_chunks).
template <class Body>
void for_each_chunk(std::size_t n_chunks, const Body& body) {
  const std::size_t threads = current_num_threads();
  if (threads == 1 || n_chunks <= 1) {
    for (std::size_t k = 0; k < n_chunks; ++k) body(k);
    return;
  }
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  struct Leaf {
    std::atomic<std::size_t>& first_failed;
    const Body& body;
    std::size_t min_split;

    void operator()(std::size_t lo, std::size_t hi) {
      const Worker& worker = *tls_worker;
      const Body local = body;  // a local copy stays in registers across the atomic loads
      for (std::size_t k = lo; k < hi; ++k) {
        if (k > first_failed.load(std::memory_order_relaxed)) return;  // a lower chunk failed
        if (hi - k >= min_split && worker.others_hungry()) {
          split_chunks(1, k, hi, *this);
          return;
        }
        try {
          local(k);
        } catch (...) {
          lower_to(first_failed, k);
          throw;
        }
      }
    }
  } leaf{first_failed, body,
         std::max<std::size_t>(2, n_chunks / (threads * kPiecesPerThread))};
  split_chunks(threads, 0, n_chunks, leaf);
}

inline std::size_t chunk_count(std::size_t begin, std::size_t end, std::size_t chunk) {
  TERVANE_CHECK(chunk > 0, "chunk size must be positive");
  if (end <= begin) return 0;
  const std::size_t n = end - begin;
  return n / chunk + (n % chunk != 0 ? 1 : 0);
}

// One result slot per index, written from any thread. vector<bool> packs bits, so bool
// (and types without a default value) go through optional.
template <class R>
class ResultSlots {
  static constexpr bool kPlain = std::is_default_constructible_v<R> &&
                                 std::is_move_assignable_v<R> && !std::is_same_v<R, bool>;
  using Slot = std::conditional_t<kPlain, R, std::optional<R>>;

 public:
  explicit ResultSlots(std::size_t n) : slots_(n) {}

  template <class V>
  void put(std::size_t i, V&& value) {
    if constexpr (kPlain) {
      slots_[i] = std::forward<V>(value);
    } else {
      slots_[i].emplace(std::forward<V>(value));
    }
  }

  R& at(std::size_t i) {
    if constexpr (kPlain) {
      return slots_[i];
    } else {
      return *slots_[i];
    }
  }

  std::vector<R> release() {
    if constexpr (kPlain) {
      return std::move(slots_);
    } else {
      std::vector<R> out;
      out.reserve(slots_.size());
      for (auto& slot : slots_) out.push_back(std::move(*slot));
      return out;
    }
  }

 private:
  std::vector<Slot> slots_;
};

}  // namespace detail

// Runs a() and b(), possibly in parallel. Returns void when both return void, else the
// pair of results (std::monostate standing in for a void one).
template <class A, class B>
auto join(A&& a, B&& b) {
  auto run_a = [&a](bool) -> decltype(auto) { return a(); };
  auto run_b = [&b](bool) -> decltype(auto) { return b(); };
  return detail::join_context(run_a, run_b);
}

// Calls f(chunk_begin, chunk_end) once per fixed chunk of [begin, end).
template <class F>
void parallel_for(std::size_t begin, std::size_t end, std::size_t chunk, F&& f) {
  const std::size_t n_chunks = detail::chunk_count(begin, end, chunk);
  auto body = [begin, end, chunk, &f](std::size_t k) {
    const std::size_t lo = begin + k * chunk;
    f(lo, lo + std::min(chunk, end - lo));
  };
  detail::for_each_chunk(n_chunks, body);
}

// result[i] = f(i) for i in [0, n_items), in order.
template <class F>
auto parallel_map(std::size_t n_items, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  detail::ResultSlots<R> slots(n_items);
  auto body = [&slots, &f](std::size_t i) { slots.put(i, f(i)); };
  detail::for_each_chunk(n_items, body);
  return slots.release();
}

// Left fold, in chunk order, of map_chunk(chunk_begin, chunk_end) over the fixed chunks
// of [begin, end), starting from identity:
//   combine(...combine(combine(identity, m0), m1)..., m_last)
// Bit-identical for any thread count, floats included.
template <class T, class Map, class Combine>
T parallel_reduce(std::size_t begin, std::size_t end, std::size_t chunk, T identity,
                  Map&& map_chunk, Combine&& combine) {
  const std::size_t n_chunks = detail::chunk_count(begin, end, chunk);
  detail::ResultSlots<T> partials(n_chunks);
  auto body = [begin, end, chunk, &partials, &map_chunk](std::size_t k) {
    const std::size_t lo = begin + k * chunk;
    partials.put(k, map_chunk(lo, lo + std::min(chunk, end - lo)));
  };
  detail::for_each_chunk(n_chunks, body);
  T acc = std::move(identity);
  for (std::size_t k = 0; k < n_chunks; ++k) acc = combine(std::move(acc), std::move(partials.at(k)));
  return acc;
}

}  // namespace tervane::parallel
