// The stored objective: names, the parameter record, rebuilding, the width check, and the
// output transform.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data_testing.h"
#include "model/objective.h"
#include "model/transform.h"
#include "objective/loss.h"
#include "panic.h"
#include "pool_testing.h"

namespace tervane::model {
namespace {

using objective::DistFamily;
using objective::Objective;
using objective::ObjectiveParts;

// Placed in argmax rows to check how a NaN compares.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Dereferences `from_parts` directly, so each name and parts set passed here must build.
ModelObjective built(std::string_view name, ObjectiveParts parts = {}) {
  return ModelObjective(*Objective::from_parts(name, parts));
}

TEST(ModelObjective, NamesAndRecords) {
  // A default-constructed objective is reg:squarederror with tag 0. An unregistered name keeps its
  // text and gets the shared named tag.
  EXPECT_EQ(ModelObjective().name(), "reg:squarederror");
  EXPECT_EQ(ModelObjective().tag(), 0u);
  const ModelObjective named = ModelObjective::named("my:loss");
  EXPECT_EQ(named.tag(), kNamedObjectiveTag);
  EXPECT_EQ(named.name(), "my:loss");
  EXPECT_EQ(built("dist:lognormal").name(), "dist:lognormal");
  // Per-name defaults differ, for example a max_delta_step of 0.7 for count:poisson and 0 for
  // squared error.
  EXPECT_EQ(StoredObjectiveParams::defaults_for("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("reg:squarederror").max_delta_step, 0.0);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("dist:gamma").distribution, DistFamily::Gamma);
  ObjectiveParts parts;
  parts.tweedie_variance_power = 1.25;
  // `of` copies the built parts and takes max_delta_step from its second argument. Fields the
  // objective leaves unset keep their defaults, and a non-distribution objective stores no
  // distribution family.
  const StoredObjectiveParams tweedie = StoredObjectiveParams::of(built("reg:tweedie", parts), 0.3);
  EXPECT_EQ(tweedie.tweedie_variance_power, 1.25);
  EXPECT_EQ(tweedie.max_delta_step, 0.3);
  EXPECT_EQ(tweedie.scale_pos_weight, 1.0);
  EXPECT_FALSE(tweedie.distribution);
  EXPECT_EQ(StoredObjectiveParams::of(named, 0.5).huber_slope, 1.0);
  // Round trip through the record, the split direction's unset state included.
  ObjectiveParts dist;
  dist.dist_gradient = objective::DistGradient::Natural;
  // Covering both the empty and the set direction shows that rebuilding restores an unset optional
  // as unset.
  for (const auto direction : {std::optional<objective::DistSplitDirection>{},
                               std::optional{objective::DistSplitDirection::Cyclic}}) {
    dist.dist_split_direction = direction;
    const ModelObjective o = built("dist:normal", dist);
    const StoredObjectiveParams record = StoredObjectiveParams::of(o, 0.0);
    const ModelObjective back = ModelObjective::from_stored("dist:normal", record, 0);
    EXPECT_TRUE(*back.objective() == *o.objective());
  }
}

TEST(ModelObjective, FromStored) {
  StoredObjectiveParams normal = StoredObjectiveParams::defaults_for("dist:gamma");
  normal.distribution = DistFamily::Normal;
  // The stored distribution must agree with the named objective. The mismatch is refused for a
  // dist:gamma name and for reg:gamma alike.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective parameters name distribution Some(Normal) for objective `dist:gamma`",
                       ModelObjective::from_stored("dist:gamma", normal, 0));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective parameters name distribution Some(Normal) for objective `reg:gamma`",
                       ModelObjective::from_stored("reg:gamma", normal, 0));
  // An unknown name is not an error: it yields a named objective.
  EXPECT_EQ(ModelObjective::from_stored("nobody:knows", StoredObjectiveParams{}, 0).tag(), kNamedObjectiveTag);
  StoredObjectiveParams bad;
  bad.huber_slope = -1.0;
  const auto e = testing::error_of([&] { ModelObjective::from_stored("reg:pseudohubererror", bad, 0); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::ModelFormat);
  // `rfind` at position 0 tests only the prefix, so the detail the parameter check appends may
  // change freely.
  EXPECT_EQ(e->text().rfind("model format error: invalid objective parameters: invalid parameter `huber_slope`", 0), 0u)
      << e->text();
  // The last argument supplies num_class to the rebuilt multiclass objective.
  const ModelObjective softmax = ModelObjective::from_stored("multi:softmax", StoredObjectiveParams{}, 4);
  EXPECT_EQ(softmax.objective()->parts().num_class, 4u);
}

TEST(ModelObjective, WidthCheck) {
  // Per the messages, the second argument is num_class and the fourth the stored output count. A
  // named objective passes with any widths.
  EXPECT_NO_THROW(check_objective_width(ModelObjective::named("x"), 7, 3, 9, 0.0));
  EXPECT_NO_THROW(check_objective_width(ModelObjective(), 0, 2, 2, 0.0));  // one output per target
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective `reg:squarederror` has 1 outputs but the model stores 3",
                       check_objective_width(ModelObjective(), 0, 1, 3, 0.0));
  ObjectiveParts q;
  q.quantile_alpha = {0.1, 0.5, 0.9};
  // Three quantile alphas give three outputs for one target. A non-zero num_class on a
  // non-multiclass objective is refused.
  EXPECT_NO_THROW(check_objective_width(built("reg:quantileerror", q), 0, 1, 3, 0.0));
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: num_class 3 applies only to multiclass objectives, not `reg:quantileerror`",
                       check_objective_width(built("reg:quantileerror", q), 3, 1, 3, 0.0));
  // Two targets make binary:hinge fail to rebuild, and that failure is reported through the width
  // check.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective `binary:hinge` cannot be rebuilt from the stored "
                       "configuration: invalid labels: objective `binary:hinge` supports one target per row, got 2",
                       check_objective_width(built("binary:hinge"), 0, 2, 2, 0.0));
}

TEST(Transform, Kinds) {
  ObjectiveParts three;
  three.num_class = 3;
  // Multiclass softmax collapses to Argmax. Named objectives, and ones that cannot be rebuilt such
  // as hinge with 2, fall back to Identity rather than failing. Logistic maps each value on its
  // own.
  EXPECT_EQ(Transform::for_objective(built("multi:softmax", three), 1, 0.0).kind(), Transform::Kind::Argmax);
  EXPECT_EQ(Transform::for_objective(ModelObjective::named("x"), 1, 0.0).kind(), Transform::Kind::Identity);
  EXPECT_EQ(Transform::for_objective(built("binary:hinge"), 2, 0.0).kind(), Transform::Kind::Identity);  // cannot build
  EXPECT_EQ(Transform::for_objective(built("binary:logistic"), 1, 0.0).kind(), Transform::Kind::Elementwise);
  std::vector<float> v = {1.0f, 2.0f};
  // `apply` returns the width of each output row, which Identity leaves unchanged.
  EXPECT_EQ(Transform::identity().apply(v, 2), 2u);
  EXPECT_EQ(v, (std::vector<float>{1.0f, 2.0f}));
}

TEST(Transform, Argmax) {
  // Width 3 over 10 values gives three whole rows, written back compactly as their argmax. Row
  // {0.1, 0.7, 0.7} gives 1, because a tie keeps the first maximum. Row {NaN, 5, 1} gives 0, since
  // no comparison beats a NaN in column 0. Row {2, NaN, 1} gives 0. The width shrinks to 1.
  std::vector<float> v = {0.1f, 0.7f, 0.7f, kNaN, 5.0f, 1.0f, 2.0f, kNaN, 1.0f, 3.0f};
  EXPECT_EQ(Transform::argmax().apply(v, 3), 1u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 0.0f);  // a NaN in column 0 is never replaced
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[9], 3.0f);  // the incomplete last value is left alone
  // With width 1 every row's argmax is 0.
  std::vector<float> one = {4.0f, -1.0f};
  EXPECT_EQ(Transform::argmax().apply(one, 1), 1u);
  EXPECT_EQ(one, (std::vector<float>{0.0f, 0.0f}));
  std::vector<float> short_row = {9.0f};
  // A buffer shorter than one row holds no whole row and stays as it was.
  Transform::argmax().apply(short_row, 2);
  EXPECT_EQ(short_row[0], 9.0f);
  // Width 0 panics rather than dividing the buffer into zero-width rows.
  EXPECT_THROW(Transform::argmax().apply(one, 0), Panic);
}

TEST(Transform, ChunkedElementwiseMatchesOneCall) {
  ObjectiveParts three;
  three.num_class = 3;
  const Transform t = Transform::for_objective(built("multi:softprob", three), 1, 0.0);
  // 60000 values make 20000 rows of 3, enough that work on the pool is split up. The sine values
  // make the input repeatable.
  std::vector<float> margins(3 * 20000);
  for (std::size_t i = 0; i < margins.size(); ++i) margins[i] = std::sin(static_cast<float>(i));
  std::vector<float> serial = margins;
  t.loss()->pred_transform(serial);
  std::vector<float> pooled = margins;
  // Splitting across 8 threads must give exactly the serial softprob result, so chunks must keep
  // each 3-value row whole.
  EXPECT_EQ(testing::pool_of(8)->install([&] { return t.apply(pooled, 3); }), 3u);
  EXPECT_EQ(pooled, serial);
}

}  // namespace
}  // namespace tervane::model
