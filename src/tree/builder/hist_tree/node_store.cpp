#include "tree/builder/hist_tree/node_store.h"

#include <utility>

#include "panic.h"
#include "tree/builder/hist_tree/hist_pool.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// A histogram is packed when its live cells are at most this share of its bins: a packed
// cell costs its value and its list entry, and packing and unpacking each touch it once.
constexpr std::size_t kPackShare = 4;

}  // namespace

void release_histogram(HistPool* pool, NodeEntry& entry) {
  if (pool != nullptr && !entry.hist.empty()) {
    pool->give(std::move(entry.hist), std::move(entry.live_bins));
  }
  entry.hist = {};
  entry.live_bins.reset();
  entry.live_cells.reset();
}

void pack_histogram(HistPool& pool, NodeEntry& entry) {
  if (!entry.live_bins || entry.hist.empty() ||
      entry.live_bins->size() * kPackShare > entry.hist.size()) {
    return;
  }
  const std::vector<std::uint32_t>& live = *entry.live_bins;
  std::vector<GradStats> cells(live.size());
  for (std::size_t k = 0; k < live.size(); ++k) cells[k] = entry.hist[live[k]];
  pool.give(std::move(entry.hist), live);
  entry.hist = {};
  entry.live_cells = std::move(cells);
}

void unpack_histogram(HistPool& pool, NodeEntry& entry, std::size_t bins) {
  if (!entry.live_cells) return;
  TERVANE_CHECK(entry.live_bins && entry.live_bins->size() == entry.live_cells->size(),
                "packed histogram without its list of cells");
  const std::vector<std::uint32_t>& live = *entry.live_bins;
  TERVANE_CHECK(live.empty() || live.back() < bins, "packed cell past the histogram");
  entry.hist = pool.take_clean(bins);
  const std::vector<GradStats>& cells = *entry.live_cells;
  for (std::size_t k = 0; k < live.size(); ++k) entry.hist[live[k]] = cells[k];
  entry.live_cells.reset();
}

void NodeStore::record_leaf(NodeEntry entry) {
  release_histogram(pool, entry);
  if (leaf_rows) leaf_rows->push_back(LeafRows{std::move(entry.rows), entry.node_id});
}

}  // namespace tervane::tree::builder::hist_tree
