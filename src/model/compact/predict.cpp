// Prediction from the packed bits: rows are staged by feature-map entry (only the used
// features, so the staging never grows with the declared feature count), then every tree
// walks a block of rows in lock step, decoding each visited slot from one 8-byte load.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "data/category_code.h"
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

// Leaf-value indices of `n` staged rows (u values each) in one heap tree, in lock step:
// every row takes exactly d steps; in a non-dense tree a row that reached a leaf slot
// stays on it.
template <DirectionMode D, bool kCategorical, bool kDense>
void walk_heap(const Tables& t, const PackedTree& tree, const float* vals, std::uint64_t u, std::uint64_t n,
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
        const float x = vals[(g + l) * u + fi];
        const bool left = goes_left<D, kCategorical>(t, t.entries[fi], di, x, stored_left);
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

template <DirectionMode D, bool kCategorical>
void walk_preorder(const Tables& t, const PackedTree& tree, const float* vals, std::uint64_t u, std::uint64_t n,
                   std::uint32_t* leaves) {
  const std::uint32_t offset_width = bitlen(tree.count - 1);
  const std::uint64_t q = std::max(t.lb, t.s + offset_width) + 1;
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* row = vals + r * u;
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

using TreeWalk = void (*)(const Tables&, const PackedTree&, const float*, std::uint64_t, std::uint64_t,
                          std::uint32_t*);

struct Walks {
  TreeWalk dense_heap, sparse_heap, preorder;
};

template <DirectionMode D, bool kCategorical>
constexpr Walks walks_of() {
  return {walk_heap<D, kCategorical, true>, walk_heap<D, kCategorical, false>, walk_preorder<D, kCategorical>};
}

Walks select_walks(DirectionMode d, bool categorical) {
  switch (d) {
    case DirectionMode::AllLeft:
      return categorical ? walks_of<DirectionMode::AllLeft, true>() : walks_of<DirectionMode::AllLeft, false>();
    case DirectionMode::AllRight:
      return categorical ? walks_of<DirectionMode::AllRight, true>() : walks_of<DirectionMode::AllRight, false>();
    case DirectionMode::PerSplit:
      return categorical ? walks_of<DirectionMode::PerSplit, true>() : walks_of<DirectionMode::PerSplit, false>();
  }
  panic("default-direction mode out of range");
}

// Numeric models whose split payload fits 32 bits walk heap trees 8 rows at a time with
// gathers: the slot word, the threshold from a table indexed by the payload's feature and
// dictionary bits together, and the row's value. Only leaf indices come out, so the
// results are those of the scalar walks.
struct Gathered {
  const float* table = nullptr;  // 2^(FB + TB) thresholds, index fi | di << FB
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

// The 32 bits at each lane's bit position (below 2^31) from `base`: 8-byte gathers shifted
// by the position's bit offset.
__attribute__((target("avx2"))) inline __m256i gather_fields(const unsigned char* base, __m256i pos) {
  const __m256i index = _mm256_srli_epi32(pos, 3);
  const __m256i shift = _mm256_and_si256(pos, _mm256_set1_epi32(7));
  const auto* words = reinterpret_cast<const long long*>(base);
  __m256i lo = _mm256_i32gather_epi64(words, _mm256_castsi256_si128(index), 1);
  __m256i hi = _mm256_i32gather_epi64(words, _mm256_extracti128_si256(index, 1), 1);
  lo = _mm256_srlv_epi64(lo, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(shift)));
  hi = _mm256_srlv_epi64(hi, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(shift, 1)));
  return low_halves(lo, hi);
}

// Groups of 8 rows [r, r + 8 x kGroups) of a heap tree, the groups interleaved level by
// level so that their gathers overlap.
template <DirectionMode D, bool kDense, int kGroups>
__attribute__((target("avx2"))) inline void heap_groups_avx2(const Tables& t, const Gathered& g, const PackedTree& tree,
                                                            const float* vals, std::uint64_t u, std::uint64_t r,
                                                            std::uint32_t* leaves) {
  const std::uint32_t depth = tree.count;
  const std::uint32_t internal = (1u << depth) - 1;
  const std::uint32_t size = kDense ? t.s : std::max(t.lb, t.s) + 1;
  const unsigned char* base = t.bits + (tree.first >> 3);
  const __m256i bit0 = _mm256_set1_epi32(static_cast<int>(tree.first & 7));
  const __m256i vsize = _mm256_set1_epi32(static_cast<int>(size));
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i key_mask = _mm256_set1_epi32(static_cast<int>((std::uint64_t{1} << g.key_bits) - 1));
  const __m256i feature_mask = _mm256_set1_epi32(static_cast<int>((std::uint64_t{1} << t.fb) - 1));
  const __m128i direction_shift = _mm_cvtsi32_si128(static_cast<int>(g.key_bits));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i row_base[kGroups], p[kGroups], rel[kGroups];
  for (int j = 0; j < kGroups; ++j) {
    const __m256i rows = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(r + 8 * j)));
    row_base[j] = _mm256_mullo_epi32(rows, _mm256_set1_epi32(static_cast<int>(u)));
    p[j] = _mm256_setzero_si256();
    rel[j] = _mm256_setzero_si256();  // p x slot size
  }
  for (std::uint32_t level = 0; level < depth; ++level) {
    for (int j = 0; j < kGroups; ++j) {
      __m256i w = gather_fields(base, _mm256_add_epi32(rel[j], bit0));
      __m256i at_leaf = _mm256_setzero_si256();
      if constexpr (!kDense) {
        at_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(w, one), one);
        w = _mm256_andnot_si256(at_leaf, _mm256_srli_epi32(w, 1));  // a leaf reads as split 0 / 0
      }
      const __m256 threshold = _mm256_i32gather_ps(g.table, _mm256_and_si256(w, key_mask), 4);
      const __m256 x = _mm256_i32gather_ps(vals, _mm256_add_epi32(row_base[j], _mm256_and_si256(w, feature_mask)), 4);
      __m256 left;
      switch (D) {
        case DirectionMode::AllLeft:
          left = _mm256_cmp_ps(x, threshold, _CMP_NGE_UQ);
          break;
        case DirectionMode::AllRight:
          left = _mm256_cmp_ps(x, threshold, _CMP_LT_OQ);
          break;
        case DirectionMode::PerSplit: {
          const __m256i stored = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srl_epi32(w, direction_shift), one), one);
          left = _mm256_or_ps(_mm256_cmp_ps(x, threshold, _CMP_LT_OQ),
                              _mm256_and_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_castsi256_ps(stored)));
          break;
        }
      }
      const __m256i go_left = _mm256_castps_si256(left);  // -1 when left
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
    const __m256i index = _mm256_and_si256(gather_fields(base, pos), leaf_mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaves + r + 8 * j), index);
  }
}

// Rows [0, n / 8 * 8) of a heap tree; returns how many rows it walked.
template <DirectionMode D, bool kDense>
__attribute__((target("avx2"))) std::uint64_t walk_heap_avx2(const Tables& t, const Gathered& g, const PackedTree& tree,
                                                             const float* vals, std::uint64_t u, std::uint64_t n,
                                                             std::uint32_t* leaves) {
  constexpr int kGroups = 8;
  std::uint64_t r = 0;
  for (; r + 8 * kGroups <= n; r += 8 * kGroups) heap_groups_avx2<D, kDense, kGroups>(t, g, tree, vals, u, r, leaves);
  for (; r + 8 <= n; r += 8) heap_groups_avx2<D, kDense, 1>(t, g, tree, vals, u, r, leaves);
  return r;
}
#endif

using GatheredWalk = std::uint64_t (*)(const Tables&, const Gathered&, const PackedTree&, const float*, std::uint64_t,
                                       std::uint64_t, std::uint32_t*);

struct GatheredWalks {
  GatheredWalk dense_heap = nullptr;
  GatheredWalk sparse_heap = nullptr;
};

GatheredWalks select_gathered(DirectionMode d) {
#if defined(__x86_64__)
  if (!simd::supports(simd::Isa::Avx2Fma)) return {};
  switch (d) {
    case DirectionMode::AllLeft:
      return {walk_heap_avx2<DirectionMode::AllLeft, true>, walk_heap_avx2<DirectionMode::AllLeft, false>};
    case DirectionMode::AllRight:
      return {walk_heap_avx2<DirectionMode::AllRight, true>, walk_heap_avx2<DirectionMode::AllRight, false>};
    case DirectionMode::PerSplit:
      return {walk_heap_avx2<DirectionMode::PerSplit, true>, walk_heap_avx2<DirectionMode::PerSplit, false>};
  }
#endif
  return {};
}

// Rows [first, first + n) as u values each, by map entry, missing as NaN.
class Stager {
 public:
  Stager(const data::DMatrix& m, std::span<const FeatureEntry> entries) : m_(m), entries_(entries) {}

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
        const std::uint32_t col = csr.indices[k];
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), col,
                                         [](const FeatureEntry& e, std::uint32_t c) { return e.feature < c; });
        if (it == entries_.end() || it->feature != col) continue;
        const float x = csr.values[k];
        o[it - entries_.begin()] = data::matches_missing(x, missing) ? kNaN : x;
      }
    }
  }

 private:
  const data::DMatrix& m_;
  std::span<const FeatureEntry> entries_;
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
  const Walks walks = select_walks(header_.direction, categorical);
  // Gathered walks: a numeric model, payloads within 32 bits, gather indices within 31 bits.
  const std::vector<float> table =
      categorical || w.split() > 32 || u >= (std::uint64_t{1} << 20) ? std::vector<float>() : threshold_table(dict_, w, size_bytes());
  const GatheredWalks gathered = table.empty() ? GatheredWalks{} : select_gathered(header_.direction);
  const Gathered gather{table.data(), w.feature + w.dictionary};
  // The packed walks need a feature to read for leaf slots and a payload within one load.
  const bool packed = u > 0 && 1 + w.split() <= kOneLoadBits;
  const std::uint64_t block_rows = std::clamp<std::uint64_t>(kStageFloats / std::max<std::uint64_t>(u, 1), 1, kTaskRows);
  const Stager stager(data, dict_.entries);

  const auto run = [&](std::size_t lo, std::size_t hi) {
    std::vector<float> vals(block_rows * std::max<std::uint64_t>(u, 1));
    std::vector<std::uint32_t> leaves(block_rows);
    for (std::uint64_t b0 = lo; b0 < hi; b0 += block_rows) {
      const std::uint64_t n = std::min<std::uint64_t>(block_rows, hi - b0);
      stager.stage(b0, n, vals.data());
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
        } else if (tree.kind == TreeKind::Preorder) {
          walks.preorder(tables, tree, vals.data(), u, n, leaves.data());
        } else {
          std::uint64_t done = 0;
          if (const GatheredWalk walk = tree.dense ? gathered.dense_heap : gathered.sparse_heap) {
            done = walk(tables, gather, tree, vals.data(), u, n, leaves.data());
          }
          (tree.dense ? walks.dense_heap : walks.sparse_heap)(tables, tree, vals.data() + done * u, u, n - done,
                                                              leaves.data() + done);
        }
        const float weight = weights ? (*weights)[t] : 1.0f;
        float* o = m + (t / npt) % k;
        for (std::uint64_t r = 0; r < n; ++r) {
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
