#pragma once
// The library's pseudo-random generator (xoshiro256++ seeded through SplitMix64) and the
// SplitMix64 helpers that derive values and streams from several keys at once. Every
// random decision starts from the user's seed, so a run repeats exactly on any thread count.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <span>
#include <utility>

#include "panic.h"

namespace tervane {

inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// One SplitMix64 step: advances `state` and returns the mixed output.
constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  state += kGoldenGamma;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Folds an ordered list of keys into one word: h = splitmix64 output from state h ^ key.
constexpr std::uint64_t hash_keys(std::span<const std::uint64_t> keys) {
  std::uint64_t h = 0;
  for (std::uint64_t k : keys) {
    std::uint64_t state = h ^ k;
    h = splitmix64(state);
  }
  return h;
}

constexpr std::uint64_t hash_keys(std::initializer_list<std::uint64_t> keys) {
  return hash_keys(std::span<const std::uint64_t>(keys.begin(), keys.size()));
}

// A SplitMix64 stream started at `state`, for callers that derive a short stream from
// hash_keys without keeping a full generator.
struct SplitMix64 {
  std::uint64_t state = 0;
  constexpr std::uint64_t next() { return splitmix64(state); }
};

class Rng {
 public:
  // State words are the first four SplitMix64 outputs from the seed; every seed is valid.
  constexpr explicit Rng(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }

  // Stream derivations. The tag, parent or task index is part of the caller's behaviour.
  static constexpr Rng tagged(std::uint64_t seed, std::uint64_t tag) { return Rng(seed ^ tag); }
  static constexpr Rng child_of(Rng& parent) { return Rng(parent.next_u64()); }
  // Depends only on the seed and the task's index, never on the thread that runs the task.
  static constexpr Rng for_task(std::uint64_t seed, std::uint64_t task_index) {
    return Rng(seed ^ ((task_index + 1) * kGoldenGamma));
  }

  // One xoshiro256++ step.
  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Unbiased integer in [0, n), n >= 1.
  std::uint64_t below(std::uint64_t n) {
    TERVANE_CHECK(n != 0, "Rng::below needs a positive count");
    return below_unchecked(n);
  }

  // Uniform in [0, 1) with 53 random bits.
  constexpr double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  // Uniform in [0, 1) with 24 random bits.
  constexpr float next_f32() { return static_cast<float>(next_u64() >> 40) * 0x1p-24f; }

  // Two independent standard normals (Box-Muller); the caller keeps the second as its spare.
  std::pair<double, double> normal_pair() {
    const double u1 = next_f64();
    const double u2 = next_f64();
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    const double theta = 2.0 * std::numbers::pi * u2;
    return {r * std::cos(theta), r * std::sin(theta)};
  }

  // Fisher-Yates from the end: for i = len-1 down to 1, swap values[i] with values[below(i+1)].
  void shuffle(std::span<std::uint64_t> values) { shuffle_span(values); }
  void shuffle(std::span<std::uint32_t> values) { shuffle_span(values); }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  // Multiply-and-reject; the threshold (2^64 - n) mod n is only computed on the rare path.
  constexpr std::uint64_t below_unchecked(std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) [[unlikely]] {
      const std::uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  template <class T>
  constexpr void shuffle_span(std::span<T> values) {
    for (std::size_t i = values.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(below_unchecked(i));
      std::swap(values[i - 1], values[j]);
    }
  }

  std::uint64_t s_[4] = {};
};

}  // namespace tervane
