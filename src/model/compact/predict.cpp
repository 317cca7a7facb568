// Prediction from the packed bits: rows are staged by feature-map entry (only the used
// features, so the staging never grows with the declared feature count), then every tree
// walks a block of rows in lock step, decoding each visited slot from one 8-byte load.
//
// Numeric models whose dictionaries ascend stage each value as its rank among its feature's
// thresholds (how many lie at or below it): x < threshold[i] exactly when rank <= i, so a
// split compares two integers and never loads its threshold.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "data/category_code.h"
#include "data/column_slots.h"
#include "data/dmatrix.h"
#include "model/compact/decode.h"
#include "model/predict.h"
#include "model/transform.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "simd/isa.h"

namespace tervane::model::compact {
namespace {

constexpr std::uint64_t kTaskRows = 256;
// Staged values per block: a block's rows shrink as the used features grow, down to one
// row, so a task stages at most max(this, U) floats.
constexpr std::uint64_t kStageFloats = 8192;
constexpr std::uint64_t kLanes = 16;
// A slot payload read with one load: 64 bits less the up to 7 bits of the byte offset.
constexpr std::uint32_t kOneLoadBits = 57;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Rank = std::uint32_t;
// A missing value's rank: 0 goes left at every split; this one right at every split (it
// exceeds every dictionary index), and marks the value for the stored direction.
constexpr Rank kMissingRank = std::numeric_limits<Rank>::max();

inline std::uint64_t word_at(const unsigned char* bytes, std::uint64_t pos) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes + (pos >> 3), 8);
  return word >> (pos & 7);
}

inline std::uint64_t low_mask(std::uint32_t width) noexcept { return (std::uint64_t{1} << width) - 1; }

// What the walks read, hoisted out of the model.
struct Tables {
  const unsigned char* bits;
  const FeatureEntry* entries;
  const float* thresholds;
  const std::uint64_t* set_bounds;
  const std::uint32_t* categories;
  std::uint32_t fb, tb, lb, s;
  std::uint64_t feature_mask, dictionary_mask, leaf_mask;
};

inline bool in_set(const Tables& t, std::uint64_t set, float x) noexcept {
  const std::uint32_t* begin = t.categories + t.set_bounds[set];
  const std::uint32_t* end = t.categories + t.set_bounds[set + 1];
  if (begin == end) return false;
  return std::binary_search(begin, end, data::category_code(x));
}

// Whether a present or missing value goes left at a split.
template <DirectionMode D, bool kCategorical>
inline bool goes_left(const Tables& t, const FeatureEntry& e, std::uint32_t index, float x, bool stored_left) noexcept {
  if (kCategorical && e.categorical) {
    if (x != x) {
      switch (D) {
        case DirectionMode::AllLeft:
          return true;
        case DirectionMode::AllRight:
          return false;
        case DirectionMode::PerSplit:
          return stored_left;
      }
    }
    return in_set(t, e.first + index, x);
  }
  const float threshold = t.thresholds[e.first + index];
  switch (D) {
    case DirectionMode::AllLeft:
      return !(x >= threshold);
    case DirectionMode::AllRight:
      return x < threshold;
    case DirectionMode::PerSplit:
      return x != x ? stored_left : x < threshold;
  }
  return false;
}

template <DirectionMode D, bool kCategorical>
inline bool goes_left(const Tables&, const FeatureEntry&, std::uint32_t index, Rank rank, bool stored_left) noexcept {
  static_assert(!kCategorical, "categorical models stage values");
  if constexpr (D == DirectionMode::PerSplit) return rank == kMissingRank ? stored_left : rank <= index;
  return rank <= index;
}

Rank missing_rank(DirectionMode d) noexcept { return d == DirectionMode::AllLeft ? 0 : kMissingRank; }

// Whether every dictionary is numeric and non-decreasing, so that ranks stand for values.
bool rankable(const Dictionaries& d) {
  for (const FeatureEntry& e : d.entries) {
    if (e.categorical) return false;
    const float* t = d.thresholds.data() + e.first;
    for (std::uint64_t i = 1; i < e.size; ++i) {
      if (t[i] < t[i - 1]) return false;
    }
  }
  return true;
}

// How many of the `size` (at least 1) ascending thresholds lie at or below x: a search
// without branches, as values fall anywhere.
inline Rank rank_of(const float* t, std::uint64_t size, float x) noexcept {
  const float* b = t;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    b = x < b[half] ? b : b + half;
    size -= half;
  }
  return static_cast<Rank>(b - t) + static_cast<Rank>(!(x < *b));
}

// The ranks of the staged values of `n` rows, cell for cell.
void to_ranks(const Dictionaries& d, const float* vals, std::uint64_t n, Rank missing, Rank* out) {
  const std::uint64_t u = d.entries.size();
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t k = 0; k < u; ++k) {
      const float x = vals[r * u + k];
      const FeatureEntry& e = d.entries[k];
      const float* t = d.thresholds.data() + e.first;
      out[r * u + k] = x != x ? missing : rank_of(t, e.size, x);
    }
  }
}

// Leaf-value indices of `n` staged rows (u values each) in one heap tree, in lock step:
// every row takes exactly d steps; in a non-dense tree a row that reached a leaf slot
// stays on it.
template <DirectionMode D, bool kCategorical, bool kDense, class Cell>
void walk_heap(const Tables& t, const PackedTree& tree, const Cell* vals, std::uint64_t u, std::uint64_t n,
               std::uint32_t* leaves) {
  const std::uint32_t depth = tree.count;
  const std::uint64_t internal = (std::uint64_t{1} << depth) - 1;
  const std::uint64_t size = kDense ? t.s : std::max(t.lb, t.s) + 1;
  const std::uint64_t leaf_area = tree.first + internal * size;
  for (std::uint64_t g = 0; g < n; g += kLanes) {
    const std::uint64_t lanes = std::min(kLanes, n - g);
    std::uint64_t p[kLanes] = {};
    for (std::uint32_t level = 0; level < depth; ++level) {
      for (std::uint64_t l = 0; l < lanes; ++l) {
        std::uint64_t word = word_at(t.bits, tree.first + p[l] * size);
        bool leaf = false;
        if constexpr (!kDense) {
          leaf = (word & 1) != 0;
          word = leaf ? 0 : word >> 1;  // a leaf reads as split 0 / 0 and stays put
        }
        const auto fi = static_cast<std::uint32_t>(word & t.feature_mask);
        const auto di = static_cast<std::uint32_t>((word >> t.fb) & t.dictionary_mask);
        const bool stored_left = D == DirectionMode::PerSplit && ((word >> (t.fb + t.tb)) & 1) != 0;
        const bool left = goes_left<D, kCategorical>(t, t.entries[fi], di, vals[(g + l) * u + fi], stored_left);
        const std::uint64_t next = 2 * p[l] + 2 - static_cast<std::uint64_t>(left);
        p[l] = leaf ? p[l] : next;
      }
    }
    for (std::uint64_t l = 0; l < lanes; ++l) {
      const std::uint64_t pos = p[l] >= internal ? leaf_area + (p[l] - internal) * t.lb : tree.first + p[l] * size + 1;
      leaves[g + l] = static_cast<std::uint32_t>(word_at(t.bits, pos) & t.leaf_mask);
    }
  }
}

template <DirectionMode D, bool kCategorical, class Cell>
void walk_preorder(const Tables& t, const PackedTree& tree, const Cell* vals, std::uint64_t u, std::uint64_t n,
                   std::uint32_t* leaves) {
  const std::uint32_t offset_width = bitlen(tree.count - 1);
  const std::uint64_t q = std::max(t.lb, t.s + offset_width) + 1;
  for (std::uint64_t r = 0; r < n; ++r) {
    const Cell* row = vals + r * u;
    std::uint64_t i = 0;
    for (;;) {
      const std::uint64_t pos = tree.first + i * q;
      const std::uint64_t word = word_at(t.bits, pos);
      if ((word & 1) != 0) {
        leaves[r] = static_cast<std::uint32_t>((word >> 1) & t.leaf_mask);
        break;
      }
      const auto fi = static_cast<std::uint32_t>((word >> 1) & t.feature_mask);
      const auto di = static_cast<std::uint32_t>((word >> (1 + t.fb)) & t.dictionary_mask);
      const bool stored_left = D == DirectionMode::PerSplit && ((word >> (1 + t.fb + t.tb)) & 1) != 0;
      if (goes_left<D, kCategorical>(t, t.entries[fi], di, row[fi], stored_left)) {
        i += 1;
      } else {
        i += load_field(t.bits, pos + 1 + t.s, offset_width);
      }
    }
  }
}

template <class Cell>
using TreeWalk = void (*)(const Tables&, const PackedTree&, const Cell*, std::uint64_t, std::uint64_t, std::uint32_t*);

template <class Cell>
struct Walks {
  TreeWalk<Cell> dense_heap, sparse_heap, preorder;
};

template <DirectionMode D, bool kCategorical, class Cell>
constexpr Walks<Cell> walks_of() {
  return {walk_heap<D, kCategorical, true, Cell>, walk_heap<D, kCategorical, false, Cell>,
          walk_preorder<D, kCategorical, Cell>};
}

Walks<float> select_walks(DirectionMode d, bool categorical) {
  switch (d) {
    case DirectionMode::AllLeft:
      return categorical ? walks_of<DirectionMode::AllLeft, true, float>() : walks_of<DirectionMode::AllLeft, false, float>();
    case DirectionMode::AllRight:
      return categorical ? walks_of<DirectionMode::AllRight, true, float>()
                         : walks_of<DirectionMode::AllRight, false, float>();
    case DirectionMode::PerSplit:
      return categorical ? walks_of<DirectionMode::PerSplit, true, float>()
                         : walks_of<DirectionMode::PerSplit, false, float>();
  }
  panic("default-direction mode out of range");
}

Walks<Rank> select_rank_walks(DirectionMode d) {
  switch (d) {
    case DirectionMode::AllLeft:
      return walks_of<DirectionMode::AllLeft, false, Rank>();
    case DirectionMode::AllRight:
      return walks_of<DirectionMode::AllRight, false, Rank>();
    case DirectionMode::PerSplit:
      return walks_of<DirectionMode::PerSplit, false, Rank>();
  }
  panic("default-direction mode out of range");
}

// Numeric models whose split payload fits 31 bits walk heap trees 8 rows at a time with
// gathers: the slot word, the row's cell, and for staged values the threshold from a table
// indexed by the payload's feature and dictionary bits together. Only leaf indices come
// out, so the results are those of the scalar walks.
struct Gathered {
  const float* table = nullptr;  // values only: 2^(FB + TB) thresholds, index fi | di << FB
  std::uint32_t key_bits = 0;    // FB + TB
};

// The table is prediction scratch of at most 8 bytes per frame byte (plus 16 KiB), so a
// crafted frame cannot make it large.
std::vector<float> threshold_table(const Dictionaries& d, const Widths& w, std::uint64_t frame_bytes) {
  const std::uint32_t key_bits = w.feature + w.dictionary;
  if (key_bits > 24) return {};
  const std::uint64_t size = std::uint64_t{1} << key_bits;
  if (size * sizeof(float) > 8 * frame_bytes + 16384) return {};
  std::vector<float> table(size, 0.0f);
  for (std::uint64_t f = 0; f < d.entries.size(); ++f) {
    const FeatureEntry& e = d.entries[f];
    for (std::uint64_t i = 0; i < e.size; ++i) table[f | (i << w.feature)] = d.thresholds[e.first + i];
  }
  return table;
}

#if defined(__x86_64__)
// Low 32 bits of the 64-bit words of lanes 0-3 (lo) and 4-7 (hi), in lane order.
__attribute__((target("avx2"))) inline __m256i low_halves(__m256i lo, __m256i hi) {
  const __m256 mixed = _mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(mixed), _MM_SHUFFLE(3, 1, 2, 0));
}

// The bits from each lane's bit position (below 2^31) on from `base`: 32 of them from 8-byte
// gathers, or, kNarrow, at least 25 from one 4-byte gather.
template <bool kNarrow>
__attribute__((target("avx2"))) inline __m256i gather_fields(const unsigned char* base, __m256i pos) {
  const __m256i index = _mm256_srli_epi32(pos, 3);
  const __m256i shift = _mm256_and_si256(pos, _mm256_set1_epi32(7));
  if constexpr (kNarrow) {
    return _mm256_srlv_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 1), shift);
  }
  const auto* words = reinterpret_cast<const long long*>(base);
  __m256i lo = _mm256_i32gather_epi64(words, _mm256_castsi256_si128(index), 1);
  __m256i hi = _mm256_i32gather_epi64(words, _mm256_extracti128_si256(index, 1), 1);
  lo = _mm256_srlv_epi64(lo, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(shift)));
  hi = _mm256_srlv_epi64(hi, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(shift, 1)));
  return low_halves(lo, hi);
}

// What the 8-lane walks decode a split payload with.
struct LaneMasks {
  __m256i key, feature;
  __m128i feature_shift, direction_shift;
};

__attribute__((target("avx2"))) inline LaneMasks lane_masks(const Tables& t, const Gathered& g) {
  return {_mm256_set1_epi32(static_cast<int>((std::uint64_t{1} << g.key_bits) - 1)),
          _mm256_set1_epi32(static_cast<int>((std::uint64_t{1} << t.fb) - 1)),
          _mm_cvtsi32_si128(static_cast<int>(t.fb)), _mm_cvtsi32_si128(static_cast<int>(g.key_bits))};
}

// -1 in the lanes whose row goes left at the split payload `w` (flag removed); cells are
// ranks (kRanked) or values.
template <DirectionMode D, bool kRanked>
__attribute__((target("avx2"))) inline __m256i left_lanes(const Gathered& g, const LaneMasks& m, const void* vals,
                                                          __m256i row_base, __m256i w) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i key = _mm256_and_si256(w, m.key);
  const __m256i cell = _mm256_add_epi32(row_base, _mm256_and_si256(w, m.feature));
  const __m256i stored = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srl_epi32(w, m.direction_shift), one), one);
  if constexpr (kRanked) {
    const __m256i rank = _mm256_i32gather_epi32(static_cast<const int*>(vals), cell, 4);
    const __m256i index = _mm256_srl_epi32(key, m.feature_shift);
    const __m256i left = _mm256_cmpeq_epi32(_mm256_max_epu32(rank, index), index);  // rank <= index, unsigned
    if constexpr (D != DirectionMode::PerSplit) return left;
    return _mm256_or_si256(left, _mm256_and_si256(_mm256_cmpeq_epi32(rank, _mm256_set1_epi32(-1)), stored));
  }
  const __m256 threshold = _mm256_i32gather_ps(g.table, key, 4);
  const __m256 x = _mm256_i32gather_ps(static_cast<const float*>(vals), cell, 4);
  switch (D) {
    case DirectionMode::AllLeft:
      return _mm256_castps_si256(_mm256_cmp_ps(x, threshold, _CMP_NGE_UQ));
    case DirectionMode::AllRight:
      return _mm256_castps_si256(_mm256_cmp_ps(x, threshold, _CMP_LT_OQ));
    case DirectionMode::PerSplit:
      return _mm256_castps_si256(_mm256_or_ps(
          _mm256_cmp_ps(x, threshold, _CMP_LT_OQ),
          _mm256_and_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_castsi256_ps(stored))));
  }
  return _mm256_setzero_si256();
}

// Offsets of the cells of rows r + 8j + lane.
__attribute__((target("avx2"))) inline __m256i row_bases(std::uint64_t r, int j, std::uint64_t u) {
  const __m256i rows = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                        _mm256_set1_epi32(static_cast<int>(r + 8 * static_cast<std::uint64_t>(j))));
  return _mm256_mullo_epi32(rows, _mm256_set1_epi32(static_cast<int>(u)));
}

// Groups of 8 rows [r, r + 8 x kGroups) of a heap tree, the groups interleaved level by
// level so that their gathers overlap.
template <DirectionMode D, bool kDense, bool kRanked, bool kNarrow, int kGroups>
__attribute__((target("avx2"))) inline void heap_groups_avx2(const Tables& t, const Gathered& g, const PackedTree& tree,
                                                            const void* vals, std::uint64_t u, std::uint64_t r,
                                                            std::uint32_t* leaves) {
  const std::uint32_t depth = tree.count;
  const std::uint32_t internal = (1u << depth) - 1;
  const std::uint32_t size = kDense ? t.s : std::max(t.lb, t.s) + 1;
  const unsigned char* base = t.bits + (tree.first >> 3);
  const __m256i bit0 = _mm256_set1_epi32(static_cast<int>(tree.first & 7));
  const __m256i vsize = _mm256_set1_epi32(static_cast<int>(size));
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i one = _mm256_set1_epi32(1);
  const LaneMasks masks = lane_masks(t, g);
  __m256i row_base[kGroups], p[kGroups], rel[kGroups];
  for (int j = 0; j < kGroups; ++j) {
    row_base[j] = row_bases(r, j, u);
    p[j] = _mm256_setzero_si256();
    rel[j] = _mm256_setzero_si256();  // p x slot size
  }
  for (std::uint32_t level = 0; level < depth; ++level) {
    for (int j = 0; j < kGroups; ++j) {
      __m256i w = gather_fields<kNarrow>(base, _mm256_add_epi32(rel[j], bit0));
      __m256i at_leaf = _mm256_setzero_si256();
      if constexpr (!kDense) {
        at_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(w, one), one);
        w = _mm256_andnot_si256(at_leaf, _mm256_srli_epi32(w, 1));  // a leaf reads as split 0 / 0
      }
      const __m256i go_left = left_lanes<D, kRanked>(g, masks, vals, row_base[j], w);
      const __m256i next_p = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(p[j], p[j]), two), go_left);
      const __m256i next_rel =
          _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(rel[j], rel[j]), _mm256_add_epi32(vsize, vsize)),
                           _mm256_and_si256(go_left, vsize));
      p[j] = kDense ? next_p : _mm256_blendv_epi8(next_p, p[j], at_leaf);
      rel[j] = kDense ? next_rel : _mm256_blendv_epi8(next_rel, rel[j], at_leaf);
    }
  }
  // Leaf positions hold bare indices; a non-dense tree's internal leaf slots hold theirs
  // after the flag.
  const __m256i vinternal = _mm256_set1_epi32(static_cast<int>(internal));
  const __m256i leaf_area = _mm256_add_epi32(bit0, _mm256_set1_epi32(static_cast<int>(internal * size)));
  const __m256i lb = _mm256_set1_epi32(static_cast<int>(t.lb));
  const __m256i leaf_mask = _mm256_set1_epi32(static_cast<int>(t.leaf_mask));
  for (int j = 0; j < kGroups; ++j) {
    __m256i pos = _mm256_add_epi32(leaf_area, _mm256_mullo_epi32(_mm256_sub_epi32(p[j], vinternal), lb));
    if constexpr (!kDense) {
      const __m256i inner = _mm256_cmpgt_epi32(vinternal, p[j]);
      pos = _mm256_blendv_epi8(pos, _mm256_add_epi32(_mm256_add_epi32(rel[j], bit0), one), inner);
    }
    const __m256i index = _mm256_and_si256(gather_fields<kNarrow>(base, pos), leaf_mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaves + r + 8 * j), index);
  }
}

// Groups of 8 rows of a preorder tree, stepping until every row of every group stands on a
// leaf (a row at its leaf stays there; children follow their parent, so at most n steps).
// The flag, split payload and offset, and the flag and leaf index, lie within the gathered
// bits, and the tree's slot bits below 2^31.
template <DirectionMode D, bool kRanked, bool kNarrow, int kGroups>
__attribute__((target("avx2"))) inline void preorder_groups_avx2(const Tables& t, const Gathered& g,
                                                                const PackedTree& tree, const void* vals,
                                                                std::uint64_t u, std::uint64_t r,
                                                                std::uint32_t* leaves) {
  const std::uint32_t offset_width = bitlen(tree.count - 1);
  const std::uint32_t q = std::max(t.lb, t.s + offset_width) + 1;
  const unsigned char* base = t.bits + (tree.first >> 3);
  const __m256i bit0 = _mm256_set1_epi32(static_cast<int>(tree.first & 7));
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i offset_shift = _mm_cvtsi32_si128(static_cast<int>(t.s));
  const __m256i offset_mask = _mm256_set1_epi32(static_cast<int>((std::uint64_t{1} << offset_width) - 1));
  const LaneMasks masks = lane_masks(t, g);
  __m256i row_base[kGroups], rel[kGroups], payload[kGroups];
  for (int j = 0; j < kGroups; ++j) {
    row_base[j] = row_bases(r, j, u);
    rel[j] = _mm256_setzero_si256();  // node x slot size
  }
  for (;;) {
    __m256i all_leaves = _mm256_set1_epi32(-1);
    for (int j = 0; j < kGroups; ++j) {
      const __m256i word = gather_fields<kNarrow>(base, _mm256_add_epi32(rel[j], bit0));
      const __m256i at_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(word, one), one);
      payload[j] = _mm256_srli_epi32(word, 1);
      const __m256i w = _mm256_andnot_si256(at_leaf, payload[j]);  // a leaf reads as split 0 / 0
      const __m256i go_left = left_lanes<D, kRanked>(g, masks, vals, row_base[j], w);
      const __m256i offset = _mm256_and_si256(_mm256_srl_epi32(w, offset_shift), offset_mask);
      const __m256i step = _mm256_blendv_epi8(_mm256_mullo_epi32(offset, vq), vq, go_left);
      rel[j] = _mm256_add_epi32(rel[j], _mm256_andnot_si256(at_leaf, step));
      all_leaves = _mm256_and_si256(all_leaves, at_leaf);
    }
    if (_mm256_movemask_ps(_mm256_castsi256_ps(all_leaves)) == 0xFF) break;
  }
  const __m256i leaf_mask = _mm256_set1_epi32(static_cast<int>(t.leaf_mask));
  for (int j = 0; j < kGroups; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaves + r + 8 * j), _mm256_and_si256(payload[j], leaf_mask));
  }
}

// Rows [0, n / 8 * 8) of a heap tree (kPreorder: a preorder tree); returns how many rows it
// walked.
template <DirectionMode D, bool kPreorder, bool kDense, bool kRanked, bool kNarrow>
__attribute__((target("avx2"))) std::uint64_t walk_avx2(const Tables& t, const Gathered& g, const PackedTree& tree,
                                                        const void* vals, std::uint64_t u, std::uint64_t n,
                                                        std::uint32_t* leaves) {
  const auto groups = [&]<int kGroups>(std::uint64_t r) {
    if constexpr (kPreorder) {
      preorder_groups_avx2<D, kRanked, kNarrow, kGroups>(t, g, tree, vals, u, r, leaves);
    } else {
      heap_groups_avx2<D, kDense, kRanked, kNarrow, kGroups>(t, g, tree, vals, u, r, leaves);
    }
  };
  constexpr int kGroups = 8;
  std::uint64_t r = 0;
  for (; r + 8 * kGroups <= n; r += 8 * kGroups) groups.template operator()<kGroups>(r);
  for (; r + 8 <= n; r += 8) groups.template operator()<1>(r);
  return r;
}

// o[r] += weight x leaf_values[leaves[r]] for rows [0, n / 8 * 8) of a single-output model,
// each product rounded to float32 before the sum as in the scalar loop; leaf indices below
// 2^31. Returns the rows done.
__attribute__((target("avx2"))) std::uint64_t add_leaves_avx2(const float* leaf_values, const std::uint32_t* leaves,
                                                              std::uint64_t n, float weight, float* o) {
  const __m256 w = _mm256_set1_ps(weight);
  std::uint64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaves + r));
    const __m256 product = _mm256_mul_ps(w, _mm256_i32gather_ps(leaf_values, index, 4));
    _mm256_storeu_ps(o + r, _mm256_add_ps(_mm256_loadu_ps(o + r), product));
  }
  return r;
}
#endif

using AddLeaves = std::uint64_t (*)(const float*, const std::uint32_t*, std::uint64_t, float, float*);

AddLeaves select_add_leaves(std::uint64_t outputs, std::uint64_t leaf_values) {
#if defined(__x86_64__)
  if (outputs == 1 && leaf_values <= (std::uint64_t{1} << 31) && simd::supports(simd::Isa::Avx2Fma)) {
    return add_leaves_avx2;
  }
#endif
  return nullptr;
}

using GatheredWalk = std::uint64_t (*)(const Tables&, const Gathered&, const PackedTree&, const void*, std::uint64_t,
                                       std::uint64_t, std::uint32_t*);

// Per layout: wide walks read 32 bits per field, narrow ones 25.
struct GatheredWalks {
  GatheredWalk dense_heap = nullptr;
  GatheredWalk sparse_heap = nullptr;
  GatheredWalk preorder = nullptr;
  GatheredWalk preorder_narrow = nullptr;
};

#if defined(__x86_64__)
template <DirectionMode D, bool kRanked, bool kNarrow>
constexpr GatheredWalks gathered_of() {
  return {walk_avx2<D, false, true, kRanked, kNarrow>, walk_avx2<D, false, false, kRanked, kNarrow>,
          walk_avx2<D, true, false, kRanked, false>, walk_avx2<D, true, false, kRanked, true>};
}

template <DirectionMode D>
GatheredWalks gathered_for(bool ranked, bool narrow) {
  if (ranked) return narrow ? gathered_of<D, true, true>() : gathered_of<D, true, false>();
  return narrow ? gathered_of<D, false, true>() : gathered_of<D, false, false>();
}
#endif

// `narrow`: every field a heap walk reads lies within 25 bits of its first bit.
GatheredWalks select_gathered(DirectionMode d, bool ranked, bool narrow) {
#if defined(__x86_64__)
  if (!simd::supports(simd::Isa::Avx2Fma)) return {};
  switch (d) {
    case DirectionMode::AllLeft:
      return gathered_for<DirectionMode::AllLeft>(ranked, narrow);
    case DirectionMode::AllRight:
      return gathered_for<DirectionMode::AllRight>(ranked, narrow);
    case DirectionMode::PerSplit:
      return gathered_for<DirectionMode::PerSplit>(ranked, narrow);
  }
#endif
  return {};
}

// The gathered walk of one tree, if its fields fit the gathered bits.
GatheredWalk gathered_walk(const GatheredWalks& walks, const PackedTree& tree, const Widths& w) {
  if (tree.kind == TreeKind::Heap) return tree.dense ? walks.dense_heap : walks.sparse_heap;
  const std::uint32_t offset_width = bitlen(tree.count - 1);
  const std::uint64_t bits = std::uint64_t{tree.count} * (std::max(w.leaf, w.split() + offset_width) + 1);
  const std::uint32_t fields = 1 + std::max(w.split() + offset_width, w.leaf);
  if (bits >= (std::uint64_t{1} << 31) || fields > 32) return nullptr;
  return fields <= 25 ? walks.preorder_narrow : walks.preorder;
}

// Rows [first, first + n) as u values each, by map entry, missing as NaN. A CSR entry finds
// its map entry as the slot of its column among the map's, whose entries ascend by column;
// a table by column takes at most 8 bytes per frame byte (plus 16 KiB), so that a crafted
// frame cannot make it large, and sparser maps are hashed.
class Stager {
 public:
  Stager(const data::DMatrix& m, std::span<const FeatureEntry> entries, std::uint64_t frame_bytes)
      : m_(m), entries_(entries) {
    if (m.is_dense()) return;
    std::vector<std::uint32_t> columns(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) columns[k] = entries[k].feature;
    entry_of_column_ = data::ColumnSlots(std::move(columns), (8 * frame_bytes + 16384) / sizeof(std::uint32_t));
    TERVANE_CHECK(entry_of_column_.size() == entries.size(), "feature map entries must ascend");
  }

  void stage(std::uint64_t first, std::uint64_t n, float* out) const {
    const std::uint64_t u = entries_.size();
    const float missing = m_.missing();
    const bool nan_marker = missing != missing;
    if (const auto* dense = std::get_if<data::DenseStorage>(&m_.storage())) {
      const std::uint64_t cols = m_.n_cols();
      for (std::uint64_t r = 0; r < n; ++r) {
        const float* row = dense->values.data() + (first + r) * cols;
        float* o = out + r * u;
        for (std::uint64_t k = 0; k < u; ++k) {
          const float x = row[entries_[k].feature];
          o[k] = nan_marker || x != missing ? x : kNaN;
        }
      }
      return;
    }
    const auto& csr = std::get<data::CsrStorage>(m_.storage());
    std::fill_n(out, n * u, kNaN);
    for (std::uint64_t r = 0; r < n; ++r) {
      float* o = out + r * u;
      for (std::uint64_t k = csr.indptr[first + r]; k < csr.indptr[first + r + 1]; ++k) {
        const std::uint32_t entry = entry_of_column_.slot(csr.indices[k]);
        if (entry == data::ColumnSlots::kNone) continue;
        const float x = csr.values[k];
        o[entry] = data::matches_missing(x, missing) ? kNaN : x;
      }
    }
  }

 private:
  const data::DMatrix& m_;
  std::span<const FeatureEntry> entries_;
  data::ColumnSlots entry_of_column_;  // CSR input: slot = map entry
};

}  // namespace

Predictions<float> CompactModel::predict_margin(const data::DMatrix& data) const {
  const data::Rows rows = data::Rows::matrix(data);
  check_feature_count(header_.n_features, data.n_cols());
  check_base_margin(rows, header_.n_outputs);
  const std::uint64_t k = header_.n_outputs;
  const std::uint64_t n_rows = data.n_rows();
  const std::optional<Shrinkage>& shrink = meta_.shrinkage;
  const bool late_base_margin = shrink && data.base_margin().has_value();
  std::uint64_t cells;
  TERVANE_CHECK(!__builtin_mul_overflow(n_rows, k, &cells), "prediction size overflows");
  std::vector<float> margins = late_base_margin ? std::vector<float>(cells, 0.0f)
                                                : initial_margins(shrink ? shrink->base_score : header_.base_scores, rows);
  const std::vector<float>* weights = shrink || !header_.tree_weights ? nullptr : &*header_.tree_weights;
  const std::uint64_t npt = meta_.num_parallel_tree;
  const std::uint64_t per_iteration = k * npt;

  const std::uint64_t u = dict_.entries.size();
  const Widths& w = widths_;
  const Tables tables{bits(),
                      dict_.entries.data(),
                      dict_.thresholds.data(),
                      dict_.set_bounds.data(),
                      dict_.categories.data(),
                      w.feature,
                      w.dictionary,
                      w.leaf,
                      w.split(),
                      low_mask(w.feature),
                      low_mask(w.dictionary),
                      low_mask(w.leaf)};
  const bool categorical =
      std::any_of(dict_.entries.begin(), dict_.entries.end(), [](const FeatureEntry& e) { return e.categorical; });
  // The packed walks need a feature to read for leaf slots and a payload within one load.
  const bool packed = u > 0 && 1 + w.split() <= kOneLoadBits;
  // Ranks cost U binary searches per row, repaid by the trees' threshold loads.
  const bool ranked = packed && !categorical && header_.max_dictionary < kMissingRank &&
                      trees_.size() * 4 >= u * bitlen(header_.max_dictionary) && rankable(dict_);
  const Walks<float> walks = select_walks(header_.direction, categorical);
  const Walks<Rank> rank_walks = select_rank_walks(header_.direction);
  // Gathered walks: a numeric model, payloads within 31 bits, cell indices within 31 bits,
  // and for values a threshold table.
  const bool gatherable = packed && !categorical && w.split() <= 31 && u < (std::uint64_t{1} << 20);
  const std::vector<float> table = gatherable && !ranked ? threshold_table(dict_, w, size_bytes()) : std::vector<float>();
  const bool narrow = std::max(w.split(), w.leaf) + 1 <= 25;
  const GatheredWalks gathered = gatherable && (ranked || !table.empty())
                                     ? select_gathered(header_.direction, ranked, narrow)
                                     : GatheredWalks{};
  const Gathered gather{table.data(), w.feature + w.dictionary};
  const AddLeaves add_leaves = select_add_leaves(k, leaf_values_.size());
  const std::uint64_t block_rows = std::clamp<std::uint64_t>(kStageFloats / std::max<std::uint64_t>(u, 1), 1, kTaskRows);
  const Stager stager(data, dict_.entries, size_bytes());

  const auto walk = [&](const auto& ws, const auto* cells, const PackedTree& tree, std::uint64_t n,
                        std::uint32_t* leaves) {
    std::uint64_t done = 0;
    if (const GatheredWalk g = gathered_walk(gathered, tree, w)) done = g(tables, gather, tree, cells, u, n, leaves);
    const auto rest = tree.kind == TreeKind::Preorder ? ws.preorder : tree.dense ? ws.dense_heap : ws.sparse_heap;
    rest(tables, tree, cells + done * u, u, n - done, leaves + done);
  };
  const auto run = [&](std::size_t lo, std::size_t hi) {
    std::vector<float> vals(block_rows * std::max<std::uint64_t>(u, 1));
    std::vector<Rank> ranks(ranked ? vals.size() : 0);
    std::vector<std::uint32_t> leaves(block_rows);
    for (std::uint64_t b0 = lo; b0 < hi; b0 += block_rows) {
      const std::uint64_t n = std::min<std::uint64_t>(block_rows, hi - b0);
      stager.stage(b0, n, vals.data());
      if (ranked) to_ranks(dict_, vals.data(), n, missing_rank(header_.direction), ranks.data());
      float* m = margins.data() + b0 * k;
      for (std::uint64_t t = 0; t < trees_.size(); ++t) {
        if (shrink && t % per_iteration == 0) {
          const double factor = shrink->factors[t / per_iteration];
          if (factor != 1.0) {
            for (std::uint64_t i = 0; i < n * k; ++i) m[i] = static_cast<float>(static_cast<double>(m[i]) * factor);
          }
        }
        const PackedTree& tree = trees_[t];
        if (!packed) {
          for (std::uint64_t r = 0; r < n; ++r) leaves[r] = leaf_of(tree, vals.data() + r * u);
        } else if (ranked) {
          walk(rank_walks, ranks.data(), tree, n, leaves.data());
        } else {
          walk(walks, vals.data(), tree, n, leaves.data());
        }
        const float weight = weights ? (*weights)[t] : 1.0f;
        float* o = m + (t / npt) % k;
        const std::uint64_t added = add_leaves ? add_leaves(leaf_values_.data(), leaves.data(), n, weight, o) : 0;
        for (std::uint64_t r = added; r < n; ++r) {
          const float product = weight * leaf_values_[leaves[r]];
          o[r * k] = o[r * k] + product;
        }
      }
    }
  };
  parallel::parallel_for(0, n_rows, kTaskRows, run);

  if (late_base_margin) {
    const std::vector<float> base = initial_margins(shrink->base_score, rows);
    for (std::size_t i = 0; i < margins.size(); ++i) margins[i] = base[i] + margins[i];
  }
  return {std::move(margins), n_rows, k};
}

std::uint32_t CompactModel::leaf_of(const PackedTree& tree, const float* row) const noexcept {
  const auto left = [&](const Slot& s) {
    const float x = row[s.feature];
    if (x != x) return s.missing_left;
    const FeatureEntry& e = dict_.entries[s.feature];
    if (!e.categorical) return x < dict_.thresholds[e.first + s.index];
    const std::span<const std::uint32_t> set = dict_.set(e.first + s.index);
    return !set.empty() && std::binary_search(set.begin(), set.end(), data::category_code(x));
  };
  if (tree.kind == TreeKind::Preorder) {
    std::uint64_t i = 0;
    for (;;) {
      const Slot s = slot(tree, i, false);
      if (s.leaf) return s.index;
      i += left(s) ? 1 : s.offset;
    }
  }
  const std::uint64_t internal = (std::uint64_t{1} << tree.count) - 1;
  std::uint64_t p = 0;
  for (;;) {
    const Slot s = slot(tree, p, p >= internal);
    if (s.leaf) return s.index;
    p = 2 * p + (left(s) ? 1 : 2);
  }
}

Predictions<float> CompactModel::predict(const data::DMatrix& data) const {
  Predictions<float> out = predict_margin(data);
  const Transform transform = Transform::for_objective(meta_.objective, meta_.n_targets, meta_.max_delta_step);
  const std::uint64_t width = transform.apply(out.values, out.width);
  out.values.resize(out.rows * width);
  out.width = width;
  return out;
}

}  // namespace tervane::model::compact
