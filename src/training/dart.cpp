// DART drops and the round generator.
#include "training/dart.h"

#include "data/rows.h"
#include "panic.h"

namespace tervane::training {
namespace {

constexpr std::uint64_t kDartTag = 0xDA27;

bool drops_configured(const config::TrainingParams& params) {
  const auto* dart = std::get_if<config::Dart>(&params.booster);
  return dart != nullptr && (dart->rate_drop != 0.0 || dart->skip_drop != 0.0 || dart->one_drop);
}

}  // namespace

Rng round_generator(const config::TrainingParams& params, std::uint64_t iteration) {
  const std::uint64_t tag = drops_configured(params) ? kDartTag : 0;
  return Rng(params.seed ^ (iteration * kGoldenGamma) ^ tag);
}

RoundStart round_gradients(const Run& run, const model::BoostedModel& model,
                           std::uint64_t iteration, std::span<const float> margins,
                           std::span<GradPair> gradients) {
  RoundStart start{round_generator(run.params, iteration), std::nullopt};
  const auto plain = [&] { run.loss->gradient_info_at(margins, run.info, gradients, iteration); };
  const std::uint64_t n_trees = model.trees().size();
  if (!drops_configured(run.params) || n_trees == 0) {
    plain();
    return start;
  }
  const config::Dart& dart = std::get<config::Dart>(run.params.booster);
  Rng& rng = start.generator;
  if (dart.skip_drop > 0.0 && rng.next_f64() < dart.skip_drop) {
    plain();
    return start;
  }
  DropSet drops{std::vector<std::uint8_t>(n_trees, 0), 0};
  for (std::uint64_t i = 0; i < n_trees; ++i) {
    if (rng.next_f64() < dart.rate_drop) {
      drops.mask[i] = 1;
      ++drops.k;
    }
  }
  if (drops.k == 0 && dart.one_drop) {
    drops.mask[rng.below(n_trees)] = 1;
    drops.k = 1;
  }
  if (drops.k == 0) {
    plain();
    return start;
  }
  const std::vector<float> dropped =
      model.predict_margin_dropout(data::Rows::matrix(run.dtrain), drops.mask);
  run.loss->gradient_info_at(dropped, run.info, gradients, iteration);
  start.drops = std::move(drops);
  return start;
}

float new_tree_weight(double eta, const std::optional<DropSet>& drops) {
  if (!drops) return 1.0f;
  return 1.0f / (static_cast<float>(eta) + static_cast<float>(drops->k));
}

void finish_dart(double eta, model::BoostedModel& model, const DropSet& drops,
                 MarginCaches& caches) {
  const float k = static_cast<float>(drops.k);
  const float factor = k / (static_cast<float>(eta) + k);
  auto& weights = model.tree_weights.weights;
  TERVANE_CHECK(weights.has_value(), "a dart round appended its trees without weights");
  const std::size_t n = std::min(drops.mask.size(), weights->size());
  for (std::size_t i = 0; i < n; ++i) {
    if (drops.mask[i] != 0) (*weights)[i] *= factor;
  }
  const std::uint64_t n_trees = model.trees().size();
  caches.training = model.margin_from_trees(data::Rows::matrix(*caches.dtrain), 0, n_trees);
  const std::size_t m = std::min(caches.eval_sets.size(), caches.evaluation.size());
  for (std::size_t i = 0; i < m; ++i) {
    caches.evaluation[i] =
        model.margin_from_trees(data::Rows::matrix(*caches.eval_sets[i].dataset), 0, n_trees);
  }
}

}  // namespace tervane::training
