#pragma once
// BoostedModel: the trained ensemble. Trees round by round (within a round output by
// output, within an output parallel tree by parallel tree), optional per-tree weights, the
// output layout, intercepts, the stored objective, and the optional gblinear model,
// shrinkage, Boulevard and EBM records. Caches are built once on first use: the compact
// forest and its split columns' slot form (both emptied whenever the trees change) and the
// output transform (emptied when the objective changes). Once validated, a model is shared
// read-only.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/rows.h"
#include "model/boulevard_info.h"
#include "model/ebm_info.h"
#include "model/objective.h"
#include "model/once_cell.h"
#include "model/predictions.h"
#include "model/shrinkage.h"
#include "model/transform.h"
#include "model/uncertainty.h"
#include "tree/compact.h"
#include "tree/reg_tree.h"
#include "tree/slot_forest.h"

namespace tervane::data {
class DMatrix;
}
namespace tervane::json {
class Writer;
}
namespace tervane::model::io {
enum class ModelFormat : std::uint8_t;
}
namespace tervane::backend {
class GpuModel;
}
namespace tervane::model::compact {
class CompactModel;
struct ModelSizeReport;
}

namespace tervane::model {

struct UncheckedBoostedModel;

// gblinear: weights feature-major (feature f, output k at f * n_outputs + k), one bias per
// output.
struct LinearModel {
  std::vector<float> weights;
  std::vector<float> bias;
};

// A stepped selection of rounds: start, start + step, ... below end.
struct RoundSelection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t step = 1;
};

// One weight per tree, or none (every weight 1.0).
struct TreeWeights {
  std::optional<std::vector<float>> weights;

  // Explicit weights of exactly `count` entries: absent ones 1.0, a short list padded
  // with 1.0, a long one cut.
  void materialize(std::uint64_t count);
  // The weights of the selected rounds' trees, in selection order; absent without weights
  // or without a selected round. Panics past the weights.
  TreeWeights select(const RoundSelection& rounds, std::uint64_t trees_per_round) const;
};

// A bound of a round range.
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t value = 0;

  static Bound included(std::uint64_t v) { return {Kind::Included, v}; }
  static Bound excluded(std::uint64_t v) { return {Kind::Excluded, v}; }
  static Bound unbounded() { return {}; }
};

// The rounds a prediction uses: the default choice (all rounds, or up to the best
// iteration), or an explicit range.
struct Iterations {
  struct Range {
    Bound start;
    Bound end;
  };
  std::optional<Range> range;

  static Iterations best() { return {}; }
  static Iterations all() { return {Range{}}; }
  // Rounds start..end, end excluded.
  static Iterations rounds(std::uint64_t start, std::uint64_t end) {
    return {Range{Bound::included(start), Bound::excluded(end)}};
  }
  static Iterations between(Bound start, Bound end) { return {Range{start, end}}; }
};

// Resolved rounds [start, end).
struct RoundRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RoundRange&, const RoundRange&) = default;
};

enum class ImportanceType : std::uint8_t { Weight = 0, TotalGain = 1, Gain = 2, TotalCover = 3, Cover = 4 };

class BoostedModel {
 public:
  std::vector<float> base_score;  // one intercept per output
  std::uint64_t num_class = 0;
  std::uint64_t n_outputs = 1;
  std::uint64_t n_targets = 1;
  std::uint64_t n_features = 0;
  std::optional<std::uint64_t> best_iteration;
  TreeWeights tree_weights;
  std::uint64_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<inference::BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;

  BoostedModel() = default;

  // ---- trees and objective (they feed the caches) ----
  const std::vector<tree::RegTree>& trees() const noexcept { return trees_; }
  // Mutable trees; empties the compact-forest cache first.
  std::vector<tree::RegTree>& trees_mut();
  // Appends a tree with its weight, making the weights explicit first.
  void push_tree_weighted(tree::RegTree tree, float weight);
  const ModelObjective& objective() const noexcept { return objective_; }
  double max_delta_step() const noexcept { return max_delta_step_; }
  // Replaces both; empties the transform cache.
  void set_objective(ModelObjective objective, double max_delta_step);

  // This model's layout and objective (and a filled transform cache) with other trees;
  // no weights, best iteration or records. Not validated.
  BoostedModel with_trees(std::vector<tree::RegTree> trees) const;

  // ---- rounds ----
  // num_parallel_tree for vector-leaf models, else n_outputs x num_parallel_tree.
  std::uint64_t trees_per_round() const noexcept;
  bool has_vector_leaves() const noexcept;
  std::uint64_t num_boost_rounds() const;
  std::uint64_t effective_num_trees() const;
  bool has_non_unit_tree_weights() const;
  // `name` is the argument named in errors ("iterations", "slice").
  RoundRange resolve_iterations(const Iterations& iterations, const char* name) const;
  // Refuses a trees-per-round product that overflows.
  static void check_iteration_size(std::uint64_t n_outputs, std::uint64_t num_parallel_tree);

  // Feature index to score, ascending; features without splits absent.
  std::map<std::uint32_t, double> feature_importance(ImportanceType type) const;

  // ---- checks ----
  // The first structural fault as a ModelFormat error.
  void validate_structure() const;
  void validate_shrinkage() const;
  // Fills defaults, rebuilds the objective and validates.
  static BoostedModel try_from(UncheckedBoostedModel unchecked);

  // The first k rounds with the record rescaled to them.
  BoostedModel shrunk_prefix(const Shrinkage& record, std::uint64_t k) const;

  // ---- model bytes (io.cpp, json_document.cpp) ----
  std::string encode(io::ModelFormat format) const;
  // Native binary only, validated.
  static BoostedModel decode(std::string_view bytes);
  // The native JSON document.
  void serialize(json::Writer& writer) const;

  // ---- compact model (compact/encode.cpp) ----
  // Encoded, then decoded back: the trees prediction uses by default.
  compact::CompactModel to_compact() const;
  // Native binary against compact size, and the compact dictionaries' statistics.
  compact::ModelSizeReport size_report() const;

  // ---- GPU layout (backend/wgpu.cpp) ----
  // The forest uploaded to the process's GPU for batch prediction, on copies.
  backend::GpuModel to_wgpu() const;

  // ---- caches ----
  const tree::CompactForest& compact_forest() const;
  // The compact forest with its split columns as slots, for wide CSR rows.
  const tree::SlotForest& slot_forest() const;
  const Transform& transform() const;

  // ---- prediction (predict.cpp) ----
  // Transformed predictions of a matrix.
  Predictions<float> predict(const data::DMatrix& data, const Iterations& iterations) const;
  // Margins, rows x n_outputs (shrinkage models from round 0 only).
  Predictions<float> margins_of(const data::Rows& rows, const Iterations& iterations) const;
  // The RegTree node index of the leaf every row reaches in trees 0 .. end x trees per round.
  Predictions<std::uint32_t> predict_leaf(const data::DMatrix& data,
                                          const Iterations& iterations) const;
  // Starting margins plus trees [tree_start, tree_end) with their weights (gblinear: the
  // linear margins). Unchecked: callers validate the request.
  std::vector<float> margin_from_trees(const data::Rows& rows, std::uint64_t tree_start,
                                       std::uint64_t tree_end) const;
  // The margins of rounds 0..c for each ascending count c, stacked.
  std::vector<float> prefix_margins(const data::Rows& rows, std::span<const std::uint64_t> counts) const;
  // All trees, those flagged (non-zero) with weight 0; trees past the flags as usual.
  std::vector<float> predict_margin_dropout(const data::Rows& rows,
                                            std::span<const std::uint8_t> dropped) const;
  // m = m x factor[r] + trees of round r, for r in [start, end), on the caller's buffer.
  void shrink_and_add(std::span<const double> factors, const data::Rows& rows,
                      std::span<float> margins, std::uint64_t start, std::uint64_t end) const;

  // ---- single rows (predict_row.cpp): the calling thread, no heap allocation ----
  // Checks one dense row (length n_features, no infinity) and resolves its rounds.
  RoundRange row_request(std::span<const float> row, const Iterations& iterations) const;
  // Margins of outputs [first, last) into out (last - first values), for a row and rounds
  // that passed row_request.
  void margin_row(std::span<const float> row, RoundRange rounds, std::uint64_t first,
                  std::uint64_t last, std::span<float> out) const;
  // Adds the weighted outputs of trees [t0, t1) that feed outputs [first, last) to out.
  void add_row_trees(std::span<const float> row, std::uint64_t t0, std::uint64_t t1,
                     std::uint64_t first, std::uint64_t last, std::span<float> out) const;
  // The output with the largest margin (the first of equals; NaN never wins).
  std::uint64_t row_class(std::span<const float> row, RoundRange rounds) const;

  // ---- attributions (shap.cpp, interactions.cpp) ----
  // rows x n_outputs x (n_features + 1) SHAP values, the bias last in each group.
  std::vector<float> predict_contribs(const data::DMatrix& data, const Iterations& iterations) const;
  // rows x n_outputs x (n_features + 1)^2 symmetric SHAP interaction matrices.
  std::vector<float> predict_interactions(const data::DMatrix& data, const Iterations& iterations) const;

  // ---- virtual ensembles (uncertainty.cpp) ----
  VirtualEnsembles predict_virtual_ensembles(const data::DMatrix& data, std::uint64_t count) const;
  Uncertainty predict_uncertainty(const data::DMatrix& data, std::uint64_t count) const;

  // ---- model-level transforms (distribution.cpp) ----
  // Margins through the cached transform; width and values follow the new width.
  Predictions<float> transform_margins(Predictions<float> margins) const;
  // Transforms whole rows of caller margins into a caller buffer of the transformed length.
  void transform_margins_into(std::span<const float> margins, std::span<float> out) const;
  // One distribution per row of a dist:* model.
  std::vector<objective::Dist> predict_distribution(const data::DMatrix& data,
                                                    const Iterations& iterations) const;

 private:
  std::vector<tree::RegTree> trees_;
  ModelObjective objective_;
  double max_delta_step_ = 0.0;
  OnceCell<tree::CompactForest> forest_;
  OnceCell<tree::SlotForest> slot_forest_;
  OnceCell<Transform> transform_;
};

}  // namespace tervane::model
