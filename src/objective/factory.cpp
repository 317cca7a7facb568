// Objective -> Loss.
#include <fmt/format.h>

#include "error.h"
#include "objective/absolute.h"
#include "objective/classification.h"
#include "objective/count.h"
#include "objective/distributional/dist_loss.h"
#include "objective/loss.h"
#include "objective/multi_target.h"
#include "objective/quantile.h"
#include "objective/ranking.h"
#include "objective/regression.h"
#include "objective/softmax.h"
#include "objective/survival/aft.h"
#include "objective/survival/cox.h"
#include "objective/xendcg.h"
#include "panic.h"

namespace tervane::objective {
namespace {

// Builds the one-target loss for each tag. std::get throws std::bad_variant_access when the
// payload holds a different alternative than the tag expects. f32 narrows the double payload to
// float for the losses that take one.
std::unique_ptr<const Loss> single_output(const Objective& objective, const LossContext& context) {
  using T = ObjectiveTag;
  const auto f64 = [&] { return std::get<double>(objective.payload()); };
  const auto f32 = [&] { return static_cast<float>(f64()); };
  switch (objective.tag()) {
    case T::SquaredError:
      return std::make_unique<SquaredError>(f32());
    case T::SquaredLogError:
      return std::make_unique<SquaredLogError>();
    case T::PseudoHuberError:
      return std::make_unique<PseudoHuberLoss>(f64());
    case T::QuantileError:
      return std::make_unique<Quantile>(std::get<Quantiles>(objective.payload()).levels);
    case T::ExpectileError:
      return std::make_unique<Expectile>(std::get<Expectiles>(objective.payload()).levels);
    case T::RegLogistic:
      return std::make_unique<LogisticLoss>(f32(), LogisticKind::Reg);
    case T::BinaryLogistic:
      return std::make_unique<LogisticLoss>(f32(), LogisticKind::Binary);
    case T::BinaryLogitRaw:
      return std::make_unique<LogisticLoss>(f32(), LogisticKind::Raw);
    case T::BinaryHinge:
      return std::make_unique<Hinge>();
    case T::CountPoisson:
      // Poisson's parameter comes from the context's resolved max_delta_step rather than the
      // payload; 0 means no bound.
      return std::make_unique<Poisson>(static_cast<float>(context.max_delta_step));
    case T::RegGamma:
      return std::make_unique<Gamma>(f32());
    case T::RegTweedie:
      return std::make_unique<TweedieLoss>(f64());
    case T::MultiSoftmax:
    case T::MultiSoftprob:
      // Both softmax tags build the same class; the flag is true only for MultiSoftprob.
      return std::make_unique<Softmax>(std::get<std::uint64_t>(objective.payload()),
                                       objective.tag() == T::MultiSoftprob);
    case T::RankPairwise:
      return std::make_unique<LambdaMart>(std::get<std::uint64_t>(objective.payload()),
                                          LambdaKind::Pairwise);
    case T::RankNdcg:
      return std::make_unique<LambdaMart>(std::get<std::uint64_t>(objective.payload()),
                                          LambdaKind::Ndcg);
    case T::RankMap:
      return std::make_unique<LambdaMart>(std::get<std::uint64_t>(objective.payload()),
                                          LambdaKind::Map);
    case T::RankXendcg:
      return std::make_unique<Xendcg>(context.xendcg_seed);
    case T::SurvivalCox:
      return std::make_unique<Cox>();
    case T::SurvivalAft: {
      const AftParams& aft = std::get<AftParams>(objective.payload());
      return std::make_unique<AftLoss>(static_cast<float>(aft.scale), aft.distribution);
    }
    case T::Distributional: {
      // The split direction only matters to multi-output trees.
      const DistParams& dist = std::get<DistParams>(objective.payload());
      // Single-output trees get kNoSplitDirection and seed 0, so the payload's direction and the
      // context seed are ignored.
      if (!context.multi_output_tree) {
        return std::make_unique<DistLoss>(kNoSplitDirection, 0, dist.family, dist.gradient);
      }
      // An unset direction falls back to Random, whose draws use the context seed.
      const DistSplitDirection direction =
          dist.split_direction.value_or(DistSplitDirection::Random);
      return std::make_unique<DistLoss>(static_cast<std::uint8_t>(direction), context.seed,
                                        dist.family, dist.gradient);
    }
    // build_loss returns for both tags before calling single_output, so reaching this case falls
    // through to the panic.
    case T::AbsoluteError:
    case T::Custom:
      break;  // built by build_loss itself
  }
  // Reached only for a tag value outside the enumerators handled above.
  panic("objective tag out of range");
}

// The only tags that build_loss will wrap in MultiTarget when there are several label columns.
bool wraps_for_targets(ObjectiveTag tag) {
  return tag == ObjectiveTag::SquaredError || tag == ObjectiveTag::PseudoHuberError ||
         tag == ObjectiveTag::RegLogistic || tag == ObjectiveTag::BinaryLogistic;
}

}  // namespace

std::shared_ptr<const Loss> build_loss(const Objective& objective, const LossContext& context) {
  // A custom loss is returned exactly as stored, with no target-count check.
  if (objective.tag() == ObjectiveTag::Custom) {
    return std::get<std::shared_ptr<const Loss>>(objective.payload());
  }
  if (objective.tag() == ObjectiveTag::AbsoluteError) {
    // AbsoluteError handles several targets itself; n_targets of 0 or 1 both give 1.
    return std::make_shared<AbsoluteError>(context.n_targets > 1 ? context.n_targets : 1);
  }
  // With 3 targets, RegGamma throws InvalidData here, while SquaredError passes and is wrapped
  // below.
  if (context.n_targets >= 2 && !wraps_for_targets(objective.tag())) {
    throw TervaneError::invalid_data(
        "labels", fmt::format("objective `{}` supports one target per row, got {}",
                              objective.name(), context.n_targets));
  }
  std::unique_ptr<const Loss> loss = single_output(objective, context);
  // With 0 or 1 targets the loss is returned unwrapped, its ownership moved from unique_ptr into
  // shared_ptr.
  if (context.n_targets < 2) return std::shared_ptr<const Loss>(std::move(loss));
  // MultiTarget takes ownership of the single-output loss and spreads it over n_targets columns.
  return std::make_shared<MultiTarget>(std::move(loss), context.n_targets);
}

}  // namespace tervane::objective
