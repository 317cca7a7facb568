#pragma once
// The gbtree and dart driver: prepares the data once, keeps the margin caches, and runs
// boosting rounds until `num_boost_round` rounds are done or early stopping or the round
// callback stops it.
#include "model/model.h"
#include "training/eval.h"
#include "training/trainer.h"

namespace tervane::training {

TrainResult train_trees(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace tervane::training
