#include "tree/builder/hist/node_store.h"

#include <utility>

namespace tervane::tree::builder::hist {

void NodeStore::record_leaf(NodeEntry entry) {
  if (leaf_rows) leaf_rows->push_back(LeafRows{std::move(entry.rows), entry.node_id});
}

}  // namespace tervane::tree::builder::hist
