/*
 * Converts a Method to and from its externally tagged JSON form. Writing starts at write_method,
 * which emits a {"score": …} or {"flow_matching": …} object. Each enum-like field then goes to its
 * own writer: a variant without fields becomes a bare tag string, and a variant with numbers
 * becomes a one-key object wrapping a small struct. Reading mirrors this. Each reader opens a
 * variant against its tag table, reads either a unit payload or a struct payload, and closes it
 * with end_variant. The tag's index in that table chooses the C++ kind.
 */
#include "diffusion/method_json.h"

#include <array>
#include <string_view>

#include "json/typed.h"

namespace tervane::diffusion {
namespace {

using json::Field;
using json::Source;
using json::StructShape;
using json::Writer;

// Position in each tag table is the variant index that begin_variant returns. read_sde, read_path
// and read_flow cast that index straight to Sde::Kind, FlowPath::Kind and OdeSolver. write_method
// indexes kSolverTags by the solver value. Reordering a table therefore changes which kind a tag
// maps to.
constexpr std::array<std::string_view, 2> kMethodTags = {"score", "flow_matching"};
constexpr std::array<std::string_view, 3> kSdeTags = {"variance_exploding", "variance_preserving",
                                                      "sub_variance_preserving"};
constexpr std::array<std::string_view, 2> kParameterizationTags = {"noise", "edm"};
constexpr std::array<std::string_view, 2> kTimeSamplingTags = {"uniform", "log_noise_normal"};
constexpr std::array<std::string_view, 3> kPathTags = {"linear", "trigonometric", "variance_preserving"};
constexpr std::array<std::string_view, 2> kSolverTags = {"euler", "heun"};

// read_struct callbacks receive an index into these arrays, and read_score and read_flow switch on
// that index. The field order here therefore decides which member each value is stored in.
constexpr std::array<Field, 4> kScoreFields = {
    Field{"sde"}, Field{"parameterization"}, Field{"noise_level_feature"}, Field{"time_sampling"}};
constexpr std::array<Field, 3> kFlowFields = {Field{"path"}, Field{"time_sampling"}, Field{"solver"}};
// kSigmaFields is used only by the variance-exploding SDE. kBetaFields is shared by both
// variance-preserving SDEs and the variance-preserving flow path.
constexpr std::array<Field, 2> kSigmaFields = {Field{"sigma_min"}, Field{"sigma_max"}};
constexpr std::array<Field, 2> kBetaFields = {Field{"beta_min"}, Field{"beta_max"}};
constexpr std::array<Field, 1> kEdmFields = {Field{"sigma_data"}};
constexpr std::array<Field, 2> kLogNormalFields = {Field{"mean"}, Field{"std"}};

// ---- writing ----

// {"tag": {"k0": v0, "k1": v1}}
void tagged_pair(Writer& w, std::string_view tag, std::string_view k0, double v0, std::string_view k1, double v1) {
  // Example output: {"variance_exploding": {"sigma_min": 0.01, "sigma_max": 50}}. The outer object
  // holds the tag key and the inner object holds the two named numbers.
  w.begin_object();
  w.key(tag);
  w.begin_object();
  w.key(k0);
  w.f64(v0);
  w.key(k1);
  w.f64(v1);
  w.end_object();
  w.end_object();
}

// Uniform has no fields, so it is written as the bare string. LogNoiseNormal carries its mean and
// std in a struct.
void write_time_sampling(Writer& w, const TimeSampling& t) {
  switch (t.kind) {
    case TimeSampling::Kind::Uniform:
      w.string("uniform");
      return;
    case TimeSampling::Kind::LogNoiseNormal:
      tagged_pair(w, "log_noise_normal", "mean", t.mean, "std", t.std);
      return;
  }
}

// All three SDE kinds keep their bounds in the same min/max pair. Only the key names differ:
// sigma_* for variance exploding, beta_* for the two variance-preserving kinds.
void write_sde(Writer& w, const Sde& sde) {
  switch (sde.kind) {
    case Sde::Kind::VarianceExploding:
      tagged_pair(w, "variance_exploding", "sigma_min", sde.min, "sigma_max", sde.max);
      return;
    case Sde::Kind::VariancePreserving:
      tagged_pair(w, "variance_preserving", "beta_min", sde.min, "beta_max", sde.max);
      return;
    case Sde::Kind::SubVariancePreserving:
      tagged_pair(w, "sub_variance_preserving", "beta_min", sde.min, "beta_max", sde.max);
      return;
  }
}

// Edm carries a single number, so it is written inline as a one-field struct rather than through
// tagged_pair.
void write_parameterization(Writer& w, const Parameterization& p) {
  switch (p.kind) {
    case Parameterization::Kind::Noise:
      w.string("noise");
      return;
    case Parameterization::Kind::Edm:
      w.begin_object();
      w.key("edm");
      w.begin_object();
      w.key("sigma_data");
      w.f64(p.sigma_data);
      w.end_object();
      w.end_object();
      return;
  }
}

void write_path(Writer& w, const FlowPath& p) {
  switch (p.kind) {
    case FlowPath::Kind::Linear:
      w.string("linear");
      return;
    case FlowPath::Kind::Trigonometric:
      w.string("trigonometric");
      return;
    case FlowPath::Kind::VariancePreserving:
      tagged_pair(w, "variance_preserving", "beta_min", p.beta_min, "beta_max", p.beta_max);
      return;
  }
}

// ---- reading ----

// The two numbers of a struct variant.
std::pair<double, double> read_pair(Source& src, std::string_view name, std::span<const Field> fields) {
  // The callback gets the field index: 0 fills first and any other index fills second. The fields
  // span must therefore list the low bound, then the high bound. Both slots start at zero.
  std::pair<double, double> out{};
  json::read_struct(src, StructShape{name, fields}, [&](Source& s, std::size_t i) {
    (i == 0 ? out.first : out.second) = s.read_f64();
  });
  return out;
}

TimeSampling read_time_sampling(Source& src) {
  // Index 0 ("uniform") is a unit variant. Any other index is log_noise_normal, whose payload must
  // be a struct.
  const json::VariantTag tag = json::begin_variant(src, kTimeSamplingTags);
  TimeSampling out;
  if (tag.index == 0) {
    json::read_unit_payload(src, tag);
  } else {
    json::require_payload(src, tag, "struct variant");
    const auto [mean, std] = read_pair(src, "TimeSampling::LogNoiseNormal", kLogNormalFields);
    out = TimeSampling{TimeSampling::Kind::LogNoiseNormal, mean, std};
  }
  json::end_variant(src, tag);
  return out;
}

Sde read_sde(Source& src) {
  // kNames is indexed by the tag index and names the struct being read. Index 0 reads the sigma
  // fields; indices 1 and 2 read the beta fields.
  static constexpr std::array<std::string_view, 3> kNames = {
      "Sde::VarianceExploding", "Sde::VariancePreserving", "Sde::SubVariancePreserving"};
  const json::VariantTag tag = json::begin_variant(src, kSdeTags);
  json::require_payload(src, tag, "struct variant");
  const auto [low, high] = read_pair(src, kNames[tag.index], tag.index == 0 ? std::span<const Field>(kSigmaFields)
                                                                           : std::span<const Field>(kBetaFields));
  json::end_variant(src, tag);
  return Sde{static_cast<Sde::Kind>(tag.index), low, high};
}

Parameterization read_parameterization(Source& src) {
  const json::VariantTag tag = json::begin_variant(src, kParameterizationTags);
  Parameterization out;
  // Index 0 ("noise") is a unit variant. "edm" must carry a struct containing sigma_data.
  if (tag.index == 0) {
    json::read_unit_payload(src, tag);
  } else {
    json::require_payload(src, tag, "struct variant");
    // The struct has one field, so the callback ignores the index.
    json::read_struct(src, StructShape{"Parameterization::Edm", kEdmFields},
                      [&](Source& s, std::size_t) { out.sigma_data = s.read_f64(); });
    out.kind = Parameterization::Kind::Edm;
  }
  json::end_variant(src, tag);
  return out;
}

FlowPath read_path(Source& src) {
  const json::VariantTag tag = json::begin_variant(src, kPathTags);
  FlowPath out;
  // The kind comes straight from the index. Indices 0 and 1 (linear, trigonometric) have no
  // payload; index 2 reads the beta bounds.
  out.kind = static_cast<FlowPath::Kind>(tag.index);
  if (tag.index < 2) {
    json::read_unit_payload(src, tag);
  } else {
    json::require_payload(src, tag, "struct variant");
    const auto [low, high] = read_pair(src, "FlowPath::VariancePreserving", kBetaFields);
    out.beta_min = low;
    out.beta_max = high;
  }
  json::end_variant(src, tag);
  return out;
}

ScoreConfig read_score(Source& src) {
  ScoreConfig out;
  // Each index goes to the matching nested reader on the same Source. Index 3, time_sampling, is
  // reached through the default branch.
  json::read_struct(src, StructShape{"ScoreConfig", kScoreFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: out.sde = read_sde(s); break;
      case 1: out.parameterization = read_parameterization(s); break;
      case 2: out.noise_level_feature = s.read_bool(); break;
      default: out.time_sampling = read_time_sampling(s); break;
    }
  });
  return out;
}

FlowMatchingConfig read_flow(Source& src) {
  FlowMatchingConfig out;
  json::read_struct(src, StructShape{"FlowMatchingConfig", kFlowFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: out.path = read_path(s); break;
      case 1: out.time_sampling = read_time_sampling(s); break;
      // The solver is a unit variant whose index is cast to OdeSolver.
      default: out.solver = static_cast<OdeSolver>(json::read_unit_variant(s, kSolverTags)); break;
    }
  });
  return out;
}

}  // namespace

void write_method(Writer& w, const Method& method) {
  w.begin_object();
  // When score() returns null, the flow() pointer is dereferenced without a check. The code
  // expects exactly one of the two to be set.
  if (const ScoreConfig* s = method.score()) {
    w.key("score");
    w.begin_object();
    w.key("sde");
    write_sde(w, s->sde);
    w.key("parameterization");
    write_parameterization(w, s->parameterization);
    w.key("noise_level_feature");
    w.boolean(s->noise_level_feature);
    w.key("time_sampling");
    write_time_sampling(w, s->time_sampling);
    w.end_object();
  } else {
    const FlowMatchingConfig& f = *method.flow();
    w.key("flow_matching");
    w.begin_object();
    w.key("path");
    write_path(w, f.path);
    w.key("time_sampling");
    write_time_sampling(w, f.time_sampling);
    w.key("solver");
    w.string(kSolverTags[static_cast<std::size_t>(f.solver)]);
    w.end_object();
  }
  w.end_object();
}

Method read_method(Source& src) {
  // A newtype variant: the tag's value is the config struct itself, with no extra wrapper.
  const json::VariantTag tag = json::begin_variant(src, kMethodTags);
  json::require_payload(src, tag, "newtype variant");
  Method out = tag.index == 0 ? Method{read_score(src)} : Method{read_flow(src)};
  json::end_variant(src, tag);
  return out;
}

std::string method_to_json(const Method& method) {
  std::string out;
  // The compact layout writes no whitespace.
  Writer w(out, json::Layout::kCompact);
  write_method(w, method);
  return out;
}

}  // namespace tervane::diffusion
