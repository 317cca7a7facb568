#pragma once
// One row's predictive distribution from one of five parametric families: log density,
// distribution function, quantile, CRPS, and the Fisher information of the natural
// parameters (the model outputs). Pure float64 arithmetic; bad parameters give NaN.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tervane::objective {

// One byte; the value is the code stored in models and parameter records.
enum class DistFamily : std::uint8_t {
  Normal = 0,            // mean mu, standard deviation sigma
  LogNormal = 1,         // mu and sigma of ln X
  Gamma = 2,             // mean m, shape k (rate k / m)
  Poisson = 3,           // rate lambda
  NegativeBinomial = 4,  // mean mu, size r (success probability r / (mu + r))
};

inline constexpr std::size_t kDistFamilyCount = 5;

// In family order.
inline constexpr std::array<std::string_view, kDistFamilyCount> kDistObjectiveNames = {
    "dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson", "dist:negbinomial"};
inline constexpr std::array<std::string_view, kDistFamilyCount> kDistJsonNames = {
    "normal", "log_normal", "gamma", "poisson", "negative_binomial"};
inline constexpr std::array<std::string_view, kDistFamilyCount> kDistDebugNames = {
    "Normal", "LogNormal", "Gamma", "Poisson", "NegativeBinomial"};

// The byte written where a name is not a distributional objective.
inline constexpr std::uint8_t kNotDistributional = 255;

std::string_view objective_name(DistFamily family);  // "dist:normal"
std::string_view json_name(DistFamily family);       // "normal"
std::string_view debug_name(DistFamily family);      // "Normal"

// Exact, case-sensitive match of the whole name; nullopt when not a dist:* objective.
std::optional<DistFamily> dist_family_from_objective(std::string_view name);
// One of the five JSON names; nullopt otherwise.
std::optional<DistFamily> dist_family_from_json_name(std::string_view name);

// Model outputs (natural parameters) per row: 1 for Poisson, else 2.
std::size_t dist_width(DistFamily family);

// Natural parameters are clamped to this range before any exponential.
inline constexpr double kNaturalClamp = 30.0;
double clamp_natural(double theta);

// Diagonal Fisher information {I0, I1} of the natural parameters theta (theta1 is read
// only for the two-parameter families).
std::array<double, 2> fisher(DistFamily family, double theta0, double theta1);

// Score of the negative-binomial log mass in the size r, and its non-digamma part
// f - e (see nb_size_score in dist.cpp).
struct NbSizeScore {
  double score;
  double non_digamma;
};
NbSizeScore nb_size_score(double mu, double r, double y);

// One row's distribution; `second` is 0 for Poisson. A family byte outside 1..4 behaves
// as normal.
struct Dist {
  DistFamily family = DistFamily::Normal;
  double first = 0.0;
  double second = 0.0;

  double log_prob(double x) const;  // log density, or log mass for the count families
  double cdf(double x) const;
  double quantile(double q) const;
  double crps(double x) const;
  std::vector<double> params() const;  // [lambda] for Poisson, else [first, second]

  double mean() const;
  double sd() const;
};

}  // namespace tervane::objective
