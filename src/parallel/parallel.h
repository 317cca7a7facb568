#pragma once
// Parallel algorithms on the pool the caller runs on (see thread_pool.h). Called outside
// any pool, or on a one-thread pool, they run serially on the calling thread.
//
// Chunked loops use fixed chunks: chunk k covers [begin + k*chunk, min(end, begin +
// (k+1)*chunk)) whatever the thread count; only which thread runs which chunks adapts
// to the pool (see chunk_loop.h). Results never depend on the thread count. Chunks of
// one call must not wait for one another: several may run in turn on one thread.
//
// Exceptions: a call returns only after every chunk it started has finished. When chunks
// throw, the caller gets the exception of the lowest-numbered failing chunk; chunks after
// a failure may be skipped, chunks before it always run. join rethrows a's exception
// when both halves throw, after both have finished. Forced unwinds (thread
// cancellation) are never caught.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "panic.h"
#include "parallel/chunk_loop.h"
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
template <class BJob>
void reclaim(Worker& worker, BJob& job_b, bool run_if_found) {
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

// a runs here; b is offered to thieves.
template <class A, class B>
auto join_impl(A& a, B& b) {
  using RA = std::invoke_result_t<A&>;
  using RB = std::invoke_result_t<B&>;
  JobResult<RA> ra;
  Worker* worker = spreading_worker();
  if (worker == nullptr || worker->registry().num_threads() == 1) {
    JobResult<RB> rb;
    ra.run(a);
    rb.run(b);
    return finish_join(ra, rb);
  }
  StackJob<WorkerLatch, B> job_b(b, *worker);
  if (!worker->push(&job_b)) {
    // Deque full: this tree is deep enough, stay serial here.
    ra.run(a);
    job_b.run_inline();
    return finish_join(ra, job_b.result());
  }
  try {
    ra.run(a);
  } catch (...) {
    // Only a forced unwind gets here; job_b must not outlive this frame.
    reclaim(*worker, job_b, false);
    throw;
  }
  reclaim(*worker, job_b, true);
  return finish_join(ra, job_b.result());
}

// Calls body(k) once for every k in [0, n_chunks).
template <class Body>
void for_each_chunk(std::size_t n_chunks, const Body& body) {
  Worker* worker = spreading_worker();
  if (worker == nullptr || worker->registry().num_threads() == 1 || n_chunks <= 1) {
    for (std::size_t k = 0; k < n_chunks; ++k) body(k);
    return;
  }
  ChunkLoop<Body>::run(*worker, n_chunks, body);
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
  return detail::join_impl(a, b);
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
