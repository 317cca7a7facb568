#pragma once
// The named training objective with its validated hyper-parameters, the flat parameter
// record it is made from and taken apart into, and the parameter constructors.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/source.h"
#include "json/value.h"
#include "objective/distributional/dist.h"

namespace tervane::objective {

class Loss;

enum class AftDistribution : std::uint8_t { Normal = 0, Logistic = 1, Extreme = 2 };
enum class DistGradient : std::uint8_t { Fisher = 0, Hessian = 1, Natural = 2 };
enum class DistSplitDirection : std::uint8_t { Random = 0, Cyclic = 1, All = 2 };

// Names used in JSON documents and the flat parameter map.
std::string_view name(AftDistribution d);
std::string_view name(DistGradient g);
std::string_view name(DistSplitDirection d);

// Readers: the name as a string, or an object with one key naming the variant and a null
// payload; anything else is the JSON reader's unknown-variant error listing the names.
AftDistribution read_aft_distribution(json::Source& src);
DistGradient read_dist_gradient(json::Source& src);
DistSplitDirection read_dist_split_direction(json::Source& src);
DistFamily read_dist_family(json::Source& src);  // by its JSON name ("log_normal")

// Tags in the order other code relies on (bit masks over tags, applicability tests).
enum class ObjectiveTag : std::uint8_t {
  SquaredError = 0,     // reg:squarederror (alias reg:linear)
  SquaredLogError = 1,  // reg:squaredlogerror
  PseudoHuberError = 2, // reg:pseudohubererror
  AbsoluteError = 3,    // reg:absoluteerror
  QuantileError = 4,    // reg:quantileerror
  ExpectileError = 5,   // reg:expectileerror
  RegLogistic = 6,      // reg:logistic
  BinaryLogistic = 7,   // binary:logistic
  BinaryLogitRaw = 8,   // binary:logitraw
  BinaryHinge = 9,      // binary:hinge
  MultiSoftmax = 10,    // multi:softmax
  MultiSoftprob = 11,   // multi:softprob
  CountPoisson = 12,    // count:poisson
  RegGamma = 13,        // reg:gamma
  RegTweedie = 14,      // reg:tweedie
  RankPairwise = 15,    // rank:pairwise
  RankNdcg = 16,        // rank:ndcg
  RankMap = 17,         // rank:map
  RankXendcg = 18,      // rank:xendcg
  SurvivalCox = 19,     // survival:cox
  SurvivalAft = 20,     // survival:aft
  Distributional = 21,  // dist:*
  Custom = 22,          // a user loss under its own name
};

// Levels of reg:quantileerror / reg:expectileerror: never empty, each in [0, 1] and
// ascending as float32.
struct Quantiles {
  std::vector<double> levels;
  // Throws InvalidParameter on key `quantile_alpha`.
  static Quantiles make(std::span<const double> levels);
  static Quantiles make(double level);  // the single-level form model importers use
  bool operator==(const Quantiles&) const = default;
};

struct Expectiles {
  std::vector<double> levels;
  // Throws InvalidParameter on key `expectile_alpha`.
  static Expectiles make(std::span<const double> levels);
  bool operator==(const Expectiles&) const = default;
};

struct AftParams {
  double scale = 1.0;
  AftDistribution distribution = AftDistribution::Normal;
  bool operator==(const AftParams&) const = default;
};

struct DistParams {
  DistFamily family;
  DistGradient gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> split_direction;  // unset is a value of its own
  bool operator==(const DistParams&) const = default;
};

// Parameter constructors: return the validated value or throw InvalidParameter.
namespace params {
double reg_loss(double scale_pos_weight);          // key scale_pos_weight
double pseudo_huber(double huber_slope);           // key huber_slope
double tweedie(double tweedie_variance_power);     // key tweedie_variance_power
AftParams aft(AftDistribution distribution, double scale);  // key aft_loss_distribution_scale
std::uint64_t multiclass(std::uint64_t num_class);  // key num_class
std::uint64_t lambda_rank(std::uint64_t num_pair);  // key lambdarank_num_pair_per_sample
void validate_alphas(const char* key, std::span<const double> levels);
}  // namespace params

// The flat record of every objective hyper-parameter, with the defaults `Objective::parts`
// fills in for the parameters an objective does not take.
struct ObjectiveParts {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::uint64_t num_class = 0;
  double scale_pos_weight = 1.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  double aft_loss_distribution_scale = 1.0;
  AftDistribution aft_loss_distribution = AftDistribution::Normal;
  DistGradient dist_gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> dist_split_direction;
};

class Objective {
 public:
  // double: scale_pos_weight (0, 6, 7, 8, 13), huber_slope (2), tweedie power (14);
  // uint64: num_class (10, 11), lambdarank_num_pair_per_sample (15-17).
  using Payload = std::variant<std::monostate, double, std::uint64_t, Quantiles, Expectiles,
                               AftParams, DistParams, std::shared_ptr<const Loss>>;

  // reg:squarederror with scale_pos_weight 1.
  Objective();

  // The objective of a name with its own parameters checked (throws InvalidParameter when
  // they fail); nullopt when the name is not built in. Exact, case-sensitive names.
  static std::optional<Objective> from_parts(std::string_view name, const ObjectiveParts& parts);
  // A custom objective around a user loss (never made from a name).
  static Objective custom(std::shared_ptr<const Loss> loss);
  // False only when from_parts with the defaults reports not-built-in.
  static bool is_built_in_name(std::string_view name);

  ObjectiveTag tag() const noexcept { return tag_; }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The canonical name; a custom objective asks its loss.
  std::string name() const;
  // Own payload in its fields, defaults everywhere else.
  ObjectiveParts parts() const;

  // Tags equal and payloads equal as numbers (NaN never equal); custom by loss identity.
  friend bool operator==(const Objective& a, const Objective& b);

 private:
  Objective(ObjectiveTag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {}

  ObjectiveTag tag_;
  Payload payload_;
};

}  // namespace tervane::objective
