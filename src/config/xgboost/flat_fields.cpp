/*
 * Builds kFlatFields, a table of one FlatField per key. Each entry pairs a presence test on one
 * optional member of Flat with a reader that parses the next JSON value from a json::Source and
 * stores it in that member. The field template turns a member pointer and a reader into two
 * captureless lambdas, which convert to the plain function pointers that FlatField holds, so the
 * array needs no code at start-up. flat_key_index maps a key to its position, and that position
 * picks the entry. The entries must therefore stay in the order of kFlatKeys; if they drift, a
 * value is read into the wrong member.
 */
#include "config/xgboost/flat_fields.h"

#include <cstdint>
#include <string>
#include <vector>

#include "json/typed.h"
#include "objective/objective.h"

namespace tervane::config::xgboost {
namespace {

// ---- value readers, one per kind -------------------------------------------------------

double read_float(json::Source& src) { return src.read_f64(); }
// The eleven counts name their kind "usize" in refusals; the two seeds "u64".
std::uint64_t read_count(json::Source& src) { return src.read_usize(); }
std::uint64_t read_u64(json::Source& src) { return src.read_u64(); }
bool read_bool(json::Source& src) { return src.read_bool(); }
std::string read_text(json::Source& src) { return src.read_string(); }
// The member is a nested optional. The outer level records that the key was given, and the inner
// level holds what read_optional returned, which may be empty.
std::optional<double> read_nullable_float(json::Source& src) {
  return json::read_optional(src, read_float);
}
std::vector<std::string> read_texts(json::Source& src) { return json::read_string_vec(src); }
std::vector<double> read_floats(json::Source& src) { return json::read_f64_vec(src); }
std::vector<Monotone> read_monotones(json::Source& src) {
  return json::read_vec<Monotone>(src, read_monotone);
}
// Each inner list is read by json::read_u32_vec, so the value is a list of lists of unsigned
// 32-bit indices.
std::vector<std::vector<std::uint32_t>> read_index_groups(json::Source& src) {
  return json::read_vec<std::vector<std::uint32_t>>(src, json::read_u32_vec);
}
// read_unit_variant yields a position in kFlatBoosterNames, and the cast assumes that table lists
// the names in enumerator order.
FlatBooster read_flat_booster(json::Source& src) {
  return static_cast<FlatBooster>(json::read_unit_variant(src, kFlatBoosterNames));
}
// As for the booster, the cast assumes kFlatProcessNames lists the names in FlatProcess enumerator
// order.
FlatProcess read_flat_process(json::Source& src) {
  return static_cast<FlatProcess>(json::read_unit_variant(src, kFlatProcessNames));
}

// Member is a pointer to an optional member of Flat, and Read is a function taking a Source and
// returning the value to store.
template <auto Member, auto Read>
constexpr FlatField field() {
  return FlatField{
      [](const Flat& flat) { return (flat.*Member).has_value(); },
      [](Flat& flat, json::Source& src) { (flat.*Member).emplace(Read(src)); },
  };
}

}  // namespace

// Built at compile time: no static initialiser runs.
constinit const std::array<FlatField, kFlatKeyCount> kFlatFields = {
    field<&Flat::booster, read_flat_booster>(),
    field<&Flat::nthread, read_count>(),
    field<&Flat::seed, read_u64>(),
    field<&Flat::device, read_device>(),
    field<&Flat::objective, read_text>(),
    field<&Flat::num_class, read_count>(),
    field<&Flat::base_score, read_nullable_float>(),
    field<&Flat::eval_metric, read_texts>(),
    field<&Flat::tweedie_variance_power, read_float>(),
    field<&Flat::huber_slope, read_float>(),
    field<&Flat::lambdarank_num_pair_per_sample, read_count>(),
    field<&Flat::quantile_alpha, read_floats>(),
    field<&Flat::expectile_alpha, read_floats>(),
    field<&Flat::aft_loss_distribution, objective::read_aft_distribution>(),
    field<&Flat::aft_loss_distribution_scale, read_float>(),
    field<&Flat::dist_gradient, objective::read_dist_gradient>(),
    field<&Flat::dist_split_direction, objective::read_dist_split_direction>(),
    field<&Flat::eta, read_float>(),
    field<&Flat::gamma, read_float>(),
    field<&Flat::max_depth, read_count>(),
    field<&Flat::max_leaves, read_count>(),
    field<&Flat::min_child_weight, read_float>(),
    field<&Flat::max_delta_step, read_nullable_float>(),
    field<&Flat::subsample, read_float>(),
    field<&Flat::colsample_bytree, read_float>(),
    field<&Flat::colsample_bylevel, read_float>(),
    field<&Flat::colsample_bynode, read_float>(),
    field<&Flat::lambda, read_float>(),
    field<&Flat::alpha, read_float>(),
    field<&Flat::scale_pos_weight, read_float>(),
    field<&Flat::tree_method, read_tree_method>(),
    field<&Flat::grow_policy, read_grow_policy>(),
    field<&Flat::max_bin, read_count>(),
    field<&Flat::monotone_constraints, read_monotones>(),
    field<&Flat::interaction_constraints, read_index_groups>(),
    field<&Flat::num_parallel_tree, read_count>(),
    field<&Flat::sampling_method, read_sampling_method>(),
    field<&Flat::pos_bagging_fraction, read_float>(),
    field<&Flat::neg_bagging_fraction, read_float>(),
    field<&Flat::bagging_by_query, read_bool>(),
    field<&Flat::multi_strategy, read_multi_strategy>(),
    field<&Flat::process_type, read_flat_process>(),
    field<&Flat::refresh_leaf, read_bool>(),
    field<&Flat::extra_trees, read_bool>(),
    field<&Flat::extra_seed, read_u64>(),
    field<&Flat::path_smooth, read_float>(),
    field<&Flat::linear_tree, read_bool>(),
    field<&Flat::linear_lambda, read_float>(),
    field<&Flat::use_quantized_grad, read_bool>(),
    field<&Flat::num_grad_quant_bins, read_count>(),
    field<&Flat::stochastic_rounding, read_bool>(),
    field<&Flat::quant_train_renew_leaf, read_bool>(),
    field<&Flat::rate_drop, read_float>(),
    field<&Flat::skip_drop, read_float>(),
    field<&Flat::one_drop, read_bool>(),
    field<&Flat::toad_penalty_feature, read_float>(),
    field<&Flat::toad_penalty_threshold, read_float>(),
    field<&Flat::langevin, read_bool>(),
    field<&Flat::diffusion_temperature, read_float>(),
    field<&Flat::model_shrink_rate, read_float>(),
    field<&Flat::model_shrink_mode, read_model_shrink_mode>(),
    field<&Flat::posterior_sampling, read_bool>(),
    field<&Flat::boulevard_dropout, read_float>(),
    field<&Flat::boulevard_truncation, read_float>(),
    field<&Flat::ebm_interactions, read_count>(),
    field<&Flat::ebm_outer_bags, read_count>(),
    field<&Flat::ebm_bag_fraction, read_float>(),
    field<&Flat::ebm_boulevard, read_bool>(),
    field<&Flat::ebm_early_stopping_rounds, read_count>(),
    field<&Flat::ebm_early_stopping_tolerance, read_float>(),
};

// This is a linear search with exact, case-sensitive comparison. It returns the first matching
// position, and any text not in kFlatKeys gives nullopt.
std::optional<std::size_t> flat_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kFlatKeys.size(); ++i) {
    if (kFlatKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace tervane::config::xgboost
