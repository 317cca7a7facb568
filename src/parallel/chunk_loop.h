#pragma once
// The engine behind the chunked algorithms: runs body(k) for every chunk k of
// [0, n_chunks) on the calling worker's pool.
//
// Splitting: the range is first dealt out, one equal part per thread (by halves, so
// the first steals spread over many deques). Then lazily: a worker runs its part chunk
// by chunk and gives away the upper half of what is left when an idle worker has asked
// it for work and its own deque is empty. Split-off parts are queued as jobs that
// split the same way, so the pool balances uneven or interrupted chunks down to single
// chunks, and splits no more often than idle workers come asking. The parts share one
// pending count instead of a tree of joins, so the end of the loop is one wake-up, not
// a chain of them. Chunks must not wait for one another: a part's chunks run in order
// on one thread.
//
// Errors: a failing chunk stops its range and lowers the "first failed" mark, which
// makes ranges skip the chunks above it; the loop rethrows the exception of the lowest
// failing chunk once every piece is done.
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "parallel/job.h"
#include "parallel/registry.h"

namespace tervane::parallel::detail {

// Splits stop at ranges of about n_chunks / (threads * kPiecesPerThread) chunks: finer
// pieces do not balance better, and with tiny chunks the steals would cost more than
// the work. A loop of about one chunk per thread is dealt out down to single chunks, so
// that every chunk can be in progress at once.
inline constexpr std::size_t kPiecesPerThread = 16;

template <class Body>
class ChunkLoop {
 public:
  // Runs on worker (of a pool with threads > 1) and returns when every chunk is done.
  static void run(Worker& worker, std::size_t n_chunks, const Body& body) {
    ChunkLoop loop(worker, n_chunks, body);
    try {
      loop.run_range(worker, 0, n_chunks, worker.registry().num_threads(), loop.root_);
    } catch (abi::__forced_unwind&) {
      // The queued pieces point into this frame: let them finish before unwinding it.
      loop.finish_piece();
      worker.wait_until(loop.done_.core());
      throw;
    }
    loop.finish_piece();
    worker.wait_until(loop.done_.core());
    loop.rethrow_first_error();
  }

 private:
  struct Piece : Job {
    ChunkLoop* loop = nullptr;
    std::size_t lo = 0, hi = 0;
    std::size_t deal = 0;
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error;
  };

  ChunkLoop(Worker& worker, std::size_t n_chunks, const Body& body)
      : body_(body),
        min_split_(std::max<std::size_t>(
            1, n_chunks / (worker.registry().num_threads() * kPiecesPerThread))),
        n_pieces_(std::min(n_chunks / min_split_ + 1,
                           worker.registry().num_threads() * (kPiecesPerThread + 1))),
        pieces_(std::allocator<Piece>().allocate(n_pieces_)),
        done_(worker) {
    root_.loop = this;
  }

  ~ChunkLoop() {
    const std::size_t used = std::min(next_piece_.load(std::memory_order_relaxed), n_pieces_);
    for (std::size_t i = 0; i < used; ++i) std::destroy_at(&pieces_[i]);
    std::allocator<Piece>().deallocate(pieces_, n_pieces_);
  }

  ChunkLoop(const ChunkLoop&) = delete;
  ChunkLoop& operator=(const ChunkLoop&) = delete;

  static void execute_piece(Job* job) {
    Piece& piece = static_cast<Piece&>(*job);
    ChunkLoop& loop = *piece.loop;
    loop.run_range(*tls_worker, piece.lo, piece.hi, piece.deal, piece);
    loop.finish_piece();  // last touch of the loop
  }

  void finish_piece() noexcept {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.set();
  }

  // deal: among how many threads this range is still to be shared up front, in equal
  // parts. Dealing by halves spreads the first steals over many deques instead of one.
  void run_range(Worker& worker, std::size_t lo, std::size_t hi, std::size_t deal,
                 Piece& record) {
    while (deal > 1 && hi - lo >= 2) {
      const std::size_t give = deal / 2, keep = deal - give;
      const std::size_t len = hi - lo;
      const std::size_t mid = lo + len / deal * keep + len % deal * keep / deal;
      if (!queue_piece(worker, mid, hi, give)) break;
      hi = mid;
      deal = keep;
    }
    const Body body = body_;  // a local copy stays in registers across the atomic loads
    for (std::size_t k = lo; k < hi; ++k) {
      if (k > first_failed_.load(std::memory_order_relaxed)) return;  // a lower chunk failed
      if (hi - k >= std::max<std::size_t>(min_split_, 2) && worker.split_requested()) {
        hi = split(worker, k, hi);
      }
      try {
        body(k);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        record.failed_at = k;
        record.error = std::current_exception();
        lower_first_failed(k);
        return;
      }
    }
  }

  // Queues the upper half of [k, hi) for thieves; returns the new end of this range.
  std::size_t split(Worker& worker, std::size_t k, std::size_t hi) {
    const std::size_t mid = k + (hi - k) / 2;
    return queue_piece(worker, mid, hi, 1) ? mid : hi;
  }

  // False when out of pieces or the deque is full: the caller keeps the range.
  bool queue_piece(Worker& worker, std::size_t lo, std::size_t hi, std::size_t deal) {
    if (next_piece_.load(std::memory_order_relaxed) >= n_pieces_) return false;
    const std::size_t slot = next_piece_.fetch_add(1, std::memory_order_relaxed);
    if (slot >= n_pieces_) return false;
    Piece& piece = *std::construct_at(&pieces_[slot]);
    piece.execute_fn = &ChunkLoop::execute_piece;
    piece.loop = this;
    piece.lo = lo;
    piece.hi = hi;
    piece.deal = deal;
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (!worker.push(&piece)) {
      pending_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  void lower_first_failed(std::size_t k) noexcept {
    std::size_t seen = first_failed_.load(std::memory_order_relaxed);
    while (k < seen &&
           !first_failed_.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
    }
  }

  void rethrow_first_error() {
    if (first_failed_.load(std::memory_order_relaxed) == std::numeric_limits<std::size_t>::max())
      return;
    const Piece* first = &root_;
    const std::size_t used = std::min(next_piece_.load(std::memory_order_relaxed), n_pieces_);
    for (std::size_t i = 0; i < used; ++i)
      if (pieces_[i].failed_at < first->failed_at) first = &pieces_[i];
    std::rethrow_exception(first->error);
  }

  // Read by every chunk: kept away from the counters below, whose updates would
  // otherwise evict it from every core's cache.
  alignas(64) const Body& body_;
  const std::size_t min_split_;
  const std::size_t n_pieces_;
  Piece* pieces_;  // constructed on use, up to next_piece_
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};

  alignas(64) std::atomic<std::size_t> pending_{1};  // the root's range plus queued pieces
  std::atomic<std::size_t> next_piece_{0};
  WorkerLatch done_;
  Piece root_;
};

}  // namespace tervane::parallel::detail
