#pragma once
// The Boulevard running state shared by training, the Boulevard EBM stage and honest
// refits: per tree slot the f64 sum of every round's training-row outputs, and the offsets
// a round's trees are fitted against.
//
// One tree per round (K = 1): round T fits against (learning_rate / T) x the sum of the
// earlier trees that survive dropout (each dropped with probability `dropout`). BRAT-P
// (K > 1): round 0 grows the K trees one after another, each against the sum of those
// before it; later rounds fit slot k against (1/T) x the sum of the other slots.
// Offsets are clamped to [-truncation, truncation] when a truncation is set.
//
// Every draw of round T comes from one generator seeded with seed ^ seed_tag ^ T x
// 0x9e3779b9, on the calling thread, so the choices never depend on the thread count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rng.h"

namespace tervane::training::boulevard {

struct RecursionSettings {
  std::optional<double> truncation;
  double dropout = 0.0;
  double learning_rate = 1.0;
  std::uint64_t parallel_trees = 1;
  std::uint64_t seed = 0;
  std::uint64_t seed_tag = 0;
};

// Stream tags of the users of a recursion.
inline constexpr std::uint64_t kTrainingTag = 0xb007e7;
inline constexpr std::uint64_t kRefitTag = 0x10E57;

using Offsets = std::vector<std::vector<double>>;
using Outputs = std::vector<std::vector<float>>;

class Recursion {
 public:
  Recursion(RecursionSettings settings, std::uint64_t n_rows);

  // One round: the offsets, then body(offsets, rng, round, first_slot) -> one training-row
  // output per offset (tree j of the call is slot first_slot + j of round `round`), added
  // to the sums. The body's exceptions pass through and leave the round uncounted.
  template <class Body>
  void step(Body&& body);

  // The single-slot offset of the next round, drawing dropout from rng.
  std::vector<double> dropout_offset(Rng& rng) const;

  std::uint64_t rounds() const noexcept { return rounds_; }
  const RecursionSettings& settings() const noexcept { return settings_; }
  std::span<const double> sums(std::uint64_t slot) const { return sums_.at(slot); }
  std::uint64_t stored_outputs() const noexcept { return stored_.size(); }

  // The effective rate a = learning_rate (1 - dropout).
  double rate() const noexcept { return settings_.learning_rate * (1.0 - settings_.dropout); }

 private:
  double clamp(double x) const;
  Rng round_rng() const;
  void add(std::uint64_t slot, std::span<const float> out);
  Offsets leave_one_out() const;

  RecursionSettings settings_;
  std::vector<std::vector<float>> stored_;  // per round when dropout > 0
  std::vector<std::vector<double>> sums_;   // per slot, n each
  std::uint64_t n_rows_ = 0;
  std::uint64_t rounds_ = 0;
};

// The Boulevard factor after T rounds: (1 + a) / max(T, 1) for one tree per round,
// 1 / max(T, 1) for BRAT-P.
double boulevard_factor(double rate, std::uint64_t parallel_trees, std::uint64_t rounds);

template <class Body>
void Recursion::step(Body&& body) {
  Rng rng = round_rng();
  const std::uint64_t t = rounds_;
  const std::uint64_t k = settings_.parallel_trees;
  if (k == 1) {
    Offsets offsets;
    offsets.push_back(dropout_offset(rng));
    Outputs out = body(offsets, rng, t, std::uint64_t{0});
    add(0, out.at(0));
    if (settings_.dropout > 0.0) stored_.push_back(std::move(out[0]));
  } else if (t == 0) {
    std::vector<double> acc(n_rows_, 0.0);
    for (std::uint64_t slot = 0; slot < k; ++slot) {
      Offsets offsets(1, std::vector<double>(n_rows_));
      for (std::uint64_t i = 0; i < n_rows_; ++i) offsets[0][i] = clamp(acc[i]);
      const Outputs out = body(offsets, rng, t, slot);
      const std::vector<float>& o = out.at(0);
      const std::uint64_t len = std::min<std::uint64_t>(n_rows_, o.size());
      for (std::uint64_t i = 0; i < len; ++i) acc[i] += static_cast<double>(o[i]);
      add(slot, o);
    }
  } else {
    const Outputs out = body(leave_one_out(), rng, t, std::uint64_t{0});
    for (std::uint64_t slot = 0; slot < k; ++slot) add(slot, out.at(slot));
  }
  rounds_ = t + 1;
}

}  // namespace tervane::training::boulevard
