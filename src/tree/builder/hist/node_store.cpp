/*
 * Hands a node's histogram and live bins back to the pool, if any, and clears them; record_leaf
 * also saves the leaf's rows with its id when leaf_rows is set.
 */
#include "tree/builder/hist/node_store.h"

#include <utility>

#include "tree/builder/hist/hist_pool.h"

namespace tervane::tree::builder::hist {

void release_histogram(HistPool* pool, NodeEntry& entry) noexcept {
  if (pool != nullptr) {
    pool->give(std::move(entry.hist), std::move(entry.live_bins));
  }
  entry.hist = {};
  entry.live_bins.reset();
}

void NodeStore::record_leaf(NodeEntry entry) {
  release_histogram(pool, entry);
  if (leaf_rows) leaf_rows->push_back(LeafRows{std::move(entry.rows), entry.node_id});
}

}  // namespace tervane::tree::builder::hist
