#pragma once
// TrainingParams: the typed record of every training option, with its closed
// enumerations. Built from the flat map (config/xgboost/schema.h), checked once by
// validate(), then read without change by every trainer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/groups.h"
#include "json/source.h"
#include "json/value.h"
#include "metric/eval_metric.h"
#include "objective/objective.h"

namespace tervane::objective {
class Loss;
}

namespace tervane::config {

// ---- enumerations (the first variant is the default) ----------------------------------

enum class TreeMethod : std::uint8_t { Auto, Exact, Approx, Hist };
enum class GrowPolicy : std::uint8_t { Depthwise, Lossguide, Symmetric };
enum class Device : std::uint8_t { Cpu, Metal, Wgpu };
enum class Monotone : std::uint8_t { None, Increasing, Decreasing };
enum class SamplingMethod : std::uint8_t { Uniform, GradientBased };
enum class MultiStrategy : std::uint8_t { OneOutputPerTree, MultiOutputTree };

// Variant names in variant order; the value of an enumerator indexes them.
inline constexpr std::array<std::string_view, 4> kTreeMethodNames = {"auto", "exact", "approx",
                                                                     "hist"};
inline constexpr std::array<std::string_view, 3> kGrowPolicyNames = {"depthwise", "lossguide",
                                                                     "symmetric"};
inline constexpr std::array<std::string_view, 3> kDeviceNames = {"cpu", "metal", "wgpu"};
inline constexpr std::array<std::string_view, 3> kMonotoneNames = {"none", "increasing",
                                                                   "decreasing"};
inline constexpr std::array<std::string_view, 2> kSamplingMethodNames = {"uniform",
                                                                         "gradient_based"};
inline constexpr std::array<std::string_view, 2> kMultiStrategyNames = {"one_output_per_tree",
                                                                        "multi_output_tree"};
inline constexpr std::array<std::string_view, 2> kModelShrinkModeNames = {"constant",
                                                                          "decreasing"};

std::string_view name(TreeMethod v);
std::string_view name(GrowPolicy v);
std::string_view name(Device v);
std::string_view name(Monotone v);
std::string_view name(SamplingMethod v);
std::string_view name(MultiStrategy v);
std::string_view name(ModelShrinkMode v);

// Readers: a string naming the variant, or an object with one key naming it and a null
// value; anything else is the JSON reader's error (unknown variant listing the names,
// "expected unit", "expected string or map", "expected map with a single key").
TreeMethod read_tree_method(json::Source& src);
GrowPolicy read_grow_policy(json::Source& src);
Device read_device(json::Source& src);
Monotone read_monotone(json::Source& src);
SamplingMethod read_sampling_method(json::Source& src);
MultiStrategy read_multi_strategy(json::Source& src);
ModelShrinkMode read_model_shrink_mode(json::Source& src);

// ---- composite fields --------------------------------------------------------------------

struct Gbtree {};
struct Gblinear {};
// In variant order: gbtree, dart, gblinear, boulevard, ebm.
using BoosterChoice = std::variant<Gbtree, Dart, Gblinear, Boulevard, Ebm>;
enum class BoosterKind : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
inline constexpr std::array<std::string_view, 5> kBoosterNames = {"gbtree", "dart", "gblinear",
                                                                   "boulevard", "ebm"};
inline BoosterKind kind(const BoosterChoice& b) { return static_cast<BoosterKind>(b.index()); }
std::string_view name(BoosterKind v);

// Bound of a leaf value step: automatic (0.7 for count:poisson, none otherwise),
// explicitly unbounded, or a bound.
class MaxDeltaStep {
 public:
  enum class Kind : std::uint8_t { Automatic, Unbounded, Bound };

  static MaxDeltaStep automatic() { return MaxDeltaStep(Kind::Automatic, 0.0); }
  static MaxDeltaStep unbounded() { return MaxDeltaStep(Kind::Unbounded, 0.0); }
  static MaxDeltaStep bound(double value) { return MaxDeltaStep(Kind::Bound, value); }

  Kind kind() const noexcept { return kind_; }
  double bound_value() const noexcept { return bound_; }  // meaningful for Bound only

  // The bound the trainers apply, 0 meaning none.
  double resolve(const objective::Objective& objective) const;

 private:
  MaxDeltaStep(Kind kind, double bound) : kind_(kind), bound_(bound) {}
  Kind kind_;
  double bound_;
};

// default, or update carrying its refresh_leaf flag.
class ProcessType {
 public:
  static ProcessType default_process() { return ProcessType(false, false); }
  static ProcessType update(bool refresh_leaf) { return ProcessType(true, refresh_leaf); }

  bool is_update() const noexcept { return update_; }
  bool refresh_leaf() const noexcept { return refresh_leaf_; }  // false under default

  friend bool operator==(const ProcessType&, const ProcessType&) = default;

 private:
  ProcessType(bool update, bool refresh_leaf) : update_(update), refresh_leaf_(refresh_leaf) {}
  bool update_;
  bool refresh_leaf_;
};

struct QuantizedGradOptions {
  std::uint64_t num_grad_quant_bins = 4;
  bool stochastic_rounding = true;
  bool quant_train_renew_leaf = false;
};

// Langevin boosting on, with or without a noise temperature.
struct Langevin {
  std::optional<double> diffusion_temperature;
};

// ---- the record ------------------------------------------------------------------------

struct TrainingParams {
  // General.
  BoosterChoice booster = Gbtree{};
  std::uint64_t nthread = 0;  // 0: the process pool's own size
  std::uint64_t seed = 0;
  Device device = Device::Cpu;

  // Learning task.
  objective::Objective objective;  // reg:squarederror, scale_pos_weight 1
  std::optional<double> base_score;
  std::vector<metric::EvalMetric> eval_metric;  // empty: the objective's default metric

  // Tree booster.
  double eta = 0.3;
  double gamma = 0.0;
  std::uint64_t max_depth = 6;   // 0: no limit
  std::uint64_t max_leaves = 0;  // 0: no limit
  double min_child_weight = 1.0;
  MaxDeltaStep max_delta_step = MaxDeltaStep::automatic();
  double subsample = 1.0;
  double colsample_bytree = 1.0;
  double colsample_bylevel = 1.0;
  double colsample_bynode = 1.0;
  double lambda = 1.0;
  double alpha = 0.0;
  TreeMethod tree_method = TreeMethod::Auto;
  GrowPolicy grow_policy = GrowPolicy::Depthwise;
  std::uint64_t max_bin = 256;
  std::vector<Monotone> monotone_constraints;  // one per feature from feature 0
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::uint64_t num_parallel_tree = 1;
  SamplingMethod sampling_method = SamplingMethod::Uniform;

  // Row bagging variants.
  std::optional<BalancedBagging> balanced_bagging;
  std::optional<double> bagging_by_query;  // the fraction of queries kept each round

  // Tree options.
  MultiStrategy multi_strategy = MultiStrategy::OneOutputPerTree;
  ProcessType process_type = ProcessType::default_process();
  std::optional<std::uint64_t> extra_trees;  // on: the extra_seed
  double path_smooth = 0.0;
  std::optional<double> linear_tree;  // on: the linear_lambda
  std::optional<QuantizedGradOptions> use_quantized_grad;

  // Feature-reuse penalties.
  double toad_penalty_feature = 0.0;
  double toad_penalty_threshold = 0.0;

  // Training modes.
  std::optional<Langevin> langevin;
  std::optional<ModelShrink> model_shrink;
  bool posterior_sampling = false;

  // Throws the first failed check as InvalidParameter (config/validate.cpp).
  void validate() const;

  // Refuses a record that differs from `reference` in any of the compared keys, naming
  // all of them: "{reason}; leave `a`, `b` at the default" on `key` (config/guard.cpp).
  void refuse_changes_from(const TrainingParams& reference, const char* key,
                           const char* reason) const;

  // The flat XGBoost-style map that reads back to this record (config/export.cpp).
  json::Value to_xgboost() const;

  // The training loss for data with `n_targets` label columns.
  std::shared_ptr<const objective::Loss> loss(std::uint64_t n_targets) const;

  // max_delta_step resolved for this record's objective, 0 meaning no bound.
  double max_delta_step_bound() const { return max_delta_step.resolve(objective); }
};

}  // namespace tervane::config
