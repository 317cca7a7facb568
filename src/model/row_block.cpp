/*
 * Stages a range of rows for walks of a compact forest, and runs the walks that add leaf values
 * into outputs or report leaf ids. load turns each full group of kLanes rows into lane-major keys:
 * a monotone integer key of each value and of its negation, with 0 standing for missing. Rows past
 * the last full group stay row-major, and wide sparse rows get no group keys but are keyed one row
 * at a time. Per tree, walk_groups picks a table walk for symmetric trees, a lock-step walk for
 * shallow numeric trees, or a per-lane walk, while leaves_for_row takes the leftover rows across
 * many trees. Every public walk reads the state load leaves in keys_, tail_, start_ and n_, so
 * load must run first for the rows named.
 */
#include "model/row_block.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "panic.h"
#include "simd/isa.h"
#include "tree/compact_walk.h"

namespace tervane::model {
namespace {

using tree::CNode;
using tree::CompactForest;
using tree::TreeMeta;
namespace compact = tree::compact;
using compact::categorical_step;
using compact::is_leaf;
using compact::walk_values;

// kLanes rows make one group. Each feature gets kKeysPerFeature keys in a group: first the lanes'
// keys of x, then their keys of -x, so a node's slot plus a lane index picks one row's key.
constexpr std::uint64_t kLanes = RowBlock::kLanes;
constexpr std::uint64_t kKeysPerFeature = 2 * kLanes;
// Trees no deeper than this, with no categorical split, use the lock-step walk, which takes
// max_depth steps on every lane whatever the row.
constexpr std::uint64_t kMaxLockStepDepth = 16;
// A forest pass walks every tree over groups whose keys take about this many bytes, so
// that they stay in the first-level cache across the trees.
constexpr std::uint64_t kPassKeyBytes = 16384;
// Rows up to this many columns get all their keys computed once per row-major walk.
constexpr std::uint64_t kRowKeyColumns = 128;
// NaN stands for a missing value in tail_ and in the per-row walks.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rejects a tree that splits on a column the rows lack, before any walk indexes past a row or a
// key group.
void check_features(const TreeMeta& m, std::uint64_t n_cols) {
  if (m.max_feature >= n_cols) {
    panic(fmt::format("row has {} features but the tree splits on feature {}", n_cols, m.max_feature));
  }
}

// Lane walks over the keys of one group.
//
// Table walk: the row's index gains one bit per level, the first level's the highest.
inline __attribute__((always_inline)) void table_index(const tree::SymmetricTree& s, const std::uint32_t* gk, std::uint32_t* index) {
  // With d levels each lane ends with an index in [0, 2^d) into leaf_nodes or leaf_words. For d =
  // 2, a lane whose key beats the first level's threshold but not the second's ends at 0b10 = 2.
  const std::size_t d = s.level_slots.size();
#if defined(__SSE2__)
  // Unsigned compares as signed ones on biased keys; a true lane is -1, so t - mask adds 1.
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  // Four 4-lane vectors hold the 16 lanes of a group, with one load each per level.
  __m128i t0 = _mm_setzero_si128(), t1 = t0, t2 = t0, t3 = t0;
  for (std::size_t lv = 0; lv < d; ++lv) {
    const auto* k = reinterpret_cast<const __m128i*>(gk + s.level_slots[lv]);
    const __m128i threshold = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(s.level_keys[lv])), bias);
    // With mask -1 on a true lane, 2t - mask is 2t + 1; a false lane gives 2t.
    t0 = _mm_sub_epi32(_mm_add_epi32(t0, t0), _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(k), bias), threshold));
    t1 = _mm_sub_epi32(_mm_add_epi32(t1, t1), _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(k + 1), bias), threshold));
    t2 = _mm_sub_epi32(_mm_add_epi32(t2, t2), _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(k + 2), bias), threshold));
    t3 = _mm_sub_epi32(_mm_add_epi32(t3, t3), _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(k + 3), bias), threshold));
  }
  auto* out = reinterpret_cast<__m128i*>(index);
  _mm_storeu_si128(out, t0);
  _mm_storeu_si128(out + 1, t1);
  _mm_storeu_si128(out + 2, t2);
  _mm_storeu_si128(out + 3, t3);
#else
  for (std::size_t l = 0; l < kLanes; ++l) index[l] = 0;
  for (std::size_t lv = 0; lv < d; ++lv) {
    const std::uint32_t* k = gk + s.level_slots[lv];
    const std::uint32_t threshold = s.level_keys[lv];
    // Same bit order as the SSE path: each level shifts the earlier bits up.
    for (std::size_t l = 0; l < kLanes; ++l) index[l] = (index[l] << 1) | static_cast<std::uint32_t>(k[l] > threshold);
  }
#endif
}

#if defined(__x86_64__)
// Checked once per accumulate_pass call; the AVX2 table walk runs only when this holds.
bool has_avx2() noexcept { return simd::supports(simd::Isa::Avx2Fma); }

// The table walk of full single-output groups with 8-lane compares, adding w x leaf value
// to the 16 margins of each group (the same f32 product and sum as the scalar path).
__attribute__((target("avx2"))) void table_groups_avx2(const tree::SymmetricTree& s, const std::uint32_t* keys,
                                                     std::uint64_t group_keys, std::uint64_t groups, float* o,
                                                     float w) {
  // Same biased signed compare as table_index, here as two 8-lane vectors per group.
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256 weight = _mm256_set1_ps(w);
  // Leaf words are read as floats by the gather, whose scale 4 is the byte size of one word.
  const auto* leaves = reinterpret_cast<const float*>(s.leaf_words.data());
  const std::size_t d = s.level_slots.size();
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint32_t* gk = keys + g * group_keys;
    __m256i t0 = _mm256_setzero_si256(), t1 = t0;
    for (std::size_t lv = 0; lv < d; ++lv) {
      const auto* k = reinterpret_cast<const __m256i*>(gk + s.level_slots[lv]);
      const __m256i threshold = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(s.level_keys[lv])), bias);
      t0 = _mm256_sub_epi32(_mm256_add_epi32(t0, t0),
                            _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_loadu_si256(k), bias), threshold));
      t1 = _mm256_sub_epi32(_mm256_add_epi32(t1, t1),
                            _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_loadu_si256(k + 1), bias), threshold));
    }
    // With one output per row, a group's margins are kLanes consecutive floats, and o already
    // points at the block's first row.
    float* out = o + g * kLanes;
    // Every lane of every group is written, so the caller uses this only when all the groups' rows
    // are inside the output.
    const __m256 p0 = _mm256_mul_ps(weight, _mm256_i32gather_ps(leaves, t0, 4));
    const __m256 p1 = _mm256_mul_ps(weight, _mm256_i32gather_ps(leaves, t1, 4));
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), p0));
    _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_loadu_ps(out + 8), p1));
  }
}
#else
bool has_avx2() noexcept { return false; }
void table_groups_avx2(const tree::SymmetricTree&, const std::uint32_t*, std::uint64_t, std::uint64_t, float*, float) {}
#endif

// Gives compact node indexes from leaf_nodes, where accumulate_pass reads value words from
// leaf_words of the same table.
void walk_table(const tree::SymmetricTree& s, const std::uint32_t* gk, std::uint32_t* leaf) {
  std::uint32_t t[kLanes];
  table_index(s, gk, t);
  for (std::size_t l = 0; l < kLanes; ++l) leaf[l] = s.leaf_nodes[t[l]];
}

// Lanes never leave the loop early: each step reads the node each lane stands at and goes to
// child, or child + 1 when the node's key is below the lane's key. Callers pass the tree's
// max_depth as depth.
void walk_lock_step(const CNode* nodes, std::uint32_t root, std::uint32_t depth,
                    const std::uint32_t* gk, std::uint32_t* leaf) {
  std::uint32_t idx[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) idx[l] = root;
  for (std::uint32_t step = 0; step < depth; ++step) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const CNode& n = nodes[idx[l]];
      // n.key < 0 can't hold for an unsigned key, so a missing lane keyed 0 always takes child.
      idx[l] = n.child + static_cast<std::uint32_t>(n.key < gk[n.slot + l]);
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) leaf[l] = idx[l];
}

// Walks each lane to its own leaf with an is_leaf test, so any depth and categorical nodes (bit 0
// of extra set) work, at the cost of a branching loop per lane.
void walk_keyed(const CompactForest& f, std::uint32_t root, const std::uint32_t* gk,
                std::uint32_t* leaf) {
  const CNode* nodes = f.nodes.data();
  for (std::size_t l = 0; l < kLanes; ++l) {
    std::uint32_t i = root;
    for (;;) {
      const CNode& n = nodes[i];
      if (is_leaf(n, i)) break;
      const std::uint32_t lane_key = gk[n.slot + l];
      // value_of_key turns the lane's key back into a value for the category test; numeric nodes
      // compare as in walk_lock_step.
      i = (n.extra & 1u) ? categorical_step(n, compact::value_of_key(lane_key), f.categories.data())
                         : n.child + static_cast<std::uint32_t>(n.key < lane_key);
    }
    leaf[l] = i;
  }
}

// o[l] += w x the float of words[l] for 16 consecutive margins.
void add_lanes(float* o, float w, const std::uint32_t* words) {
  // Kept as a separate product and sum, like every other accumulation in this file.
  for (std::size_t l = 0; l < kLanes; ++l) {
    const float product = w * std::bit_cast<float>(words[l]);
    o[l] = o[l] + product;
  }
}

#if defined(__SSE2__)
// key() of four values at once.
inline __attribute__((always_inline)) __m128i keys4(__m128 v) {
  // Adding +0 turns -0 into +0 so both zeros share one key. The xor then flips only the sign bit
  // of a non-negative value and every bit of a negative one, so keys order like values: 1.0f
  // (0x3F800000) keys to 0xBF800000, -1.0f (0xBF800000) to 0x407FFFFF.
  const __m128i u = _mm_castps_si128(_mm_add_ps(v, _mm_setzero_ps()));
  const __m128i k = _mm_xor_si128(u, _mm_or_si128(_mm_srai_epi32(u, 31), _mm_set1_epi32(static_cast<int>(0x80000000u))));
  // A lane is NaN when its bits without the sign exceed infinity's; such lanes key to 0. Every
  // other value keys above 0, the lowest being -inf at 0x007FFFFF, so 0 sorts below all real keys.
  const __m128i nan = _mm_cmpgt_epi32(_mm_and_si128(u, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000));
  return _mm_andnot_si128(nan, k);
}
#endif

// Keys of the full groups of row-major values. A value equal to `missing` is missing too
// unless the marker is NaN.
template <bool kNanMarker>
void keys_of_dense(const float* values, std::uint64_t groups, std::uint64_t n_cols, float missing,
                   std::uint32_t* keys) {
  // Group g starts at g * n_cols * kKeysPerFeature; lane l's key of feature f lands at f *
  // kKeysPerFeature + l, and its negated-value key kLanes further on. Only whole groups are keyed
  // here; callers keep tail rows elsewhere.
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::uint32_t* gk = keys + g * n_cols * kKeysPerFeature;
    std::uint64_t f0 = 0;
#if defined(__SSE2__)
    // Four rows by four features at a time, transposed so that each feature's four lanes
    // are written together.
    for (; f0 + 4 <= n_cols; f0 += 4) {
      // q steps through the group four rows at a time; after the transpose each vector holds one
      // feature for four consecutive lanes.
      for (std::uint64_t q = 0; q < kLanes; q += 4) {
        const float* row = values + (g * kLanes + q) * n_cols + f0;
        __m128 r0 = _mm_loadu_ps(row);
        __m128 r1 = _mm_loadu_ps(row + n_cols);
        __m128 r2 = _mm_loadu_ps(row + 2 * n_cols);
        __m128 r3 = _mm_loadu_ps(row + 3 * n_cols);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        const __m128 cols[4] = {r0, r1, r2, r3};
        for (std::uint64_t j = 0; j < 4; ++j) {
          __m128i kx = keys4(cols[j]);
          __m128i kn = keys4(_mm_sub_ps(_mm_setzero_ps(), cols[j]));
          if constexpr (!kNanMarker) {
            // With a non-NaN marker, lanes equal to it get both keys cleared to 0, the key a NaN
            // gets, so the walks see either kind of missing alike.
            const __m128i hit = _mm_castps_si128(_mm_cmpeq_ps(cols[j], _mm_set1_ps(missing)));
            kx = _mm_andnot_si128(hit, kx);
            kn = _mm_andnot_si128(hit, kn);
          }
          std::uint32_t* out = gk + (f0 + j) * kKeysPerFeature + q;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kx);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kLanes), kn);
        }
      }
    }
#endif
    // Scalar loop for the features left after the four-wide blocks, or for all of them without
    // SSE2; f0 is where the blocks stopped.
    for (std::uint64_t l = 0; l < kLanes; ++l) {
      const float* row = values + (g * kLanes + l) * n_cols;
      std::uint32_t* out = gk + l;
      for (std::uint64_t f = f0; f < n_cols; ++f) {
        const float x = row[f];
        std::uint32_t kx = compact::key(x);
        std::uint32_t kn = compact::key(0.0f - x);
        if constexpr (!kNanMarker) {
          if (x == missing) kx = kn = 0;
        }
        out[f * kKeysPerFeature] = kx;
        out[f * kKeysPerFeature + kLanes] = kn;
      }
    }
  }
}

// x != x holds only for NaN, so NaN is missing whatever the marker.
bool is_missing(float x, float missing) { return x != x || x == missing; }

}  // namespace

// Borrowed blocks read tail rows straight from the caller's dense values, which only works when
// missing is already NaN (or there is no matrix and so no marker). Owned blocks copy tail rows
// with the marker turned to NaN. Wide is sparse data with more than kMaxKeyedColumns columns,
// which gets no group keys.
RowBlock::Form RowBlock::form_of(const data::Rows& rows) noexcept {
  const data::DMatrix* m = rows.as_matrix();
  if (m == nullptr) return Form::Borrowed;
  // m->missing() != m->missing() is true only for a NaN marker.
  if (m->is_dense()) return m->missing() != m->missing() ? Form::Borrowed : Form::Owned;
  return rows.n_cols() > kMaxKeyedColumns ? Form::Wide : Form::Owned;
}

// form_ is fixed here; load then fills keys_ and tail_ to suit it.
RowBlock::RowBlock(const data::Rows& rows, const tree::SlotForest* slots)
    : form_(form_of(rows)), rows_(rows), n_cols_(rows.n_cols()) {
  if (form_ == Form::Wide && slots != nullptr) {
    slots_ = slots;
    // wide_keys_ keeps two cells per split column (key of x, key of -x), starting at 0. Without a
    // slot forest slots_ stays null, and check_columns rejects any walk.
    wide_keys_.emplace(*rows.as_matrix(), slots->columns, 2, 0u);
  }
  TERVANE_CHECK(form_ != Form::Owned || n_cols_ != 0, "chunk size must be non-zero");
}

// Stages rows [start, start + n). It must come before any walk and again for each new range, since
// keys_ and tail_ are replaced.
void RowBlock::load(std::uint64_t start, std::uint64_t n) {
  // Written as n <= n_rows - start so that start + n can't overflow.
  TERVANE_CHECK(start <= rows_.n_rows() && n <= rows_.n_rows() - start, "row block beyond the rows");
  start_ = start;
  n_ = n;
  // A wide block loads nothing here; leaves_for_row keys each row as it is walked.
  if (form_ == Form::Wide) return;
  TERVANE_CHECK(n_cols_ != 0, "chunk size must be non-zero");
  const std::uint64_t groups = n / kLanes;
  const std::uint64_t tail = n % kLanes;
  const data::DMatrix* m = rows_.as_matrix();
  if (m == nullptr || m->is_dense()) {
    const float* values = m == nullptr ? rows_.dense_values().data()
                                       : std::get<data::DenseStorage>(m->storage()).values.data();
    values += start * n_cols_;
    // resize without clearing is enough: keys_of_dense writes every key of every full group.
    keys_.resize(groups * n_cols_ * kKeysPerFeature);
    if (form_ == Form::Borrowed) {
      // Borrowed keeps no tail copy, since row() reads tail rows from the source.
      keys_of_dense<true>(values, groups, n_cols_, kNaN, keys_.data());
      return;
    }
    const float missing = m->missing();
    keys_of_dense<false>(values, groups, n_cols_, missing, keys_.data());
    tail_.resize(tail * n_cols_);
    const float* src = values + groups * kLanes * n_cols_;
    // Tail rows are copied row-major with every missing value, marker or NaN, made NaN.
    for (std::uint64_t i = 0; i < tail * n_cols_; ++i) tail_[i] = is_missing(src[i], missing) ? kNaN : src[i];
    return;
  }
  load_keys_csr();
}

void RowBlock::load_keys_csr() {
  const data::DMatrix& m = *rows_.as_matrix();
  const auto& csr = std::get<data::CsrStorage>(m.storage());
  const float missing = m.missing();
  const std::uint64_t groups = n_ / kLanes;
  const std::uint64_t tail = n_ % kLanes;
  // Key 0 and NaN already mean missing, so columns a row doesn't store need no writes.
  keys_.assign(groups * n_cols_ * kKeysPerFeature, 0u);
  tail_.assign(tail * n_cols_, kNaN);
  for (std::uint64_t r = 0; r < n_; ++r) {
    const std::uint64_t row = start_ + r;
    const std::uint64_t begin = csr.indptr[row];
    // Last entry first, so that a column listed twice keeps its first value.
    if (r < groups * kLanes) {
      // r / kLanes picks the group and r % kLanes the lane: with 16 lanes, row 19 goes to group 1,
      // lane 3.
      std::uint32_t* out = keys_.data() + (r / kLanes) * n_cols_ * kKeysPerFeature + r % kLanes;
      for (std::uint64_t k = csr.indptr[row + 1]; k-- > begin;) {
        const std::uint64_t f = csr.indices[k];
        const float x = csr.values[k];
        const bool miss = is_missing(x, missing);
        out[f * kKeysPerFeature] = miss ? 0u : compact::key(x);
        out[f * kKeysPerFeature + kLanes] = miss ? 0u : compact::key(0.0f - x);
      }
    } else {
      // Rows past the full groups go row-major into tail_, as dense Owned tail rows do.
      float* out = tail_.data() + (r - groups * kLanes) * n_cols_;
      for (std::uint64_t k = csr.indptr[row + 1]; k-- > begin;) {
        const float x = csr.values[k];
        out[csr.indices[k]] = is_missing(x, missing) ? kNaN : x;
      }
    }
  }
}

// Row-major view for rows walked one by one: any row of a Borrowed block, but only tail rows of an
// Owned one.
std::span<const float> RowBlock::row(std::uint64_t r) {
  TERVANE_CHECK(r < n_, "row index beyond the staged rows");
  switch (form_) {
    case Form::Borrowed: {
      const data::DMatrix* m = rows_.as_matrix();
      const float* values = m == nullptr ? rows_.dense_values().data()
                                         : std::get<data::DenseStorage>(m->storage()).values.data();
      return {values + (start_ + r) * n_cols_, n_cols_};
    }
    case Form::Owned:
      // An Owned block's full-group rows exist only as keys.
      TERVANE_CHECK(r >= full_rows(), "row-major access to a lane-major scratch row");
      return {tail_.data() + (r - full_rows()) * n_cols_, n_cols_};
    case Form::Wide:
      panic("row-major access to a wide row");
  }
  panic("row block form out of range");
}

// Hands put the cell of each stored entry of wide row r. values is feature-major with stride rows
// per feature, so a column's cell for this lane is values[slot * stride + lane]. With slots,
// columns map through slot(f) and kNone ones are skipped; without, the column index is the slot.
template <class Put>
void RowBlock::stored_cells(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values,
                            std::uint64_t stride, std::uint64_t lane, Put&& put) const {
  TERVANE_CHECK(form_ == Form::Wide && r < n_, "stored entries of a row outside a wide block");
  const std::uint64_t cells = slots != nullptr ? slots->size() : n_cols_;
  TERVANE_CHECK(lane < stride && values.size() >= cells * stride, "feature-major rows narrower than the slots");
  const data::DMatrix& m = *rows_.as_matrix();
  data::for_each_stored(m, std::get<data::CsrStorage>(m.storage()), start_ + r,
                        [&](std::uint32_t f, std::optional<float> v) {
                          const std::uint32_t s = slots != nullptr ? slots->slot(f) : f;
                          if (s != data::ColumnSlots::kNone) put(values[s * stride + lane], v);
                        });
}

// Writes each stored entry's value, NaN for one without a value, and leaves other cells as they
// were.
void RowBlock::put_stored(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values,
                          std::uint64_t stride, std::uint64_t lane) const {
  stored_cells(r, slots, values, stride, lane, [](float& cell, std::optional<float> v) { cell = v.value_or(kNaN); });
}

// Resets to NaN exactly the cells put_stored wrote for the same row, slots, stride and lane, so a
// scratch buffer is restored without clearing all of it.
void RowBlock::clear_stored(std::uint64_t r, const data::ColumnSlots* slots, std::span<float> values,
                            std::uint64_t stride, std::uint64_t lane) const {
  stored_cells(r, slots, values, stride, lane, [](float& cell, std::optional<float>) { cell = kNaN; });
}

void RowBlock::check_rows(std::uint64_t n) const {
  TERVANE_CHECK(n <= n_, "row block holds fewer rows than requested");
}

// n rounded up to whole groups, capped at the full groups held. With 16 lanes and 32 full rows, n
// = 30 gives (30 + 15) / 16 * 16 = 32, of which callers report only 30; n = 35 gives 32, and rows
// 32 to 34 go row by row. A wide block keys none.
std::uint64_t RowBlock::keyed_rows(std::uint64_t n) const noexcept {
  return form_ == Form::Wide ? 0 : std::min(full_rows(), (n + kLanes - 1) / kLanes * kLanes);
}

// Calls on_leaf with each keyed group's first row and its kLanes compact leaf indexes, using one
// walk for the whole tree: the symmetric table, lock-step for shallow trees without categorical
// splits, else the per-lane walk.
template <class OnLeaf>
void RowBlock::walk_groups(const CompactForest& forest, std::uint64_t tree, std::uint64_t keyed,
                           OnLeaf&& on_leaf) {
  const TreeMeta& meta = forest.trees[tree];
  const CNode* nodes = forest.nodes.data();
  const std::uint64_t group_keys = n_cols_ * kKeysPerFeature;
  std::uint32_t leaf[kLanes];
  if (const auto& s = forest.symmetric[tree]) {
    for (std::uint64_t r = 0; r < keyed; r += kLanes) {
      walk_table(*s, keys_.data() + r / kLanes * group_keys, leaf);
      on_leaf(r, leaf);
    }
  } else if (meta.max_depth <= kMaxLockStepDepth && !meta.has_categorical) {
    for (std::uint64_t r = 0; r < keyed; r += kLanes) {
      walk_lock_step(nodes, meta.root, meta.max_depth, keys_.data() + r / kLanes * group_keys, leaf);
      on_leaf(r, leaf);
    }
  } else {
    for (std::uint64_t r = 0; r < keyed; r += kLanes) {
      walk_keyed(forest, meta.root, keys_.data() + r / kLanes * group_keys, leaf);
      on_leaf(r, leaf);
    }
  }
}

// Calls on_leaf(row, leaf) once for each row below n: keyed rows from the groups, then the rest
// one at a time.
template <class OnLeaf>
void RowBlock::walk_tree(const CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                         OnLeaf&& on_leaf) {
  check_rows(n);
  check_columns(forest, tree, tree + 1);
  const std::uint64_t keyed = keyed_rows(n);
  walk_groups(forest, tree, keyed, [&](std::uint64_t first, const std::uint32_t* leaf) {
    // Below kLanes only in a last group that reaches past n; its extra lanes are dropped.
    const std::uint64_t lanes = std::min(kLanes, n - first);
    for (std::uint64_t l = 0; l < lanes; ++l) on_leaf(first + l, leaf[l]);
  });
  if (form_ == Form::Wide) {
    std::uint32_t leaf = 0;
    for (std::uint64_t r = keyed; r < n; ++r) {
      // Wide rows walk the slot form through leaves_for_row, here for this one tree.
      leaves_for_row(forest, r, tree, tree + 1, std::span(&leaf, 1));
      on_leaf(r, leaf);
    }
    return;
  }
  const std::uint32_t root = forest.trees[tree].root;
  for (std::uint64_t r = keyed; r < n; ++r) {
    const std::span<const float> values = row(r);
    on_leaf(r, walk_values(forest, root, [&](std::uint32_t f) { return values[f]; }));
  }
}

// Adds weight x the leaf's value, kept as the bits of its node's extra, to out[r * stride] for
// each row r below n.
void RowBlock::accumulate(const CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                          std::span<float> out, std::uint64_t stride, float weight) {
  // Only column 0 of each row is touched, so out needs (n - 1) * stride + 1 entries.
  TERVANE_CHECK(n == 0 || out.size() > (n - 1) * stride,
                "assertion failed: rows == 0 || out.len() > (rows - 1) * stride");
  const CNode* nodes = forest.nodes.data();
  float* o = out.data();
  walk_tree(forest, tree, n, [&](std::uint64_t r, std::uint32_t leaf) {
    const float product = weight * std::bit_cast<float>(nodes[leaf].extra);
    o[r * stride] = o[r * stride] + product;
  });
}

// Adds trees begin to end, in order, into out, an n x stride row-major array. Scalar leaves go to
// column (t / num_parallel_tree) % stride; vector leaves add stride values from leaf_vectors. With
// round_factors, a row's outputs are scaled by a round's factor just before that round's first
// tree is added.
void RowBlock::accumulate_pass(const CompactForest& forest, const ForestPass& pass, std::uint64_t n,
                               std::span<float> out, std::uint64_t stride) {
  check_rows(n);
  TERVANE_CHECK(pass.begin <= pass.end && pass.end <= forest.trees.size() &&
                    pass.weights.size() >= pass.end - pass.begin,
                "forest pass outside the forest");
  TERVANE_CHECK(stride != 0 && pass.num_parallel_tree != 0 && pass.trees_per_round != 0,
                "forest pass with an empty output layout");
  TERVANE_CHECK(out.size() >= n * stride, "assertion failed: k <= stride && out.len() >= block.rows * stride");
  const bool scaling = !pass.round_factors.empty();
  TERVANE_CHECK(!scaling || pass.begin == pass.end ||
                    (pass.end - 1) / pass.trees_per_round < pass.round_factors.size(),
                "a round without a shrinkage factor");
  check_columns(forest, pass.begin, pass.end);
  const float* vectors = forest.leaf_vectors.data();
  const CNode* nodes = forest.nodes.data();
  const bool avx2 = has_avx2();
  const auto scale_rows = [&](float* o, std::uint64_t rows, std::uint64_t t) {
    if (!scaling || t % pass.trees_per_round != 0) return;
    // t is the forest index, so with trees_per_round 3, trees 0, 3 and 6 begin rounds 0, 1 and 2,
    // and before tree 3 everything summed so far is multiplied by round_factors[1].
    const double factor = pass.round_factors[t / pass.trees_per_round];
    if (factor == 1.0) return;
    // Every column of each row is scaled, in double, then rounded back to float.
    for (std::uint64_t i = 0; i < rows * stride; ++i) o[i] = static_cast<float>(static_cast<double>(o[i]) * factor);
  };
  // Adds a leaf (its value bits, or its vector's offset) to a row's outputs at `o`, which
  // for scalar leaves already points at the tree's slot.
  const auto add = [&](float* o, float w, std::uint32_t word) {
    if (pass.vector_leaves) {
      const float* v = vectors + word;
      for (std::uint64_t c = 0; c < stride; ++c) {
        const float product = w * v[c];
        o[c] = o[c] + product;
      }
    } else {
      const float product = w * std::bit_cast<float>(word);
      *o = *o + product;
    }
  };
  const std::uint64_t keyed = keyed_rows(n);
  const std::uint64_t group_keys = n_cols_ * kKeysPerFeature;
  std::uint32_t words[kLanes];
  // Keys of a few groups stay in the first-level cache while every tree walks them; then
  // the other rows, each through every tree before the next.
  const std::uint64_t pass_rows =
      std::clamp<std::uint64_t>(kPassKeyBytes / (group_keys * sizeof(std::uint32_t)), 1, kLanes) * kLanes;
  // Each block meets every tree before the next block starts, so each row still sees the trees in
  // order with each round's scaling first, as the tail rows below do.
  for (std::uint64_t b0 = 0; b0 < keyed; b0 += pass_rows) {
    const std::uint64_t b1 = std::min(keyed, b0 + pass_rows);
    for (std::uint64_t t = pass.begin; t < pass.end; ++t) {
      // min(b1, n): the last group may reach past n, and those rows have no outputs.
      scale_rows(out.data() + b0 * stride, std::min(b1, n) - b0, t);
      const float w = pass.weights[t - pass.begin];
      // E.g. with num_parallel_tree 2 and stride 3, tree 5 writes column (5 / 2) % 3 = 2.
      float* base = out.data() + (pass.vector_leaves ? 0 : (t / pass.num_parallel_tree) % stride);
      const auto groups = [&](auto&& walk) {
        for (std::uint64_t g0 = b0; g0 < b1; g0 += kLanes) {
          walk(keys_.data() + g0 / kLanes * group_keys, words);
          const std::uint64_t lanes = std::min(kLanes, n - g0);
          float* o = base + g0 * stride;
          if (stride == 1 && lanes == kLanes && !pass.vector_leaves) {
            add_lanes(o, w, words);  // the common single-output case, as one vector loop
          } else {
            // Covers vector leaves, strides above 1 and a last group cut short by n.
            for (std::uint64_t l = 0; l < lanes; ++l) add(o + l * stride, w, words[l]);
          }
        }
      };
      const TreeMeta& meta = forest.trees[t];
      // Needs scalar leaves, one output per row and b1 <= n, because it writes every lane of every
      // group in the block.
      if (const auto& sym = forest.symmetric[t]; sym && stride == 1 && !pass.vector_leaves && avx2 && b1 <= n) {
        table_groups_avx2(*sym, keys_.data() + b0 / kLanes * group_keys, group_keys, (b1 - b0) / kLanes,
                          base + b0, w);
      } else if (sym) {
        groups([&](const std::uint32_t* gk, std::uint32_t* out_words) {
          std::uint32_t index[kLanes];
          table_index(*sym, gk, index);
          // leaf_words gives each leaf's value bits straight from the table, without a node read.
          for (std::size_t l = 0; l < kLanes; ++l) out_words[l] = sym->leaf_words[index[l]];
        });
      } else if (meta.max_depth <= kMaxLockStepDepth && !meta.has_categorical) {
        groups([&](const std::uint32_t* gk, std::uint32_t* out_words) {
          std::uint32_t leaf[kLanes];
          walk_lock_step(nodes, meta.root, meta.max_depth, gk, leaf);
          // A leaf node's extra holds its value bits or its vector's offset, whichever add
          // expects.
          for (std::size_t l = 0; l < kLanes; ++l) out_words[l] = nodes[leaf[l]].extra;
        });
      } else {
        groups([&](const std::uint32_t* gk, std::uint32_t* out_words) {
          std::uint32_t leaf[kLanes];
          walk_keyed(forest, meta.root, gk, leaf);
          for (std::size_t l = 0; l < kLanes; ++l) out_words[l] = nodes[leaf[l]].extra;
        });
      }
    }
  }
  // Otherwise rows from keyed to n go one at a time through every tree of the pass.
  if (keyed == n) return;
  const std::uint64_t n_trees = pass.end - pass.begin;
  row_leaves_.resize(n_trees);
  row_slots_.resize(n_trees);
  for (std::uint64_t i = 0; i < n_trees; ++i) {
    // Each tree's output column, computed once rather than per row.
    row_slots_[i] = pass.vector_leaves ? 0 : ((pass.begin + i) / pass.num_parallel_tree) % stride;
  }
  for (std::uint64_t r = keyed; r < n; ++r) {
    // One call gets this row's leaves in every tree of the pass, so leaves_for_row can walk them
    // kLanes trees at a time.
    leaves_for_row(forest, r, pass.begin, pass.end, row_leaves_);
    float* o = out.data() + r * stride;
    for (std::uint64_t i = 0; i < n_trees; ++i) {
      scale_rows(o, 1, pass.begin + i);
      add(o + row_slots_[i], pass.weights[i], nodes[row_leaves_[i]].extra);
    }
  }
}

// As accumulate, but each leaf's extra is an offset into leaf_vectors and each row gets stride
// values added.
void RowBlock::accumulate_vector(const CompactForest& forest, std::uint64_t tree, std::uint64_t n,
                                 std::span<float> out, std::uint64_t stride, float weight) {
  TERVANE_CHECK(out.size() >= n * stride,
                "assertion failed: k <= stride && out.len() >= block.rows * stride");
  const CNode* nodes = forest.nodes.data();
  const float* vectors = forest.leaf_vectors.data();
  float* o = out.data();
  walk_tree(forest, tree, n, [&](std::uint64_t r, std::uint32_t leaf) {
    const float* v = vectors + nodes[leaf].extra;
    float* m = o + r * stride;
    for (std::uint64_t c = 0; c < stride; ++c) {
      const float product = weight * v[c];
      m[c] = m[c] + product;
    }
  });
}

// Sets out[r * n_trees + t] to the original node id of row r's leaf in tree t, for trees 0 to
// n_trees; node_ids maps compact indexes back.
void RowBlock::original_leaf_ids(const CompactForest& forest, std::uint64_t n_trees, std::uint64_t n,
                                 std::span<std::uint32_t> out) {
  check_rows(n);
  TERVANE_CHECK(n_trees <= forest.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  TERVANE_CHECK(out.size() >= n * n_trees, "leaf id output shorter than the rows");
  const std::uint32_t* ids = forest.node_ids.data();
  const std::uint64_t keyed = keyed_rows(n);
  check_columns(forest, 0, n_trees);
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    walk_groups(forest, t, keyed, [&](std::uint64_t first, const std::uint32_t* leaf) {
      const std::uint64_t lanes = std::min(kLanes, n - first);
      for (std::uint64_t l = 0; l < lanes; ++l) out[(first + l) * n_trees + t] = ids[leaf[l]];
    });
  }
  for (std::uint64_t r = keyed; r < n; ++r) {
    // The row's slice first gets compact leaf indexes, which are then mapped in place.
    const std::span<std::uint32_t> leaves = out.subspan(r * n_trees, n_trees);
    leaves_for_row(forest, r, 0, n_trees, leaves);
    for (std::uint32_t& leaf : leaves) leaf = ids[leaf];
  }
}

// Each tree in [begin, end) may split only on columns below n_cols_, and a wide block needs a slot
// form whose node count matches this forest's.
void RowBlock::check_columns(const CompactForest& forest, std::uint64_t begin, std::uint64_t end) const {
  TERVANE_CHECK(begin <= end && end <= forest.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  for (std::uint64_t t = begin; t < end; ++t) check_features(forest.trees[t], n_cols_);
  TERVANE_CHECK(form_ != Form::Wide || (slots_ != nullptr && slots_->nodes.size() == forest.nodes.size()),
                "a wide block walks a forest without its slot form");
}

// Fills leaves[j - begin] with row r's compact leaf in tree j. Trees go kLanes at a time, one tree
// per lane: a batch whose trees are all shallow and non-categorical walks in lock-step, and other
// batches and the trees past the last whole batch walk one at a time.
void RowBlock::leaves_for_row(const CompactForest& forest, std::uint64_t r, std::uint64_t begin,
                              std::uint64_t end, std::span<std::uint32_t> leaves) {
  TERVANE_CHECK(leaves.size() >= end - begin, "leaf output shorter than the trees");
  // The row's keys when it has them: a wide row's stored entries scattered as keys per
  // split column, walked on the slot form's nodes, or a narrow row's table, made for its
  // first lock-step group; else its values.
  const bool wide = form_ == Form::Wide;
  const CNode* nodes = wide ? slots_->nodes.data() : forest.nodes.data();
  const std::uint32_t* keys = nullptr;
  std::span<const float> values;
  std::uint32_t row_keys[2 * kRowKeyColumns];
  if (wide) {
    keys = wide_keys_
               ->load(start_ + r,
                      [](std::uint32_t* cells, std::optional<float> v) {
                        // An entry without a value is keyed as NaN, as in both cells of a missing
                        // dense value.
                        const float x = v.value_or(kNaN);
                        cells[0] = compact::key(x);
                        cells[1] = compact::key(0.0f - x);
                      })
               .data();
  } else {
    values = row(r);
  }
  const auto walk_one = [&](std::uint64_t j) {
    const std::uint32_t root = forest.trees[j].root;
    leaves[j - begin] = wide ? compact::walk_keys(nodes, forest.categories.data(), root, keys)
                             : walk_values(forest, root, [&](std::uint32_t f) { return values[f]; });
  };
  std::uint64_t t = begin;
  // Written as end - t >= kLanes so that t + kLanes can't overflow.
  for (; end - t >= kLanes; t += kLanes) {
    bool shallow = true;
    std::uint32_t depth = 0;
    for (std::uint64_t j = t; j < t + kLanes; ++j) {
      const TreeMeta& m = forest.trees[j];
      shallow = shallow && m.max_depth <= kMaxLockStepDepth && !m.has_categorical;
      // The batch's deepest tree sets the step count for every lane.
      depth = std::max(depth, m.max_depth);
    }
    if (!shallow) {
      for (std::uint64_t j = t; j < t + kLanes; ++j) walk_one(j);
      continue;
    }
    std::uint32_t idx[kLanes];
    for (std::uint64_t j = 0; j < kLanes; ++j) idx[j] = forest.trees[t + j].root;
    // Narrow rows of at most kRowKeyColumns columns are keyed once, at the first shallow batch,
    // and later batches reuse them; feature f's pair sits at 2f and 2f + 1, the layout of
    // wide_keys_'s two cells.
    if (keys == nullptr && !wide && n_cols_ <= kRowKeyColumns) {
      for (std::uint64_t f = 0; f < n_cols_; ++f) {
        row_keys[2 * f] = compact::key(values[f]);
        row_keys[2 * f + 1] = compact::key(0.0f - values[f]);
      }
      keys = row_keys;
    }
    if (wide || keys != nullptr) {
      compact::lock_step_keys<kLanes>(nodes, depth, keys, idx);
    } else {
      // Wider narrow rows compare their raw values instead of keys.
      compact::lock_step_values<kLanes>(nodes, depth, values.data(), idx);
    }
    for (std::uint64_t j = 0; j < kLanes; ++j) leaves[t + j - begin] = idx[j];
  }
  // Trees left after the last whole batch of kLanes.
  for (; t < end; ++t) walk_one(t);
}

}  // namespace tervane::model
