#pragma once
// The compact encoder: a trained BoostedModel as a compact frame. Distinct leaf values,
// thresholds and category sets become dictionaries, each feature gets the narrowest exact
// number encoding, each tree the smaller of its heap and preorder layouts.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/compact/decode.h"
#include "tree/reg_tree.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::model::compact {

// One used feature, in ascending feature order.
struct MapEntry {
  std::uint32_t feature = 0;
  NumericType type = NumericType::Unsigned;
  std::uint8_t width_code = 0;
  std::uint8_t length_width = 0;  // categorical only
  std::vector<float> thresholds;  // IEEE total order
  std::vector<std::vector<std::uint32_t>> sets;  // canonical, lexicographic

  std::uint64_t size() const noexcept { return type == NumericType::Categorical ? sets.size() : thresholds.size(); }
};

// The narrowest exact encoding of a feature's thresholds (sorted, distinct bit patterns):
// per width code unsigned, then signed integers, binary16 at code 4, else binary32.
MapEntry numeric_entry(std::uint32_t feature, std::vector<float> thresholds);

// Leaf-value table index by the value's bit pattern.
using LeafIndex = std::unordered_map<std::uint32_t, std::uint32_t>;

// What a node's payload is written from.
struct Encoding {
  std::span<const MapEntry> map;
  const LeafIndex* leaf_index = nullptr;
  Widths widths;
  DirectionMode direction = DirectionMode::AllLeft;

  // At the sink's cursor: a leaf's value index, or a split's map index, dictionary index
  // and, in per-split mode, its missing direction.
  void write_node(BitWriter& sink, std::span<const std::uint32_t> categories, const tree::Node& node) const;
};

// The frame. Refuses gblinear, linear-leaf and vector-leaf models, a feature split both
// ways and counts beyond 32 bits ("compact model: ...").
std::string encode(const BoostedModel& model);

struct ModelSizeReport {
  std::uint64_t native_bytes = 0;
  std::uint64_t compact_bytes = 0;
  std::uint64_t trees = 0;
  std::uint64_t splits = 0;
  std::uint64_t leaves = 0;
  std::uint64_t used_features = 0;
  std::uint64_t thresholds = 0;
  std::uint64_t leaf_values = 0;
};

}  // namespace tervane::model::compact
