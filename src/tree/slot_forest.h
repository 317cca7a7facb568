#pragma once
// SlotForest: the compact forest's nodes again, each split column replaced by its slot
// among the columns the forest splits on, for rows kept as a table per split column (wide
// CSR rows): two keys per slot rather than per column up to the largest split column. Node
// order, children, keys and leaves are the compact forest's, so a leaf found here is the
// same node there.
#include <vector>

#include "data/column_slots.h"
#include "tree/compact.h"

namespace tervane::tree {

struct SlotForest {
  data::ColumnSlots columns;  // every split column of the forest
  std::vector<CNode> nodes;   // CompactForest::nodes with slots for columns

  static SlotForest build(const CompactForest& forest);
};

}  // namespace tervane::tree
