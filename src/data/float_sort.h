#pragma once
// Sorting float32 values in IEEE total order (-0.0 before +0.0) through a 32-bit key that
// compares as an unsigned integer, by a three-digit least-significant-digit radix sort.
// Used by the quantile sketch's queue and by the cut builder.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::data {

// A value with its sketch weight.
struct WeightedValue {
  float value;
  float weight;
};

// Negative floats have every bit inverted, others get the sign bit set.
inline std::uint32_t float_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline float key_to_float(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key);
}

// Ascending keys. `tmp` and `counts` are scratch; `keys` and `tmp` may trade storage.
void radix_sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& tmp,
                     std::vector<std::uint32_t>& counts);

// The keys of the pairs' values, ascending (the same as filling keys and radix_sort_keys,
// with the digit counting done while the keys are written).
void radix_sort_value_keys(std::span<const WeightedValue> pairs, std::vector<std::uint32_t>& keys,
                           std::vector<std::uint32_t>& tmp, std::vector<std::uint32_t>& counts);

// Stable sort of the pairs by value in total order (ties keep their order). `tmp` and
// `counts` are scratch; `pairs` and `tmp` may trade storage.
void radix_sort_pairs(std::vector<WeightedValue>& pairs, std::vector<WeightedValue>& tmp,
                      std::vector<std::uint32_t>& counts);

// Stable sort in total order for any length: insertion sort when short, radix otherwise.
void stable_sort_pairs(std::vector<WeightedValue>& pairs, std::vector<WeightedValue>& tmp,
                       std::vector<std::uint32_t>& counts);

// Unstable comparison sort of the pairs in total order of the value.
void comparison_sort_pairs(std::vector<WeightedValue>& pairs);

// Ascending total order. `tmp` and `counts` are scratch.
void sort_values(std::vector<float>& values, std::vector<std::uint32_t>& tmp,
                 std::vector<std::uint32_t>& counts);

}  // namespace tervane::data
