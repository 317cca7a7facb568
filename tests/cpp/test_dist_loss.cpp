// The distributional losses dist:*: cells in fisher, hessian and natural modes against
// mpmath derivatives of the negative log-likelihood, transforms, maximum-likelihood base
// margins, label and base-score checks, split gradients, and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "data_testing.h"
#include "metric/eval_metric.h"
#include "objective/distributional/dist_loss.h"
#include "objective/loss.h"
#include "objective/objective.h"
#include "parallel/thread_pool.h"

#include "bits_testing.h"
#include "pool_testing.h"

namespace tervane::objective {
namespace {

// Fills margins and labels that a row must survive or pass through unchanged.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Smallest hessian the loss returns in place of zero, as the "hessian floored" case checks.
constexpr float kHessFloor = 1e-16f;

using ::tervane::testing::pool_of;

// Builds a distributional loss from an objective name, a gradient mode and an optional split
// direction. The context supplies multi-output, seed and target-count settings.
std::shared_ptr<const Loss> dist_loss(std::string_view name,
                                      DistGradient mode = DistGradient::Fisher,
                                      LossContext context = {},
                                      std::optional<DistSplitDirection> direction = {}) {
  ObjectiveParts parts;
  parts.dist_gradient = mode;
  parts.dist_split_direction = direction;
  return build_loss(*Objective::from_parts(name, parts), context);
}

// Runs loss.gradient once. Every cell starts at -7, so a cell the loss never writes shows up. An
// empty weights vector leaves Weights default-constructed.
std::vector<GradPair> cells(const Loss& loss, const std::vector<float>& margins,
                            const std::vector<float>& labels,
                            const std::vector<float>& weights = {}) {
  std::vector<GradPair> out(margins.size(), GradPair{-7.0f, -7.0f});
  Weights w;
  if (!weights.empty()) w = std::span<const float>(weights);
  loss.gradient(margins, labels, w, out);
  return out;
}

// A MetaInfo whose spans view the given vectors, so the vectors must outlive it.
data::MetaInfo info_of(const std::vector<float>& labels,
                       const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_rows = labels.size();
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// ---- cells ---------------------------------------------------------------------------------

struct Reference {
  const char* name;
  // t0 and t1 are the margins in the natural parameters, and y is the label.
  double t0, t1, y;
  double g0, g1;  // first derivatives of -log p in the natural parameters (mpmath)
  double h0, h1;  // second derivatives (mpmath)
  double i0, i1;  // Fisher information
};

// Poisson has one parameter, so its second-slot figures are 0.
const Reference kReferences[] = {
    {"dist:normal", 0.3, -0.2, 1.1, -1.1934597581130164, 0.045232193509586737,
     1.4918246976412704, 1.9095356129808265, std::exp(0.4), 2.0},
    {"dist:lognormal", 0.2, 0.1, 2.5, -0.58644925033010574, 0.57993183727399899,
     0.81873075307798185, 0.84013632545200202, std::exp(-0.2), 2.0},
    {"dist:gamma", 0.7, 0.4, 1.3, 0.52876101075503703, -0.4296209152886301,
     0.96306368688623332, 0.17417996670789615, std::exp(0.4), 0.60380088199652625},
    {"dist:poisson", 1.2, 0.0, 4.0, -0.67988307726345266, 0.0, 3.3201169227365473, 0.0,
     std::exp(1.2), 0.0},
    {"dist:negbinomial", 1.5, 0.3, 7.0, -0.58292656766028659, -0.37812899673253281,
     1.4853934620535371, 0.18078346967606117,
     std::exp(1.5) * std::exp(0.3) / (std::exp(1.5) + std::exp(0.3)), 0.26268439792985693},
};

// The tolerance is 3e-6, absolute for values below magnitude 1 and relative above it.
void expect_close(float got, double expected, const std::string& what) {
  EXPECT_NEAR(got, expected, 3e-6 * std::max(1.0, std::fabs(expected))) << what;
}

TEST(DistLoss, CellsInEveryMode) {
  for (const Reference& r : kReferences) {
    // Poisson alone has one margin per row.
    const bool two = std::string_view(r.name) != "dist:poisson";
    std::vector<float> margins{static_cast<float>(r.t0)};
    if (two) margins.push_back(static_cast<float>(r.t1));
    const std::vector<float> labels{static_cast<float>(r.y)};
    // The single row has weight 2, so every expected grad and hess is doubled below.
    const std::vector<float> weight{2.0f};
    for (DistGradient mode : {DistGradient::Fisher, DistGradient::Hessian, DistGradient::Natural}) {
      const std::string what = std::string(r.name) + " " + std::string(name(mode));
      double g0 = r.g0, g1 = r.g1, h0 = r.h0, h1 = r.h1;
      // Fisher mode keeps the gradient and uses the Fisher information as hessian. Hessian mode
      // uses both reference derivatives. Natural mode divides the gradient by the information and
      // sets the hessian to 1.
      if (mode == DistGradient::Fisher) {
        h0 = r.i0;
        h1 = r.i1;
      } else if (mode == DistGradient::Natural) {
        g0 /= r.i0;
        g1 = two ? g1 / r.i1 : 0.0;
        h0 = h1 = 1.0;
      }
      const std::vector<GradPair> out = cells(*dist_loss(r.name, mode), margins, labels, weight);
      ASSERT_EQ(out.size(), margins.size());
      expect_close(out[0].grad, 2 * g0, what + " g0");
      expect_close(out[0].hess, 2 * h0, what + " h0");
      if (two) {
        expect_close(out[1].grad, 2 * g1, what + " g1");
        expect_close(out[1].hess, 2 * h1, what + " h1");
      }
    }
  }
}

TEST(DistLoss, WorkedCells) {
  struct Case {
    const char* what;
    const char* objective;
    DistGradient mode;
    std::vector<float> margins, labels, weights;
    std::vector<GradPair> expected;
  };
  const float nan = kNaN;
  // Margins go row by row, with the parameters of a row adjacent. Normal fisher: mean and log
  // scale 0, label 1, gives -1 and 1 for the mean and 0 and 2 for the scale. Normal natural: scale
  // e^log2 = 2 and label at the mean, so the scale grad is 1/2. Poisson fisher: rate e^0 = 1,
  // label 3, weight 2, so grad 2(1-3) = -4 and hess 2. With the label at the mean, the scale
  // hessian is 0 and is raised to kHessFloor.
  const Case cases[] = {
      {"normal fisher", "dist:normal", DistGradient::Fisher, {0, 0}, {1}, {},
       {{-1, 1}, {0, 2}}},
      {"normal natural", "dist:normal", DistGradient::Natural, {0, std::log(2.0f)}, {0}, {},
       {{0, 1}, {0.5f, 1}}},
      {"hessian floored at the mean", "dist:normal", DistGradient::Hessian, {1, 0}, {1}, {},
       {{0, 1}, {1, kHessFloor}}},
      {"weight 0 skips the row", "dist:gamma", DistGradient::Hessian, {nan, nan, 0.1f, 0.2f},
       {-3, 1}, {0, 1}, {}},
      {"poisson fisher", "dist:poisson", DistGradient::Fisher, {0}, {3}, {2},
       {{2 * (1 - 3), 2}}},
      {"poisson natural", "dist:poisson", DistGradient::Natural, {std::log(4.0f)}, {3}, {2},
       {{2 * (4 - 3) / 4.0f, 2}}},
  };
  for (const Case& c : cases) {
    const std::vector<GradPair> out = cells(*dist_loss(c.objective, c.mode), c.margins,
                                            c.labels, c.weights);
    // Cases with an empty expected list skip this loop and are checked just below.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(out[i].grad, c.expected[i].grad, 1e-6) << c.what << " cell " << i;
      EXPECT_FLOAT_EQ(out[i].hess, c.expected[i].hess) << c.what << " cell " << i;
    }
    // The weight-0 row gets zero cells despite its NaN margins and a label outside gamma's domain,
    // while the weighted row stays finite.
    if (std::string_view(c.what) == "weight 0 skips the row") {
      EXPECT_EQ(out[0].grad, 0.0f);
      EXPECT_EQ(out[0].hess, 0.0f);
      EXPECT_EQ(out[1].grad, 0.0f);
      EXPECT_EQ(out[1].hess, 0.0f);
      EXPECT_TRUE(std::isfinite(out[2].grad) && std::isfinite(out[3].grad));
    }
  }
  // Natural parameters are clamped: a gamma mean margin of 50 acts as 30.
  const auto gamma = dist_loss("dist:gamma", DistGradient::Hessian);
  // Margins 50 and 30 give identical bits, so the mean margin is clamped at 30 before use.
  const std::vector<GradPair> far = cells(*gamma, {50, 0}, {2});
  const std::vector<GradPair> edge = cells(*gamma, {30, 0}, {2});
  EXPECT_EQ(far[0].grad, edge[0].grad);
  EXPECT_EQ(far[1].hess, edge[1].hess);
}

TEST(DistLoss, OneAndEightThreadsAgree) {
  // 30001 rows keep the work from splitting evenly across threads. Every seventh row has weight 0,
  // and the labels are counts from 0 to 29.
  const std::size_t n = 30001;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> margins(2 * n), labels(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    margins[2 * i] = 3.0f * u(gen);
    margins[2 * i + 1] = 4.0f * u(gen) - 2.0f;
    labels[i] = std::floor(30.0f * u(gen));
    weights[i] = i % 7 == 0 ? 0.0f : u(gen);
  }
  for (DistGradient mode : {DistGradient::Fisher, DistGradient::Hessian, DistGradient::Natural}) {
    const auto loss = dist_loss("dist:negbinomial", mode);
    const auto run = [&](std::size_t threads) {
      // The same inputs run under a one-thread and an eight-thread pool, and the results must
      // match bit for bit in every mode.
      return pool_of(threads)->install([&] { return cells(*loss, margins, labels, weights); });
    };
    const std::vector<GradPair> one = run(1), eight = run(8);
    EXPECT_TRUE(::tervane::testing::same_bits(one, eight)) << name(mode);
  }
}

// ---- transforms ----------------------------------------------------------------------------

TEST(DistLoss, Transforms) {
  struct Case {
    const char* objective;
    std::vector<float> in, out;
  };
  // e^30 is the upper clamp for exponentiated parameters.
  const float e30 = static_cast<float>(std::exp(30.0));
  // Normal keeps the mean and exponentiates the scale, so 40 clamps to 30; the lone trailing 7 is
  // not a full row and stays as is. Log-normal keeps its first value and exponentiates the second.
  // Poisson's -50 clamps to -30. Gamma maps log 2 to 2 and keeps NaN.
  const Case cases[] = {
      {"dist:normal", {1.0f, 40.0f, 7.0f}, {1.0f, e30, 7.0f}},  // trailing half row stays
      {"dist:lognormal", {-2.0f, 0.0f}, {-2.0f, 1.0f}},
      {"dist:poisson", {-50.0f, 0.0f}, {static_cast<float>(std::exp(-30.0)), 1.0f}},
      {"dist:gamma", {std::log(2.0f), kNaN}, {2.0f, kNaN}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    dist_loss(c.objective)->pred_transform(v);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(v[i])) << c.objective << " " << i;
      } else {
        EXPECT_FLOAT_EQ(v[i], c.out[i]) << c.objective << " " << i;
      }
    }
  }
  std::vector<float> params{2.0f, -1.0f};
  // probs_to_margins goes the other way. Gamma takes logs, so -1 gives NaN. Normal takes the log
  // of the scale only and leaves the mean exactly as it was.
  dist_loss("dist:gamma")->probs_to_margins(params);
  EXPECT_FLOAT_EQ(params[0], std::log(2.0f));
  EXPECT_TRUE(std::isnan(params[1]));
  std::vector<float> normal{-3.0f, 2.0f};
  dist_loss("dist:normal")->probs_to_margins(normal);
  EXPECT_EQ(normal[0], -3.0f);
  EXPECT_FLOAT_EQ(normal[1], std::log(2.0f));
}

// ---- base margins --------------------------------------------------------------------------

TEST(DistLoss, BaseMargins) {
  struct Case {
    const char* what;
    const char* objective;
    std::vector<float> labels, weights;
    std::vector<double> expected;
  };
  // Normal {1,2,3} has mean 2 and population variance 2/3, giving log sqrt(2/3). Poisson with
  // weights 1,1,2 has mean (1+2+6)/4 = 9/4. Zero spread, or counts that are not over-dispersed,
  // push the scale, shape or size margin to the ±30 clamp. Zero total weight or no labels gives 0
  // for every margin.
  const Case cases[] = {
      {"normal", "dist:normal", {1, 2, 3}, {}, {2.0, std::log(std::sqrt(2.0 / 3.0))}},
      {"normal without spread", "dist:normal", {1, 1}, {}, {1.0, -30.0}},
      {"weighted log-normal", "dist:lognormal", {1, 2, 3}, {1, 2, 1},
       {0.62122666244700008, -0.92881766281290125}},
      {"gamma shape by Newton", "dist:gamma", {0.5f, 1, 2, 4}, {},
       {0.62860865942237414, 0.6537673681096061}},
      {"gamma without spread", "dist:gamma", {1, 1, 1}, {}, {0.0, 30.0}},
      {"poisson", "dist:poisson", {1, 2, 3}, {1, 1, 2}, {std::log(9.0 / 4.0)}},
      {"negative binomial size by bisection", "dist:negbinomial", {0, 1, 5, 10, 2, 0, 7}, {},
       {1.2729656758128874, -0.19836124184291342}},
      {"under-dispersed counts", "dist:negbinomial", {3, 3, 3}, {}, {std::log(3.0), 30.0}},
      {"all weights 0", "dist:gamma", {1, 2}, {0, 0}, {0.0, 0.0}},
      {"no labels", "dist:poisson", {}, {}, {0.0}},
  };
  for (const Case& c : cases) {
    const std::vector<float> m = dist_loss(c.objective)->base_margins_info(
        info_of(c.labels, c.weights.empty() ? nullptr : &c.weights));
    ASSERT_EQ(m.size(), c.expected.size()) << c.what;
    for (std::size_t j = 0; j < m.size(); ++j) {
      EXPECT_NEAR(m[j], c.expected[j], 2e-6 * std::max(1.0, std::fabs(c.expected[j])))
          << c.what << " margin " << j;
    }
  }
}

// ---- checks --------------------------------------------------------------------------------

TEST(DistLoss, LabelDomains) {
  struct Case {
    const char* objective;
    float label;
    bool accepted;
  };
  const Case cases[] = {
      {"dist:gamma", 0.0f, false},       {"dist:gamma", kNaN, true},
      {"dist:lognormal", -1.0f, false},  {"dist:lognormal", 0.1f, true},
      {"dist:poisson", 0.0f, true},      {"dist:poisson", -1.0f, false},
      {"dist:negbinomial", -0.5f, false}, {"dist:normal", -1e30f, true},
  };
  for (const Case& c : cases) {
    // Each tested label follows a valid 1.0 in the labels, so the tested value alone decides.
    const std::vector<float> labels{1.0f, c.label};
    const auto loss = dist_loss(c.objective);
    if (c.accepted) {
      EXPECT_NO_THROW(loss->validate_info(info_of(labels))) << c.objective << " " << c.label;
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                           "invalid labels: outside the objective's valid domain",
                           loss->validate_info(info_of(labels)));
    }
  }
}

TEST(DistLoss, BaseScores) {
  const auto poisson = dist_loss("dist:poisson");
  // A one-parameter objective accepts a scalar base score only inside its output domain: 0.5
  // passes, while 0 and NaN fail.
  EXPECT_NO_THROW(poisson->validate_base_score(0.5));
  for (double bad : {0.0, std::nan("")}) {
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                         "invalid parameter `base_score`: is outside the objective's valid "
                         "output domain",
                         poisson->validate_base_score(bad));
  }
  // A two-parameter objective rejects every scalar base score, even 0 and 1.
  for (double any : {0.0, 1.0}) {
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                         "invalid parameter `base_score`: a scalar cannot set the several "
                         "parameters of a `dist:*` objective; supply per-row `base_margin` "
                         "instead",
                         dist_loss("dist:normal")->validate_base_score(any));
  }
}

// ---- split gradient ------------------------------------------------------------------------

// Bit 0 of two SplitMix64 outputs: from the round, then from that xor the seed.
std::size_t random_parameter(std::uint64_t round, std::uint64_t seed) {
  const auto output = [](std::uint64_t a) {
    a += 0x9E3779B97F4A7C15ULL;
    a = (a ^ (a >> 30)) * 0xBF58476D1CE4E5B9ULL;
    a = (a ^ (a >> 27)) * 0x94D049BB133111EBULL;
    return a ^ (a >> 31);
  };
  // Masking with 1 keeps the choice to parameter 0 or 1.
  return output(output(round) ^ seed) & 1;
}

TEST(DistLoss, SplitGradient) {
  // Six cells form three rows of two parameters, with parameter 0 at even indices.
  const std::vector<GradPair> grads{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}};
  LossContext multi;
  multi.multi_output_tree = true;
  multi.seed = 12345;

  const auto cyclic = dist_loss("dist:normal", DistGradient::Fisher, multi,
                                DistSplitDirection::Cyclic);
  // Cyclic picks parameter round mod 2. Round 5 picks parameter 1, that is cells 1, 3 and 5, so
  // the first reduced grad is 2 and the last hess is 60. Round 4 picks parameter 0, and the middle
  // reduced grad is 3.
  const auto reduced = cyclic->split_gradient(5, grads);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->width, 1u);
  ASSERT_EQ(reduced->cells.size(), 3u);
  EXPECT_EQ(reduced->cells[0].grad, 2.0f);  // parameter 1 of every row
  EXPECT_EQ(reduced->cells[2].hess, 60.0f);
  EXPECT_EQ(cyclic->split_gradient(4, grads)->cells[1].grad, 3.0f);

  // Unset is random, seeded by the context.
  const auto random = dist_loss("dist:gamma", DistGradient::Fisher, multi);
  bool saw[2] = {false, false};
  // Reduced cell 0 is grads[j], whose grad is 1 + j. Across the sixteen rounds both parameters
  // must be chosen.
  for (std::uint64_t round = 0; round < 16; ++round) {
    const std::size_t j = random_parameter(round, multi.seed);
    saw[j] = true;
    EXPECT_EQ(random->split_gradient(round, grads)->cells[0].grad, static_cast<float>(1 + j))
        << round;
  }
  EXPECT_TRUE(saw[0] && saw[1]);

  // All keeps every parameter, and one-parameter poisson has nothing to choose between, so both
  // return no reduction.
  EXPECT_FALSE(dist_loss("dist:normal", DistGradient::Fisher, multi, DistSplitDirection::All)
                   ->split_gradient(1, grads));
  EXPECT_FALSE(dist_loss("dist:poisson", DistGradient::Fisher, multi, DistSplitDirection::Cyclic)
                   ->split_gradient(1, grads));
  // Without multi-output trees the direction is none whatever the objective says.
  EXPECT_FALSE(dist_loss("dist:normal", DistGradient::Fisher, {}, DistSplitDirection::Cyclic)
                   ->split_gradient(1, grads));
}

TEST(DistLoss, Slots) {
  struct Case {
    const char* objective;
    DistFamily family;
    std::uint64_t outputs;
  };
  const Case cases[] = {
      {"dist:normal", DistFamily::Normal, 2},        {"dist:lognormal", DistFamily::LogNormal, 2},
      {"dist:gamma", DistFamily::Gamma, 2},          {"dist:poisson", DistFamily::Poisson, 1},
      {"dist:negbinomial", DistFamily::NegativeBinomial, 2},
  };
  for (const Case& c : cases) {
    const auto loss = dist_loss(c.objective);
    // Every dist objective requires labels, has a hessian that is not constant and is not
    // pointwise.
    EXPECT_EQ(loss->name(), c.objective);
    EXPECT_EQ(loss->n_outputs(), c.outputs);
    EXPECT_EQ(loss->default_metric(), metric::EvalMetric::nll(c.family));
    EXPECT_TRUE(loss->requires_labels());
    EXPECT_FALSE(loss->const_hess());
    EXPECT_FALSE(loss->pointwise_loss());
  }
  LossContext two;
  two.n_targets = 2;
  // Two targets per row are rejected when the loss is built, before any gradient is computed.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid labels: objective `dist:gamma` supports one target per row, "
                       "got 2",
                       dist_loss("dist:gamma", DistGradient::Fisher, two));
}

}  // namespace
}  // namespace tervane::objective
