#pragma once
// Node histograms kept from node to node and from tree to tree: the one allocator of the
// histogram builders' node histograms. A histogram comes back with the cells its node may
// have set, when the builder knows them, and only those are cleared when it is next taken,
// range by range by whoever fills that range: no split clears, or faults in, a whole
// histogram. It keeps no more buffers than were ever out at once, so what it holds between
// trees is what one tree (or the trees one training grows at once) held at its peak. Shared
// by the trees one training grows at once.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tree/grad_stats.h"

namespace tervane::tree::builder::hist_tree {

class HistPool {
 public:
  // Where a buffer was written: which of its cells may be other than +0.0, none, some (the
  // bins listed, ascending), or any.
  struct Written {
    enum class State : std::uint8_t { Clean, Some, Any };
    State state = State::Clean;
    std::vector<std::uint32_t> bins;

    // Sets every cell of [lo, hi) that may be other than +0.0 to +0.0. Once every range has
    // been cleared the buffer is clean; ranges of one buffer may be cleared at once.
    void clear(std::span<GradStats> cells, std::uint32_t lo, std::uint32_t hi) const;
  };
  struct Buffer {
    std::vector<GradStats> cells;
    Written written;
  };

  // A buffer of n cells: a clean one when at hand, then one written at some cells, then any;
  // a fresh one is clean. Empty buffers (n = 0) are not counted out.
  Buffer take(std::size_t n);
  // As take, cleared.
  std::vector<GradStats> take_clean(std::size_t n);
  // Takes a buffer back. set: the cells that may be other than +0.0 (ascending), or none when
  // any may be. A buffer beyond what was ever out at once is freed. Panics when no buffer is
  // out: a buffer given back twice, or never taken, would throw the count off.
  void give(std::vector<GradStats> cells, std::optional<std::vector<std::uint32_t>> set);

  // Buffers taken and not given back: none once the trees sharing the pool are grown.
  std::size_t out() const;
  // The bytes of the buffers kept for reuse, lists of set cells included.
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mu_;
  std::size_t cells_ = 0;  // the size of every kept buffer
  std::vector<Buffer> kept_[3];  // by state
  std::size_t out_ = 0;   // buffers taken and not given back
  std::size_t peak_ = 0;  // the most ever out at once
};

}  // namespace tervane::tree::builder::hist_tree
