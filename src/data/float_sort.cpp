/*
 * Sorts floats, value-weight pairs and precomputed 32-bit keys in float_key order. Large inputs
 * use a least-significant-digit radix sort over three 11-bit digits, and small or oversized inputs
 * use insertion sort or library sorts. All three digit histograms are counted in one pass over the
 * data. radix_scatter then moves elements between the data and a scratch buffer once per digit,
 * skipping any digit on which every element agrees. Callers pass their own tmp and counts vectors
 * so repeated sorts reuse allocations, and afterwards the data vector may hold tmp's former
 * storage.
 */
#include "data/float_sort.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace tervane::data {
namespace {

// 3 digits of 11 bits.
constexpr std::size_t kRadixDigits = 3;
// One bucket per 11-bit digit value; the top digit covers key bits 22 to 31, so only its lower
// 1024 buckets can ever be filled.
constexpr std::size_t kRadixBuckets = 2048;
// Inputs of at most this many elements go to insertion sort in stable_sort_pairs,
// comparison_sort_pairs and sort_values.
constexpr std::size_t kInsertionMax = 20;
// sort_values uses std::sort below this length and the radix sort from it on.
constexpr std::size_t kComparisonMax = 2048;
// Counters are 32-bit.
constexpr std::size_t kRadixMax = std::size_t{std::numeric_limits<std::uint32_t>::max()};

// Keys already in key form pass through unchanged, so radix_sort_keys shares the templates with
// the float and pair paths.
inline std::uint32_t key_of(std::uint32_t key) { return key; }
inline std::uint32_t key_of(float value) { return float_key(value); }
inline std::uint32_t key_of(const WeightedValue& p) { return float_key(p.value); }

// Sort keys carried in a u32 scratch buffer that holds float bits.
struct FloatBits {
  // Gives the key of raw float bits held in the u32 scratch buffer, equal to key_of of the same
  // float.
  static std::uint32_t key(std::uint32_t bits) { return float_key(std::bit_cast<float>(bits)); }
};

// Moves an element between the two buffers: a plain copy when the types match, otherwise a bit
// copy, which keeps a float's exact bits in a u32 slot and back.
template <class Out, class In>
inline Out convert(const In& x) {
  if constexpr (std::is_same_v<In, Out>) {
    return x;
  } else {
    return std::bit_cast<Out>(x);
  }
}

// Digit d is key bits 11*d to 11*d+10; for d = 1 the key is shifted right by 11 and bits 11 to 21
// remain after the mask.
inline unsigned digit(std::uint32_t key, std::size_t d) {
  return (key >> (11 * d)) & (kRadixBuckets - 1);
}

// The three histograms lie back to back, kRadixBuckets counters each.
inline void count_digits(std::uint32_t key, std::uint32_t* counts) {
  ++counts[digit(key, 0)];
  ++counts[kRadixBuckets + digit(key, 1)];
  ++counts[2 * kRadixBuckets + digit(key, 2)];
}

// The scatter passes of the radix sort over digit histograms already counted. `key_a` and
// `key_b` give the key of an element of the data and of the second buffer (they differ when
// the buffers hold float bits in different types). Returns true when the sorted elements
// ended in `b`.
template <class A, class B, class KeyA, class KeyB>
bool radix_scatter(A* a, B* b, std::size_t n, std::uint32_t* counts, KeyA key_a, KeyB key_b) {
  // Tracks which buffer holds the current order; every pass that runs flips it.
  bool in_b = false;
  // Callers guarantee n >= 2, so a[0] exists.
  const std::uint32_t first_key = key_a(a[0]);
  for (std::size_t d = 0; d < kRadixDigits; ++d) {
    std::uint32_t* c = counts + d * kRadixBuckets;
    // Permutations keep the digit histograms, so the first element's digit tells whether one
    // bucket holds everything.
    if (c[digit(first_key, d)] == n) continue;
    // Exclusive prefix sum turning counts into each bucket's first output slot: counts 2, 0, 3
    // become offsets 0, 2, 2.
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < kRadixBuckets; ++k) {
      const std::uint32_t count = c[k];
      c[k] = sum;
      sum += count;
    }
    if (!in_b) {
      // Elements are read in order and each bucket's slot advances by one, so equal digits keep
      // their relative order and the passes together form a stable sort.
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = key_a(a[i]);
        b[c[digit(k, d)]++] = convert<B>(a[i]);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = key_b(b[i]);
        a[c[digit(k, d)]++] = convert<A>(b[i]);
      }
    }
    in_b = !in_b;
  }
  // Because passes can be skipped, 0 to 3 scatters run and the result may end in either buffer.
  return in_b;
}

template <class A, class B, class KeyA, class KeyB>
bool radix_passes(A* a, B* b, std::size_t n, std::uint32_t* counts, KeyA key_a, KeyB key_b) {
  // Counts must start at zero since count_digits only increments.
  std::fill(counts, counts + kRadixDigits * kRadixBuckets, 0u);
  for (std::size_t i = 0; i < n; ++i) count_digits(key_a(a[i]), counts);
  return radix_scatter(a, b, n, counts, key_a, key_b);
}

template <class T>
void insertion_sort(T* data, std::size_t n) {
  // The strict > stops at equal keys, so equal elements keep their input order and this sort is
  // stable.
  for (std::size_t i = 1; i < n; ++i) {
    const T x = data[i];
    const std::uint32_t k = key_of(x);
    std::size_t j = i;
    while (j > 0 && key_of(data[j - 1]) > k) {
      data[j] = data[j - 1];
      --j;
    }
    data[j] = x;
  }
}

template <class T>
void same_type_radix(std::vector<T>& data, std::vector<T>& tmp, std::vector<std::uint32_t>& counts) {
  const std::size_t n = data.size();
  if (n < 2) return;
  // Past the 32-bit counter range the histograms could wrap, so the stable library sort keeps the
  // same ordering guarantee instead.
  if (n > kRadixMax) {
    std::stable_sort(data.begin(), data.end(),
                     [](const T& x, const T& y) { return key_of(x) < key_of(y); });
    return;
  }
  // tmp only grows here and may be longer than n from an earlier call.
  if (tmp.size() < n) tmp.resize(n);
  counts.resize(kRadixDigits * kRadixBuckets);
  auto key = [](const T& x) { return key_of(x); };
  if (radix_passes(data.data(), tmp.data(), n, counts.data(), key, key)) {
    // The buffers are scratch, so trading storage is as good as copying back.
    tmp.resize(n);
    // tmp was cut to n just above, so data ends with exactly n elements after the swap.
    data.swap(tmp);
  }
}

}  // namespace

void radix_sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& tmp,
                     std::vector<std::uint32_t>& counts) {
  same_type_radix(keys, tmp, counts);
}

void radix_sort_value_keys(std::span<const WeightedValue> pairs, std::vector<std::uint32_t>& keys,
                           std::vector<std::uint32_t>& tmp, std::vector<std::uint32_t>& counts) {
  const std::size_t n = pairs.size();
  keys.resize(n);
  // Only keys are sorted here, so an unstable sort gives the same result as a stable one.
  if (n > kRadixMax) {
    for (std::size_t i = 0; i < n; ++i) keys[i] = float_key(pairs[i].value);
    std::sort(keys.begin(), keys.end());
    return;
  }
  // Zeroed up front because counting is fused into the key-writing loop below.
  counts.assign(kRadixDigits * kRadixBuckets, 0u);
  std::uint32_t* k = keys.data();
  for (std::size_t i = 0; i < n; ++i) {
    k[i] = float_key(pairs[i].value);
    count_digits(k[i], counts.data());
  }
  // The check comes after the loop so a single key is still written.
  if (n < 2) return;
  if (tmp.size() < n) tmp.resize(n);
  auto key = [](std::uint32_t x) { return x; };
  // The histograms are already complete, so the scatter runs without radix_passes' recount.
  if (radix_scatter(keys.data(), tmp.data(), n, counts.data(), key, key)) {
    tmp.resize(n);
    keys.swap(tmp);
  }
}

void radix_sort_pairs(std::vector<WeightedValue>& pairs, std::vector<WeightedValue>& tmp,
                      std::vector<std::uint32_t>& counts) {
  same_type_radix(pairs, tmp, counts);
}

void stable_sort_pairs(std::vector<WeightedValue>& pairs, std::vector<WeightedValue>& tmp,
                       std::vector<std::uint32_t>& counts) {
  if (pairs.size() <= kInsertionMax) {
    insertion_sort(pairs.data(), pairs.size());
    return;
  }
  same_type_radix(pairs, tmp, counts);
}

void comparison_sort_pairs(std::vector<WeightedValue>& pairs) {
  if (pairs.size() <= kInsertionMax) {
    insertion_sort(pairs.data(), pairs.size());
    return;
  }
  // Pairs with equal values may end in any order here.
  std::sort(pairs.begin(), pairs.end(), [](const WeightedValue& x, const WeightedValue& y) {
    return float_key(x.value) < float_key(y.value);
  });
}

void sort_values(std::vector<float>& values, std::vector<std::uint32_t>& tmp,
                 std::vector<std::uint32_t>& counts) {
  const std::size_t n = values.size();
  if (n < 2) return;
  if (n <= kInsertionMax) {
    insertion_sort(values.data(), n);
    return;
  }
  // float_key is one-to-one on bit patterns, so equal keys mean identical floats and an unstable
  // sort cannot be told apart from a stable one.
  if (n < kComparisonMax) {
    std::sort(values.begin(), values.end(),
              [](float x, float y) { return float_key(x) < float_key(y); });
    return;
  }
  if (n > kRadixMax) {
    std::stable_sort(values.begin(), values.end(),
                     [](float x, float y) { return float_key(x) < float_key(y); });
    return;
  }
  // The scratch buffer is u32, and values are scattered into it as raw bits through convert.
  if (tmp.size() < n) tmp.resize(n);
  counts.resize(kRadixDigits * kRadixBuckets);
  auto key_a = [](float x) { return float_key(x); };
  // Elements in tmp are float bits, so their key goes back through FloatBits.
  auto key_b = [](std::uint32_t bits) { return FloatBits::key(bits); };
  // When the order ended in tmp, its bits are copied back as floats; values cannot swap storage
  // with tmp because the element types differ.
  if (radix_passes(values.data(), tmp.data(), n, counts.data(), key_a, key_b)) {
    for (std::size_t i = 0; i < n; ++i) values[i] = std::bit_cast<float>(tmp[i]);
  }
}

}  // namespace tervane::data
