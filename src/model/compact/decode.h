#pragma once
// The compact model in memory and its reader: the frame ("TVTD", version 1, metadata
// sections, bit stream) is checked once and kept with 8 zero bytes of padding; the
// dictionaries, leaf values and tree layouts are decoded into flat tables, and every tree
// slot is decoded from the packed bits when prediction visits it.
//
// Decoded tables stay within 64 bytes per frame byte however the frame is crafted: a tree
// takes at least 2 bits and 16 bytes of layout, a category set at least 1 bit and 8 bytes
// of bounds; thresholds, categories and map entries take less.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/compact/bitstream.h"
#include "model/objective.h"
#include "model/predictions.h"
#include "model/shrinkage.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::model::compact {

inline constexpr std::string_view kMagic = "TVTD";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint64_t kFrameHeaderBytes = 9;
inline constexpr std::uint32_t kMaxHeapDepth = 24;

// Where a missing value goes: every split left, every split right, or one bit per split.
enum class DirectionMode : std::uint8_t { AllLeft = 0, AllRight = 1, PerSplit = 2 };

enum class NumericType : std::uint8_t { Unsigned = 0, Signed = 1, Float = 2, Categorical = 3 };

enum class TreeKind : std::uint8_t { Heap = 0, Preorder = 1 };

// The metadata sections, decoded.
struct Meta {
  std::optional<Shrinkage> shrinkage;
  ModelObjective objective;
  double max_delta_step = 0.0;
  std::uint64_t num_class = 0;
  std::uint64_t n_targets = 1;
  std::uint64_t num_parallel_tree = 1;

  static bool is_known(std::string_view name) noexcept;
  static Meta decode(std::string_view metadata);
};

struct Header {
  std::uint32_t n_features = 0;  // F
  std::uint32_t n_outputs = 0;   // K
  std::vector<float> base_scores;
  std::uint32_t n_trees = 0;  // N
  std::optional<std::vector<float>> tree_weights;
  DirectionMode direction = DirectionMode::AllLeft;
  std::uint32_t used_features = 0;   // U
  std::uint32_t max_dictionary = 0;  // M
  std::uint32_t leaf_values = 0;     // V
  std::uint32_t heap_depth_width = 0;
  std::uint32_t preorder_count_width = 0;
};

// Widths derived from the header, never stored.
struct Widths {
  std::uint32_t feature = 0;     // FB
  std::uint32_t dictionary = 0;  // TB
  std::uint32_t leaf = 0;        // LB
  std::uint32_t direction = 0;   // DB
  std::uint32_t id = 0;          // bitlen(F - 1)

  static Widths of(const Header& header) noexcept;
  std::uint32_t split() const noexcept { return feature + dictionary + direction; }  // S
};

struct MapSpec {
  std::uint32_t feature = 0;
  std::uint32_t size = 0;  // dictionary entries, 1 to M
  NumericType type = NumericType::Unsigned;
  std::uint8_t width_code = 0;
  std::uint8_t length_width = 0;  // category-length width, type 3 only

  std::uint32_t value_width() const noexcept { return 1u << width_code; }
};

// One used feature's dictionary: `size` thresholds from `first` in the threshold table, or
// `size` category sets from set `first` of the set table.
struct FeatureEntry {
  std::uint64_t first = 0;
  std::uint32_t feature = 0;
  std::uint32_t size = 0;
  bool categorical = false;
};

struct Dictionaries {
  std::vector<FeatureEntry> entries;  // map order
  std::vector<float> thresholds;
  std::vector<std::uint64_t> set_bounds;  // set j is categories[set_bounds[j] .. set_bounds[j + 1])
  std::vector<std::uint32_t> categories;

  std::span<const std::uint32_t> set(std::uint64_t j) const noexcept {
    return std::span<const std::uint32_t>(categories).subspan(set_bounds[j], set_bounds[j + 1] - set_bounds[j]);
  }
};

struct PackedTree {
  std::uint64_t first = 0;  // bit of the first slot
  std::uint32_t count = 0;  // preorder: node count; heap: depth
  TreeKind kind = TreeKind::Heap;
  bool dense = false;
};

// One decoded node slot.
struct Slot {
  bool leaf = false;
  bool missing_left = false;
  std::uint32_t feature = 0;  // index into the feature map
  std::uint32_t index = 0;    // dictionary index of a split, leaf-value index of a leaf
  std::uint32_t offset = 0;   // right-child offset (preorder splits; 0 elsewhere)
};

// The frame's metadata and bit stream.
std::pair<std::string_view, std::string_view> split_frame(std::string_view bytes);
Header read_header(BitReader& reader, const Meta& meta);
std::vector<MapSpec> read_feature_map(BitReader& reader, const Header& header, const Widths& widths);
Dictionaries read_dictionaries(BitReader& reader, std::span<const MapSpec> map);
std::vector<PackedTree> read_tree_layouts(BitReader& reader, const Header& header, const Widths& widths);

class CompactModel {
 public:
  // Checks the whole frame; the model keeps its own padded copy.
  static CompactModel decode(std::string_view bytes);

  // The frame as loaded or encoded (without the padding).
  std::string_view bytes() const noexcept {
    return std::string_view(buffer_).substr(0, buffer_.size() - kPadding);
  }
  const Meta& meta() const noexcept { return meta_; }
  const Header& header() const noexcept { return header_; }
  const Widths& widths() const noexcept { return widths_; }
  const Dictionaries& dictionaries() const noexcept { return dict_; }
  std::span<const float> leaf_values() const noexcept { return leaf_values_; }
  std::span<const PackedTree> trees() const noexcept { return trees_; }

  std::uint64_t num_trees() const noexcept { return header_.n_trees; }
  std::uint64_t num_outputs() const noexcept { return header_.n_outputs; }
  std::uint64_t num_features() const noexcept { return header_.n_features; }
  std::uint64_t size_bytes() const noexcept { return buffer_.size() - kPadding; }
  std::vector<std::uint32_t> used_features() const;
  std::uint64_t num_thresholds() const noexcept;  // sum of the dictionary sizes
  std::uint64_t num_leaf_values() const noexcept { return header_.leaf_values; }

  // Reference checks of one tree ("tree {}: ..."), and of one decoded slot.
  void validate_tree(std::uint64_t tree) const;
  void check_slot_refs(std::uint64_t tree, const Slot& slot) const;
  // The slot of a preorder node or heap position; `leaf_position` for heap positions from
  // 2^d - 1 on, which hold a bare leaf index.
  Slot slot(const PackedTree& tree, std::uint64_t node, bool leaf_position) const noexcept;

  // rows x K margins. Dimension mismatches: "prediction feature count", "prediction
  // base_margin length".
  Predictions<float> predict_margin(const data::DMatrix& data) const;
  // Margins through the stored objective's output transform.
  Predictions<float> predict(const data::DMatrix& data) const;

 private:
  CompactModel() = default;
  const unsigned char* bits() const noexcept { return reinterpret_cast<const unsigned char*>(buffer_.data()); }
  // The leaf-value index a staged row (one value per map entry) reaches, slot by slot.
  std::uint32_t leaf_of(const PackedTree& tree, const float* row) const noexcept;

  std::string buffer_;  // frame + kPadding zero bytes
  Meta meta_;
  Header header_;
  Widths widths_;
  Dictionaries dict_;
  std::vector<float> leaf_values_;
  std::vector<PackedTree> trees_;
};

}  // namespace tervane::model::compact
