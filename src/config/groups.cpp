/*
 * Checks the settings of the Dart, Boulevard and EBM boosters, model shrinkage and balanced
 * bagging, then returns each checked record. A failed check throws the InvalidParameter error for
 * the key at fault, with a message that usually shows the value through the library's number text.
 * Checks run in a fixed order, so the first failing key is the one reported. Comparisons are
 * written so that NaN fails each range.
 */
#include "config/groups.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "text/number_text.h"

namespace tervane::config {
namespace {

// Marked noreturn so each check can call it without a following return.
[[noreturn]] void refuse(const char* key, std::string_view message) {
  throw TervaneError::invalid_parameter(key, message);
}

std::string got(std::string_view rule, double value) {
  return fmt::format("{}, got {}", rule, text::format_f64(value));
}

// Finite and within [0, 1]; negative zero passes, NaN fails.
bool in_closed_unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// (0, 1]; NaN fails.
bool in_half_open_unit(double v) { return v > 0.0 && v <= 1.0; }

}  // namespace

Dart DartBuilder::build() const {
  if (!in_closed_unit(rate_drop)) refuse("rate_drop", got("must be in [0, 1]", rate_drop));
  if (!in_closed_unit(skip_drop)) refuse("skip_drop", got("must be in [0, 1]", skip_drop));
  return Dart{rate_drop, skip_drop, one_drop};
}

Boulevard BoulevardBuilder::build() const {
  // The dropout must lie in [0, 1); the negated test also makes NaN fail.
  if (!(std::isfinite(boulevard_dropout) && boulevard_dropout >= 0.0 && boulevard_dropout < 1.0)) {
    refuse("boulevard_dropout", got("must be in [0, 1)", boulevard_dropout));
  }
  if (boulevard_truncation) {
    const double t = *boulevard_truncation;
    // Unset truncation means none. A set one must be finite and above 0, so 0 or infinity are
    // refused.
    if (!(std::isfinite(t) && t > 0.0)) {
      refuse("boulevard_truncation", got("must be finite and > 0 (leave it unset for none)", t));
    }
  }
  return Boulevard{boulevard_truncation, boulevard_dropout};
}

Ebm EbmBuilder::build() const {
  if (ebm_outer_bags < 1 || ebm_outer_bags > kMaxEbmOuterBags) {
    refuse("ebm_outer_bags",
           fmt::format("must be in [1, {}], got {}", kMaxEbmOuterBags, ebm_outer_bags));
  }
  if (!in_half_open_unit(ebm_bag_fraction)) {
    refuse("ebm_bag_fraction", got("must be in (0, 1]", ebm_bag_fraction));
  }
  // Early stopping needs a non-Boulevard EBM and a bag fraction below 1. Without early stopping, a
  // Boulevard EBM must be a single bag of every row. Example: ebm_boulevard with 2 outer bags and
  // 0 rounds is refused under ebm_outer_bags.
  if (ebm_early_stopping_rounds > 0) {
    if (ebm_boulevard) {
      refuse("ebm_early_stopping_rounds",
             "a Boulevard EBM averages every round, so it cannot stop at a best round");
    }
    if (ebm_bag_fraction >= 1.0) {
      refuse("ebm_early_stopping_rounds",
             "each bag stops on the rows it does not train on; set `ebm_bag_fraction < 1`");
    }
  } else if (ebm_boulevard && (ebm_bag_fraction != 1.0 || ebm_outer_bags != 1)) {
    refuse("ebm_outer_bags",
           "a bagged Boulevard EBM has no kernel ridge limit its inference covers; use one bag of "
           "every row");
  }
  // early_stopping starts empty and is filled only when rounds are above 0.
  Ebm ebm{ebm_interactions, ebm_outer_bags, ebm_bag_fraction, std::nullopt, ebm_boulevard};
  if (ebm_early_stopping_rounds > 0) {
    ebm.early_stopping = EbmEarlyStopping{ebm_early_stopping_rounds, ebm_early_stopping_tolerance};
  }
  return ebm;
}

ModelShrink ModelShrink::make(ModelShrinkMode mode, double rate) {
  if (!(std::isfinite(rate) && rate > 0.0)) {
    refuse("model_shrink_rate",
           got("must be > 0 (leave model shrinkage unset for none)", rate));
  }
  // The decreasing mode also needs a rate below 1. Example: a rate of 1.0 fails here but passes
  // any other mode.
  if (mode == ModelShrinkMode::Decreasing && !(rate < 1.0)) {
    refuse("model_shrink_rate", got("must be in (0, 1) in the decreasing mode", rate));
  }
  return ModelShrink{rate, mode};
}

BalancedBagging BalancedBagging::make(double pos_bagging_fraction, double neg_bagging_fraction) {
  if (!in_half_open_unit(pos_bagging_fraction)) {
    refuse("pos_bagging_fraction", got("must be in (0, 1]", pos_bagging_fraction));
  }
  if (!in_half_open_unit(neg_bagging_fraction)) {
    refuse("neg_bagging_fraction", got("must be in (0, 1]", neg_bagging_fraction));
  }
  // Each fraction passes alone at 1.0, but both at 1.0 are refused.
  if (pos_bagging_fraction == 1.0 && neg_bagging_fraction == 1.0) {
    refuse("pos_bagging_fraction",
           "with `neg_bagging_fraction` also 1 nothing is bagged; leave balanced bagging unset");
  }
  return BalancedBagging{pos_bagging_fraction, neg_bagging_fraction};
}

}  // namespace tervane::config
