#pragma once
// Parameter groups of the training record: the settings that exist only under one booster
// or one switch, each made by a builder that checks them in a fixed order and throws the
// first failure as InvalidParameter on the flat key at fault.
#include <cstdint>
#include <optional>

namespace tervane::config {

// ---- booster groups ------------------------------------------------------------------

struct Dart {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;
};

struct DartBuilder {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;

  Dart build() const;
};

struct Boulevard {
  std::optional<double> boulevard_truncation;  // absent: no truncation
  double boulevard_dropout = 0.0;
};

struct BoulevardBuilder {
  std::optional<double> boulevard_truncation;
  double boulevard_dropout = 0.0;

  Boulevard build() const;
};

struct EbmEarlyStopping {
  std::uint64_t rounds = 0;  // > 0
  double tolerance = 1e-5;
};

struct Ebm {
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::optional<EbmEarlyStopping> early_stopping;
  bool ebm_boulevard = false;
};

struct EbmBuilder {
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::uint64_t ebm_early_stopping_rounds = 0;  // 0: off
  double ebm_early_stopping_tolerance = 1e-5;
  bool ebm_boulevard = false;

  Ebm build() const;
};

inline constexpr std::uint64_t kMaxEbmOuterBags = 1024;

// ---- switch groups -------------------------------------------------------------------

enum class ModelShrinkMode : std::uint8_t { Constant = 0, Decreasing = 1 };

struct ModelShrink {
  double rate = 0.0;
  ModelShrinkMode mode = ModelShrinkMode::Constant;

  // Key model_shrink_rate: a finite rate > 0, below 1 in the decreasing mode.
  static ModelShrink make(ModelShrinkMode mode, double rate);
};

// Keep probabilities of the positive and the negative class.
struct BalancedBagging {
  double pos_bagging_fraction = 1.0;
  double neg_bagging_fraction = 1.0;

  // Each fraction in (0, 1], not both 1.
  static BalancedBagging make(double pos_bagging_fraction, double neg_bagging_fraction);
};

}  // namespace tervane::config
