/*
 * Pins the parameter checks and the seeded random generator to exact results. Each check throws an
 * InvalidParameter error whose text names the parameter and prints the refused value in full
 * positional notation, and run sends every case through one fixed name. The generator is tested
 * against SplitMix64 outputs of its seed, and the tests fix its first outputs, how many raw draws
 * each helper uses, the multiply-and-reject form of below, Box-Muller normals and how derived
 * streams are seeded. Most checks replay the expected draws on a twin generator built from the
 * same seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "check.h"
#include "data_testing.h"
#include "panic.h"
#include "rng.h"

namespace tervane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Which { NonNegative, Unit, Narrows, NarrowsPositive };

// The narrows flag turns the finite-in-f32 check into a positive-and-finite check.
void run(Which which, double value) {
  switch (which) {
    case Which::NonNegative: check::non_negative("alpha", value); break;
    case Which::Unit: check::unit("alpha", value); break;
    case Which::Narrows: check::narrows("alpha", value, false); break;
    case Which::NarrowsPositive: check::narrows("alpha", value, true); break;
  }
}

TEST(Check, AcceptedValues) {
  // Negative zero passes both the >= 0 and the [0, 1] checks, and -3.0e38 is still inside the f32
  // range. 0x1p-150 is half the smallest f32 subnormal, so the next double above it narrows up to
  // that subnormal and passes, while 0x1p-150 itself rounds to zero and is refused below.
  const std::pair<Which, double> cases[] = {
      {Which::NonNegative, 0.0},
      {Which::NonNegative, -0.0},
      {Which::NonNegative, std::numeric_limits<double>::denorm_min()},
      {Which::NonNegative, 1e300},
      {Which::Unit, 0.0},
      {Which::Unit, -0.0},
      {Which::Unit, 1.0},
      {Which::Narrows, 0.0},
      {Which::Narrows, -3.0e38},
      {Which::Narrows, 0x1.ffffffp+127 - 0x1p+75},  // just below the rounding-to-inf edge
      {Which::NarrowsPositive, std::nextafter(0x1p-150, 1.0)},
      {Which::NarrowsPositive, 1.0},
  };
  for (const auto& [which, value] : cases) {
    SCOPED_TRACE(value);
    EXPECT_NO_THROW(run(which, value));
  }
}

// Messages print the value without an exponent, so the smallest subnormal appears with all its
// leading zeros and large values appear as plain integers. 0x1.ffffffp+127, the midpoint just
// above the largest f32, narrows to infinity and is refused.
TEST(Check, RefusedValuesAndTheirMessages) {
  // The smallest negative subnormal, written positionally: 323 zeros after the point, then 5.
  const std::string kMinusDenormText =
      "invalid parameter `alpha`: must be >= 0, got -0." + std::string(323, '0') + "5";
  const struct {
    Which which;
    double value;
    const char* text;
  } cases[] = {
      {Which::NonNegative, -std::numeric_limits<double>::denorm_min(), kMinusDenormText.c_str()},
      {Which::NonNegative, kNaN, "invalid parameter `alpha`: must be >= 0, got NaN"},
      {Which::NonNegative, kInf, "invalid parameter `alpha`: must be >= 0, got inf"},
      {Which::NonNegative, -2.0, "invalid parameter `alpha`: must be >= 0, got -2"},
      {Which::Unit, std::nextafter(1.0, 2.0),
       "invalid parameter `alpha`: must be in [0, 1], got 1.0000000000000002"},
      {Which::Unit, -0.5, "invalid parameter `alpha`: must be in [0, 1], got -0.5"},
      {Which::Unit, -kInf, "invalid parameter `alpha`: must be in [0, 1], got -inf"},
      {Which::Unit, kNaN, "invalid parameter `alpha`: must be in [0, 1], got NaN"},
      {Which::NarrowsPositive, 0x1p-150,
       "invalid parameter `alpha`: must stay positive and finite in f32, got "
       "0.0000000000000000000000000000000000000000000007006492321624085"},
      {Which::NarrowsPositive, 0.0,
       "invalid parameter `alpha`: must stay positive and finite in f32, got 0"},
      {Which::NarrowsPositive, -1.0,
       "invalid parameter `alpha`: must stay positive and finite in f32, got -1"},
      {Which::Narrows, 3.5e38,
       "invalid parameter `alpha`: must stay finite in f32, got "
       "350000000000000000000000000000000000000"},
      {Which::Narrows, 0x1.ffffffp+127,
       "invalid parameter `alpha`: must stay finite in f32, got "
       "340282356779733660000000000000000000000"},
      {Which::Narrows, kNaN, "invalid parameter `alpha`: must stay finite in f32, got NaN"},
      {Which::Narrows, -kInf, "invalid parameter `alpha`: must stay finite in f32, got -inf"},
  };
  // Both the error kind and the whole message text must match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, c.text, run(c.which, c.value));
  }
}

// Worked values of the generator (hexadecimal unless decimal is stated).
TEST(Rng, SeedingMatchesTheSplitMixStream) {
  // Four consecutive SplitMix64 outputs for each of two seeds.
  const struct {
    std::uint64_t seed;
    std::uint64_t state[4];
  } cases[] = {
      {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}},
      {42, {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL}},
  };
  for (const auto& c : cases) {
    SplitMix64 stream{c.seed};
    for (std::uint64_t word : c.state) EXPECT_EQ(stream.next(), word);
  }
  // hash_keys of the single key 0 mixes 0 ^ 0, so it equals the first output of the seed-0 stream.
  EXPECT_EQ(hash_keys({0}), 0xe220a8397b1dcdafULL);
}

// Three successive draws from seed 0, then the first draw from seed 0 as a double.
TEST(Rng, FirstOutputs) {
  Rng zero(0);
  EXPECT_EQ(zero.next_u64(), 0x53175d61490b23dfULL);
  EXPECT_EQ(zero.next_u64(), 0x61da6f3dc380d507ULL);
  EXPECT_EQ(zero.next_u64(), 0x5c0fdf91ec9a7bfcULL);
  EXPECT_EQ(Rng(0).next_f64(), 0.3245752680314067);
  EXPECT_EQ(Rng(42).next_u64(), 0xd0764d4f4476689fULL);
  // The float forms take the top 53 and 24 bits of the same draw.
  EXPECT_EQ(Rng(0).next_f32(), static_cast<float>(0x53175d61490b23dfULL >> 40) * 0x1p-24f);
}

// The shuffle's draws do not depend on element width, so 64-bit and 32-bit vectors end in the same
// order.
TEST(Rng, ShuffleOfTenIndices) {
  const struct {
    std::uint64_t seed;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {0, {1, 4, 5, 8, 6, 7, 0, 2, 9, 3}},
      {42, {5, 3, 1, 0, 9, 6, 4, 7, 2, 8}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> values(10);
    std::iota(values.begin(), values.end(), 0);
    Rng rng(c.seed);
    rng.shuffle(values);
    EXPECT_EQ(values, c.expected);
    // The 32-bit form makes the same permutation.
    std::vector<std::uint32_t> narrow(10);
    std::iota(narrow.begin(), narrow.end(), 0);
    Rng rng32(c.seed);
    rng32.shuffle(narrow);
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), c.expected.begin()));
  }
}

// Draw counts: compare with a twin generator advanced by hand.
TEST(Rng, DrawsConsumed) {
  struct Case {
    const char* name;
    void (*use)(Rng&);
    int draws;
  };
  const Case cases[] = {
      {"below(1)", [](Rng& r) { EXPECT_EQ(r.below(1), 0u); }, 1},
      {"shuffle of 2", [](Rng& r) { std::uint64_t v[2] = {0, 1}; r.shuffle(v); }, 1},
      {"shuffle of 1", [](Rng& r) { std::uint64_t v[1] = {0}; r.shuffle(v); }, 0},
      {"shuffle of 0", [](Rng& r) { r.shuffle(std::span<std::uint64_t>()); }, 0},
      {"normal_pair", [](Rng& r) { r.normal_pair(); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed : {0ULL, 42ULL, 7ULL}) {
      Rng used(seed), twin(seed);
      c.use(used);
      for (int i = 0; i < c.draws; ++i) twin.next_u64();
      EXPECT_EQ(used.next_u64(), twin.next_u64());
    }
  }
}

TEST(Rng, BelowIsTheHighWordOfTheProduct) {
  const std::uint64_t counts[] = {2, 3, 10, 1000003, std::uint64_t{1} << 63, ~std::uint64_t{0}};
  for (std::uint64_t n : counts) {
    Rng rng(9), twin(9);
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t got = rng.below(n);
      ASSERT_LT(got, n);
      // Replay: take draws until the low word passes the rejection threshold.
      const std::uint64_t threshold = (0 - n) % n;
      unsigned __int128 m;
      do {
        m = static_cast<unsigned __int128>(twin.next_u64()) * n;
      } while (static_cast<std::uint64_t>(m) < threshold);
      // The result is the high 64 bits of draw times n, which is always below n.
      ASSERT_EQ(got, static_cast<std::uint64_t>(m >> 64));
    }
  }
}

// below(0) has no valid result and panics.
TEST(Rng, BelowZeroIsABrokenInvariant) {
  Rng rng(1);
  EXPECT_THROW(rng.below(0), Panic);
}

TEST(Rng, NormalPairIsBoxMullerOverTwoUniforms) {
  Rng rng(5), twin(5);
  const auto [a, b] = rng.normal_pair();
  const double u1 = twin.next_f64();
  const double u2 = twin.next_f64();
  // 1 - u1 is never zero when u1 is below 1, so the log stays finite even when the first uniform
  // is 0.
  const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  EXPECT_EQ(a, r * std::cos(2.0 * std::numbers::pi * u2));
  EXPECT_EQ(b, r * std::sin(2.0 * std::numbers::pi * u2));
}

// tagged XORs the tag into the seed, and child_of seeds a new generator from the parent's next
// output. for_task XORs in (task + 1) multiples of kGoldenGamma, so task 2 uses three of them.
TEST(Rng, StreamDerivations) {
  const std::uint64_t seed = 42, tag = 0x4E595354;
  EXPECT_EQ(Rng::tagged(seed, tag).next_u64(), Rng(seed ^ tag).next_u64());
  Rng parent(seed), twin(seed);
  Rng child = Rng::child_of(parent);
  EXPECT_EQ(child.next_u64(), Rng(twin.next_u64()).next_u64());
  EXPECT_EQ(Rng::for_task(seed, 0).next_u64(), Rng(seed ^ kGoldenGamma).next_u64());
  EXPECT_EQ(Rng::for_task(seed, 2).next_u64(), Rng(seed ^ (3 * kGoldenGamma)).next_u64());
  // hash_keys folds in order: h = splitmix(h ^ key).
  std::uint64_t state = 0 ^ 7;
  std::uint64_t h = splitmix64(state);
  state = h ^ 9;
  EXPECT_EQ(hash_keys({7, 9}), splitmix64(state));
  // Folding is order sensitive, so swapped keys hash differently.
  EXPECT_NE(hash_keys({7, 9}), hash_keys({9, 7}));
}

}  // namespace
}  // namespace tervane
