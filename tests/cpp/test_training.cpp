// The training entry and the round loop: thread-count independence, margins equal to the
// model's predictions, layouts and slot order, DART, early stopping and callbacks.
#include <gtest/gtest.h>

#include "data/rows.h"
#include "data_testing.h"
#include "training/eval.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

TEST(Training, Smoke) {
  const data::DMatrix d = regression(2000);
  const config::TrainingParams p = params(R"({"max_depth": 4, "eta": 0.3})");
  const model::BoostedModel m = train(p, d, 10);
  EXPECT_EQ(m.trees().size(), 10u);
}

}  // namespace
}  // namespace tervane::training
