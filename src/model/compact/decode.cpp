// Reading a compact frame: frame, metadata, header, feature map, dictionaries, leaf values
// and tree layouts, then the reference checks of every tree.
#include "model/compact/decode.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "model/native.h"
#include "model/sections.h"

namespace tervane::model::compact {
namespace {

constexpr std::array<std::string_view, 18> kKnownSections = {
    "objective",
    "num_class",
    "n_targets",
    "num_parallel_tree",
    "objective.scale_pos_weight",
    "objective.max_delta_step",
    "objective.tweedie_variance_power",
    "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample",
    "objective.quantile_alpha",
    "objective.expectile_alpha",
    "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale",
    "objective.dist_gradient",
    "objective.dist_split_direction",
    "objective.distribution",
    "shrinkage.factors",
    "shrinkage.base_score",
};

// A field of the smallest possible map entry: id 0 bits, type 2, code 3, size 0 bits.
constexpr std::uint64_t kMinMapEntryBits = 5;
// Smallest tree layout: a kind bit plus either a dense flag or a one-bit preorder slot. It is used
// to cap the reservation for a crafted tree count.
constexpr std::uint64_t kMinTreeBits = 2;

std::uint32_t sign_extend(std::uint32_t v, std::uint32_t width) noexcept {
  // For example, width 4 and v = 0b1111 give shift 28, and the arithmetic shift back yields
  // 0xFFFFFFFF (-1). value_width is at least 1, so the shift stays below 32.
  const std::uint32_t shift = 32 - width;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v << shift) >> shift);
}

// Reads the dictionaries in map order and hands each value to `sink`; the same walk first
// checks and counts, then fills tables of exactly the counted sizes.
template <class Sink>
void walk_dictionaries(BitReader& r, std::span<const MapSpec> map, Sink&& sink) {
  for (const MapSpec& m : map) {
    const std::uint32_t w = m.value_width();
    if (m.type != NumericType::Categorical) {
      // One check covers the whole dictionary of size x w bits before its values are read.
      r.ensure_fits(m.size, w, "threshold");
      // Unsigned and signed thresholds may use any width from 1 to 32; floats must be binary16 or
      // binary32.
      if (m.type == NumericType::Float && w != 16 && w != 32) {
        throw format_error(fmt::format("invalid {}-bit float threshold", w));
      }
      for (std::uint32_t i = 0; i < m.size; ++i) {
        const std::uint32_t bits = r.read(w);
        float v = 0.0f;
        switch (m.type) {
          case NumericType::Unsigned:
            // Unsigned values above 2^24 round to the nearest float.
            v = static_cast<float>(bits);
            break;
          case NumericType::Signed:
            v = static_cast<float>(static_cast<std::int32_t>(sign_extend(bits, w)));
            break;
          case NumericType::Float:
            v = w == 16 ? widen_binary16(static_cast<std::uint16_t>(bits)) : std::bit_cast<float>(bits);
            break;
          case NumericType::Categorical:
            break;
        }
        // This check only matters for float thresholds, since converted integers are always
        // finite.
        if (!std::isfinite(v)) throw format_error("thresholds must be finite");
        sink.threshold(v);
      }
      continue;
    }
    // Each set has at least its length field, so the set count is guarded first.
    r.ensure_fits(m.size, m.length_width, "category set");
    for (std::uint32_t s = 0; s < m.size; ++s) {
      const std::uint32_t length = r.read(m.length_width);
      r.ensure_fits(length, w, "category");
      std::uint32_t previous = 0;
      for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t c = r.read(w);
        // Only a descent is refused, so repeated categories within a set pass.
        if (i > 0 && c < previous) throw format_error("category sets must be sorted");
        previous = c;
        sink.category(c);
      }
      sink.end_set();
    }
  }
}

}  // namespace

bool Meta::is_known(std::string_view name) noexcept {
  for (const std::string_view n : kKnownSections) {
    if (n == name) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> split_frame(std::string_view bytes) {
  // Frame header: 4 magic bytes, 1 version byte, and a 4-byte metadata length.
  if (bytes.size() < kFrameHeaderBytes || bytes.substr(0, 4) != kMagic) throw format_error("invalid header");
  const auto version = static_cast<std::uint8_t>(bytes[4]);
  if (version != kVersion) throw format_error(fmt::format("unsupported version {}", version));
  std::uint32_t m;
  // The metadata length is copied in host byte order.
  std::memcpy(&m, bytes.data() + 5, 4);
  // Written as a subtraction so that a large m cannot overflow the sum.
  if (bytes.size() - kFrameHeaderBytes < m) throw format_error("truncated metadata");
  return {bytes.substr(kFrameHeaderBytes, m), bytes.substr(kFrameHeaderBytes + m)};
}

Meta Meta::decode(std::string_view metadata) {
  std::optional<sections::Sections::Parsed> parsed;
  try {
    // Parser errors are rethrown as compact-model errors with a "metadata: " prefix.
    parsed.emplace(sections::Sections::parse(metadata, is_known));
  } catch (const TervaneError& e) {
    throw format_error(fmt::format("metadata: {}", e.text()));
  }
  if (!parsed->rest.empty()) throw format_error("metadata has trailing bytes");
  const sections::Sections& s = parsed->sections;
  const std::string_view name = s.str("objective");
  // Stored objective parameters start from the defaults of the named objective.
  const StoredObjectiveParams params = native::read_objective_params(s, StoredObjectiveParams::defaults_for(name));
  Meta meta;
  // num_class is read first because from_stored takes it.
  meta.num_class = s.u64("num_class");
  meta.objective = ModelObjective::from_stored(name, params, meta.num_class);
  meta.max_delta_step = params.max_delta_step;
  meta.n_targets = s.usize("n_targets");
  meta.num_parallel_tree = s.usize("num_parallel_tree");
  meta.shrinkage = native::read_shrinkage(s);
  return meta;
}

Widths Widths::of(const Header& h) noexcept {
  Widths w;
  // Index widths: for example, 5 used features give index_width(5) = bitlen(4) = 3 bits.
  w.feature = index_width(h.used_features);
  w.dictionary = index_width(h.max_dictionary);
  w.leaf = index_width(h.leaf_values);
  w.direction = h.direction == DirectionMode::PerSplit ? 1 : 0;
  // read_header has already refused n_features == 0, so F - 1 cannot wrap. A single feature needs
  // 0 id bits.
  w.id = bitlen(std::uint64_t{h.n_features} - 1);
  return w;
}

Header read_header(BitReader& r, const Meta& meta) {
  Header h;
  h.n_features = r.read(32);
  h.n_outputs = r.read(32);
  if (h.n_features == 0 || h.n_outputs == 0) throw format_error("feature and output counts must be positive");
  // With num_class below 2 the output count is left to check_objective_width.
  if (meta.num_class >= 2 && h.n_outputs != meta.num_class) throw format_error("output count does not match num_class");
  check_objective_width(meta.objective, meta.num_class, meta.n_targets, h.n_outputs, meta.max_delta_step);
  h.base_scores = r.read_finite_f32s(h.n_outputs, "base score");
  h.n_trees = r.read(32);
  std::uint64_t per_iteration;
  if (__builtin_mul_overflow(std::uint64_t{h.n_outputs}, meta.num_parallel_tree, &per_iteration)) {
    throw format_error("trees per iteration overflow");
  }
  if (h.n_trees % per_iteration != 0) throw format_error("tree count is not a multiple of the trees per iteration");
  // Refuses a tree count larger than the bits left before anything of that size is used.
  r.ensure_fits(h.n_trees, 1, "tree");
  if (r.read_bool()) h.tree_weights = r.read_finite_f32s(h.n_trees, "tree weight");
  const std::uint32_t mode = r.read(2);
  if (mode > 2) throw format_error("invalid default-direction mode");
  h.direction = static_cast<DirectionMode>(mode);
  h.used_features = r.read(32);
  h.max_dictionary = r.read(32);
  h.leaf_values = r.read(32);
  h.heap_depth_width = r.read(6);
  h.preorder_count_width = r.read(6);
  // Every map entry holds at least one dictionary value, so a non-empty map needs M ≥ 1, and M > 0
  // without used features is refused.
  if (h.used_features > h.n_features || (h.used_features == 0) != (h.max_dictionary == 0)) {
    throw format_error("inconsistent feature map counts");
  }
  return h;
}

std::vector<MapSpec> read_feature_map(BitReader& r, const Header& h, const Widths& w) {
  // kMinMapEntryBits per entry guards U before the map is allocated.
  r.ensure_fits(h.used_features, kMinMapEntryBits, "used feature");
  std::vector<MapSpec> map(h.used_features);
  for (std::uint64_t i = 0; i < map.size(); ++i) {
    MapSpec& m = map[i];
    m.feature = r.read(w.id);
    m.type = static_cast<NumericType>(r.read(2));
    const std::uint32_t code = r.read(3);
    // Codes 0 to 5 give widths 1 to 32 bits.
    if (code > 5) throw format_error("threshold width code exceeds 5");
    m.width_code = static_cast<std::uint8_t>(code);
    const std::uint32_t stored = r.read(w.dictionary);
    if (stored >= h.max_dictionary) throw format_error("dictionary larger than its declared maximum");
    // A stored value below M gives sizes 1 to M.
    m.size = stored + 1;
    if (m.type == NumericType::Categorical) {
      const std::uint32_t lw = r.read(6);
      if (lw == 0 || lw > 32) throw format_error("category set lengths need 1 to 32 bits");
      m.length_width = static_cast<std::uint8_t>(lw);
    }
    // Strict ascent below F rules out duplicate features.
    if (m.feature >= h.n_features || (i > 0 && m.feature <= map[i - 1].feature)) {
      throw format_error("feature map entries must ascend");
    }
  }
  return map;
}

Dictionaries read_dictionaries(BitReader& r, std::span<const MapSpec> map) {
  struct Counter {
    std::uint64_t thresholds = 0, sets = 0, categories = 0;
    void threshold(float) { ++thresholds; }
    void category(std::uint32_t) { ++categories; }
    void end_set() { ++sets; }
  };
  struct Filler {
    Dictionaries& d;
    void threshold(float v) { d.thresholds.push_back(v); }
    void category(std::uint32_t c) { d.categories.push_back(c); }
    void end_set() { d.set_bounds.push_back(d.categories.size()); }
  };
  // The copy does the counting pass, so r still stands at the dictionaries for the fill pass. Any
  // malformed value throws before the tables are sized.
  BitReader counting = r;
  Counter count;
  walk_dictionaries(counting, map, count);

  Dictionaries d;
  d.entries.reserve(map.size());
  std::uint64_t thresholds = 0;
  std::uint64_t sets = 0;
  // Thresholds and sets are numbered separately. For example, float size 3, categorical size 2 and
  // unsigned size 4 get firsts 0, 0 and 3.
  for (const MapSpec& m : map) {
    const bool categorical = m.type == NumericType::Categorical;
    std::uint64_t& first = categorical ? sets : thresholds;
    d.entries.push_back(FeatureEntry{first, m.feature, m.size, categorical});
    first += m.size;
  }
  d.thresholds.reserve(count.thresholds);
  d.set_bounds.reserve(count.sets + 1);
  // The leading 0 lets set j span set_bounds[j] to set_bounds[j + 1].
  d.set_bounds.push_back(0);
  d.categories.reserve(count.categories);
  walk_dictionaries(r, map, Filler{d});
  return d;
}

std::vector<PackedTree> read_tree_layouts(BitReader& r, const Header& h, const Widths& w) {
  const std::uint32_t s = w.split();
  std::vector<PackedTree> trees;
  // The reservation is capped at remaining bits / 2, so a crafted n_trees cannot force a large
  // allocation.
  trees.reserve(std::min<std::uint64_t>(h.n_trees, r.remaining() / kMinTreeBits));
  for (std::uint32_t t = 0; t < h.n_trees; ++t) {
    PackedTree tree;
    tree.kind = r.read_bool() ? TreeKind::Preorder : TreeKind::Heap;
    // Every width is at most 33 bits and every count below 2^32, so the products below
    // fit 128 bits.
    unsigned __int128 bits;
    if (tree.kind == TreeKind::Preorder) {
      const std::uint32_t stored = r.read(h.preorder_count_width);
      // stored + 1 would wrap to 0.
      if (stored == std::numeric_limits<std::uint32_t>::max()) throw format_error("preorder node count overflow");
      tree.count = stored + 1;
      // Each preorder slot is a leaf/split flag plus the larger of the leaf index and the split
      // payload with its offset field. For example, LB 4, S 5 and 10 nodes give an offset of
      // bitlen(9) = 4 bits, q = max(4, 9) + 1 = 10, and 100 bits in all.
      const std::uint32_t q = std::max(w.leaf, s + bitlen(tree.count - 1)) + 1;
      bits = static_cast<unsigned __int128>(tree.count) * q;
    } else {
      tree.count = r.read(h.heap_depth_width);
      if (tree.count > kMaxHeapDepth) throw format_error(fmt::format("heap tree deeper than {}", kMaxHeapDepth));
      tree.dense = r.read_bool();
      const std::uint64_t leaves = std::uint64_t{1} << tree.count;
      const std::uint32_t internal = tree.dense ? s : std::max(w.leaf, s) + 1;
      // Heap layout: 2^d - 1 internal slots, then 2^d leaf indexes of LB bits. Dense internal
      // slots are bare splits; sparse ones carry a flag. For example, d 2, LB 3, S 5 sparse gives
      // 4 x 3 + 3 x 6 = 30 bits.
      bits = static_cast<unsigned __int128>(leaves) * w.leaf + static_cast<unsigned __int128>(leaves - 1) * internal;
    }
    if (bits > r.remaining()) throw format_error("truncated tree");
    // Only the start is recorded; slot() decodes slots on demand.
    tree.first = r.position();
    r.skip(static_cast<std::uint64_t>(bits));
    trees.push_back(tree);
  }
  const std::uint64_t rest = r.remaining();
  // At most 7 zero bits may pad the stream to its last byte.
  if (rest > 7 || (rest > 0 && r.read(static_cast<std::uint32_t>(rest)) != 0)) {
    throw format_error("trailing data after the last tree");
  }
  return trees;
}

CompactModel CompactModel::decode(std::string_view bytes) {
  const auto [metadata, stream] = split_frame(bytes);
  CompactModel m;
  m.meta_ = Meta::decode(metadata);
  // Checked before read_header, which divides by the trees per iteration.
  if (m.meta_.n_targets == 0) throw format_error("n_targets must be positive");
  if (m.meta_.num_parallel_tree == 0) throw format_error("num_parallel_tree must be positive");
  // Bit positions are 8 x byte offsets, so this cap keeps them within 64 bits.
  constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max() / 8;
  if (bytes.size() > kMaxBytes || bytes.size() - stream.size() > kMaxBytes) throw format_error("model is too large");
  m.buffer_.reserve(bytes.size() + kPadding);
  m.buffer_.append(bytes);
  m.buffer_.append(kPadding, '\0');
  // The reader's limit is the frame end, so the padding is never read as data. It starts at the
  // first bit after the metadata.
  BitReader r(m.bits(), 8 * bytes.size(), 8 * (bytes.size() - stream.size()));

  m.header_ = read_header(r, m.meta_);
  const Header& h = m.header_;
  if (const std::optional<Shrinkage>& s = m.meta_.shrinkage) {
    const std::uint64_t per_iteration = std::uint64_t{h.n_outputs} * m.meta_.num_parallel_tree;
    try {
      // The shrinkage record is checked against the iteration count and output count, and its
      // errors are rethrown as format errors.
      s->validate(h.n_trees / per_iteration, h.n_outputs);
    } catch (const TervaneError& e) {
      throw format_error(e.text());
    }
    // Without stored weights, an empty span goes to matches.
    const std::span<const float> weights = h.tree_weights ? std::span<const float>(*h.tree_weights) : std::span<const float>();
    if (!s->matches(weights, h.base_scores, per_iteration)) {
      throw format_error("the tree weights and intercepts do not match the shrinkage record");
    }
  }
  // Widths must come from the header before the map, whose id and dictionary fields use them.
  m.widths_ = Widths::of(h);
  const std::vector<MapSpec> map = read_feature_map(r, h, m.widths_);
  m.dict_ = read_dictionaries(r, map);
  m.leaf_values_ = r.read_finite_f32s(h.leaf_values, "leaf value");
  m.trees_ = read_tree_layouts(r, h, m.widths_);
  // Every tree's references are checked once here, so prediction can decode slots without bounds
  // checks.
  for (std::uint64_t t = 0; t < m.trees_.size(); ++t) m.validate_tree(t);
  return m;
}

std::vector<std::uint32_t> CompactModel::used_features() const {
  std::vector<std::uint32_t> out;
  out.reserve(dict_.entries.size());
  for (const FeatureEntry& e : dict_.entries) out.push_back(e.feature);
  return out;
}

std::uint64_t CompactModel::num_thresholds() const noexcept {
  std::uint64_t n = 0;
  // Each entry's size counts thresholds or category sets alike.
  for (const FeatureEntry& e : dict_.entries) n += e.size;
  return n;
}

Slot CompactModel::slot(const PackedTree& tree, std::uint64_t node, bool leaf_position) const noexcept {
  const Widths& w = widths_;
  const std::uint32_t s = w.split();
  const unsigned char* b = bits();
  Slot out;
  std::uint64_t pos;
  bool flagged;  // the slot starts with the leaf/split bit
  std::uint32_t offset_width = 0;
  if (tree.kind == TreeKind::Preorder) {
    offset_width = bitlen(tree.count - 1);
    // Preorder slots have a uniform width, so node i starts at first + i x q.
    pos = tree.first + node * (std::max(w.leaf, s + offset_width) + 1);
    flagged = true;
  } else {
    const std::uint64_t internal = (std::uint64_t{1} << tree.count) - 1;
    const std::uint32_t size = tree.dense ? s : std::max(w.leaf, s) + 1;
    if (leaf_position) {
      out.leaf = true;
      // Heap leaf positions sit after all internal slots. For example, depth 2 has 3 internal
      // slots, so position 5 reads leaf 2 at first + 3 x size + 2 x LB.
      out.index = load_field(b, tree.first + internal * size + (node - internal) * w.leaf, w.leaf);
      return out;
    }
    pos = tree.first + node * size;
    // Dense internal slots have no flag and are always splits.
    flagged = !tree.dense;
  }
  if (flagged) {
    out.leaf = load_field(b, pos, 1) != 0;
    pos += 1;
    if (out.leaf) {
      out.index = load_field(b, pos, w.leaf);
      return out;
    }
  }
  // Split payload order: feature index, dictionary index, then the direction bit if present; a
  // preorder offset follows at pos + S.
  out.feature = load_field(b, pos, w.feature);
  out.index = load_field(b, pos + w.feature, w.dictionary);
  switch (header_.direction) {
    case DirectionMode::AllLeft:
      out.missing_left = true;
      break;
    case DirectionMode::AllRight:
      out.missing_left = false;
      break;
    case DirectionMode::PerSplit:
      out.missing_left = load_field(b, pos + w.feature + w.dictionary, 1) != 0;
      break;
  }
  if (tree.kind == TreeKind::Preorder) out.offset = load_field(b, pos + s, offset_width);
  return out;
}

void CompactModel::check_slot_refs(std::uint64_t tree, const Slot& slot) const {
  if (slot.leaf) {
    // Leaf indexes must fall within the V leaf values.
    if (slot.index >= header_.leaf_values) throw format_error(fmt::format("tree {}: leaf reference out of range", tree));
    return;
  }
  // feature indexes the map entries, not the raw feature ids.
  if (slot.feature >= dict_.entries.size()) {
    throw format_error(fmt::format("tree {}: feature reference out of range", tree));
  }
  // The dictionary index must fall within that entry's own size.
  if (slot.index >= dict_.entries[slot.feature].size) {
    throw format_error(fmt::format("tree {}: threshold reference out of range", tree));
  }
}

void CompactModel::validate_tree(std::uint64_t t) const {
  const PackedTree& tree = trees_[t];
  if (tree.kind == TreeKind::Preorder) {
    const std::uint64_t n = tree.count;
    for (std::uint64_t i = 0; i < n; ++i) {
      const Slot s = slot(tree, i, false);
      // A split needs a node after it, and its right-child offset must land at least two slots
      // ahead inside the tree, so every child follows its parent.
      if (!s.leaf && (i + 1 >= n || s.offset < 2 || i + s.offset >= n)) {
        throw format_error(fmt::format("tree {}: child outside the tree", t));
      }
      check_slot_refs(t, s);
    }
    return;
  }
  const std::uint64_t internal = (std::uint64_t{1} << tree.count) - 1;
  if (tree.dense) {
    // With S = 0 every internal slot is the same empty payload, with LB = 0 every leaf.
    const std::uint64_t splits = widths_.split() == 0 ? std::min<std::uint64_t>(internal, 1) : internal;
    for (std::uint64_t p = 0; p < splits; ++p) check_slot_refs(t, slot(tree, p, false));
    // With LB = 0 every leaf decodes as index 0, so one check covers them all.
    const std::uint64_t leaves = widths_.leaf == 0 ? 1 : internal + 1;
    for (std::uint64_t p = internal; p < internal + leaves; ++p) check_slot_refs(t, slot(tree, p, true));
    return;
  }
  // Each level leaves at most one pending sibling on the stack, so depth ≤ kMaxHeapDepth fits this
  // array.
  std::uint64_t stack[2 * kMaxHeapDepth + 2];
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const std::uint64_t p = stack[--top];
    // Positions from 2^d - 1 on are leaf positions and hold bare leaf indexes.
    const Slot s = slot(tree, p, p >= internal);
    check_slot_refs(t, s);
    // Only positions reachable from the root are checked; slots below a sparse leaf are never
    // visited.
    if (!s.leaf) {
      // For p below 2^d - 1, children 2p + 1 and 2p + 2 stay below 2^(d+1) - 1, inside the layout.
      stack[top++] = 2 * p + 2;
      stack[top++] = 2 * p + 1;
    }
  }
}

}  // namespace tervane::model::compact
