#pragma once
// The `booster = boulevard` driver: every round grows one tree (or num_parallel_tree
// trees, BRAT-P) on a uniform subsample against the Boulevard recursion's offset, and the
// finished model's leaves are rescaled once so that plain prediction gives the Boulevard
// average of all rounds.
#include <cstdint>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "tree/reg_tree.h"

namespace tervane::training::boulevard {

TrainResult train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter);

// The tree's output on every row of the matrix.
std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& matrix);

}  // namespace tervane::training::boulevard
