// Encoding a BoostedModel as a compact frame: gather, choose encodings and layouts, size
// the stream, then write header, map, dictionaries, leaf values and trees into one
// exactly sized buffer behind the metadata sections.
#include "model/compact/encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "model/io.h"
#include "model/model.h"
#include "model/native.h"
#include "model/sections.h"
#include "panic.h"
#include "tree/categories.h"

namespace tervane::model::compact {
namespace {

// Limit for every count the header stores in a 32-bit field; encode refuses models whose trees,
// leaf values, largest dictionary, features or outputs exceed it.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// A heap layout reserves 2^depth leaf slots whatever the tree's shape, so trees deeper than this
// always take the preorder layout.
constexpr std::uint32_t kMaxHeapLayoutDepth = 24;

// IEEE total order on bit patterns: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint32_t total_order_key(std::uint32_t bits) noexcept {
  // Inverting a negative pattern reverses the order of its magnitudes and clears the sign bit, so
  // negatives sort below positives; setting the sign bit lifts positives above them. For example,
  // -0.0 (0x80000000) gets key 0x7FFFFFFF and +0.0 gets 0x80000000, so they are adjacent but
  // distinct.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

bool total_less(float a, float b) noexcept {
  // Unlike operator<, this orders NaNs and separates -0 from +0. Sorting in encode and the
  // lower_bound in write_node both use it, so a threshold is found exactly where it was placed.
  return total_order_key(std::bit_cast<std::uint32_t>(a)) < total_order_key(std::bit_cast<std::uint32_t>(b));
}

// The value as a signed 64-bit integer when truncating it and converting back gives its
// bit pattern (so -0.0 is not an integer).
std::optional<std::int64_t> as_integer(float v) noexcept {
  // Written as a negated comparison so that NaN is rejected too, along with infinities and
  // magnitudes whose conversion to int64 would not be defined.
  if (!(std::fabs(v) < 0x1p63f)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(v);
  // Comparing bit patterns rejects fractions (1.5 becomes 1, then 1.0) and -0.0 (it becomes 0,
  // which converts back to +0.0 with a different sign bit).
  if (std::bit_cast<std::uint32_t>(static_cast<float>(i)) != std::bit_cast<std::uint32_t>(v)) return std::nullopt;
  return i;
}

// Per-feature gathering state: the split kind fixed by the first split seen, raw thresholds
// (duplicates are removed later), or canonical category sets that the std::set deduplicates and
// keeps in lexicographic order.
struct Collected {
  bool categorical = false;
  std::vector<float> thresholds;
  std::set<std::vector<std::uint32_t>> sets;
};

// The first tree count: all, or the rounds up to best_iteration.
std::uint64_t encoded_tree_count(const BoostedModel& m) {
  const std::uint64_t count = m.trees().size();
  // Without best_iteration every tree is encoded.
  if (!m.best_iteration) return count;
  std::uint64_t n = *m.best_iteration;
  // Rounds up to and including best_iteration hold (best_iteration + 1) x n_outputs x
  // num_parallel_tree trees; for example best_iteration 9 with 3 outputs gives 30. On overflow all
  // trees are kept.
  if (__builtin_add_overflow(n, 1, &n) || __builtin_mul_overflow(n, m.n_outputs, &n) ||
      __builtin_mul_overflow(n, m.num_parallel_tree, &n)) {
    return count;
  }
  return std::min(count, n);
}

// One tree's chosen layout, its stored count and its slot-area size, computed before any bit is
// written so the stream can be sized exactly.
struct TreePlan {
  TreeKind kind = TreeKind::Heap;
  bool dense = false;
  std::uint32_t count = 0;  // preorder: nodes; heap: depth
  std::uint64_t bits = 0;   // slot bits after the kind, count and dense fields
};

// A preorder slot is a leaf flag plus room for either a leaf index or a split payload followed by
// the right child's forward offset. That offset is at most n - 1, so it takes bitlen(n - 1) bits.
std::uint32_t slot_size_preorder(const Widths& w, std::uint64_t n) {
  return std::max(w.leaf, w.split() + bitlen(n - 1)) + 1;
}

// In a dense tree every internal slot is a split, so no flag is needed. Otherwise a slot may hold
// a leaf above the deepest level and needs a flag plus room for the wider of the two payloads.
std::uint32_t slot_size_heap(const Widths& w, bool dense) { return dense ? w.split() : std::max(w.leaf, w.split()) + 1; }

TreePlan plan_tree(const tree::RegTree& t, const Widths& w) {
  const std::uint64_t n = t.nodes.size();
  std::uint64_t dmin = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t dmax = 0;
  // Depth-first from root 0 with explicit depths; the walk records the shallowest and deepest
  // leaf.
  std::vector<std::pair<std::int32_t, std::uint64_t>> stack{{0, 0}};
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    // The index check and the visit count stop the walk on out-of-range children or on nodes
    // reached from two parents, before a cycle could loop forever.
    TERVANE_CHECK(i >= 0 && static_cast<std::uint64_t>(i) < n && ++visited <= n, "tree nodes reached more than once");
    const tree::Node& node = t.nodes[static_cast<std::size_t>(i)];
    if (node.is_leaf()) {
      dmin = std::min(dmin, depth);
      dmax = std::max(dmax, depth);
    } else {
      stack.emplace_back(node.right, depth + 1);
      stack.emplace_back(node.left, depth + 1);
    }
  }
  // Together with the in-loop check, this makes every node reachable exactly once, so the nodes
  // form one tree rooted at 0.
  TERVANE_CHECK(visited == n, "tree nodes unreachable from the root");
  // 128-bit products keep the size comparison exact for huge trees.
  const auto preorder_bits = static_cast<unsigned __int128>(n) * slot_size_preorder(w, n);
  if (dmax <= kMaxHeapLayoutDepth) {
    const bool dense = dmin == dmax;
    // Example: dmax 3 gives 8 leaf positions and 7 internal slots, sized as 8 x leaf bits + 7 x
    // heap slot size.
    const std::uint64_t leaves = std::uint64_t{1} << dmax;
    const unsigned __int128 heap_bits = static_cast<unsigned __int128>(leaves) * w.leaf +
                                        static_cast<unsigned __int128>(leaves - 1) * slot_size_heap(w, dense);
    // Ties go to the heap layout.
    if (!(preorder_bits < heap_bits)) {
      return {TreeKind::Heap, dense, static_cast<std::uint32_t>(dmax), static_cast<std::uint64_t>(heap_bits)};
    }
  }
  return {TreeKind::Preorder, false, static_cast<std::uint32_t>(n), static_cast<std::uint64_t>(preorder_bits)};
}

// Returns code c such that category values take 1 << c bits: 1, 2, 4, 8, 16 or 32. For example, a
// largest category of 10 gives code 2, whose 4 bits hold up to 15.
std::uint8_t category_width_code(std::uint32_t largest) noexcept {
  if (largest < 2) return 0;
  if (largest < 4) return 1;
  if (largest < 16) return 2;
  if (largest < 256) return 3;
  if (largest < 65536) return 4;
  return 5;
}

MapEntry categorical_entry(std::uint32_t feature, const std::set<std::vector<std::uint32_t>>& sets) {
  MapEntry e;
  e.feature = feature;
  e.type = NumericType::Categorical;
  std::uint32_t largest = 0;
  std::uint64_t longest = 0;
  for (const std::vector<std::uint32_t>& s : sets) {
    // Takes each set's last element as its largest, relying on canonical sets ascending.
    if (!s.empty()) largest = std::max(largest, s.back());
    longest = std::max<std::uint64_t>(longest, s.size());
  }
  e.width_code = category_width_code(largest);
  // At least one bit, even when every set is empty.
  e.length_width = static_cast<std::uint8_t>(std::max<std::uint32_t>(1, bitlen(longest)));
  e.sets.assign(sets.begin(), sets.end());
  return e;
}

bool same_params(const StoredObjectiveParams& a, const StoredObjectiveParams& b) {
  // Bitwise equality, so NaN matches NaN and -0.0 differs from +0.0; any difference causes the
  // parameters to be stored.
  const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
  const auto same_list = [&](const std::vector<double>& x, const std::vector<double>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same);
  };
  return same(a.scale_pos_weight, b.scale_pos_weight) && same(a.max_delta_step, b.max_delta_step) &&
         same(a.tweedie_variance_power, b.tweedie_variance_power) && same(a.huber_slope, b.huber_slope) &&
         a.lambdarank_num_pair_per_sample == b.lambdarank_num_pair_per_sample &&
         same_list(a.quantile_alpha, b.quantile_alpha) && same_list(a.expectile_alpha, b.expectile_alpha) &&
         a.aft_loss_distribution == b.aft_loss_distribution &&
         same(a.aft_loss_distribution_scale, b.aft_loss_distribution_scale) && a.dist_gradient == b.dist_gradient &&
         a.dist_split_direction == b.dist_split_direction && a.distribution == b.distribution;
}

// The required objective and shape entries come first. Objective parameters are written only when
// they differ from the objective's defaults, and shrinkage arrays only when the model has them.
sections::Writer metadata(const BoostedModel& m) {
  using sections::kRequired;
  using sections::pack_one;
  sections::Writer w;
  const std::string name = m.objective().name();
  w.push("objective", kRequired, name);
  w.push("num_class", kRequired, pack_one(m.num_class));
  w.push("n_targets", kRequired, pack_one(m.n_targets));
  w.push("num_parallel_tree", kRequired, pack_one(m.num_parallel_tree));
  const StoredObjectiveParams params = StoredObjectiveParams::of(m.objective(), m.max_delta_step());
  if (!same_params(params, StoredObjectiveParams::defaults_for(name))) native::write_objective_params(w, params);
  if (m.shrinkage) {
    w.array<double>("shrinkage.factors", m.shrinkage->factors);
    w.array<float>("shrinkage.base_score", m.shrinkage->base_score);
  }
  return w;
}

void write_numeric(BitWriter& sink, const MapEntry& e) {
  // Each threshold takes 2^width_code bits.
  const std::uint32_t width = 1u << e.width_code;
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  for (const float v : e.thresholds) {
    std::uint32_t bits = 0;
    switch (e.type) {
      case NumericType::Unsigned:
      case NumericType::Signed:
        // Truncates to int64 and keeps the low bits, so signed values are stored in two's
        // complement; for example, -3 at width 4 becomes 0b1101.
        bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & mask);
        break;
      case NumericType::Float:
        // numeric_entry picks a 16-bit float only when every threshold converts exactly, so the
        // optional holds a value here.
        bits = width == 16 ? *exact_binary16(v) : std::bit_cast<std::uint32_t>(v);
        break;
      case NumericType::Categorical:
        // Categorical dictionaries are written by encode's own loop.
        panic("categorical entry written as thresholds");
    }
    sink.put(bits, width);
  }
}

}  // namespace

MapEntry numeric_entry(std::uint32_t feature, std::vector<float> thresholds) {
  MapEntry e;
  e.feature = feature;
  // An empty list never counts as integers; all_of over it is true, so an empty list ends as Float
  // with code 4.
  bool integers = !thresholds.empty();
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (const float v : thresholds) {
    const std::optional<std::int64_t> i = as_integer(v);
    integers = integers && i.has_value();
    // Stops at the first non-integer; lo and hi are then unused.
    if (!integers) break;
    lo = std::min(lo, *i);
    hi = std::max(hi, *i);
  }
  const auto all_binary16 = [&] {
    return std::all_of(thresholds.begin(), thresholds.end(), [](float v) { return exact_binary16(v).has_value(); });
  };
  e.type = NumericType::Float;
  e.width_code = 5;
  // Widths 1, 2, 4, 8, 16 and 32 bits in turn. At each width unsigned is tried before signed, so
  // 16-bit integers win over binary16; binary32 (code 5) remains if nothing fits. Example: {-3, 5}
  // fails signed widths 1 and 2 (ranges -1..0 and -2..1) and becomes Signed code 2 (range -8..7).
  for (std::uint8_t code = 0; code <= 5; ++code) {
    const std::uint32_t w = 1u << code;
    if (integers && lo >= 0 && hi < (std::int64_t{1} << w)) {
      e.type = NumericType::Unsigned;
      e.width_code = code;
      break;
    }
    const std::int64_t half = std::int64_t{1} << (w - 1);
    if (integers && lo >= -half && hi < half) {
      e.type = NumericType::Signed;
      e.width_code = code;
      break;
    }
    if (code == 4 && all_binary16()) {
      e.width_code = 4;
      break;
    }
  }
  e.thresholds = std::move(thresholds);
  return e;
}

void Encoding::write_node(BitWriter& sink, std::span<const std::uint32_t> categories, const tree::Node& node) const {
  if (node.is_leaf()) {
    // The leaf index is looked up by bit pattern, as during gathering; .at throws if the value was
    // never gathered.
    sink.put(leaf_index->at(std::bit_cast<std::uint32_t>(node.leaf_value)), widths.leaf);
    return;
  }
  // The map ascends by feature, so a binary search finds the entry; its position, not the feature
  // id, is what gets written.
  const auto entry = std::lower_bound(map.begin(), map.end(), node.split_feature,
                                      [](const MapEntry& e, std::uint32_t f) { return e.feature < f; });
  TERVANE_CHECK(entry != map.end() && entry->feature == node.split_feature, "split feature missing from the map");
  std::uint64_t index;
  if (node.is_categorical) {
    // The node's category range is canonicalised the same way as during gathering, so the
    // lexicographic search finds the identical set.
    const std::vector<std::uint32_t> set =
        tree::canonical_categories(categories.subspan(node.cat_begin, node.cat_end - node.cat_begin));
    index = static_cast<std::uint64_t>(std::lower_bound(entry->sets.begin(), entry->sets.end(), set) - entry->sets.begin());
  } else {
    index = static_cast<std::uint64_t>(
        std::lower_bound(entry->thresholds.begin(), entry->thresholds.end(), node.split_cond, total_less) -
        entry->thresholds.begin());
  }
  TERVANE_CHECK(index < entry->size(), "split value missing from its dictionary");
  // Field order is map index, then dictionary index, then the direction bit. The predict walks
  // decode them in that order, at shifts of the feature and dictionary widths.
  sink.put(static_cast<std::uint32_t>(entry - map.begin()), widths.feature);
  sink.put(static_cast<std::uint32_t>(index), widths.dictionary);
  if (direction == DirectionMode::PerSplit) sink.put_bool(node.default_left);
}

std::string encode(const BoostedModel& m) {
  if (m.linear) throw format_error("gblinear models have no trees to store; use the native format");
  const std::vector<tree::RegTree>& all = m.trees();
  if (std::any_of(all.begin(), all.end(), [](const tree::RegTree& t) { return t.linear.has_value(); })) {
    throw format_error("linear-leaf trees (`linear_tree`) have no compact encoding; use the native format");
  }
  // Only the first tree's leaf size is inspected.
  if (!all.empty() && all.front().size_leaf_vector >= 2) {
    throw format_error("vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format");
  }
  const std::span<const tree::RegTree> trees(all.data(), encoded_tree_count(m));

  // Gathering.
  std::vector<float> leaf_values;
  // Leaf values get indices in first-seen order, deduplicated by bit pattern, so -0.0 and +0.0 are
  // separate entries.
  LeafIndex leaf_index;
  std::map<std::uint32_t, Collected> features;
  bool any_left = false;
  bool any_right = false;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& node : t.nodes) {
      if (node.is_leaf()) {
        const auto bits = std::bit_cast<std::uint32_t>(node.leaf_value);
        if (leaf_index.emplace(bits, static_cast<std::uint32_t>(leaf_values.size())).second) {
          leaf_values.push_back(node.leaf_value);
        }
        continue;
      }
      // The first split on a feature fixes its kind; a later split of the other kind throws.
      const auto [it, added] = features.try_emplace(node.split_feature);
      Collected& c = it->second;
      if (added) c.categorical = node.is_categorical;
      if (c.categorical != node.is_categorical) {
        throw format_error(fmt::format("feature {} has both numeric and categorical splits", node.split_feature));
      }
      if (node.is_categorical) {
        c.sets.insert(tree::canonical_categories(
            std::span<const std::uint32_t>(t.categories).subspan(node.cat_begin, node.cat_end - node.cat_begin)));
      } else {
        c.thresholds.push_back(node.split_cond);
      }
      (node.default_left ? any_left : any_right) = true;
    }
  }
  Header h;
  // With no default-right split (including no splits at all) the mode is AllLeft; with no
  // default-left split it is AllRight. Only a mix costs one direction bit per split.
  h.direction = !any_right ? DirectionMode::AllLeft : !any_left ? DirectionMode::AllRight : DirectionMode::PerSplit;

  std::vector<MapEntry> map;
  map.reserve(features.size());
  std::uint64_t largest = 0;
  // std::map iterates by ascending feature, which gives the map the order write_node searches.
  for (auto& [feature, c] : features) {
    if (c.categorical) {
      map.push_back(categorical_entry(feature, c.sets));
    } else {
      std::sort(c.thresholds.begin(), c.thresholds.end(), total_less);
      const auto same_bits = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
      // Bit-equal floats have equal total-order keys, so after sorting, duplicates are adjacent
      // and unique removes them.
      c.thresholds.erase(std::unique(c.thresholds.begin(), c.thresholds.end(), same_bits), c.thresholds.end());
      map.push_back(numeric_entry(feature, std::move(c.thresholds)));
    }
    largest = std::max(largest, map.back().size());
  }

  // Counts and widths.
  if (trees.size() > kU32Max || leaf_values.size() > kU32Max || largest > kU32Max || m.n_features > kU32Max ||
      m.n_outputs > kU32Max) {
    // Checked before the casts below narrow these counts.
    throw format_error("model too large for 32-bit counts");
  }
  TERVANE_CHECK(m.base_score.size() == m.n_outputs, "one base score per output");
  h.n_features = static_cast<std::uint32_t>(m.n_features);
  h.n_outputs = static_cast<std::uint32_t>(m.n_outputs);
  h.n_trees = static_cast<std::uint32_t>(trees.size());
  h.used_features = static_cast<std::uint32_t>(map.size());
  h.max_dictionary = static_cast<std::uint32_t>(largest);
  h.leaf_values = static_cast<std::uint32_t>(leaf_values.size());
  // Computed from the header counts just filled in, so those must be set before this call.
  const Widths w = Widths::of(h);

  std::vector<TreePlan> plans;
  plans.reserve(trees.size());
  for (const tree::RegTree& t : trees) {
    plans.push_back(plan_tree(t, w));
    const TreePlan& p = plans.back();
    std::uint32_t& width = p.kind == TreeKind::Preorder ? h.preorder_count_width : h.heap_depth_width;
    // A preorder tree stores count - 1 and a heap tree its depth; each width is the widest needed
    // over all trees of that kind.
    width = std::max(width, bitlen(p.kind == TreeKind::Preorder ? p.count - 1 : p.count));
  }
  if (m.tree_weights.weights) TERVANE_CHECK(m.tree_weights.weights->size() >= trees.size(), "one weight per tree");
  // Per-tree weights are stored only when some encoded tree's weight differs bitwise from 1.0f;
  // otherwise they cost nothing.
  const bool weighted = m.tree_weights.weights.has_value() &&
                        std::any_of(m.tree_weights.weights->begin(),
                                    m.tree_weights.weights->begin() + static_cast<std::ptrdiff_t>(trees.size()),
                                    [](float x) { return std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(1.0f); });

  // Stream size.
  std::uint64_t bits = 32 + 32 + 32 * std::uint64_t{h.n_outputs} + 32 + 1 + (weighted ? 32 * trees.size() : 0) + 2 +
                       3 * 32 + 6 + 6;
  // The header total above mirrors the header writes below: four 32-bit counts, base scores, the
  // weight flag and weights, 2 direction bits, three 32-bit counts and two 6-bit widths.
  for (const MapEntry& e : map) {
    const std::uint64_t vw = 1u << e.width_code;
    // Every map entry carries its feature id, 2 type bits, 3 width-code bits and its size - 1;
    // categorical entries add 6 bits for the length width and, per set, a length field plus its
    // members.
    bits += w.id + 2 + 3 + w.dictionary;
    if (e.type == NumericType::Categorical) {
      bits += 6;
      for (const std::vector<std::uint32_t>& s : e.sets) bits += e.length_width + s.size() * vw;
    } else {
      bits += e.thresholds.size() * vw;
    }
  }
  bits += 32 * leaf_values.size();
  for (const TreePlan& p : plans) {
    // One layout bit and the stored count; heap trees add the dense flag.
    bits += 1 + (p.kind == TreeKind::Preorder ? h.preorder_count_width : h.heap_depth_width + 1) + p.bits;
  }

  // Frame: header, metadata, then the stream, in one buffer of the exact size.
  sections::Writer meta = metadata(m);
  const std::uint64_t meta_bytes = 4 + meta.entries_size();
  if (meta_bytes > kU32Max) throw format_error("model too large for 32-bit counts");
  // Rounds up to whole bytes; the padding bits stay zero.
  const std::uint64_t stream_bytes = (bits + 7) / 8;
  std::string out;
  out.reserve(kFrameHeaderBytes + meta_bytes + stream_bytes);
  out.append(kMagic);
  out.push_back(static_cast<char>(kVersion));
  const auto m32 = static_cast<std::uint32_t>(meta_bytes);
  out.append(reinterpret_cast<const char*>(&m32), 4);
  std::move(meta).finish(out);
  TERVANE_CHECK(out.size() == kFrameHeaderBytes + meta_bytes, "metadata size");
  // Zero-filled first because slots are reached by seeking. Any bits no node occupies, such as the
  // descendants of a leaf above the deepest level of a heap tree, or the padding of short preorder
  // slots, stay zero.
  out.resize(out.size() + stream_bytes, '\0');
  // The writer covers only the stream, after the frame header and metadata.
  BitWriter sink(std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()) + kFrameHeaderBytes + meta_bytes,
                                          stream_bytes));

  sink.put(h.n_features, 32);
  sink.put(h.n_outputs, 32);
  for (const float b : m.base_score) sink.put_f32(b);
  sink.put(h.n_trees, 32);
  sink.put_bool(weighted);
  if (weighted) {
    for (std::uint64_t t = 0; t < trees.size(); ++t) sink.put_f32((*m.tree_weights.weights)[t]);
  }
  sink.put(static_cast<std::uint32_t>(h.direction), 2);
  sink.put(h.used_features, 32);
  sink.put(h.max_dictionary, 32);
  sink.put(h.leaf_values, 32);
  sink.put(h.heap_depth_width, 6);
  sink.put(h.preorder_count_width, 6);
  for (const MapEntry& e : map) {
    sink.put(e.feature, w.id);
    sink.put(static_cast<std::uint32_t>(e.type), 2);
    sink.put(e.width_code, 3);
    // Every entry has at least one threshold or set, so size - 1 never wraps.
    sink.put(static_cast<std::uint32_t>(e.size() - 1), w.dictionary);
    if (e.type == NumericType::Categorical) sink.put(e.length_width, 6);
  }
  for (const MapEntry& e : map) {
    if (e.type != NumericType::Categorical) {
      write_numeric(sink, e);
      continue;
    }
    const std::uint32_t vw = 1u << e.width_code;
    for (const std::vector<std::uint32_t>& s : e.sets) {
      sink.put(static_cast<std::uint32_t>(s.size()), e.length_width);
      for (const std::uint32_t c : s) sink.put(c, vw);
    }
  }
  for (const float v : leaf_values) sink.put_f32(v);

  // Holds a view of map and a pointer to leaf_index; both live until the end of this function.
  const Encoding encoding{map, &leaf_index, w, h.direction};
  std::vector<std::int32_t> order;
  std::vector<std::uint32_t> position;
  std::vector<std::pair<std::int32_t, std::uint64_t>> stack;
  for (std::uint64_t ti = 0; ti < trees.size(); ++ti) {
    const tree::RegTree& t = trees[ti];
    const TreePlan& p = plans[ti];
    const std::span<const std::uint32_t> cats(t.categories);
    if (p.kind == TreeKind::Preorder) {
      sink.put_bool(true);
      sink.put(p.count - 1, h.preorder_count_width);
      const std::uint64_t first = sink.position();
      const std::uint32_t q = slot_size_preorder(w, p.count);
      const std::uint32_t offset_width = bitlen(p.count - 1);
      order.clear();
      position.assign(t.nodes.size(), 0);
      // Right is pushed before left, so a split's left child comes right after it in preorder and
      // a walk steps left by one slot.
      stack.assign(1, {0, 0});
      while (!stack.empty()) {
        const std::int32_t i = stack.back().first;
        stack.pop_back();
        position[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(order.size());
        order.push_back(i);
        const tree::Node& node = t.nodes[static_cast<std::size_t>(i)];
        if (!node.is_leaf()) {
          stack.emplace_back(node.right, 0);
          stack.emplace_back(node.left, 0);
        }
      }
      for (std::uint64_t k = 0; k < order.size(); ++k) {
        const tree::Node& node = t.nodes[static_cast<std::size_t>(order[k])];
        // Each slot starts at a fixed multiple of q, so the walks can find slot k by arithmetic.
        sink.seek(first + k * q);
        sink.put_bool(node.is_leaf());
        encoding.write_node(sink, cats, node);
        // Forward distance to the right child, between 1 and n - 1. For example, a root whose left
        // subtree has 3 nodes stores 4.
        if (!node.is_leaf()) sink.put(position[static_cast<std::size_t>(node.right)] - static_cast<std::uint32_t>(k), offset_width);
      }
      // Skips any trailing padding, leaving the cursor at the tree's computed end.
      sink.seek(first + p.bits);
      continue;
    }
    sink.put_bool(false);
    sink.put(p.count, h.heap_depth_width);
    sink.put_bool(p.dense);
    const std::uint64_t first = sink.position();
    const std::uint64_t internal = (std::uint64_t{1} << p.count) - 1;
    const std::uint32_t size = slot_size_heap(w, p.dense);
    stack.assign(1, {0, 0});
    while (!stack.empty()) {
      const auto [i, pos] = stack.back();
      stack.pop_back();
      const tree::Node& node = t.nodes[static_cast<std::size_t>(i)];
      // Positions at depth d map into the leaf area, which holds bare leaf indices. With depth 2,
      // positions 3 to 6 become leaf slots 0 to 3 after 3 internal slots.
      if (pos >= internal) {
        sink.seek(first + internal * size + (pos - internal) * w.leaf);
        encoding.write_node(sink, cats, node);
        continue;
      }
      sink.seek(first + pos * size);
      // Only non-dense trees flag their slots, since a leaf may then sit in an internal slot.
      if (!p.dense) sink.put_bool(node.is_leaf());
      encoding.write_node(sink, cats, node);
      if (!node.is_leaf()) {
        // Heap numbering puts the children of position p at 2p + 1 and 2p + 2.
        stack.emplace_back(node.right, 2 * pos + 2);
        stack.emplace_back(node.left, 2 * pos + 1);
      }
    }
    sink.seek(first + p.bits);
  }
  // Confirms that the layout written matches the size computed in advance.
  TERVANE_CHECK(sink.position() == bits, "compact stream size");
  return out;
}

}  // namespace tervane::model::compact

namespace tervane::model {

// Round-trips through the frame, so the result reflects exactly what encode stores.
compact::CompactModel BoostedModel::to_compact() const { return compact::CompactModel::decode(compact::encode(*this)); }

compact::ModelSizeReport BoostedModel::size_report() const {
  const compact::CompactModel c = to_compact();
  compact::ModelSizeReport r;
  r.trees = c.num_trees();
  // Counts splits and leaves over the encoded trees only, taken from the native model.
  for (std::uint64_t t = 0; t < r.trees; ++t) {
    for (const tree::Node& node : trees()[t].nodes) ++(node.is_leaf() ? r.leaves : r.splits);
  }
  // The native binary size is given for comparison with the compact frame.
  r.native_bytes = encode(io::ModelFormat::Binary).size();
  r.compact_bytes = c.size_bytes();
  r.used_features = c.dictionaries().entries.size();
  r.thresholds = c.num_thresholds();
  r.leaf_values = c.num_leaf_values();
  return r;
}

}  // namespace tervane::model
