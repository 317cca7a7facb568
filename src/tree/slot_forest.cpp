#include "tree/slot_forest.h"

#include <cstdint>

#include "tree/compact_walk.h"

namespace tervane::tree {

SlotForest SlotForest::build(const CompactForest& forest) {
  const std::vector<CNode>& nodes = forest.nodes;
  std::vector<std::uint32_t> split_columns;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (!compact::is_leaf(nodes[i], i)) split_columns.push_back(nodes[i].slot >> 5);
  }
  SlotForest out{data::ColumnSlots(std::move(split_columns)), nodes};
  for (std::uint32_t i = 0; i < out.nodes.size(); ++i) {
    CNode& n = out.nodes[i];
    // The low five bits carry the missing direction; the column sits above them.
    if (!compact::is_leaf(n, i)) n.slot = (out.columns.slot(n.slot >> 5) << 5) | (n.slot & 31u);
  }
  return out;
}

}  // namespace tervane::tree
