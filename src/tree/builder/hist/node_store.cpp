#include "tree/builder/hist/node_store.h"

#include <utility>

#include "tree/builder/child_histograms.h"

namespace tervane::tree::builder::hist {

void NodeStore::record_leaf(NodeEntry entry) {
  partition::recycle_histogram(entry.hist);
  if (leaf_rows) leaf_rows->push_back(LeafRows{std::move(entry.rows), entry.node_id});
}

}  // namespace tervane::tree::builder::hist
